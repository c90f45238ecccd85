// Simulated processes, process taps, aggregate devices and IO procs through the platform interfaces:
// process objects and applications, what a tap mixes, the buffer layouts and timestamps an IO proc
// receives, real-time and manual cycling, process exit and respawn, faults and introspection.
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "vhost_fixture.h"

namespace tindervox::platform::vhost::test {
namespace {

using namespace std::chrono_literals;

// Manual-clock tests start here, two seconds in, so an input time that lies before the start still
// comes out positive.
constexpr std::uint64_t tap_start_ns = 2'000'000'000;
constexpr double sine_hz = 1000.0;
constexpr float sine_amplitude = 0.25f;

// What an IO proc saw, copied as interleaved stereo (missing channels as 0) plus the raw layout.
struct IoRecorder {
    // Under the real clock the IO proc runs while the test thread polls calls(), so both take this
    // lock. The tests read the vectors directly only after a stop or between manual clock steps.
    std::mutex mutex;
    std::vector<float> left;
    std::vector<float> right;
    std::vector<AudioTimeStamp> now;
    std::vector<AudioTimeStamp> input_time;
    std::vector<std::vector<std::uint32_t>> layouts;  // channels of each buffer, per call
    // make_rig fills in self and hardware. The proc uses them only when stop_after_calls is set.
    IoProcId self = 0;
    AudioHardware* hardware = nullptr;
    int stop_after_calls = 0;  // > 0: the IO proc stops itself from inside after that many calls

    // Static, so it can be registered as a plain function with the recorder passed as client. Each
    // call adds one entry to now, input_time and layouts, and one entry per frame to left and
    // right, so left.size() is the sum of the frames of the calls so far.
    static void proc(AudioObjectId device, const AudioTimeStamp& now_ts, const AudioBufferList* input,
                     const AudioTimeStamp& input_ts, void* client) {
        auto& r = *static_cast<IoRecorder*>(client);
        std::unique_lock lock(r.mutex);
        r.now.push_back(now_ts);
        r.input_time.push_back(input_ts);
        std::vector<std::uint32_t> layout;
        for (std::uint32_t b = 0; b < input->buffer_count; ++b) layout.push_back(input->buffers[b].channels);
        r.layouts.push_back(layout);
        const auto& first = input->buffers[0];
        const auto* a = static_cast<const float*>(first.data);
        // A single buffer holds the channels interleaved. For stereo, 3840 bytes are 3840 / (4 *
        // 2) = 480 frames, and frame i starts at float i * 2.
        if (input->buffer_count == 1) {
            const std::uint32_t channels = first.channels;
            for (std::uint32_t i = 0; i < first.byte_size / (4 * channels); ++i) {
                r.left.push_back(a[i * channels]);
                // Mono leaves a 0 on the right, which keeps left and right the same length for the
                // frame-by-frame checks.
                r.right.push_back(channels > 1 ? a[i * channels + 1] : 0.0f);
            }
        } else {
            // With planar buffers each channel has its own memory, so the byte size of the first
            // buffer divided by 4 is already the frame count.
            const auto* b = static_cast<const float*>(input->buffers[1].data);
            for (std::uint32_t i = 0; i < first.byte_size / 4; ++i) {
                r.left.push_back(a[i]);
                r.right.push_back(b[i]);
            }
        }
        // Equality makes the stop fire on exactly one call. It is decided under the lock because
        // it reads now.
        const bool stop = r.stop_after_calls > 0 && static_cast<int>(r.now.size()) == r.stop_after_calls;
        // The lock is released before calling back into the hardware, so a test thread in calls()
        // does not have to wait for the stop to finish.
        lock.unlock();
        // The status is dropped here, inside the callback. The test that uses this checks the
        // running flag in the snapshot instead.
        if (stop) static_cast<void>(r.hardware->stop_device(device, r.self));
    }

    std::size_t calls() {
        std::lock_guard lock(mutex);
        return now.size();
    }
};

// Each test starts with two simulated processes: a player that is an application and plays a ramp,
// and a helper without application or bundle id that plays a sine. The usual path is make_rig,
// start_device, then advance_clock or real waiting, then checks on the recorder, then tear_down.
// The recorder must outlive the IO proc, which holds its address.
class VirtualTapTest : public VirtualHostTest {
protected:
    // The base set-up comes first because add_processes needs the host.
    void SetUp() override {
        VirtualHostTest::SetUp();
        add_processes();
    }

    // Called again by tests that reset the host, since a reset removes the processes. It
    // overwrites both pids, so objects looked up earlier must be looked up again.
    void add_processes() {
        ProcessConfig player;
        player.bundle_id = "com.example.player";
        player.name = "player";
        player.application = ApplicationRecord{"Example Player"};
        // The ramp runs over interleaved samples: frame n has value 2n on the left and 2n + 1 on
        // the right, which lets a test spot a lost, repeated or swapped sample.
        player.signal = RampSignal{};
        player_pid_ = *host().add_process(player);
        ProcessConfig helper;
        helper.name = "helperd";
        helper.signal = SineSignal{sine_hz, sine_amplitude};
        // This flag shows in process_is_running_output but does not silence the signal:
        // TapsMixTheirProcesses still expects to hear the helper's sine.
        helper.running_output = false;
        helper_pid_ = *host().add_process(helper);
    }

    AudioHardware& hw() { return platform().audio_hardware; }

    // Reads the list afresh on each call, so exits, respawns and resets show at once.
    std::vector<AudioObjectId> process_objects() {
        return get_property_as<std::vector<AudioObjectId>>(hw(), system_audio_object,
                                                           {PropertySelector::process_object_list})
            .value();
    }

