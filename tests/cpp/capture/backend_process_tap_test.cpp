// The process-tap capture on the simulated host: how modes resolve to processes, how a failing
// Core Audio stage is reported, what the tap hears, how the capture ends when the application goes
// or its clock cannot be mapped, and the "tap_diag:" lines.
#include "engine/capture/backend/tap_source.h"

#include <cmath>
#include <cstdlib>
#include <numbers>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend_test_support.h"
#include "platform/api/audio_status.h"

namespace tindervox::capture::platform::macos::macos_tap {
namespace {

namespace api = ::tindervox::platform;
namespace vhost = ::tindervox::platform::vhost;
using discovery::AuditedCaptureSource;
using identity::SourceKind;
using identity::StableSourceId;
using selection::CaptureMode;
using test::CaptureEnds;
using test::eventually;

constexpr auto macos = identity::Platform::Macos;

// Builds one discovered source with its audit value. The last field is worked out from the pid:
// pid 30 gives 1030, and a source without a pid gets 0. The test is for presence, not for a
// non-zero pid, so a pid of 0 would give 1000.
AuditedCaptureSource app(std::string key, std::string name, std::optional<std::string> app_id,
                         std::optional<std::uint32_t> pid) {
    return AuditedCaptureSource{
        identity::CaptureSource{StableSourceId{std::move(key), SourceKind::Application, macos}, std::move(name),
                                std::move(app_id), std::nullopt, pid, 48000, 2, identity::SourceState::Playing},
        pid ? 1000 + *pid : 0};
}

// Calls select_application directly on a hand-made source list, so no simulated host is needed and
// the process ids are fixed numbers.
TEST(TapApplicationSelection, MatchesNamesAndIdsIgnoringAsciiCaseOnly) {
    // The first three rows share one key and carry the pids 30, 10 and 30, out of order and with a
    // repeat. The expected {10, 30} therefore requires sorting and dropping duplicates. The two
    // Twin rows share a name but not a key, and Ghost has no pid.
    const std::vector<AuditedCaptureSource> sources = {
        app("com.example.player", "Player", "com.example.player", 30),
        app("com.example.player", "Player", "com.example.player", 10),
        app("com.example.player", "Player Helper", "com.example.player", 30),
        app("com.other.tool", "Tool", "com.other.tool", 40),
        app("com.one.twin", "Twin", "com.one.twin", 50),
        app("com.two.twin", "Twin", "com.two.twin", 51),
        app("pid:0", "Ghost", std::nullopt, std::nullopt),
        app("com.straße.app", "Straße", std::nullopt, 60),
    };
    struct Case {
        std::string text;
        std::optional<std::vector<std::int32_t>> ids;  // none: fails with `error`
        std::string error;
    };
    // "Play" is only a prefix of "Player" and must find nothing, so a match needs the whole text.
    // Two processes under one key are a valid selection, while "twin" reaches two different keys
    // and is refused as ambiguous. "STRAßE" still finds "Straße" because its ASCII letters fold
    // and the ß is the same on both sides; "STRASSE" has other characters there.
    const Case cases[] = {
        {"player", std::vector<std::int32_t>{10, 30}, ""},
        {"COM.EXAMPLE.PLAYER", std::vector<std::int32_t>{10, 30}, ""},
        {"Play", std::nullopt, "loopback backend error: no running audio source found for application 'Play'"},
        {"twin", std::nullopt,
         "loopback backend error: application 'twin' matches multiple running audio sources; select one from source "
         "discovery"},
        {"ghost", std::nullopt, "loopback backend error: audio source for application 'ghost' has no process identity"},
        // Only ASCII letters fold.
        {"STRASSE", std::nullopt, "loopback backend error: no running audio source found for application 'STRASSE'"},
        {"straße", std::vector<std::int32_t>{60}, ""},
        {"STRAßE", std::vector<std::int32_t>{60}, ""},
    };
    for (const Case& c : cases) {
        // Names the failing row in the output, since the assertions below are shared by the whole
        // table.
        SCOPED_TRACE(c.text);
        auto selection = select_application(c.text, sources);
        if (c.ids) {
            ASSERT_TRUE(selection) << selection.error().to_string();
            EXPECT_EQ(selection->process_ids, *c.ids);
        } else {
            // The fatal form matters here: the next line reads error(), which makes sense only
            // when the result holds no selection.
            ASSERT_FALSE(selection);
            EXPECT_EQ(selection.error().to_string(), c.error);
        }
    }
}

// Fixture for the tests that open a real TapLoopbackSource on the simulated host. The usual order
// is add_app, then CaptureEnds::make, then open, and expect_nothing_left once the source has
// failed to open or has been stopped.
class ProcessTapBackendTest : public test::SimulatedHostTest {
protected:
    // The base class resets the host first, and the system version is then set on the fresh host.
    // In the other order the reset would come after the version had been set.
    void SetUp() override {
        SimulatedHostTest::SetUp();
        host().set_os_version({14, 4, 0});
    }

