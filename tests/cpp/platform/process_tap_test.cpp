// The process-tap shim on the simulated host: what creation builds and how every failing stage is
// undone, the IO buffer sizing, the callback layouts the IO proc takes, the ring's drops and laps,
// the callback's time, process start times and the host clock.
#include "platform/shim/process_tap.h"

#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "child_process.h"
#include "process_tap_support.h"
#include "support/alloc_counter.h"
#include "vhost_fixture.h"

namespace tindervox::platform::vhost::test {
namespace {

using shim::TapStage;

// In nanoseconds, 5 s. It is a multiple of 125, so it passes through the 125/3 timebase without
// rounding: 5,000,000,000 * 3 / 125 = 120,000,000 units, and * 125 / 3 gives the start back.
constexpr std::uint64_t manual_start_ns = 5'000'000'000;
// Nobody has this pid: the host's synthetic pids start at 10^8 and Linux never reaches it.
constexpr std::int32_t unknown_pid = 99'999'999;

// Covers the three kinds of host object a tap can own. It judges the snapshot it is given, so
// callers take a new one after each failure or destruction.
bool nothing_live(const HostSnapshot& snapshot) {
    return snapshot.taps.empty() && snapshot.aggregate_devices.empty() && snapshot.io_procs.empty();
}

// Gives each test a host with two processes: a player that emits the ramp signal and a helper
// configured with a name alone. Tests either start a tap of the player under the manual clock, or
// create a tap of the whole system and, where the callback itself matters, feed its IO proc by
// hand.
class ProcessTapTest : public VirtualHostTest {
protected:
    // Tests that reset the host inside a loop and then tap the player call this again, so that
    // player_pid_ and helper_pid_ name processes added after the reset. Tests that tap the whole
    // system pass no pids and do without it.
    void SetUp() override {
        VirtualHostTest::SetUp();
        ProcessConfig player;
        player.bundle_id = "com.example.player";
        player.application = ApplicationRecord{"Example Player"};
        player.signal = RampSignal{};
        player_pid_ = *host().add_process(player);
        ProcessConfig helper;
        helper.name = "helperd";
        helper_pid_ = *host().add_process(helper);
    }
    // The allocation fault is a switch in the shim, set apart from the host's own faults. It is
    // turned off here so that a test that ends early with it on does not make creation fail in the
    // next one.
    void TearDown() override {
        shim::fail_tap_handle_allocation(false);
        VirtualHostTest::TearDown();
    }

    // Finds a process's audio object the long way, by asking every listed object for its pid, so
    // the expected ids do not come from the shim's own lookup. It needs a readable process list,
    // so call it only while no fault is set on that property. A pid without an object gives
    // no_audio_object.
    AudioObjectId object_of(std::int32_t pid) {
        AudioHardware& hw = platform().audio_hardware;
        const auto objects = get_property_as<std::vector<AudioObjectId>>(hw, system_audio_object,
                                                                          {PropertySelector::process_object_list});
        for (const AudioObjectId object : objects.value()) {
            if (get_property_as<std::int32_t>(hw, object, {PropertySelector::process_pid}) == pid) return object;
        }
        return no_audio_object;
    }

    // A started tap of the player under the manual clock, on a device with `settings`.
    TapHandle started_player_tap(const TapDeviceSettings& settings) {
        // The clock is fixed before the start because the tests work out callback deadlines from
        // manual_start_ns. These checks are EXPECT and not ASSERT since a fatal assertion returns
        // without a value, which a function returning a handle cannot do.
        EXPECT_TRUE(host().use_manual_clock(manual_start_ns));
        EXPECT_TRUE(host().set_tap_device_settings(settings));
        const std::int32_t pids[] = {player_pid_};
        Created created = create_tap(pids);
        EXPECT_NE(created.tap, nullptr);
        const Started started = start_tap(created.tap.get());
        EXPECT_EQ(started.result, 0) << audio_status_text(started.status);
        // The move is required: a member of a local object is not moved implicitly on return, and
        // the handle cannot be copied.
        return std::move(created.tap);
    }