    // Searches the current process list by reading each object's pid, so it depends on process_pid
    // being readable: a fault on that property would break the lookup itself. A pid that is not
    // listed gives no_audio_object.
    AudioObjectId object_of(std::int32_t pid) {
        for (const AudioObjectId object : process_objects()) {
            if (get_property_as<std::int32_t>(hw(), object, {PropertySelector::process_pid}) == pid) return object;
        }
        return no_audio_object;
    }

    // A tap wrapped in a private aggregate device with an IO proc, as the capture code builds it.
    struct TapRig {
        // The handles depend on each other in this order: the device refers to the tap and the
        // proc belongs to the device.
        AudioObjectId tap = no_audio_object;
        AudioObjectId device = no_audio_object;
        IoProcId proc = 0;
    };

    // Creates tap, aggregate device and IO proc but starts nothing, so a test can still inspect
    // the idle state or inject faults. The recorder's address becomes the client pointer.
    TapRig make_rig(const TapDescription& description, IoRecorder& recorder) {
        TapRig rig;
        rig.tap = hw().create_process_tap(description).value();
        // An aggregate device names its taps by uid and not by object id, so the uid has to be
        // read back from the new tap first.
        const std::string tap_uid = get_property_as<std::string>(hw(), rig.tap, {PropertySelector::tap_uid}).value();
        // The two true values are is_private and the tap's drift_compensation. The introspection
        // test checks both, along with the uid prefix and the name.
        rig.device = hw()
                         .create_aggregate_device({"io.example.tap." + tap_uid, "Example Tap", true,
                                                   {AggregateTap{tap_uid, true}}})
                         .value();
        rig.proc = hw().create_io_proc(rig.device, &IoRecorder::proc, &recorder).value();
        // Set before the caller can start the device, because a self-stopping proc needs both from
        // inside its callback.
        recorder.self = rig.proc;
        recorder.hardware = &hw();
        return rig;
    }

    // Undoes make_rig in reverse order, after which nothing refers to the recorder. The stop is
    // expected to succeed on a proc that has already stopped as well, which the real-time and
    // self-stopping tests rely on.
    void tear_down(const TapRig& rig) {
        EXPECT_TRUE(hw().stop_device(rig.device, rig.proc));
        EXPECT_TRUE(hw().destroy_io_proc(rig.device, rig.proc));
        EXPECT_TRUE(hw().destroy_aggregate_device(rig.device));
        EXPECT_TRUE(hw().destroy_process_tap(rig.tap));
    }

