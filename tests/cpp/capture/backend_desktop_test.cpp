// The desktop capture backend: which path serves each mode on each OS version, what prepare and the
// active capture report, and each path opened through the capture owner behind a start gate.
#include "engine/capture/backend/desktop_backend.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend_test_support.h"
#include "engine/capture/owner/capture_owner.h"

namespace tindervox::capture::platform::macos::session_backend {
namespace {

namespace api = ::tindervox::platform;
namespace vhost = ::tindervox::platform::vhost;
using identity::SourceKind;
using identity::StableSourceId;
using selection::CaptureMode;
using Path = DesktopCapturePath;

constexpr auto macos = identity::Platform::Macos;

// Uses the bundle id that add_player gives its simulated process, so the exact-application modes
// name an application the host can hold.
const StableSourceId app_id{"com.example.player", SourceKind::Application, macos};

// The order is a contract: the path lists in EachOsVersionRoutesEachMode are matched to these
// modes by index. A mode added here needs an entry at the same position in both lists, or
// row.paths[i] reads past the end.
std::vector<CaptureMode> all_modes() {
    return {CaptureMode::SystemMix{},
            CaptureMode::Application{"Player"},
            CaptureMode::Process{42},
            CaptureMode::ExactApplication{42, app_id},
            CaptureMode::ExactApplicationStable{app_id},
            CaptureMode::InputDevice{}};
}

class DesktopBackendTest : public test::SimulatedHostTest {
protected:
    // Yields the new process's id, or 0 when the host refuses it, so a refusal does not fail the
    // test at this point.
    static std::int32_t add_player() {
        vhost::ProcessConfig config;
        config.bundle_id = "com.example.player";
        config.application = vhost::ApplicationRecord{"Player"};
        config.signal = vhost::SineSignal{};
        return host().add_process(std::move(config)).value_or(0);
    }
    // Returns void because ASSERT_TRUE needs that. A refused microphone is recorded as a fatal
    // failure, but it leaves only this helper and the calling test runs on.
    static void add_microphone(std::vector<vhost::MicrophoneFormat> formats) {
        vhost::MicrophoneConfig config;
        config.uid = "mic-a";
        config.name = "Mic";
        config.formats = std::move(formats);
        config.signal = vhost::SineSignal{};
        ASSERT_TRUE(host().add_microphone(std::move(config)));
    }
};

TEST_F(DesktopBackendTest, EachOsVersionRoutesEachMode) {
    struct Row {
        api::OsVersion os;
        std::vector<Path> paths;  // in the order of all_modes()
    };
    // Without process taps only the system mix and the microphone can be served; the four modes
    // that pick out an application or process have no path.
    const std::vector<Path> without_taps = {Path::loopback_driver, Path::unsupported, Path::unsupported,
                                            Path::unsupported,     Path::unsupported, Path::microphone};
    const std::vector<Path> with_taps = {Path::process_tap, Path::process_tap, Path::process_tap,
                                         Path::process_tap, Path::process_tap, Path::microphone};
    // 14.1 and 14.2 sit on either side of the switch to process taps. Across it the system mix
    // moves from the loopback driver to a tap, while the input device stays on the microphone
    // path.
    const Row rows[] = {{{13, 6, 0}, without_taps}, {{14, 1, 0}, without_taps}, {{14, 2, 0}, with_taps},
                        {{14, 4, 0}, with_taps}};
    const auto modes = all_modes();
    for (const Row& row : rows) {
        // desktop_capture_path takes only the mode, so the version has to be set on the host
        // before the modes are checked.
        host().set_os_version(row.os);
        for (std::size_t i = 0; i < modes.size(); ++i) {
            EXPECT_EQ(desktop_capture_path(modes[i]), row.paths[i])
                << row.os.major << "." << row.os.minor << " " << selection::debug_form(modes[i]);
        }
    }
}

TEST_F(DesktopBackendTest, PrepareNeverFailsAndUnservableModesFailAtOpen) {
    host().set_os_version({13, 6, 0});
    // The false is the 20 ms frame choice, read back below through frame_duration_20ms().
    const DesktopCaptureBackend backend(false);
    for (const CaptureMode& mode : all_modes()) {
        SCOPED_TRACE(selection::debug_form(mode));
        auto prepared = backend.prepare(mode);
        ASSERT_TRUE(prepared);
        auto* desktop = dynamic_cast<PreparedDesktopCapture*>(prepared->get());
        ASSERT_NE(desktop, nullptr);
        EXPECT_EQ(desktop->mode(), mode);
        EXPECT_FALSE(desktop->frame_duration_20ms());
        // The servable modes stop here: this test adds neither a microphone nor a loopback writer,
        // so only the refusal of the unsupported ones is checked.
        if (desktop_capture_path(mode) != Path::unsupported) continue;
        auto ends = test::CaptureEnds::make();
        auto opened = std::move(**prepared).open(capture_owner::CaptureDelivery{
            std::move(ends.event_sender), std::move(ends.frame_sender), timeline::CaptureTimeline::initialize_monotonic_timestamp_domain()});
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error().to_string(), "capture mode not supported on this backend: " + selection::debug_form(mode));
    }
}

TEST_F(DesktopBackendTest, ActiveCapturesReportTheirPathsIdentityAndFormat) {
    host().set_os_version({13, 6, 0});
    add_microphone({{48000, 2, api::SampleFormat::f32}});
    vhost::LoopbackWriterConfig writer;
    // The writer gets a rate of its own, yet the system mix case below still expects no native
    // format; only the microphone reports one.
    writer.sample_rate_hz = 44100;
    ASSERT_TRUE(host().start_loopback_writer(writer));
    const DesktopCaptureBackend backend(true);

    struct Case {
        CaptureMode mode;
        std::uint64_t source_id;
        std::optional<capture_owner::CaptureNativeFormat> format;
    };
    // The microphone's id is derived from its uid: "mic-a" from add_microphone becomes
    // "input:mic-a". Its format is the one the host was given above.
    const Case cases[] = {
        {CaptureMode::SystemMix{}, 0x604bdcc46e36b575u, std::nullopt},
        {CaptureMode::InputDevice{}, StableSourceId{"input:mic-a", SourceKind::InputDevice, macos}.source_id(),
         capture_owner::CaptureNativeFormat{48000, 2, api::SampleFormat::f32}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(selection::debug_form(c.mode));
        auto ends = test::CaptureEnds::make();
        auto prepared = backend.prepare(c.mode);
        ASSERT_TRUE(prepared);
        auto active = std::move(**prepared).open({std::move(ends.event_sender), std::move(ends.frame_sender),
                                                  timeline::CaptureTimeline::initialize_monotonic_timestamp_domain()});
        ASSERT_TRUE(active) << active.error().to_string();
        EXPECT_EQ((*active)->source_id(), c.source_id);
        EXPECT_EQ((*active)->native_format(), c.format);
        const auto handle = (*active)->observation_handle();
        // Waiting for three frames makes the reports compared below hold real counts instead of
        // matching zeros.
        ASSERT_TRUE(test::eventually([&] { return handle->capture_frames_enqueued_total.load() >= 3; }));
        // The std::move only selects the consuming overload; the object stays owned by active,
        // which is why its observations can still be read afterwards.
        auto report = std::move(**active).stop_and_join();
        ASSERT_TRUE(report);
        // Exact equality is fair only after the join, when the capture has stopped counting.
        EXPECT_EQ(*report, handle->snapshot());
        EXPECT_EQ(*report, (*active)->observations());
    }
}

// Each path through the capture owner: frames made before the gate opens are discarded, and every
// frame the backend handed on is delivered, dropped or discarded.
TEST_F(DesktopBackendTest, EveryPathAccountsForEachFrameBehindTheStartGate) {
    struct Case {
        const char* what;
        api::OsVersion os;
        CaptureMode mode;
    };
    // The tap case asks for "player" while the process is registered as "Player", and the open is
    // still expected to succeed.
    const Case cases[] = {
        {"microphone", {14, 4, 0}, CaptureMode::InputDevice{}},
        {"process tap", {14, 4, 0}, CaptureMode::Application{"player"}},
        {"loopback driver", {13, 6, 0}, CaptureMode::SystemMix{}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case adds the same microphone, player and writer again, so it starts from a reset
        // host, and the OS version is set after the reset. With all three sources present, version
        // and mode alone decide the path.
        ASSERT_TRUE(host().reset());
        host().set_os_version(c.os);
        add_microphone({{44100, 1, api::SampleFormat::i16}});
        add_player();
        ASSERT_TRUE(host().start_loopback_writer({}));

        const DesktopCaptureBackend backend(true);
        auto [opener, gate] = frame_stream::capture_delivery_start_gate();
        auto prepared = capture_owner::prepare_capture_with_start_gate(
            backend, capture_owner::CaptureRequest{c.mode, 1, 2, 64, 8, timeline::CaptureTimeline::initialize_monotonic_timestamp_domain()}, gate);
        ASSERT_TRUE(prepared) << prepared.error().to_string();
        auto owner = std::move(*prepared).open_with_continuity(1, 0);
        ASSERT_TRUE(owner) << owner.error().to_string();

        // The gate is still closed, so these frames reach the queue with no delivery allowed and
        // give the discard count something to show.
        ASSERT_TRUE(test::eventually([&] { return owner->observations().capture_frames_enqueued_total >= 3; }));
        // Read before the gate opens, so it is a lower bound: frames made between this line and
        // open() may be discarded too.
        const auto before_gate = owner->observations().capture_frames_enqueued_total;
        opener.open();
        std::uint64_t received = 0;
        ASSERT_TRUE(test::eventually([&] {
            while (true) {
                auto frame = owner->try_next_lineaged_frame();
                // An error and an empty queue both end this pass; a stream that stays failed shows
                // up as never reaching ten. The count lives outside the lambda, so it adds up over
                // the retries.
                if (!frame || !*frame) break;
                EXPECT_EQ((*frame)->frame().source_id(), owner->source_id());
                ++received;
            }
            return received >= 10;
        }));
        auto outcome = std::move(*owner).stop_and_join();
        ASSERT_TRUE(outcome) << outcome.error().to_string();
        EXPECT_GE(outcome->delivery.frames_discarded_before_start_total, before_gate);
        EXPECT_GE(outcome->delivery.frame_stream_delivered_frames_total, received);
        // For example, 50 frames enqueued with 4 discarded and 2 dropped must leave 44 delivered.
        // The sum is checked after the join because a frame still in transit would be counted as
        // enqueued but in none of the three totals.
        EXPECT_EQ(outcome->delivery.frame_stream_delivered_frames_total +
                      outcome->delivery.frame_stream_dropped_newest_frames_total +
                      outcome->delivery.frames_discarded_before_start_total,
                  outcome->backend.capture_frames_enqueued_total);
    }
}

}  // namespace
}  // namespace tindervox::capture::platform::macos::session_backend