    std::int32_t player_pid_ = 0;
    std::int32_t helper_pid_ = 0;
};

// Each row creates one tap and compares what the host then holds with what was asked for. The tap
// and the aggregate device are tied together by the tap's uid, which appears both inside the
// device's own uid and in its list of taps.
TEST_F(ProcessTapTest, CreationTapsTheMatchingProcessesOrTheWholeSystemInAPrivateDevice) {
    struct Case {
        const char* what;
        std::vector<std::int32_t> pids;
        // Kept apart from pids.size() so that a row can hand over a valid pointer with a count of
        // 0. That row and the null list must both end in a tap of the whole system.
        std::uint32_t count;  // of pids handed over
        bool null_list;
        std::optional<TapMixdown> mixdown;  // none: creation fails with '!obj' at stage 1
        // Pids whose objects the tap description must list, in this order. For the global mixdown
        // the same field holds the processes left out, so an empty list means that nothing is
        // excluded.
        std::vector<std::int32_t> tapped;
    };
    // An unknown pid is skipped as long as another one matches; creation fails only when pids were
    // given and none of them has an object. The helper comes before the player in the third row,
    // the reverse of the order they were added in, which shows that the caller's order is kept.
    const Case cases[] = {
        {"a pid without a process object", {unknown_pid}, 1, false, std::nullopt, {}},
        {"one of two pids matches", {unknown_pid, player_pid_}, 2, false, TapMixdown::stereo_of_processes,
         {player_pid_}},
        {"both match, in the order given", {helper_pid_, player_pid_}, 2, false, TapMixdown::stereo_of_processes,
         {helper_pid_, player_pid_}},
        {"no list", {}, 0, true, TapMixdown::stereo_global_excluding, {}},
        {"a list of no pids", {player_pid_}, 0, false, TapMixdown::stereo_global_excluding, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Created created = create_tap(c.null_list ? nullptr : c.pids.data(), c.count);
        if (!c.mixdown) {
            EXPECT_EQ(created.tap, nullptr);
            EXPECT_EQ(created.status, audio_status::bad_object) << audio_status_text(created.status);
            EXPECT_EQ(created.stage, 1);
            EXPECT_TRUE(nothing_live(host().snapshot()));
            continue;
        }
        ASSERT_NE(created.tap, nullptr) << audio_status_text(created.status);
        EXPECT_EQ(created.status, 0);
        EXPECT_EQ(created.stage, 0);
        const HostSnapshot snapshot = host().snapshot();
        ASSERT_EQ(snapshot.taps.size(), 1u);
        const TapSnapshot& tap = snapshot.taps[0];
        EXPECT_EQ(tap.description.mixdown, *c.mixdown);
        std::vector<AudioObjectId> objects;
        for (const std::int32_t pid : c.tapped) objects.push_back(object_of(pid));
        EXPECT_EQ(tap.description.processes, objects);
        EXPECT_EQ(tap.description.mute_behavior, TapMuteBehavior::unmuted);

        ASSERT_EQ(snapshot.aggregate_devices.size(), 1u);
        const AggregateDeviceDescription& device = snapshot.aggregate_devices[0].description;
        EXPECT_EQ(device.uid, "io.tindervox.tap." + tap.uid);
        EXPECT_EQ(device.name, "Tindervox Tap");
        EXPECT_TRUE(device.is_private);
        ASSERT_EQ(device.taps.size(), 1u);
        EXPECT_EQ(device.taps[0].uid, tap.uid);
        EXPECT_TRUE(device.taps[0].drift_compensation);
        EXPECT_TRUE(snapshot.io_procs.empty()) << "nothing runs before the start";

        // Destroys the tap through TapDeleter. It has to happen within the row, since the next one
        // expects to find exactly one tap and one device.
        created.tap.reset();
        EXPECT_TRUE(nothing_live(host().snapshot()));
    }
}

// Each row sets one fault and checks three things: the status, the stage, and that the host holds
// nothing afterwards. Faults at creation must undo the steps already taken by themselves, while
// after a failed start the handle stays valid and its tap and device go when it is destroyed.
TEST_F(ProcessTapTest, AFailureAtEachStageReportsItAndLeavesNothingBehind) {
    // Given to the host as the failure status. Rows that expect it back show that the stage passes
    // the host's status on unchanged; the two resolve_process rows expect bad_object in its place.
    constexpr AudioStatus refused = 0x12345;
    struct Case {
        const char* what;
        // A function and not a value, because the fault has to be set at the right moment: after
        // the previous row's faults are cleared, and for start rows only once the tap exists.
        std::function<void()> inject;
        bool at_start;  // the fault hits tdv_tap_start, not creation
        AudioStatus status;
        TapStage stage;
    };
    const Case cases[] = {
        {"the process's pid cannot be read",
         [&] { host().fail_property(PropertySelector::process_pid, refused, ProcessWithPid{player_pid_}); },
         false, audio_status::bad_object, TapStage::resolve_process},
        {"the process list cannot be read",
         [&] { host().fail_property(PropertySelector::process_object_list, refused); }, false,
         audio_status::bad_object, TapStage::resolve_process},
        {"the tap is refused", [&] { host().fail_operation(HostOperation::create_process_tap, audio_status::permissions); },
         false, audio_status::permissions, TapStage::create_tap},
        {"the tap's uid cannot be read", [&] { host().fail_property(PropertySelector::tap_uid, refused); }, false,
         refused, TapStage::read_tap_uid},
        {"the aggregate device is refused",
         [&] { host().fail_operation(HostOperation::create_aggregate_device, refused); }, false, refused,
         TapStage::create_aggregate},
        {"the handle cannot be allocated", [&] { shim::fail_tap_handle_allocation(true); }, false,
         audio_status::unspecified, TapStage::allocate_handle},
        {"creation before 14.2", [&] { host().set_os_version({14, 1, 0}); }, false,
         audio_status::unsupported_operation, TapStage::platform_support},
        {"the IO proc is refused", [&] { host().fail_operation(HostOperation::create_io_proc, refused); }, true,
         refused, TapStage::create_io_proc},
        {"the device does not start", [&] { host().fail_operation(HostOperation::start_device, refused); }, true,
         refused, TapStage::start_device},
        {"a start before 14.2", [&] { host().set_os_version({14, 1, 0}); }, true, audio_status::unsupported_operation,
         TapStage::platform_support},
    };
    const std::int32_t pids[] = {player_pid_};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Faults, OS version and the allocation switch are put back one by one instead of
        // resetting the host, which keeps the player process and its pid valid for the whole
        // table. A row that lowered the version to 14.1 would otherwise make the next creation
        // fail at platform_support.
        host().clear_faults();
        host().set_os_version({15, 0, 0});
        shim::fail_tap_handle_allocation(false);
        if (!c.at_start) c.inject();
        Created created = create_tap(pids);
        if (!c.at_start) {
            EXPECT_EQ(created.tap, nullptr);
            EXPECT_EQ(created.status, c.status) << audio_status_text(created.status);
            EXPECT_EQ(created.stage, static_cast<std::uint8_t>(c.stage));
            EXPECT_TRUE(nothing_live(host().snapshot()));
            continue;
        }
        ASSERT_NE(created.tap, nullptr);
        // Set only now, so that creation succeeds and the fault meets tdv_tap_start. The version
        // row shows that the start checks the platform again and does not rely on the check made
        // at creation.
        c.inject();
        const Started started = start_tap(created.tap.get());
        EXPECT_EQ(started.result, -1);
        EXPECT_EQ(started.status, c.status) << audio_status_text(started.status);
        EXPECT_EQ(started.stage, static_cast<std::uint8_t>(c.stage));
        EXPECT_TRUE(host().snapshot().io_procs.empty()) << "a failed start leaves no IO proc";
        // Raised again so that the handle is destroyed under a version with tap support, as in the
        // other rows.
        host().set_os_version({15, 0, 0});
        created.tap.reset();
        EXPECT_TRUE(nothing_live(host().snapshot()));
    }
}

// Both refusals report stage 6, the stage of creating the device callback, since that is the first
// thing a start would do. The second start must leave the running IO proc alone: neither add
// another nor stop the first.
TEST_F(ProcessTapTest, ANullOrStartedHandleCannotStart) {
    const Started null_start = start_tap(nullptr);
    EXPECT_EQ(null_start.result, -1);
    EXPECT_EQ(null_start.status, audio_status::illegal_operation);
    EXPECT_EQ(null_start.stage, 6);

    TapHandle tap = started_player_tap({});
    const Started again = start_tap(tap.get());
    EXPECT_EQ(again.result, -1);
    EXPECT_EQ(again.status, audio_status::illegal_operation) << audio_status_text(again.status);
    EXPECT_EQ(again.stage, 6);
    ASSERT_EQ(host().snapshot().io_procs.size(), 1u) << "the first start's IO proc stays";
    EXPECT_TRUE(host().snapshot().io_procs[0].running);
    // The tap is still running here, so destroying it has to remove the IO proc as well as the
    // device and the tap.
    tap.reset();
    EXPECT_TRUE(nothing_live(host().snapshot()));
}

// 14.1.9 and 14.2.0 lie on either side of the limit, so a high patch number does not make up for
// the minor version. The answer follows each change of version at once and is not remembered from
// the first call.
TEST_F(ProcessTapTest, AvailabilityFollowsTheOsVersion) {
    EXPECT_EQ(tdv_process_tap_available(), 1);
    host().set_os_version({14, 1, 9});
    EXPECT_EQ(tdv_process_tap_available(), 0);
    host().set_os_version({14, 2, 0});
    EXPECT_EQ(tdv_process_tap_available(), 1);
}

// The request is the duration times the device's rate: 10 ms is 480 frames at 48000 Hz and 441 at
// 44100 Hz. It is applied only if it is smaller than the current buffer, lies within the range and
// the size can be set. In the other rows the request is still reported, while the applied size
// stays at the old one.
TEST_F(ProcessTapTest, TheIoBufferShrinksTowardsTheRequestAndIsNeverEnlarged) {
    struct Case {
        const char* what;
        std::uint32_t rate_hz;
        std::uint32_t buffer_frames;
        BufferSizeRange range;
        bool settable;
        std::uint32_t requested, applied;
    };
    const Case cases[] = {
        {"512 shrinks to 480", 48000, 512, {15, 4096}, true, 480, 480},
        {"256 stays 256", 48000, 256, {15, 4096}, true, 480, 256},
        {"not settable", 48000, 512, {15, 4096}, false, 480, 512},
        {"480 below the range", 48000, 512, {500, 4096}, true, 480, 512},
        {"480 above the range", 48000, 512, {15, 479}, true, 480, 512},
        {"at the device's rate", 44100, 512, {15, 4096}, true, 441, 441},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The tap of the previous row is a local of the loop body, so it is already destroyed when
        // the host is reset.
        ASSERT_TRUE(host().reset());
        ASSERT_TRUE(host().set_tap_device_settings(
            {.sample_rate_hz = c.rate_hz, .buffer_frames = c.buffer_frames, .buffer_size_range = c.range,
             .buffer_size_settable = c.settable}));
        Created created = create_tap(nullptr, 0);
        ASSERT_NE(created.tap, nullptr);
        ASSERT_EQ(start_tap(created.tap.get(), 10).result, 0);
        tdv_process_tap* tap = created.tap.get();
        // This stays the size found before the change even when the buffer has shrunk, so before
        // and applied together show whether anything was done: 512 and 480 in the first row, 256
        // and 256 in the second.
        EXPECT_EQ(tdv_tap_io_buffer_before_frames(tap), c.buffer_frames);
        EXPECT_EQ(tdv_tap_io_buffer_requested_frames(tap), c.requested);
        EXPECT_EQ(tdv_tap_io_buffer_applied_frames(tap), c.applied);
        EXPECT_EQ(tdv_tap_io_buffer_min_frames(tap), c.range.min_frames);
        EXPECT_EQ(tdv_tap_io_buffer_max_frames(tap), c.range.max_frames);
        EXPECT_EQ(tdv_tap_sample_rate(tap), c.rate_hz);
        EXPECT_EQ(host().snapshot().aggregate_devices.at(0).buffer_frames, c.applied) << "what the device uses";
    }
}

// A property that cannot be read never makes the start fail; it only limits what is reported and
// changed. Without the size nothing is known and all five values are 0. Without the range the size
// of 512 is kept as the applied one, but no request is made.
TEST_F(ProcessTapTest, AnUnreadableBufferSizeOrRangeLeavesTheDeviceAsItWas) {
    struct Case {
        const char* what;
        PropertySelector unreadable;
        std::array<std::uint32_t, 5> diagnostics;  // before, requested, applied, min, max
    };
    const Case cases[] = {
        {"size unreadable", PropertySelector::buffer_frame_size, {0, 0, 0, 0, 0}},
        {"range unreadable", PropertySelector::buffer_frame_size_range, {512, 0, 512, 0, 0}},
        {"format unreadable: 48 kHz assumed", PropertySelector::stream_format, {512, 480, 480, 15, 4096}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(host().reset());
        // A rate other than 48 kHz makes the fallback visible: with the format unreadable the
        // request is 480 frames, where the device's real rate would give 441.
        ASSERT_TRUE(host().set_tap_device_settings({.sample_rate_hz = 44100}));
        host().fail_property(c.unreadable, audio_status::unknown_property);
        Created created = create_tap(nullptr, 0);
        ASSERT_NE(created.tap, nullptr);
        ASSERT_EQ(start_tap(created.tap.get(), 10).result, 0);
        tdv_process_tap* tap = created.tap.get();
        const std::array<std::uint32_t, 5> diagnostics = {
            tdv_tap_io_buffer_before_frames(tap), tdv_tap_io_buffer_requested_frames(tap),
            tdv_tap_io_buffer_applied_frames(tap), tdv_tap_io_buffer_min_frames(tap),
            tdv_tap_io_buffer_max_frames(tap)};
        EXPECT_EQ(diagnostics, c.diagnostics);
    }
}

// Tests the sizing decision alone, without a host. A range that is missing or refused leaves only
// the size before, with the request and both bounds at 0, so bounds that make no sense are not
// reported as if they were the device's.
TEST(ProcessTapIoBufferPlan, OnlyAFiniteOrderedRangeWithinU32AdmitsARequest) {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    constexpr double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* what;
        std::uint32_t before;
        std::optional<ValueRange> range;
        std::uint16_t ms;
        std::uint32_t rate;
        // Initialised in the order before, requested, minimum, maximum, shrink.
        shim::IoBufferPlan plan;
    };
    // 1 ms at 44900 Hz is 44.9 frames, which rounds to 45. Bounds of 14.2 and 4095.7 become 15 and
    // 4095, so that a whole size within them also lies within the real range. 4294967296 is one
    // more than a u32 can hold.
    const Case cases[] = {
        {"shrink", 512, ValueRange{15, 4096}, 10, 48000, {512, 480, 15, 4096, true}},
        {"no range", 512, std::nullopt, 10, 48000, {512, 0, 0, 0, false}},
        {"NaN minimum", 512, ValueRange{nan, 4096}, 10, 48000, {512, 0, 0, 0, false}},
        {"infinite maximum", 512, ValueRange{15, inf}, 10, 48000, {512, 0, 0, 0, false}},
        {"inverted", 512, ValueRange{4096, 15}, 10, 48000, {512, 0, 0, 0, false}},
        {"zero minimum", 512, ValueRange{0, 4096}, 10, 48000, {512, 0, 0, 0, false}},
        {"maximum beyond u32", 512, ValueRange{15, 4294967296.0}, 10, 48000, {512, 0, 0, 0, false}},
        {"fractional bounds round inwards", 512, ValueRange{14.2, 4095.7}, 10, 48000, {512, 480, 15, 4095, true}},
        {"no rate known: 48 kHz", 512, ValueRange{15, 4096}, 10, 0, {512, 480, 15, 4096, true}},
        {"rounded to the nearest frame", 512, ValueRange{15, 4096}, 1, 44900, {512, 45, 15, 4096, true}},
        {"a request of 0 ms asks nothing", 512, ValueRange{15, 4096}, 0, 48000, {512, 0, 15, 4096, false}},
        {"equal to the buffer: no change", 480, ValueRange{15, 4096}, 10, 48000, {480, 480, 15, 4096, false}},
        {"larger than the buffer: never enlarged", 256, ValueRange{15, 4096}, 10, 48000, {256, 480, 15, 4096, false}},
    };
    for (const Case& c : cases) {
        const shim::IoBufferPlan plan = shim::plan_io_buffer(c.before, c.range, c.ms, c.rate);
        EXPECT_EQ(plan.before_frames, c.plan.before_frames) << c.what;
        EXPECT_EQ(plan.requested_frames, c.plan.requested_frames) << c.what;
        EXPECT_EQ(plan.min_frames, c.plan.min_frames) << c.what;
        EXPECT_EQ(plan.max_frames, c.plan.max_frames) << c.what;
        EXPECT_EQ(plan.shrink, c.plan.shrink) << c.what;
    }
}

// Whatever the layout, the reader gets two samples a frame: the first two channels, or a silent
// right side for mono. The device's ramp advances by two values a frame in every layout, so the
// same expectation serves all rows.
TEST_F(ProcessTapTest, EveryCallbackLayoutArrivesAsLeftAndRight) {
    struct Case {
        const char* what;
        std::uint32_t channels;
        bool planar;
        bool right_silent;
    };
    const Case cases[] = {
        {"interleaved stereo", 2, false, false},
        {"interleaved 4 channels: the first two", 4, false, false},
        {"mono: right is 0", 1, false, true},
        {"planar stereo", 2, true, false},
        {"planar 3 channels: the first two", 3, true, false},
    };
    constexpr std::uint32_t frames = 256;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(host().reset());
        SetUp();
        TapHandle tap = started_player_tap({.buffer_frames = frames, .channels = c.channels, .planar = c.planar});
        // 16 ms at 48 kHz is 768 frames, exactly 3 * 256, so no callback is left half due.
        ASSERT_TRUE(host().advance_clock(16'000'000));  // three cycles of 256 frames
        // Room for four cycles when only three are delivered. The read asks for 1024 frames and
        // gets 768, and the fill value shows that the samples from index 1536 on are untouched.
        std::vector<float> stereo(2 * 4 * frames, 7.0f);
        std::uint64_t first = 99;
        ASSERT_EQ(tdv_tap_read_frames_timed(tap.get(), stereo.data(), 4 * frames, &first, nullptr, nullptr),
                  3 * frames);
        EXPECT_EQ(first, 0u);
        for (std::uint64_t p = 0; p < 3 * frames; ++p) {
            ASSERT_EQ(stereo[2 * p], expected_ramp(2 * p)) << "left of frame " << p;
            ASSERT_EQ(stereo[2 * p + 1], c.right_silent ? 0.0f : expected_ramp(2 * p + 1)) << "right of frame " << p;
        }
        EXPECT_EQ(stereo[2 * 3 * frames], 7.0f) << "nothing written past the frames read";
        EXPECT_EQ(tdv_tap_drop_count(tap.get()), 0u);
    }
}

// The expected times are built from the cycle's deadline. The input time lies one buffer before
// it, and earlier still by the device's latency: 480 + 96 = 576 frames, or 12 ms. The cycle time
// is the deadline itself.
TEST_F(ProcessTapTest, TheCallbackTimeIsTheInputTimeElseTheCycleTimeElseZero) {
    struct Case {
        const char* what;
        bool input_valid, now_valid;
        Timebase timebase;
        std::uint32_t latency_frames;
        std::int64_t expected_offset_frames;  // from the cycle's deadline; none when both invalid
    };
    constexpr std::uint32_t frames = 480;  // 10 ms at 48 kHz: whole nanoseconds
    const Case cases[] = {
        {"the input time", true, true, {1, 1}, 0, -480},
        {"the input time, behind by the latency", true, true, {1, 1}, 96, -576},
        {"the input time, through a timebase of 125/3", true, true, {125, 3}, 0, -480},
        {"the cycle time when the input time is invalid", false, true, {1, 1}, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(host().reset());
        SetUp();
        host().set_timebase(c.timebase);
        TapHandle tap = started_player_tap({.buffer_frames = frames,
                                            .input_latency_frames = c.latency_frames,
                                            .now_time_valid = c.now_valid,
                                            .input_time_valid = c.input_valid});
        // 20 ms are two callbacks of 480 frames. The single read takes all 960 frames, but the
        // position and time it returns are those of the latest callback, hence the deadline two
        // cycles after the start.
        ASSERT_TRUE(host().advance_clock(2 * 10'000'000));
        std::vector<float> stereo(2 * 4 * frames);
        std::uint64_t first = 0, callback_position = 0, host_time_ns = 0;
        ASSERT_EQ(tdv_tap_read_frames_timed(tap.get(), stereo.data(), 4 * frames, &first, &callback_position,
                                            &host_time_ns),
                  2 * frames);
        EXPECT_EQ(callback_position, frames) << "the second callback started at frame 480";
        const std::uint64_t deadline_ns = manual_start_ns + 2 * 10'000'000;
        // Worked in signed numbers because the offset is negative. For -480 frames it is
        // -10,000,000 ns, so the device time is 5,010,000,000.
        const auto device_ns = static_cast<std::uint64_t>(static_cast<std::int64_t>(deadline_ns) +
                                                          c.expected_offset_frames * 1'000'000'000 / 48000);
        // The host keeps host time in its own units; the shim converts back with the same timebase.
        const auto host_units =
            static_cast<std::uint64_t>(static_cast<unsigned __int128>(device_ns) * c.timebase.denom / c.timebase.numer);
        // Repeats both truncating conversions, to host units and back, instead of expecting
        // device_ns, so a timebase that loses a fraction would still match.
        const auto expected =
            static_cast<std::uint64_t>(static_cast<unsigned __int128>(host_units) * c.timebase.numer / c.timebase.denom);
        EXPECT_EQ(host_time_ns, expected);
    }

    // Stands outside the table because the expected time is a plain 0 and not an offset from the
    // deadline. The start value of 99 proves that the 0 is written, and the null pointers show
    // that the position outputs are optional.
    ASSERT_TRUE(host().reset());
    SetUp();
    TapHandle tap = started_player_tap({.buffer_frames = frames, .now_time_valid = false, .input_time_valid = false});
    ASSERT_TRUE(host().advance_clock(10'000'000));
    std::vector<float> stereo(2 * frames);
    std::uint64_t host_time_ns = 99;
    ASSERT_EQ(tdv_tap_read_frames_timed(tap.get(), stereo.data(), frames, nullptr, nullptr, &host_time_ns), frames);
    EXPECT_EQ(host_time_ns, 0u) << "no valid time at all";
}

// The ring holds 65536 frames. A callback of 70000 is dropped whole, not cut to fit, and neither
// its position nor its time reaches the reader. The tap is never started: the IO proc needs only
// the client data, which exists from creation.
TEST_F(ProcessTapTest, AnOversizedCallbackCountsItsFramesAsDropsAndWritesNothing) {
    Created created = create_tap(nullptr, 0);
    ASSERT_NE(created.tap, nullptr);
    tdv_process_tap* tap = created.tap.get();
    CallbackBuffers::interleaved(2, stereo_pattern(0, 70000)).deliver(tap, 1234);
    EXPECT_EQ(tdv_tap_drop_count(tap), 70000u);
    std::vector<float> stereo(2 * 16);
    std::uint64_t callback_position = 77, host_time = 77;
    EXPECT_EQ(tdv_tap_read_frames_timed(tap, stereo.data(), 16, nullptr, &callback_position, &host_time), 0u);
    EXPECT_EQ(callback_position, 77u) << "nothing was published";

    // Exactly the ring's size is the largest callback accepted. The drop count still stands at
    // 70000 afterwards, so accepting it costs no further frames.
    CallbackBuffers::interleaved(2, stereo_pattern(0, 65536)).deliver(tap, 1234);
    EXPECT_EQ(tdv_tap_read_frames_timed(tap, stereo.data(), 16, nullptr, nullptr, nullptr), 16u)
        << "a whole ring's worth is still taken";
    EXPECT_EQ(tdv_tap_drop_count(tap), 70000u);
}

// Each callback fits the ring, but the two together write 100000 frames, so only the last 65536
// remain. The read starts at 100000 - 65536 = 34464, and the same number is counted as dropped,
// once: the second read leaves the count as it is.
TEST_F(ProcessTapTest, ALappedReadStartsAtTheOldestFrameLeftAndCountsTheRest) {
    Created created = create_tap(nullptr, 0);
    ASSERT_NE(created.tap, nullptr);
    tdv_process_tap* tap = created.tap.get();
    CallbackBuffers::interleaved(2, stereo_pattern(0, 50000)).deliver(tap);
    CallbackBuffers::interleaved(2, stereo_pattern(50000, 50000)).deliver(tap);

    std::vector<float> stereo(2 * 32);
    std::uint64_t first = 0, callback_position = 0;
    ASSERT_EQ(tdv_tap_read_frames_timed(tap, stereo.data(), 32, &first, &callback_position, nullptr), 32u);
    EXPECT_EQ(first, 100000u - 65536u);
    EXPECT_EQ(tdv_tap_drop_count(tap), 34464u);
    // The position of the latest callback, not of the frames returned: the read starts at 34464,
    // inside the first callback, while the second one began at 50000.
    EXPECT_EQ(callback_position, 50000u);
    for (std::uint64_t i = 0; i < 32; ++i) {
        ASSERT_EQ(stereo[2 * i], pattern_left(first + i));
        ASSERT_EQ(stereo[2 * i + 1], pattern_right(first + i));
    }
    ASSERT_EQ(tdv_tap_read_frames_timed(tap, stereo.data(), 32, &first, nullptr, nullptr), 32u);
    EXPECT_EQ(first, 100000u - 65536u + 32u) << "the next read goes on from there";
    EXPECT_EQ(tdv_tap_drop_count(tap), 34464u);
}

// The left plane sets the number of frames, so the first delivery gives four. The 4-channel buffer
// holds 12 bytes where a frame needs 16, and so counts as no frame at all. The read of exactly
// four frames at the end proves that the later deliveries added nothing.
TEST_F(ProcessTapTest, MalformedBuffersNeverReadPastTheirEnd) {
    Created created = create_tap(nullptr, 0);
    ASSERT_NE(created.tap, nullptr);
    tdv_process_tap* tap = created.tap.get();
    // A right plane shorter than the left one: the missing right samples are silence.
    CallbackBuffers::planar({{1, 2, 3, 4}, {-1, -2}}).deliver(tap);
    // A buffer shorter than one frame of its channels, and an empty list, write nothing.
    CallbackBuffers::interleaved(4, {1, 2, 3}).deliver(tap);
    const AudioBufferList empty{0, nullptr};
    tap_io_proc(no_audio_object, {}, &empty, {}, tdv_tap_io_proc_client_data(tap));
    // A null list is ignored in the same way as an empty one.
    tap_io_proc(no_audio_object, {}, nullptr, {}, tdv_tap_io_proc_client_data(tap));
    std::vector<float> stereo(2 * 8, 9.0f);
    ASSERT_EQ(tdv_tap_read_frames_timed(tap, stereo.data(), 8, nullptr, nullptr, nullptr), 4u);
    EXPECT_EQ(std::vector<float>(stereo.begin(), stereo.begin() + 8),
              (std::vector<float>{1, -1, 2, -2, 3, 0, 4, 0}));
    EXPECT_EQ(tdv_tap_read_frames_timed(nullptr, stereo.data(), 8, nullptr, nullptr, nullptr), 0u);
    EXPECT_EQ(tdv_tap_read_frames_timed(tap, nullptr, 8, nullptr, nullptr, nullptr), 0u);
}

// The IO proc runs on the device's realtime thread, where an allocation could block and miss a
// deadline. The buffers are built before the counting scope, and deliver() makes only a small list
// on the stack, so an allocation counted here comes from the shim.
TEST_F(ProcessTapTest, TheIoProcAndTheReaderNeverAllocate) {
    Created created = create_tap(nullptr, 0);
    ASSERT_NE(created.tap, nullptr);
    tdv_process_tap* tap = created.tap.get();
    const CallbackBuffers interleaved = CallbackBuffers::interleaved(2, stereo_pattern(0, 480));
    const CallbackBuffers planar = CallbackBuffers::planar({std::vector<float>(480, 0.5f), std::vector<float>(480)});
    std::vector<float> stereo(2 * 480);
    std::uint64_t first = 0, callback_position = 0, host_time = 0;
    // The platform's facilities exist before the count starts.
    static_cast<void>(tdv_tap_read_frames_timed(tap, stereo.data(), 480, &first, &callback_position, &host_time));
    const tindervox::test::AllocationScope scope;
    // Each round writes 960 frames and reads 480, so the backlog grows by 480 a round and passes
    // the ring's 65536 frames in the 136th. The remaining rounds therefore cover the lapped read
    // as well.
    for (int i = 0; i < 200; ++i) {
        interleaved.deliver(tap, 1000 + i);
        planar.deliver(tap, 2000 + i);
        static_cast<void>(tdv_tap_read_frames_timed(tap, stereo.data(), 480, &first, &callback_position, &host_time));
    }
    EXPECT_EQ(scope.allocations(), 0u);
}

TEST_F(ProcessTapTest, AccessorsReadTheDevicesLatenciesAndAnswerZeroWithoutAHandle) {
    EXPECT_EQ(tdv_tap_drop_count(nullptr), 0u);
    for (auto accessor : {tdv_tap_io_buffer_before_frames, tdv_tap_io_buffer_requested_frames,
                          tdv_tap_io_buffer_applied_frames, tdv_tap_io_buffer_min_frames, tdv_tap_io_buffer_max_frames,
                          tdv_tap_input_device_latency_frames, tdv_tap_input_safety_offset_frames,
                          tdv_tap_input_safety_offset_settable, tdv_tap_input_stream_latency_frames}) {
        EXPECT_EQ(accessor(nullptr), 0u);
    }
    // Rate and channel count answer with usable defaults and not 0, so a caller that divides by
    // them has no zero to meet.
    EXPECT_EQ(tdv_tap_sample_rate(nullptr), 48000u);
    EXPECT_EQ(tdv_tap_channels(nullptr), 2u);
    EXPECT_EQ(tdv_tap_io_proc_client_data(nullptr), nullptr);

    // The values are all different, so an accessor that read the wrong property would be noticed.
    ASSERT_TRUE(host().set_tap_device_settings({.input_latency_frames = 7,
                                                .safety_offset_frames = 11,
                                                .safety_offset_settable = true,
                                                .stream_latency_frames = 13}));
    Created created = create_tap(nullptr, 0);
    ASSERT_NE(created.tap, nullptr);
    tdv_process_tap* tap = created.tap.get();
    EXPECT_EQ(tdv_tap_sample_rate(tap), 48000u) << "before the start";
    EXPECT_EQ(tdv_tap_input_device_latency_frames(tap), 7u);
    EXPECT_EQ(tdv_tap_input_safety_offset_frames(tap), 11u);
    EXPECT_EQ(tdv_tap_input_safety_offset_settable(tap), 1u);
    EXPECT_EQ(tdv_tap_input_stream_latency_frames(tap), 13u);
    EXPECT_EQ(tdv_tap_channels(tap), 2u);

    // Set after the tap exists and its values have been read: the accessors ask the device on
    // every call and keep no copy. The latency fault reaches both the device's and the stream's
    // latency, and the safety offset fault also turns its settable flag to 0.
    host().fail_property(PropertySelector::latency, audio_status::unknown_property);
    host().fail_property(PropertySelector::safety_offset, audio_status::unknown_property);
    EXPECT_EQ(tdv_tap_input_device_latency_frames(tap), 0u);
    EXPECT_EQ(tdv_tap_input_safety_offset_frames(tap), 0u);
    EXPECT_EQ(tdv_tap_input_safety_offset_settable(tap), 0u);
    EXPECT_EQ(tdv_tap_input_stream_latency_frames(tap), 0u);
}

// The manual clock counts in nanoseconds while the host reports its own units, here 120,000,000 of
// them, which the shim turns back into 5,000,000,000 ns. A missing timebase gives 0, not the raw
// units.
TEST_F(ProcessTapTest, HostTimeIsTheHostClockThroughItsTimebase) {
    ASSERT_TRUE(host().use_manual_clock(manual_start_ns));
    host().set_timebase(Timebase{125, 3});
    const std::uint64_t host_units = manual_start_ns * 3 / 125;
    EXPECT_EQ(tdv_tap_current_host_time_ns(), host_units * 125 / 3);
    host().set_timebase(std::nullopt);
    EXPECT_EQ(tdv_tap_current_host_time_ns(), 0u) << "an unreadable timebase";
}

// The result is host_time * numer / denom, rounded down: 1000 * 125 / 3 is 41666. Too large a
// result stops at the u64 maximum: max / 2 + 1 is 2^63, and doubled it is one past the end. A
// missing timebase or a denominator of 0 gives 0.
TEST(ProcessTapClock, HostTimeConversionSaturatesAndRefusesWhatItCannotConvert) {
    constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        const char* what;
        std::uint64_t host_time;
        std::optional<Timebase> timebase;
        std::uint64_t ns;
    };
    const Case cases[] = {
        {"identity", 123456789, Timebase{1, 1}, 123456789},
        {"125/3", 3000, Timebase{125, 3}, 125000},
        {"125/3 rounds down", 1000, Timebase{125, 3}, 41666},
        {"128-bit intermediate", max / 2, Timebase{2, 4}, max / 4},
        {"saturates", max / 2 + 1, Timebase{2, 1}, max},
        {"saturates far out", max, Timebase{4294967295u, 1}, max},
        {"a host time of 0", 0, Timebase{1, 1}, 0},
        {"no timebase", 1000, std::nullopt, 0},
        {"a denominator of 0", 1000, Timebase{1, 0}, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(shim::host_time_to_ns(c.host_time, c.timebase), c.ns) << c.what;
}

// The value is seconds * 10^9 + microseconds * 1000, and 0 means unknown. Unlike the host time
// conversion, an overflow gives 0 and does not saturate, since two processes held at the same
// maximum could not be told apart. The u64 limit is 18,446,744,073,709,551,615, so 709,551
// microseconds still fit beside the largest seconds and 709,552 do not.
TEST(ProcessTapClock, AStartTimeIsValidOnlyWhenItFitsInNanoseconds) {
    struct Case {
        const char* what;
        std::optional<ProcessStartTime> start;
        std::uint64_t ns;
    };
    const Case cases[] = {
        {"seconds and microseconds", ProcessStartTime{12, 345678}, 12'345'678'000},
        {"the largest microseconds", ProcessStartTime{1, 999'999}, 1'999'999'000},
        {"microseconds beyond a second", ProcessStartTime{1, 1'000'000}, 0},
        {"the largest seconds", ProcessStartTime{18'446'744'073, 0}, 18'446'744'073'000'000'000u},
        {"seconds beyond", ProcessStartTime{18'446'744'074, 0}, 0},
        {"the largest sum", ProcessStartTime{18'446'744'073, 709'551}, 18'446'744'073'709'551'000u},
        {"a sum that overflows", ProcessStartTime{18'446'744'073, 709'552}, 0},
        {"unknown", std::nullopt, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(shim::process_start_time_ns(c.start), c.ns) << c.what;
}

// A pid alone does not identify a process, because it can be used again; the start time tells the
// old owner from the new one. The first half asks about a real child process and the second about
// simulated ones, through the same function.
TEST_F(ProcessTapTest, StartTimesTellProcessesApart) {
    const platform::test::ChildProcess child("tdv-start-time");
    const std::uint64_t real = tdv_process_start_time_ns(child.pid());
    EXPECT_NE(real, 0u);
    EXPECT_EQ(tdv_process_start_time_ns(child.pid()), real) << "the same process, the same value";

    const std::uint64_t before = tdv_process_start_time_ns(player_pid_);
    EXPECT_NE(before, 0u);
    // The exit must show at once, so a start time may not be remembered per pid. After the respawn
    // the same pid has to give a new value.
    ASSERT_TRUE(host().exit_process(player_pid_));
    EXPECT_EQ(tdv_process_start_time_ns(player_pid_), 0u) << "no process has the pid";
    ASSERT_TRUE(host().respawn_process(player_pid_));
    const std::uint64_t after = tdv_process_start_time_ns(player_pid_);
    EXPECT_NE(after, 0u);
    EXPECT_NE(after, before) << "the pid now belongs to another process";
    EXPECT_EQ(tdv_process_start_time_ns(unknown_pid), 0u);
}

// Fixes the numbers that creation and start report as their stage. Values outside 1 to 8, such as
// 0 and 9, share one general text, so an unexpected stage still gives a readable message.
TEST(ProcessTapStages, EachStageNamesWhatTheCaptureWasDoing) {
    const std::pair<std::uint8_t, std::string_view> table[] = {
        {1, "resolving the selected process"},
        {2, "creating the CoreAudio process tap"},
        {3, "reading the CoreAudio process tap identifier"},
        {4, "creating the CoreAudio aggregate device"},
        {5, "allocating the CoreAudio process tap handle"},
        {6, "creating the CoreAudio device callback"},
        {7, "starting the CoreAudio aggregate device"},
        {8, "checking CoreAudio process tap platform support"},
        {0, "opening the CoreAudio process tap"},
        {9, "opening the CoreAudio process tap"},
    };
    // The cast makes a failure print the stage as a number; a std::uint8_t would be streamed as a
    // character.
    for (const auto& [stage, text] : table) EXPECT_EQ(shim::tap_stage_operation(stage), text) << int(stage);
}

}  // namespace
}  // namespace tindervox::platform::vhost::test