    std::int32_t player_pid_ = 0;
    std::int32_t helper_pid_ = 0;
};

TEST_F(VirtualTapTest, ProcessesShowAsObjectsApplicationsAndProcessRecords) {
    EXPECT_GE(player_pid_, 100'000'000) << "synthetic pids are far above real ones";
    EXPECT_NE(player_pid_, helper_pid_);
    ASSERT_EQ(process_objects().size(), 2u);
    const AudioObjectId player = object_of(player_pid_);
    const AudioObjectId helper = object_of(helper_pid_);
    EXPECT_EQ(get_property_as<std::string>(hw(), player, {PropertySelector::process_bundle_id}), "com.example.player");
    // A process without a bundle id answers with an empty string and not with an error.
    EXPECT_EQ(get_property_as<std::string>(hw(), helper, {PropertySelector::process_bundle_id}), "");
    EXPECT_EQ(get_property_as<std::uint32_t>(hw(), player, {PropertySelector::process_is_running_output}), 1u);
    EXPECT_EQ(get_property_as<std::uint32_t>(hw(), helper, {PropertySelector::process_is_running_output}), 0u);
    // The object exists but has no such property, hence unknown_property. An object that is gone
    // gives bad_object instead, as the exit test shows.
    EXPECT_EQ(hw().get_property(player, {PropertySelector::device_uid}).error(), audio_status::unknown_property);

    const auto app = platform().applications.application_with_pid(player_pid_);
    ASSERT_TRUE(app);
    EXPECT_EQ(app->localized_name, "Example Player");
    EXPECT_EQ(app->bundle_id, "com.example.player");
    // Only a process configured with an application record is found here, although both have
    // process objects and process records.
    EXPECT_FALSE(platform().applications.application_with_pid(helper_pid_)) << "not an application";
    const auto by_bundle = platform().applications.applications_with_bundle_id("com.example.player");
    ASSERT_EQ(by_bundle.size(), 1u);
    EXPECT_EQ(by_bundle[0].pid, player_pid_);
    EXPECT_TRUE(platform().applications.applications_with_bundle_id("com.example.other").empty());

    EXPECT_EQ(platform().processes.process_name(player_pid_), "player");
    const auto player_start = platform().processes.process_start_time(player_pid_);
    const auto helper_start = platform().processes.process_start_time(helper_pid_);
    ASSERT_TRUE(player_start && helper_start);
    // The player was added first, so it must have started strictly earlier. Both parts are joined
    // into microseconds because comparing them separately misleads: 5 s 900,000 µs is 5,900,000
    // and comes before 6 s 100,000 µs, which is 6,100,000.
    EXPECT_LT(player_start->seconds * 1'000'000 + player_start->microseconds,
              helper_start->seconds * 1'000'000 + helper_start->microseconds);
}

// Runs the same ramp through three buffer layouts and checks layout, timestamps and samples of
// three cycles. At 48 kHz, 480 frames last exactly 10 ms, so the expected times need no rounding
// apart from the latency part.
TEST_F(VirtualTapTest, IoProcDeliversTheTappedProcessInEveryLayout) {
    struct Case {
        const char* what;
        std::uint32_t channels;
        bool planar;
        std::vector<std::uint32_t> layout;
        // For mono the recorder fills the right side with zeros. The left side is still expected
        // to be the ramp's left samples, not a mix of both channels.
        bool right_is_silent;
    };
    const Case cases[] = {
        {"interleaved stereo", 2, false, {2}, false},
        {"planar stereo", 2, true, {1, 1}, false},
        {"interleaved mono", 1, false, {1}, true},
    };
    for (const auto& c : cases) {
        // A reset takes the processes with it, so each case adds them again, then applies its
        // settings and sets the clock back to the same start before the device is made.
        ASSERT_TRUE(host().reset());
        add_processes();
        TapDeviceSettings settings;
        settings.channels = c.channels;
        settings.planar = c.planar;
        settings.buffer_frames = 480;
        settings.input_latency_frames = 24;
        settings.safety_offset_frames = 8;
        ASSERT_TRUE(host().set_tap_device_settings(settings));
        ASSERT_TRUE(host().use_manual_clock(tap_start_ns));
        IoRecorder recorder;
        const TapRig rig = make_rig({TapMixdown::stereo_of_processes, {object_of(player_pid_)}}, recorder);
        ASSERT_TRUE(hw().start_device(rig.device, rig.proc));
        // 30,000,000 ns / 10,000,000 ns per buffer gives three cycles, the last one due exactly at
        // the end of the step.
        ASSERT_TRUE(host().advance_clock(30'000'000));
        ASSERT_EQ(recorder.calls(), 3u) << c.what;
        for (std::size_t k = 0; k < 3; ++k) {
            EXPECT_EQ(recorder.layouts[k], c.layout) << c.what;
            // A cycle runs when its buffer is full, so the first call comes one period after the
            // start, at 2,010,000,000 ns, and not at the start itself.
            const std::uint64_t now = tap_start_ns + (k + 1) * 10'000'000;
            EXPECT_EQ(recorder.now[k].host_time, now) << c.what;
            EXPECT_TRUE(recorder.now[k].host_time_valid);
            // The input time is that of the buffer's first frame: one buffer back, and then the 24
            // latency and 8 safety offset frames. 32 frames are about 666,667 ns, so the first
            // call has an input time of about 1,999,333,333 ns, before the device was started.
            EXPECT_EQ(recorder.input_time[k].host_time, now - 10'000'000 - ns_of_frames(32, 48000)) << c.what;
            EXPECT_TRUE(recorder.input_time[k].host_time_valid);
        }
        ASSERT_EQ(recorder.left.size(), 3u * 480);
        for (std::uint64_t n = 0; n < recorder.left.size(); ++n) {
            // The index runs on across calls: frame 480, the first of the second call, must be
            // ramp value 960, so nothing may be lost or repeated between buffers.
            ASSERT_EQ(recorder.left[n], expected_ramp(2 * n)) << c.what << " frame " << n;
            ASSERT_EQ(recorder.right[n], c.right_is_silent ? 0.0f : expected_ramp(2 * n + 1)) << c.what << " frame " << n;
        }
        tear_down(rig);
    }
}

// Listing a process has opposite effects in the two mixdowns: it is heard under
// stereo_of_processes and left out under stereo_global_excluding. The hear columns give the result
// for each case.
TEST_F(VirtualTapTest, TapsMixTheirProcesses) {
    struct Case {
        const char* what;
        TapMixdown mixdown;
        bool list_player;
        bool list_helper;
        bool hear_player;
        bool hear_helper;
    };
    const Case cases[] = {
        {"both listed", TapMixdown::stereo_of_processes, true, true, true, true},
        {"helper listed", TapMixdown::stereo_of_processes, false, true, false, true},
        {"global", TapMixdown::stereo_global_excluding, false, false, true, true},
        {"global without the helper", TapMixdown::stereo_global_excluding, false, true, true, false},
    };
    ASSERT_TRUE(host().use_manual_clock(tap_start_ns));
    for (const auto& c : cases) {
        TapDescription description{c.mixdown, {}, TapMuteBehavior::unmuted};
        if (c.list_player) description.processes.push_back(object_of(player_pid_));
        if (c.list_helper) description.processes.push_back(object_of(helper_pid_));
        IoRecorder recorder;
        const TapRig rig = make_rig(description, recorder);
        ASSERT_TRUE(hw().start_device(rig.device, rig.proc));
        // 512 frames last 10,666,666.67 ns. The extra nanosecond covers the rounding, and the step
        // is still far too short for a second cycle.
        ASSERT_TRUE(host().advance_clock(ns_of_frames(512, 48000) + 1));
        ASSERT_EQ(recorder.left.size(), 512u) << c.what;
        for (std::uint64_t n = 0; n < 512; ++n) {
            // Both channels carry the same sine, which repeats every 48000 / 1000 = 48 frames. The
            // frame index starts at 0 in each case although the clock is never set back, so the
            // signals are counted from the start of the device.
            const float sine = c.hear_helper ? expected_sine(sine_hz, sine_amplitude, n, 48000) : 0.0f;
            // A mix is a sum of floats and may round, hence a tolerance here where the tests with
            // a single ramp compare exactly.
            EXPECT_NEAR(recorder.left[n], (c.hear_player ? expected_ramp(2 * n) : 0.0f) + sine, 1e-6) << c.what << n;
            EXPECT_NEAR(recorder.right[n], (c.hear_player ? expected_ramp(2 * n + 1) : 0.0f) + sine, 1e-6) << c.what << n;
        }
        tear_down(rig);
    }
}

TEST_F(VirtualTapTest, IntrospectionShowsWhatIsLiveAndIsEmptyAfterReset) {
    IoRecorder recorder;
    const TapRig rig = make_rig({TapMixdown::stereo_of_processes, {object_of(player_pid_)}}, recorder);
    // Taken before the device is started, which is why the IO proc is expected to be listed but
    // not running.
    const HostSnapshot live = host().snapshot();
    ASSERT_EQ(live.taps.size(), 1u);
    EXPECT_EQ(live.taps[0].id, rig.tap);
    EXPECT_EQ(live.taps[0].description.processes, std::vector{object_of(player_pid_)});
    EXPECT_EQ(live.taps[0].description.mute_behavior, TapMuteBehavior::unmuted);
    ASSERT_EQ(live.aggregate_devices.size(), 1u);
    const auto& aggregate = live.aggregate_devices[0].description;
    EXPECT_EQ(aggregate.uid, "io.example.tap." + live.taps[0].uid);
    EXPECT_EQ(aggregate.name, "Example Tap");
    EXPECT_TRUE(aggregate.is_private);
    ASSERT_EQ(aggregate.taps.size(), 1u);
    EXPECT_EQ(aggregate.taps[0].uid, live.taps[0].uid);
    EXPECT_TRUE(aggregate.taps[0].drift_compensation);
    ASSERT_EQ(live.io_procs.size(), 1u);
    EXPECT_FALSE(live.io_procs[0].running);
    EXPECT_EQ(live.processes, 2u);
    ASSERT_TRUE(hw().start_device(rig.device, rig.proc));
    // Only a fresh snapshot shows the change; the one taken before the start is a copy of the
    // earlier state.
    EXPECT_TRUE(host().snapshot().io_procs[0].running);

    const auto devices = get_property_as<std::vector<AudioObjectId>>(hw(), system_audio_object, {PropertySelector::devices});
    EXPECT_TRUE(devices && devices->empty()) << "a private aggregate device is not a system device";

    ASSERT_TRUE(host().reset());
    EXPECT_TRUE(host().snapshot().empty());
    // The ids from before the reset now refer to nothing. For the same reason this test ends
    // without tear_down, whose calls would fail.
    EXPECT_EQ(hw().start_device(rig.device, rig.proc).error(), audio_status::bad_object);
    EXPECT_TRUE(process_objects().empty());
}

// Uses the real clock: the IO proc is driven by time passing and not by advance_clock. The test
// bounds the call count from both sides and then checks that samples and timestamps are as regular
// as under the manual clock.
TEST_F(VirtualTapTest, RealTimeIoProcRunsAtTheBufferRateWithoutLosingSamples) {
    IoRecorder recorder;
    const TapRig rig = make_rig({TapMixdown::stereo_of_processes, {object_of(player_pid_)}}, recorder);
    // About 10.67 ms, so one second is worth 93.75 cycles, and 95% of that asks for at least 90
    // calls.
    const double period_s = 512.0 / 48000;
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(hw().start_device(rig.device, rig.proc));
    std::this_thread::sleep_for(1s);
    // Computed from the time that really passed, since the sleep may last longer than a second.
    const double due = seconds_since(started) / period_s;
    // An IO thread starved by a loaded machine catches up on its deadlines; give it the time.
    EXPECT_TRUE(wait_until([&] { return recorder.calls() >= due * 0.95; }, 5s)) << due;
    // Stopped before the vectors are read without the lock. tear_down stops the proc a second
    // time.
    ASSERT_TRUE(hw().stop_device(rig.device, rig.proc));
    // Measured after the stop, so a cycle that ran while the stop was under way is still covered
    // by the upper bound.
    const double elapsed_s = seconds_since(started);
    const std::size_t calls = recorder.calls();

    EXPECT_GE(static_cast<double>(calls), due * 0.95);
    // One period of slack is allowed: after exactly one second the limit is 94.75, so 94 calls
    // pass and 95 fail.
    EXPECT_LE(static_cast<double>(calls), elapsed_s / period_s + 1) << "never ahead of its deadlines";
    ASSERT_EQ(recorder.left.size(), calls * 512);
    for (std::uint64_t n = 0; n < recorder.left.size(); ++n) {
        ASSERT_EQ(recorder.left[n], expected_ramp(2 * n)) << "frame " << n;
        ASSERT_EQ(recorder.right[n], expected_ramp(2 * n + 1)) << "frame " << n;
    }
    for (std::size_t k = 1; k < calls; ++k) {
        // A period is 10,666,666 2/3 ns, so whole-nanosecond times lie 10,666,666 or 10,666,667
        // apart, and three periods make exactly 32,000,000. A late cycle must still carry the time
        // it was due, not the time it ran.
        ASSERT_EQ(recorder.now[k].host_time - recorder.now[k - 1].host_time == 10'666'666 ||
                      recorder.now[k].host_time - recorder.now[k - 1].host_time == 10'666'667,
                  true)
            << "cycles keep the buffer period whatever the scheduling, " << k;
    }
    // Nearly three periods, long enough for a proc that is still running to add a call.
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(recorder.calls(), calls) << "no call after stop";
    tear_down(rig);
}

TEST_F(VirtualTapTest, AnIoProcStoppedFromInsideItselfEndsAfterThatCall) {
    IoRecorder recorder;
    // Must be set before the device starts, because the proc compares it on each call.
    recorder.stop_after_calls = 3;
    const TapRig rig = make_rig({TapMixdown::stereo_global_excluding, {}}, recorder);
    ASSERT_TRUE(hw().start_device(rig.device, rig.proc));
    // Bounds the wait, so a proc that never gets its three calls fails the check below instead of
    // hanging the test.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (recorder.calls() < 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    // More than four periods, in which a fourth call would show. It also gives the stop time to
    // finish: the proc counts its third call before it calls stop_device, so the wait above can
    // end while the stop is still going on.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(recorder.calls(), 3u);
    EXPECT_FALSE(host().snapshot().io_procs.at(0).running);
    tear_down(rig);
}

// Follows one tap through three cycles: the player alive, exited, and respawned under the same
// pid. The tap keeps the object id it was made with, so the respawned player stays unheard.
TEST_F(VirtualTapTest, ProcessExitAndRespawnAreObserved) {
    ASSERT_TRUE(host().use_manual_clock(tap_start_ns));
    const AudioObjectId old_object = object_of(player_pid_);
    const auto old_start = platform().processes.process_start_time(player_pid_).value();
    IoRecorder recorder;
    const TapRig rig = make_rig({TapMixdown::stereo_of_processes, {old_object}}, recorder);
    ASSERT_TRUE(hw().start_device(rig.device, rig.proc));
    // One 512-frame period rounded up. Three such steps make 32,000,001 ns against the 32,000,000
    // ns of three periods, so each step brings exactly one cycle.
    ASSERT_TRUE(host().advance_clock(10'666'667));
    ASSERT_EQ(recorder.calls(), 1u);
    EXPECT_EQ(recorder.left[1], expected_ramp(2));

    ASSERT_TRUE(host().exit_process(player_pid_));
    EXPECT_EQ(process_objects(), std::vector{object_of(helper_pid_)});
    EXPECT_EQ(hw().get_property(old_object, {PropertySelector::process_pid}).error(), audio_status::bad_object);
    EXPECT_FALSE(platform().applications.application_with_pid(player_pid_));
    EXPECT_TRUE(platform().applications.applications_with_bundle_id("com.example.player").empty());
    EXPECT_FALSE(platform().processes.process_start_time(player_pid_));
    EXPECT_FALSE(platform().processes.process_name(player_pid_));
    // The exit does not stop the device: the IO proc is still called on time and receives silence.
    ASSERT_TRUE(host().advance_clock(10'666'667));
    ASSERT_EQ(recorder.calls(), 2u);
    // Index 513 is frame 1 of the second call, since the first call filled 0 to 511.
    EXPECT_EQ(recorder.left[512 + 1], 0.0f) << "a tap hears nothing of an exited process";

    ASSERT_TRUE(host().respawn_process(player_pid_));
    const AudioObjectId new_object = object_of(player_pid_);
    EXPECT_NE(new_object, no_audio_object);
    // The pid survives a respawn but the object id does not, so code that holds an object must
    // look it up again by pid.
    EXPECT_NE(new_object, old_object);
    const auto new_start = platform().processes.process_start_time(player_pid_).value();
    // The start time tells two runs under the same pid apart. Either part may be the one that
    // differs.
    EXPECT_TRUE(new_start.seconds != old_start.seconds || new_start.microseconds != old_start.microseconds);
    EXPECT_TRUE(platform().applications.application_with_pid(player_pid_));
    ASSERT_TRUE(host().advance_clock(10'666'667));
    EXPECT_EQ(recorder.left[1024 + 1], 0.0f) << "the old tap lists the old process object";
    // No simulated process has this pid; the first test expects synthetic pids of 100,000,000 and
    // above.
    EXPECT_EQ(host().exit_process(12345).error().kind, ControlErrorKind::unknown_process);
    tear_down(rig);
}

TEST_F(VirtualTapTest, FaultsAndRefusalsComeBackAsStatuses) {
    const AudioObjectId player = object_of(player_pid_);
    // Process taps are refused on 14.1 and accepted from 14.2, so the two versions sit on either
    // side of the limit.
    host().set_os_version({14, 1, 0});
    EXPECT_EQ(platform().os.os_version(), (OsVersion{14, 1, 0}));
    EXPECT_EQ(hw().create_process_tap({TapMixdown::stereo_of_processes, {player}}).error(),
              audio_status::unsupported_operation);
    host().set_os_version({14, 2, 0});
    // This tap is left in place and is the one the rest of the test works with.
    ASSERT_TRUE(hw().create_process_tap({TapMixdown::stereo_of_processes, {player}}));

    host().fail_operation(HostOperation::create_process_tap, audio_status::permissions);
    EXPECT_EQ(hw().create_process_tap({TapMixdown::stereo_of_processes, {player}}).error(), audio_status::permissions);
    host().fail_operation(HostOperation::start_device, audio_status::illegal_operation);
    host().fail_property(PropertySelector::tap_uid, audio_status::unspecified);
    // Index 0 is the tap made under 14.2. The refused and failed attempts around it must not have
    // left taps of their own.
    const AudioObjectId tap = host().snapshot().taps.at(0).id;
    EXPECT_EQ(hw().get_property(tap, {PropertySelector::tap_uid}).error(), audio_status::unspecified);
    // Without this the uid read below would fail with the injected status.
    host().clear_faults();
    const auto tap_uid = get_property_as<std::string>(hw(), tap, {PropertySelector::tap_uid});
    ASSERT_TRUE(tap_uid);

    EXPECT_EQ(hw().create_process_tap({TapMixdown::stereo_of_processes, {9999}}).error(), audio_status::bad_object);
    EXPECT_EQ(hw().create_aggregate_device({"agg-1", "Tap", true, {{"no-such-tap", true}}}).error(),
              audio_status::bad_object);
    // The uid agg-1 was already used in the refused call above. That this call works shows a
    // refusal does not take up the uid.
    const AudioObjectId device = hw().create_aggregate_device({"agg-1", "Tap", true, {{*tap_uid, true}}}).value();
    // The uid now belongs to a live device, so a second one is refused even though its tap list is
    // empty.
    EXPECT_EQ(hw().create_aggregate_device({"agg-1", "Tap", true, {}}).error(), audio_status::illegal_operation);
    // The device is valid here, so the status is about the null callback. The next line has a
    // valid callback and an unknown device and gets bad_object.
    EXPECT_EQ(hw().create_io_proc(device, nullptr, nullptr).error(), audio_status::illegal_operation);
    EXPECT_EQ(hw().create_io_proc(4242, &IoRecorder::proc, nullptr).error(), audio_status::bad_object);
    EXPECT_EQ(hw().destroy_process_tap(4242).error(), audio_status::bad_object);
    host().fail_operation(HostOperation::destroy_aggregate_device, audio_status::unspecified);
    EXPECT_EQ(hw().destroy_aggregate_device(device).error(), audio_status::unspecified);
    EXPECT_EQ(host().snapshot().aggregate_devices.size(), 1u) << "a failed call changes nothing";
}

TEST_F(VirtualTapTest, BufferSizeAndSafetyOffsetFollowTheirSettability) {
    TapDeviceSettings settings;
    settings.buffer_frames = 512;
    // The range decides which sizes set_property takes: 480 lies inside it, 2048 does not.
    settings.buffer_size_range = {64, 1024};
    settings.safety_offset_settable = true;
    ASSERT_TRUE(host().set_tap_device_settings(settings));
    ASSERT_TRUE(host().use_manual_clock(tap_start_ns));
    IoRecorder recorder;
    const TapRig rig = make_rig({TapMixdown::stereo_global_excluding, {}}, recorder);
    const PropertyAddress size{PropertySelector::buffer_frame_size};
    const PropertyAddress offset{PropertySelector::safety_offset, PropertyScope::input};
    EXPECT_EQ(hw().is_property_settable(rig.device, size), true);
    EXPECT_EQ(hw().is_property_settable(rig.device, offset), true);
    EXPECT_EQ(hw().is_property_settable(rig.device, {PropertySelector::name}), false);
    // Three different refusals follow: a value outside the range, a double where a 32-bit integer
    // is expected, and a property that cannot be set.
    EXPECT_EQ(hw().set_property(rig.device, size, std::uint32_t{2048}).error(), audio_status::illegal_operation);
    EXPECT_EQ(hw().set_property(rig.device, size, 480.0).error(), audio_status::bad_property_size);
    EXPECT_EQ(hw().set_property(rig.device, {PropertySelector::name}, std::string("x")).error(),
              audio_status::unsupported_operation);

    ASSERT_TRUE(hw().start_device(rig.device, rig.proc));
    // No extra nanosecond is needed here: a cycle is already due when the clock reaches exactly
    // its time.
    ASSERT_TRUE(host().advance_clock(ns_of_frames(512, 48000)));
    // Changed while the device runs, between the first and the second cycle.
    ASSERT_TRUE(hw().set_property(rig.device, size, std::uint32_t{480}));
    ASSERT_TRUE(hw().set_property(rig.device, offset, std::uint32_t{16}));
    EXPECT_EQ(get_property_as<std::uint32_t>(hw(), rig.device, size), 480u);
    EXPECT_EQ(get_property_as<std::uint32_t>(hw(), rig.device, offset), 16u);
    // 10 ms is exactly 480 frames. With the old size the second cycle would need about 10.67 ms
    // and would not have come yet.
    ASSERT_TRUE(host().advance_clock(10'000'000));
    ASSERT_EQ(recorder.calls(), 2u);
    EXPECT_EQ(recorder.left.size(), 512u + 480u) << "the running IO proc takes the new size on its next cycle";

    // The reset takes the place of tear_down and clears the way for a device with other settings.
    host().reset().value();
    settings.buffer_size_settable = false;
    ASSERT_TRUE(host().set_tap_device_settings(settings));
    IoRecorder fixed;
    const TapRig fixed_rig = make_rig({TapMixdown::stereo_global_excluding, {}}, fixed);
    EXPECT_EQ(hw().is_property_settable(fixed_rig.device, size), false);
    // 480 lies inside the size range, so the refusal comes from the property not being settable.
    // That status differs from the one for a bad value.
    EXPECT_EQ(hw().set_property(fixed_rig.device, size, std::uint32_t{480}).error(), audio_status::unsupported_operation);
    // Settings are checked as a whole when they are applied: a device without channels is refused.
    settings.channels = 0;
    EXPECT_EQ(host().set_tap_device_settings(settings).error().kind, ControlErrorKind::invalid_tap_settings);
}

TEST_F(VirtualTapTest, HostTimeFollowsTheTimebase) {
    // Chosen so that the conversion below is exact: 1,250,000,000 * 3 / 125 = 30,000,000 ticks.
    ASSERT_TRUE(host().use_manual_clock(1'250'000'000));
    EXPECT_EQ(platform().host_clock.host_time(), 1'250'000'000u);
    host().set_timebase(Timebase{125, 3});
    const auto timebase = platform().host_clock.timebase();
    ASSERT_TRUE(timebase);
    EXPECT_EQ(timebase->numer, 125u);
    EXPECT_EQ(timebase->denom, 3u);
    EXPECT_EQ(platform().host_clock.host_time(), 30'000'000u) << "ticks × 125 ÷ 3 are nanoseconds";
    IoRecorder recorder;
    const TapRig rig = make_rig({TapMixdown::stereo_global_excluding, {}}, recorder);
    ASSERT_TRUE(hw().start_device(rig.device, rig.proc));
    // The clock is advanced in nanoseconds whatever the timebase. 12 ms covers one period of about
    // 10.67 ms but not two.
    ASSERT_TRUE(host().advance_clock(12'000'000));
    ASSERT_EQ(recorder.calls(), 1u);
    // Timestamps handed to an IO proc are in ticks, here about 30,256,000. The multiplication has
    // to come before the division, because 3 / 125 in integers is 0.
    EXPECT_EQ(recorder.now[0].host_time, (1'250'000'000u + ns_of_frames(512, 48000)) * 3 / 125);
    // Models a host whose timebase cannot be read. Stopping and destroying the rig must still work
    // after that.
    host().set_timebase(std::nullopt);
    EXPECT_FALSE(platform().host_clock.timebase());
    tear_down(rig);
}

TEST_F(VirtualTapTest, APropertyFaultHitsOnlyItsObject) {
    // The order matters: the cases below take devices[0] to be vmic-a and devices[1] to be vmic-b.
    for (const char* uid : {"vmic-a", "vmic-b"}) {
        MicrophoneConfig microphone;
        microphone.uid = uid;
        microphone.formats = {{48000, 1, SampleFormat::f32}};
        ASSERT_TRUE(host().add_microphone(microphone));
    }
    const auto devices =
        get_property_as<std::vector<AudioObjectId>>(hw(), system_audio_object, {PropertySelector::devices}).value();
    ASSERT_EQ(devices.size(), 2u);
    // The two taps are described alike, so only their ids can tell the fault which one to hit.
    const AudioObjectId tap_a = hw().create_process_tap({TapMixdown::stereo_global_excluding, {}}).value();
    const AudioObjectId tap_b = hw().create_process_tap({TapMixdown::stereo_global_excluding, {}}).value();
    struct Case {
        const char* what;
        PropertySelector selector;
        FaultTarget target;
        AudioObjectId hit;
        AudioObjectId spared;                        // no_audio_object: none
        std::optional<PropertySelector> unaffected;  // another property of the object hit
    };
    // The objects are looked up here, before any fault is set. object_of reads process_pid, which
    // the first case makes fail.
    const Case cases[] = {
        {"a process by pid", PropertySelector::process_pid, ProcessWithPid{player_pid_}, object_of(player_pid_),
         object_of(helper_pid_), PropertySelector::process_bundle_id},
        {"a device by uid", PropertySelector::device_uid, DeviceWithUid{"vmic-b"}, devices[1], devices[0],
         PropertySelector::name},
        {"a tap by id", PropertySelector::tap_uid, ObjectWithId{tap_a}, tap_a, tap_b, std::nullopt},
        {"every object", PropertySelector::tap_uid, AnyObject{}, tap_b, no_audio_object, std::nullopt},
    };
    for (const auto& c : cases) {
        host().fail_property(c.selector, audio_status::bad_object, c.target);
        EXPECT_EQ(hw().get_property(c.hit, {c.selector}).error(), audio_status::bad_object) << c.what;
        // The fault covers the question whether the property is settable as well as reading it.
        EXPECT_EQ(hw().is_property_settable(c.hit, {c.selector}).error(), audio_status::bad_object) << c.what;
        if (c.spared != no_audio_object) {
            EXPECT_TRUE(hw().get_property(c.spared, {c.selector})) << c.what;
        }
        if (c.unaffected) {
            EXPECT_TRUE(hw().get_property(c.hit, {*c.unaffected})) << c.what;
        }
        // Cleared before the next case, and the read after it shows that the fault left no lasting
        // damage.
        host().clear_faults();
        EXPECT_TRUE(hw().get_property(c.hit, {c.selector})) << c.what;
    }

    // A process is named by its pid, so the fault follows it to its new object.
    host().fail_property(PropertySelector::process_bundle_id, audio_status::unspecified, ProcessWithPid{player_pid_});
    ASSERT_TRUE(host().exit_process(player_pid_));
    ASSERT_TRUE(host().respawn_process(player_pid_));
    // The lookup still works because this fault is on the bundle id and not on process_pid. The
    // helper's bundle id stays readable.
    EXPECT_EQ(hw().get_property(object_of(player_pid_), {PropertySelector::process_bundle_id}).error(),
              audio_status::unspecified);
    EXPECT_TRUE(hw().get_property(object_of(helper_pid_), {PropertySelector::process_bundle_id}));
}

// Injects a lost cycle, a time jump and a short buffer into a running stream and checks which
// frames and times the IO proc gets. With 512-frame buffers the cycles end at frames 512, 1024
// (lost), 1152 (short) and 1664.
TEST_F(VirtualTapTest, ImperfectCyclesReachIoProcs) {
    ASSERT_TRUE(host().use_manual_clock(tap_start_ns));
    IoRecorder recorder;
    const TapRig rig = make_rig({TapMixdown::stereo_of_processes, {object_of(player_pid_)}}, recorder);
    const std::string uid = host().snapshot().aggregate_devices.at(0).description.uid;
    // Faults go to a running stream: the device exists here but has not been started, so there is
    // nothing to inject into.
    EXPECT_EQ(host().inject_stream_fault(uid, LostCycle{}).error().kind, ControlErrorKind::no_stream);
    ASSERT_TRUE(hw().start_device(rig.device, rig.proc));
    // Converts the whole frame count each time, so rounding does not add up over several cycles.
    const auto at_frames = [](std::uint64_t frames) { return tap_start_ns + ns_of_frames(frames, 48000); };
    // Takes a position counted from the device start and steps the clock by the difference.
    // Positions must not decrease, or the unsigned subtraction would wrap. The ASSERT inside
    // returns from the lambda only, not from the test.
    const auto advance_to = [&](std::uint64_t frames) {
        ASSERT_TRUE(host().advance_clock(at_frames(frames) - platform().host_clock.host_time()));
    };
    advance_to(512);
    ASSERT_TRUE(host().inject_stream_fault(uid, LostCycle{}));
    advance_to(1024);
    EXPECT_EQ(recorder.calls(), 1u) << "the lost cycle calls nothing";
    // Both faults are queued before the same cycle and both apply to it. The short buffer lasts
    // for that one cycle, while the jump stays in the timestamps that follow.
    ASSERT_TRUE(host().inject_stream_fault(uid, HostTimeJump{-1'000'000}));
    ASSERT_TRUE(host().inject_stream_fault(uid, ShortBuffer{128}));
    advance_to(1024 + 128);
    advance_to(1024 + 128 + 512);
    ASSERT_EQ(recorder.calls(), 3u);
    EXPECT_EQ(recorder.now[1].host_time, at_frames(1024 + 128) - 1'000'000) << "the device's time jumped back";
    EXPECT_EQ(recorder.now[2].host_time, at_frames(1024 + 128 + 512) - 1'000'000) << "and stays jumped";
    // The input time goes back by the short buffer's own 128 frames, about 2.67 ms, and not by the
    // usual 512.
    EXPECT_EQ(recorder.input_time[1].host_time, at_frames(1024 + 128) - 1'000'000 - ns_of_frames(128, 48000));
    ASSERT_EQ(recorder.left.size(), 512u + 128 + 512);
    const std::uint64_t frames[] = {0, 1024, 1024 + 128};  // the lost cycle's frames never come
    const std::uint64_t counts[] = {512, 128, 512};
    // n runs through the recording without gaps while frames[k] gives the place in the signal.
    // Recorded index 512 is therefore signal frame 1024, ramp value 2048.
    for (std::size_t k = 0, n = 0; k < 3; ++k) {
        for (std::uint64_t i = 0; i < counts[k]; ++i, ++n) {
            ASSERT_EQ(recorder.left[n], expected_ramp(2 * (frames[k] + i))) << "call " << k << " frame " << i;
        }
    }
    EXPECT_EQ(host().inject_stream_fault(uid, OtherFormatBuffer{SampleFormat::i16}).error().kind,
              ControlErrorKind::invalid_fault)
        << "an IO proc's buffers are always 32-bit float";
    tear_down(rig);
}

// Switches between real and manual clocks, timebases and a reset, and checks that monotonic_ns
// never falls. Host time may be set back by these switches; monotonic time may not.
TEST_F(VirtualTapTest, MonotonicNanosecondsRunWithTheDeviceClockAndNeverGoBack) {
    HostClock& clock = platform().host_clock;
    const std::uint64_t real = clock.monotonic_ns();
    ASSERT_TRUE(host().use_manual_clock(1'000'000));
    const std::uint64_t manual = clock.monotonic_ns();
    EXPECT_GE(manual, real) << "a manual clock far behind the real one does not take it back";
    host().set_timebase(Timebase{125, 3});
    ASSERT_TRUE(host().advance_clock(7'654'321));
    // 7,654,321 ns are added as they are. Under this timebase host_time would count only about
    // 183,704 ticks for the same step.
    EXPECT_EQ(clock.monotonic_ns(), manual + 7'654'321) << "nanoseconds whatever the timebase";
    // With a 1:1 timebase host_time is in nanoseconds again, so the two clocks can be subtracted.
    host().set_timebase(Timebase{1, 1});
    // Both clocks have moved on by 7,654,321 since manual was read at host time 1,000,000, so host
    // time is now 8,654,321 and the difference is unchanged.
    EXPECT_EQ(clock.monotonic_ns() - clock.host_time(), manual - 1'000'000) << "a constant offset from host time";
    const std::uint64_t before_restart = clock.monotonic_ns();
    ASSERT_TRUE(host().use_manual_clock(5));
    // Exact equality holds because a manual clock stands still between steps: restarting it at 5
    // continues from the last value.
    EXPECT_EQ(clock.monotonic_ns(), before_restart);
    ASSERT_TRUE(host().use_real_clock());
    const std::uint64_t back_to_real = clock.monotonic_ns();
    EXPECT_GE(back_to_real, before_restart);
    ASSERT_TRUE(host().reset());
    EXPECT_GE(clock.monotonic_ns(), back_to_real);
    std::uint64_t previous = clock.monotonic_ns();
    for (int i = 0; i < 1000; ++i) {
        const std::uint64_t now = clock.monotonic_ns();
        // Not strictly greater, since two readings close together may fall on the same nanosecond.
        ASSERT_GE(now, previous);
        previous = now;
    }
}

}  // namespace
}  // namespace tindervox::platform::vhost::test