    // Adds a process that plays `signal`, silence by default. Calling it twice with the same
    // bundle gives two processes of one application. A failed add is recorded as a test failure
    // and yields 0; the fatal gtest assertions cannot be used in a function that returns a value.
    static std::int32_t add_app(std::string bundle, std::string name, vhost::Signal signal = vhost::SilenceSignal{}) {
        vhost::ProcessConfig config;
        config.bundle_id = std::move(bundle);
        config.application = vhost::ApplicationRecord{std::move(name)};
        config.signal = std::move(signal);
        auto pid = host().add_process(std::move(config));
        EXPECT_TRUE(pid);
        return pid.value_or(0);
    }

    // Opens a tap with the sending halves moved out of `ends`, so one CaptureEnds serves one open.
    // The receiving halves stay with the caller, who reads frames and events from them.
    static util::Result<TapLoopbackSource, CaptureError> open(CaptureEnds& ends, const CaptureMode& mode) {
        return TapLoopbackSource::capture_mode_with_runtime_event_sender(mode, true, std::move(ends.frame_sender),
                                                                         std::move(ends.event_sender), timeline::CaptureTimeline::initialize_monotonic_timestamp_domain());
    }

    // Looks at taps, aggregate devices and IO procs in one snapshot, so the three lists describe
    // the same moment. Call it after a failed open or a finished stop; a running capture still
    // owns its tap.
    static void expect_nothing_left() {
        const auto snapshot = host().snapshot();
        EXPECT_TRUE(snapshot.taps.empty());
        EXPECT_TRUE(snapshot.aggregate_devices.empty());
        EXPECT_TRUE(snapshot.io_procs.empty());
    }

