// One session from declaration to stop with the real compiler, runtime preparation, runtime worker,
// polled-audio and recording endpoints and a simulated microphone: pushed PCM is recorded and
// polled while the microphone feeds a test endpoint.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "capture/backend_test_support.h"
#include "engine/capture/backend/desktop_backend.h"
#include "engine/recording/multistem_endpoint.h"
#include "engine/runtime/endpoint/polled_audio/polled_audio_endpoint.h"
#include "tests/cpp/engine/start_fixtures.h"

namespace tindervox::session::lifecycle::running::testing {
namespace {

using ::testing::ElementsAre;

class SessionEndToEndTest : public capture::test::SimulatedHostTest {};

TEST_F(SessionEndToEndTest, PushedPcmIsRecordedAndPolledWhileTheMicrophoneFeedsAnEndpoint) {
    host().set_os_version({14, 4, 0});
    platform::vhost::MicrophoneConfig mic;
    mic.uid = "mic-a";
    mic.name = "Mic";
    mic.formats = {{48000, 1, platform::SampleFormat::f32}};
    mic.signal = platform::vhost::SineSignal{};
    ASSERT_TRUE(host().add_microphone(std::move(mic)));

    StartRig rig;
    // One backend object fills both the application and the microphone slot of the pair.
    auto desktop = std::make_shared<capture::platform::macos::session_backend::DesktopCaptureBackend>(true);
    rig.captures.backends = {desktop, desktop};
    // The rig's registry serves the test endpoint; the real endpoints serve the rest.
    endpoint::EndpointDriverRegistry endpoints;
    ASSERT_TRUE(endpoints.register_factory(std::string(audio_endpoint_operator),
                                           graph::NodeTypeId(audio_endpoint_type), rig.factory));
    const auto polled = register_polled_audio(endpoints);
    // Kept in a local as well as in the registry, because the recording's outcome is read from
    // this object after the session has stopped.
    auto recording = std::make_shared<recording::SessionMultistemEndpointCoordinator>(
        rig.scratch.path() / "recordings", std::string(runtime::plan::default_recording_group_id));
    ASSERT_TRUE(endpoints.register_factory(std::string(runtime::plan::multistem_recording_operator_id),
                                           graph::NodeTypeId(runtime::plan::multistem_recording_node_type_id),
                                           recording));

    auto session = must(draft::Session::create());
    // The microphone has its own route to the test endpoint. The PCM output below has two, the
    // recording and the polled audio, so each pushed frame has to arrive at both.
    must(microphone(session).send(audio_endpoint(session)));
    auto pcm = must(session.source(std::string(extensions::audio_input::pcm_source_type_id), {}));
    auto audio = must(pcm.output("audio"));
    must(runtime::plan::record(audio, "voice"));
    must(audio.send(must(session.polled_audio())));
    auto spec = must(session.freeze());
    // The connector id is known only once the session is frozen, and it must be read before the
    // spec is moved into the start call below. The same goes for the source id used to bind the
    // writer.
    std::optional<std::uint64_t> connector_id;
    for (const auto& endpoint : spec.endpoints) {
        if (endpoint.connector_id) connector_id = endpoint.connector_id;
    }
    ASSERT_TRUE(connector_id);
    auto writer = rig.bind_pcm(spec.source_instances.front().source_id, 8);

    auto trace = trace::SessionTraceRecorder::start(rig.scratch.path() / "session.trace", spec.session_id.value(), 256);
    ASSERT_TRUE(trace);
    auto started = start_prepared_session_cancellable_with_trace(rig.prepared(std::move(spec)), rig.captures.backends,
                                                                 endpoints, rig.engine.sources, rig.options, rig.token,
                                                                 trace->handle());
    ASSERT_TRUE(started) << started.error().error.to_string();
    const auto names = util::live_thread_names();
    // The polled endpoint's thread carries the connector id in its name, so finding it shows that
    // the real endpoint was started for this connector.
    EXPECT_NE(std::find(names.begin(), names.end(), fmt::format("tdv-polled-audio-{}", *connector_id)), names.end());

    // Fifty frames of 20 ms at their real pace, polled as they come.
    std::uint64_t polled_frames = 0;
    // The outer check is for an error; an empty lease inside a successful result only means that
    // nothing has arrived yet. A lease can hold several frames, so its length is added rather than
    // one.
    const auto poll = [&](std::chrono::milliseconds wait) {
        auto lease = polled.receipt().wait_poll(wait);
        ASSERT_TRUE(lease);
        if (*lease) polled_frames += (*lease)->len();
    };
    // Each deadline is the previous deadline plus 20 ms, not the current time plus 20 ms, so a
    // slow round does not push all the later ones back.
    auto next_send = std::chrono::steady_clock::now();
    for (int i = 0; i < 50; ++i) {
        std::this_thread::sleep_until(next_send);
        next_send += std::chrono::milliseconds(20);
        auto buffer = writer.try_acquire();
        ASSERT_TRUE(buffer) << buffer.error().to_string();
        // At 48 kHz, 20 ms is 960 mono samples. The level steps through 0.0 to 0.7 and starts
        // over, so neighbouring frames differ.
        const std::vector<float> samples(960, 0.1f * static_cast<float>(i % 8));
        ASSERT_TRUE(buffer->try_copy_from_slice(samples));
        ASSERT_TRUE(writer.try_send(std::move(*buffer)));
        // Polling without a wait after each send takes frames off as they come without disturbing
        // the pace of the writer.
        poll(std::chrono::milliseconds(0));
    }
    ASSERT_TRUE(eventually([&] {
        poll(std::chrono::milliseconds(10));
        return polled_frames >= 50;
    })) << polled_frames;
    // The wait above ends at 50 or more, so this separate check is the one that rules out extra
    // frames.
    EXPECT_EQ(polled_frames, 50u);
    // Waited for on its own, since the microphone runs independently of the pushed audio and may
    // deliver later.
    EXPECT_TRUE(eventually([&] { return rig.script->frames_received.load() > 0; }));

    const SessionStopOutcome outcome = started->stop_once(false);
    started->set_stop_outcome(outcome);
    // A default outcome stands for a stop with nothing to report.
    EXPECT_EQ(outcome, SessionStopOutcome{});
    auto receiver = started->take_event_receiver();
    // The whole list has to match in this order, so an extra failure event or a missing lifecycle
    // step fails here too.
    EXPECT_THAT(briefs(drain(*receiver)), ElementsAre("lifecycle starting", "lifecycle running", "lifecycle stopping",
                                                      "lifecycle stopped", "terminal clean"));
    const recording::RecordingOutcome* recorded = recording->receipt_state()->outcome();
    ASSERT_NE(recorded, nullptr);
    ASSERT_EQ(recorded->stems.size(), 1u);
    // Written frames are blocks of 960 samples: 50 times 960 is 48,000, one second of audio with
    // nothing lost or repeated.
    EXPECT_EQ(recorded->stems.front().written_frames * 960, 48'000u);
    // The trace is finished only after the stop, so the file read back and validated covers the
    // session to its end.
    auto finished = trace->finish();
    ASSERT_TRUE(finished);
    auto read = trace::SessionTrace::read(trace->path());
    ASSERT_TRUE(read);
    EXPECT_TRUE(read->validate());
}

}  // namespace
}  // namespace tindervox::session::lifecycle::running::testing
