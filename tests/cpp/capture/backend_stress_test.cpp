// Capture backends under concurrent use: microphone errors delivered while data callbacks run, and
// loopback and tap readers stopped while their producers write, opened and stopped over and over.
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "backend_test_support.h"
#include "engine/capture/backend/input_source.h"
#include "engine/capture/backend/loopback_source.h"

namespace tindervox::capture::platform::macos {
namespace {

namespace api = ::tindervox::platform;
namespace vhost = ::tindervox::platform::vhost;
using selection::CaptureMode;

// Adds nothing to the host fixture but a name of its own. The system version is left to the tests,
// because it differs between the loopback and the tap test.
class BackendStress : public test::SimulatedHostTest {};

TEST_F(BackendStress, MicrophoneErrorsDuringCallbacksAndRepeatedStops) {
    // Small buffers of 64 frames at 48000 Hz last about 1.3 ms, so callbacks come often and errors
    // have many chances to meet one.
    vhost::MicrophoneConfig config;
    config.uid = "mic-a";
    config.name = "Mic";
    config.formats = {{48000, 2, api::SampleFormat::i16}};
    config.buffer_frames = 64;
    config.signal = vhost::NoiseSignal{};
    ASSERT_TRUE(host().add_microphone(std::move(config)));
    // The microphone is added once and reopened in each round, so a stop must leave it in a state
    // from which it can be opened again.
    for (int round = 0; round < 20; ++round) {
        auto ends = test::CaptureEnds::make(8);
        auto source = input::MacosInputSource::capture_with_runtime_event_sender(
            {}, round % 2 == 0, std::move(ends.frame_sender), std::move(ends.event_sender), timeline::CaptureTimeline::initialize_monotonic_timestamp_domain());
        ASSERT_TRUE(source) << source.error().to_string();
        std::size_t frames = 0;
        // Injects xrun, device_busy and xrun in turn, each to be delivered from within a data
        // callback.
        for (int i = 0; i < 3; ++i) {
            (void)host().inject_stream_error("mic-a", i == 1 ? api::InputErrorKind::device_busy : api::InputErrorKind::xrun,
                                             vhost::ErrorDelivery::during_data_callback);
            // Waits until the error has been counted before injecting the next, so that the total
            // rises step by step: 1, 2, 3. Frames are drained meanwhile, as the ring holds only 8.
            ASSERT_TRUE(test::eventually([&] {
                while (ends.frames.try_recv()) ++frames;
                return source->observations()->capture_stream_errors_total.load() >= std::uint64_t(i + 1);
            }));
        }
        // The stop consumes the source, hence the move. The total is read from its report, once
        // the capture has ended.
        auto report = std::move(*source).stop_and_join();
        ASSERT_TRUE(report);
        EXPECT_EQ(report->capture_stream_errors_total, 3u);
        // Three errors are counted but only one runtime event is queued, so errors are not passed
        // on one for one.
        EXPECT_EQ(ends.drain_events().size(), 1u);
    }
}

TEST_F(BackendStress, LoopbackDriverReadersStopWhileTheDriverWrites) {
    // The same source type is opened on 14.4 further down, where it must be a tap. Here the older
    // version goes with the loopback writer started below.
    host().set_os_version({13, 6, 0});
    vhost::LoopbackWriterConfig writer;
    writer.chunk_frames = 64;
    // The writer is started once and keeps running across the rounds, so readers come and go while
    // it writes.
    ASSERT_TRUE(host().start_loopback_writer(writer));
    for (int round = 0; round < 20; ++round) {
        auto ends = test::CaptureEnds::make(4);
        auto source = loopback::SystemLoopbackSource::capture_mode_with_runtime_event_sender(
            CaptureMode::SystemMix{}, true, std::move(ends.frame_sender), std::move(ends.event_sender), timeline::CaptureTimeline::initialize_monotonic_timestamp_domain());
        ASSERT_TRUE(source) << source.error().to_string();
        // Empties the ring 200 times with pauses of at least 50 microseconds, so it runs for 10 ms
        // or more and can overlap the stop on the main thread.
        std::thread consumer([&] {
            for (int i = 0; i < 200; ++i) {
                while (ends.frames.try_recv()) {
                }
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            }
        });
        // Two buffers prove that the reader is really at work, so the stop below hits a running
        // reader and not one that is still starting.
        ASSERT_TRUE(test::eventually([&] { return source->observations()->callback_buffers_total.load() >= 2; }));
        auto report = source->stop_reader();
        // Joined before the report is asserted: a failing assertion returns, and destroying a
        // thread that can still be joined ends the program. The thread also uses `ends`, which
        // must outlive it.
        consumer.join();
        ASSERT_TRUE(report);
        EXPECT_EQ(report->capture_stream_errors_total, 0u);
    }
}

TEST_F(BackendStress, TapReadersStopWhileTheDeviceRuns) {
    host().set_os_version({14, 4, 0});
    vhost::ProcessConfig process;
    process.application = vhost::ApplicationRecord{"Player"};
    process.bundle_id = "com.example.player";
    process.signal = vhost::SineSignal{};
    ASSERT_TRUE(host().add_process(std::move(process)));
    for (int round = 0; round < 10; ++round) {
        auto ends = test::CaptureEnds::make(4);
        // Alternates between the whole mix and one application, so both kinds of tap are built and
        // taken down in turn.
        auto source = loopback::SystemLoopbackSource::capture_mode_with_runtime_event_sender(
            round % 2 == 0 ? CaptureMode(CaptureMode::SystemMix{}) : CaptureMode(CaptureMode::Application{"player"}),
            true, std::move(ends.frame_sender), std::move(ends.event_sender), timeline::CaptureTimeline::initialize_monotonic_timestamp_domain());
        ASSERT_TRUE(source) << source.error().to_string();
        ASSERT_TRUE(source->is_tap());
        // The ring holds only 4 frames, so it is emptied while waiting for two to be enqueued.
        ASSERT_TRUE(test::eventually([&] {
            while (ends.frames.try_recv()) {
            }
            return source->observations()->capture_frames_enqueued_total.load() >= 2;
        }));
        ASSERT_TRUE(source->stop_reader());
        // The source object is still alive here, so it is stop_reader itself that must remove the
        // tap, not the destructor.
        EXPECT_TRUE(host().snapshot().taps.empty());
    }
}

}  // namespace
}  // namespace tindervox::capture::platform::macos