    // Drains the event queue until something arrives and returns the earliest event. Later events
    // taken in the same drain are discarded. On a timeout the failure is recorded and a default
    // event is returned, so the caller's field checks can still run without touching an empty
    // vector.
    static events::SourceRuntimeEvent wait_for_event(CaptureEnds& ends, std::chrono::milliseconds timeout) {
        std::vector<events::SourceRuntimeEvent> events;
        EXPECT_TRUE(eventually([&] {
            for (auto& e : ends.drain_events()) events.push_back(std::move(e));
            return !events.empty();
        }, timeout));
        return events.empty() ? events::SourceRuntimeEvent{} : events.front();
    }
};

// Two processes share the Player bundle, which separates the modes that take a whole application
// from those that take one process.
TEST_F(ProcessTapBackendTest, ModesResolveToTheirProcessesOrFailBeforeAnyTap) {
    const auto first = add_app("com.example.player", "Player");
    const auto second = add_app("com.example.player", "Player");
    add_app("com.other.tool", "Tool");

    {
        auto ends = CaptureEnds::make();
        // The name matches whatever its case, and both Player processes go into a single tap
        // rather than one tap each.
        auto source = open(ends, CaptureMode::Application{"PLAYER"});
        ASSERT_TRUE(source) << source.error().to_string();
        const auto snapshot = host().snapshot();
        ASSERT_EQ(snapshot.taps.size(), 1u);
        EXPECT_EQ(snapshot.taps[0].description.processes.size(), 2u);
        // The source is identified by the key the two processes share, not by a pid.
        EXPECT_EQ(source->source_id(), (StableSourceId{"com.example.player", SourceKind::Application, macos}.source_id()));
        // The stop has to finish before the host is inspected, as the tap exists until then.
        EXPECT_TRUE(source->stop_and_join());
        expect_nothing_left();
    }
    {
        auto ends = CaptureEnds::make();
        // The pid narrows the selection to one process even though the other has the same stable
        // id.
        auto source = open(ends, CaptureMode::ExactApplication{static_cast<std::uint32_t>(second),
                                                               StableSourceId{"com.example.player", SourceKind::Application, macos}});
        ASSERT_TRUE(source) << source.error().to_string();
        // There is no explicit stop in this block. Destroying the source at its end must take the
        // tap down, because the failure cases below expect an empty host from the start.
        ASSERT_EQ(host().snapshot().taps.at(0).description.processes.size(), 1u);
    }
    struct Failure {
        CaptureMode mode;
        std::string message;
    };
    // Lies 1000 above the larger of the two Player pids, so it is neither of them: pids 101 and
    // 102 would give 1102.
    const std::uint32_t unknown_pid = static_cast<std::uint32_t>(std::max(first, second)) + 1000;
    // The second ExactApplication value pairs the pid of a Player process with the id of Tool.
    // Both exist but do not belong together, so the open is refused and the message names the id.
    // The input device id is refused as an application even though it is well formed, and the
    // unsupported mode is reported by its debug text.
    const Failure failures[] = {
        {CaptureMode::Process{unknown_pid}, fmt::format("selected capture source is unavailable: pid:{}", unknown_pid)},
        {CaptureMode::Application{"Play"}, "loopback backend error: no running audio source found for application 'Play'"},
        {CaptureMode::ExactApplicationStable{StableSourceId{"input:mic", SourceKind::InputDevice, macos}},
         "selected capture source is unavailable: input:mic"},
        {CaptureMode::ExactApplicationStable{StableSourceId{"com.gone.app", SourceKind::Application, macos}},
         "selected capture source is unavailable: com.gone.app"},
        {CaptureMode::ExactApplication{static_cast<std::uint32_t>(first),
                                       StableSourceId{"com.other.tool", SourceKind::Application, macos}},
         "selected capture source is unavailable: com.other.tool"},
        {CaptureMode::InputDevice{}, "capture mode not supported on this backend: InputDevice(Default)"},
    };
    for (const Failure& f : failures) {
        SCOPED_TRACE(f.message);
        // Fresh ends are needed for each mode, because open moves the senders out even when it
        // fails.
        auto ends = CaptureEnds::make();
        auto source = open(ends, f.mode);
        ASSERT_FALSE(source);
        EXPECT_EQ(source.error().to_string(), f.message);
        expect_nothing_left();
    }
}

// Makes one stage of the open fail at a time and checks both the message and the clean-up. The
// later the stage, the more has to be undone: a failing start_device comes when the tap, the
// aggregate device and the IO proc already exist.
TEST_F(ProcessTapBackendTest, AFailingStageLeavesNothingAndNamesItself) {
    add_app("com.example.player", "Player");
    // The two statuses take different paths into the message. The permissions status becomes
    // "capture permission denied" without a number, while another status is reported as a backend
    // failure with its value.
    const auto refused = api::audio_status::permissions;
    const auto illegal = api::audio_status::illegal_operation;
    struct Case {
        // Held as a function so that the fault is armed only when its row runs; arming them while
        // the table is built would mix the stages.
        std::function<void()> fault;
        std::string message;
    };
    const Case cases[] = {
        {[&] { host().fail_operation(vhost::HostOperation::create_process_tap, refused); },
         "capture permission denied while creating the CoreAudio process tap"},
        {[&] { host().fail_operation(vhost::HostOperation::create_process_tap, illegal); },
         fmt::format("capture backend failed while creating the CoreAudio process tap: status {}", illegal)},
        {[&] { host().fail_property(api::PropertySelector::tap_uid, illegal); },
         fmt::format("capture backend failed while reading the CoreAudio process tap identifier: status {}", illegal)},
        {[&] { host().fail_operation(vhost::HostOperation::create_aggregate_device, illegal); },
         fmt::format("capture backend failed while creating the CoreAudio aggregate device: status {}", illegal)},
        {[&] { host().fail_operation(vhost::HostOperation::create_io_proc, refused); },
         "capture permission denied while creating the CoreAudio device callback"},
        {[&] { host().fail_operation(vhost::HostOperation::start_device, -50); },
         "capture backend failed while starting the CoreAudio aggregate device: status -50"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        // Removes the previous row's fault first. Otherwise an earlier stage would keep failing
        // and hide the one under test.
        host().clear_faults();
        c.fault();
        // The fault is armed once for both opens, so it has to stay in force after the first
        // failure. The message depends on the stage and not on the mode.
        for (const CaptureMode& mode : {CaptureMode(CaptureMode::SystemMix{}), CaptureMode(CaptureMode::Application{"Player"})}) {
            auto ends = CaptureEnds::make();
            auto source = open(ends, mode);
            ASSERT_FALSE(source);
            EXPECT_EQ(source.error().to_string(), c.message);
            expect_nothing_left();
        }
    }
}

// The tap's rate sizes the reader's chunk, pool and read buffer, so a device rate no real device
// runs at fails the open with the rate named, and the tap is taken down again.
TEST_F(ProcessTapBackendTest, ADeviceRateNoDeviceDeliversFailsTheOpenNamingIt) {
    add_app("com.example.player", "Player");
    // The device cycles only when told, whatever its rate.
    ASSERT_TRUE(host().use_manual_clock(1'000'000'000));
    // 7999 and 768001 lie one step outside the accepted range of 8000 to 768000, which pins both
    // limits. 4000000000 still fits in 32 unsigned bits and stands for a rate that would lead to
    // enormous buffers if it were used before being checked.
    for (const std::uint32_t rate : {4'000'000'000u, 768'001u, 7'999u}) {
        SCOPED_TRACE(rate);
        vhost::TapDeviceSettings settings;
        settings.sample_rate_hz = rate;
        // The settings must be in place before the open, since the rate is checked while opening.
        ASSERT_TRUE(host().set_tap_device_settings(settings));
        auto ends = CaptureEnds::make();
        auto source = open(ends, CaptureMode::SystemMix{});
        ASSERT_FALSE(source);
        EXPECT_EQ(source.error().to_string(),
                  fmt::format("loopback backend error: tap sample rate {} Hz is outside the supported 8000 to 768000 Hz",
                              rate));
        expect_nothing_left();
    }
}

// Power of `frequency` in the left channel of interleaved stereo.
double tone_power(const std::vector<float>& stereo, double frequency, double rate) {
    // Phase step in radians per frame. For 1000 Hz at 48000 Hz it is about 0.131, so one cycle
    // takes 48 frames.
    const double w = 2 * std::numbers::pi * frequency / rate;
    double re = 0, im = 0;
    const std::size_t frames = stereo.size() / 2;
    // Correlates the signal with a cosine and a sine, so the result does not depend on the phase
    // at which the capture happened to begin. Index 2 * i picks the left sample of each stereo
    // pair.
    for (std::size_t i = 0; i < frames; ++i) {
        re += stereo[2 * i] * std::cos(w * double(i));
        im += stereo[2 * i] * std::sin(w * double(i));
    }
    // Dividing by the squared frame count makes the result independent of the length. A sine of
    // amplitude A gives about (A / 2) squared, so 0.5 gives 0.0625, and a distant frequency
    // averages out towards 0. An empty input gives 0 / 0, which is not a number and compares as
    // not heard.
    return (re * re + im * im) / double(frames * frames);
}

TEST_F(ProcessTapBackendTest, ATapHearsOnlyItsApplicationAndTheSystemMixHearsAll) {
    // The two applications play different tones, so the spectrum of the captured samples shows
    // whose sound reached the tap.
    add_app("com.example.low", "Low", vhost::SineSignal{440.0, 0.5f});
    add_app("com.example.high", "High", vhost::SineSignal{1000.0, 0.5f});
    struct Case {
        CaptureMode mode;
        bool hears_440;
        bool hears_1000;
    };
    for (const Case& c : {Case{CaptureMode::Application{"High"}, false, true}, Case{CaptureMode::SystemMix{}, true, true}}) {
        SCOPED_TRACE(selection::debug_form(c.mode));
        auto ends = CaptureEnds::make();
        auto source = open(ends, c.mode);
        ASSERT_TRUE(source) << source.error().to_string();
        std::vector<float> samples;
        std::vector<frame::AudioFrameInfo> infos;
        // Collects at least 25 frames of 960 stereo pairs, 24000 pairs or half a second at 48000
        // Hz. That covers 220 cycles of 440 Hz and 500 of 1000 Hz, enough to tell the tones apart.
        // Draining on each poll also keeps room in the ring.
        ASSERT_TRUE(eventually([&] {
            while (auto frame = ends.frames.try_recv()) {
                infos.push_back(frame->info());
                samples.insert(samples.end(), frame->samples().begin(), frame->samples().end());
            }
            return infos.size() >= 25;
        }));
        auto report = source->stop_and_join();
        ASSERT_TRUE(report);
        // Sequence numbers equal to the positions show that nothing was lost, repeated or
        // reordered since the start of the capture.
        for (std::size_t i = 0; i < infos.size(); ++i) {
            EXPECT_EQ(infos[i].channels, 2u);
            EXPECT_EQ(infos[i].sample_rate_hz, 48000u);
            EXPECT_EQ(infos[i].sequence_number, i);
        }
        // 1920 samples are 960 stereo pairs, which is 20 ms at 48000 Hz.
        EXPECT_EQ(samples.size(), infos.size() * 1920);
        const double p440 = tone_power(samples, 440, 48000), p1000 = tone_power(samples, 1000, 48000);
        const double heard = 0.01;  // a 0.5 sine gives about 0.0625
        // Compares two booleans, so a tone that should be absent is checked as strictly as one
        // that should be present.
        EXPECT_EQ(p440 > heard, c.hears_440) << p440;
        EXPECT_EQ(p1000 > heard, c.hears_1000) << p1000;
        expect_nothing_left();
    }
}

// Runs twice, once with the process exiting and once with it being respawned. The expectations are
// the same, so a respawn ends the capture too instead of being followed.
TEST_F(ProcessTapBackendTest, TheCaptureEndsWhenTheTappedProcessGoes) {
    for (const bool respawn : {false, true}) {
        SCOPED_TRACE(respawn ? "respawned" : "exited");
        // The fixture's reset covers only the first pass. The second needs its own, followed by
        // the system version as in SetUp.
        ASSERT_TRUE(host().reset());
        host().set_os_version({14, 4, 0});
        const auto pid = add_app("com.example.player", "Player", vhost::SineSignal{});
        auto ends = CaptureEnds::make();
        auto source = open(ends, CaptureMode::Process{static_cast<std::uint32_t>(pid)});
        ASSERT_TRUE(source) << source.error().to_string();
        ASSERT_TRUE(respawn ? host().respawn_process(pid) : host().exit_process(pid));
        // The limit is far below the usual ten seconds, so this also checks that the loss of the
        // process is noticed within 900 ms.
        const auto event = wait_for_event(ends, std::chrono::milliseconds(900));
        EXPECT_EQ(event.kind, events::source_runtime_event_application_ended);
        // The application going away is reported as an ordinary end, without the error code that a
        // failed capture carries.
        EXPECT_EQ(event.code, std::nullopt);
        EXPECT_EQ(event.operation, "observe selected application lifetime");
        // The capture was opened by pid, yet the event names the application's stable id.
        EXPECT_EQ(event.source, (StableSourceId{"com.example.player", SourceKind::Application, macos}));
        // The reader ended on its own and took the tap with it.
        EXPECT_TRUE(eventually([] { return host().snapshot().taps.empty(); }));
        // Stopping must still succeed after the reader has already finished by itself.
        EXPECT_TRUE(source->stop_and_join());
    }
}

TEST_F(ProcessTapBackendTest, InvalidDeviceTimesEndTheCapture) {
    // With both the current time and the input time marked invalid, the device offers nothing to
    // place its audio on the host's timeline.
    vhost::TapDeviceSettings settings;
    settings.now_time_valid = false;
    settings.input_time_valid = false;
    ASSERT_TRUE(host().set_tap_device_settings(settings));
    add_app("com.example.player", "Player", vhost::SineSignal{});
    auto ends = CaptureEnds::make();
    auto source = open(ends, CaptureMode::SystemMix{});
    ASSERT_TRUE(source) << source.error().to_string();
    const auto event = wait_for_event(ends, std::chrono::seconds(10));
    EXPECT_EQ(event.kind, events::source_runtime_event_capture_failed);
    EXPECT_EQ(event.code, "native-host-timeline-unavailable");
    EXPECT_EQ(event.operation, "macOS tap reader");
    EXPECT_EQ(event.source, (StableSourceId{"system:mix", SourceKind::SystemMix, macos}));
    auto report = source->stop_and_join();
    ASSERT_TRUE(report);
    // The failure is counted once, although the device could go on delivering buffers with invalid
    // times.
    EXPECT_EQ(report->capture_stream_errors_total, 1u);
    // No frame gets through: audio that cannot be timed is withheld, not sent with a made-up time.
    EXPECT_EQ(report->capture_frames_enqueued_total, 0u);
}

TEST_F(ProcessTapBackendTest, DiagnosticLinesGoToStandardErrorWhenAsked) {
    const auto first = add_app("com.example.player", "Player");
    const auto second = add_app("com.example.player", "Player");
    // The variable is set before the opens below, and the last part of the test shows that
    // clearing it takes effect within the same process.
    ASSERT_EQ(setenv(tap_diag_variable, "1", 1), 0);
    // The expected line is compared as a whole, so the order and spelling of the fields are fixed.
    // The requested 480 frames lie between the minimum of 15 and the maximum of 4096 and are
    // applied unchanged.
    const std::string io_line =
        "tap_diag: io_buffer_before_frames=512 io_buffer_requested_frames=480 io_buffer_applied_frames=480 "
        "io_buffer_min_frames=15 io_buffer_max_frames=4096 input_device_latency_frames=0 "
        "input_safety_offset_frames=0 input_safety_offset_settable=false input_stream_latency_frames=0\n";
    // The count comes from discovery itself, so the expected text does not depend on which sources
    // the host lists. It is taken before standard error is captured, which keeps its own output
    // out of the comparison.
    const auto sources = discovery::discover_sources_native_with_audit().size();
    {
        testing::internal::CaptureStderr();
        auto ends = CaptureEnds::make();
        auto source = open(ends, CaptureMode::Application{"player"});
        // The capture is ended before the source is checked. If the assertion returned first,
        // standard error would stay redirected.
        const std::string written = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(source);
        // The process ids are printed in ascending order, whichever process was added first, and
        // the selection line comes before the buffer line.
        EXPECT_EQ(written, fmt::format("tap_diag: application=player sources={} process_ids=[{}, {}]\n", sources,
                                       std::min(first, second), std::max(first, second)) +
                               io_line);
    }
    {
        testing::internal::CaptureStderr();
        auto ends = CaptureEnds::make();
        auto source = open(ends, CaptureMode::SystemMix{});
        const std::string written = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(source);
        // The system mix selects no application, so only the buffer line is written.
        EXPECT_EQ(written, io_line);
    }
    // The environment belongs to the whole process, so the variable would otherwise stay set for
    // the tests that follow.
    ASSERT_EQ(unsetenv(tap_diag_variable), 0);
    testing::internal::CaptureStderr();
    auto ends = CaptureEnds::make();
    auto source = open(ends, CaptureMode::SystemMix{});
    // The same open as before now writes nothing, so the setting is looked up again and not
    // remembered from the earlier opens.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace tindervox::capture::platform::macos::macos_tap
