// The native transport's run: the bus feeder's drain, abort and full-channel rules, and whole
// publications over a fake connection that takes the packets (clean stop, a failing publish loop,
// feeders and encoders that cannot be started), each leaving no thread behind.
#include "engine/relay/runtime/native_transport.h"

#include <gtest/gtest.h>

#include <thread>

#include <fmt/format.h>

#include "engine/util/named_thread.h"
#include "tests/cpp/runtime/endpoint_test_support.h"
#include "tests/cpp/relay/relay_transport_test_support.h"

namespace tindervox_relay::runtime {
namespace {

namespace ep = tindervox::endpoint;
using tindervox::connector::observations::ConnectorObservationHandle;
using tindervox::connector::observations::ConnectorRuntimeCounters;
using tindervox::connector::observations::ConnectorStopToken;
using tindervox::connector::worker::ConnectorWorkerState;
using tindervox::connector::worker::ReadinessProbeState;
using tindervox::runtime::plan::EndpointAudioFrame;

using testing::edge_with;
using testing::Publication;
using testing::TestContext;

TEST(RelayBusFeeder, DrainDeliversEveryQueuedFrameAbortLeavesThem) {
    for (const bool abort : {false, true}) {
        SCOPED_TRACE(abort ? "abort" : "drain");
        ep::testing::FrameMaker maker;
        auto edge = edge_with(5, maker);
        auto [sender, receiver] = tindervox::util::make_spsc_channel<EndpointAudioFrame>(16);
        TestContext t;
        if (abort) {
            t.stop->request_abort();
        } else {
            t.stop->request_stop();
        }
        std::atomic<bool> done{false};
        RelayPublishReceiptState receipt;
        run_bus_feeder(*edge.receiver, sender, t.context, done, receipt);
        const std::uint64_t expected = abort ? 0 : 5;
        EXPECT_EQ(t.frames_received(), expected);
        std::uint64_t queued = 0;
        while (receiver.try_recv()) ++queued;
        EXPECT_EQ(queued, expected);
        EXPECT_EQ(receipt.ingress_queue_drops_total.load(), 0u);
    }
}

// A full encoder channel holds the feeder (and so the edge) back; the frame in hand is dropped only
// when the publication ends. The edge keeps what the feeder has not taken.
TEST(RelayBusFeeder, AStalledEncoderHoldsTheFeederBackUntilThePublicationEnds) {
    ep::testing::FrameMaker maker;
    auto edge = edge_with(4, maker);
    // Nobody takes frames from the low-latency channel.
    auto [sender, receiver] = tindervox::util::make_spsc_channel<EndpointAudioFrame>(audio::frame_queue_capacity(false));
    ASSERT_EQ(audio::frame_queue_capacity(false), 2u);
    TestContext t;
    t.stop->request_stop();
    std::atomic<bool> done{false};
    RelayPublishReceiptState receipt;
    std::thread feeder([&] { run_bus_feeder(*edge.receiver, sender, t.context, done, receipt); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (t.frames_received() < 3 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Well past a retry or two, the third frame is still in hand, not dropped.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(t.frames_received(), 3u);
    EXPECT_EQ(receipt.ingress_queue_drops_total.load(), 0u);
    done.store(true, std::memory_order_release);
    feeder.join();
    EXPECT_EQ(receipt.ingress_queue_drops_total.load(), 1u);
    EXPECT_EQ(t.frames_received(), 3u);
    EXPECT_TRUE(edge.receiver->try_recv()) << "the fourth frame stays on the edge";
}

TEST(NativeRelayTransportRun, CleanStopReportsEveryFrame) {
    const auto threads_before = tindervox::util::live_thread_names();
    Publication publication(2, 5);
    TestContext t;
    t.stop->request_stop();
    const auto outcomes = publication.run(t.context);
    ASSERT_EQ(outcomes.size(), 2u);
    for (const auto& outcome : outcomes) {
        EXPECT_FALSE(outcome.error) << outcome.error->to_string();
        // Five 20 ms frames make five packets.
        EXPECT_EQ(outcome.packets_encoded_total, 5u);
        EXPECT_EQ(outcome.rtp_packets_sent_total, 5u);
        EXPECT_EQ(outcome.packets_sent_total, 10u);
        EXPECT_EQ(outcome.publish_elapsed_ms, 60u);
        EXPECT_EQ(outcome.receiver.frames_delivered_total, 5u);
        EXPECT_EQ(outcome.ingress_queue_drops_total, 0u);
    }
    EXPECT_EQ(t.frames_received(), 10u);
    EXPECT_EQ(tindervox::util::live_thread_names(), threads_before);
}

TEST(NativeRelayTransportRun, FailingPublishLoopFailsEveryRouteAndCountsWhatWasSent) {
    const auto threads_before = tindervox::util::live_thread_names();
    Publication publication(2, 3);
    publication.connection->error = "relay closed DTLS connection";
    publication.connection->sent_before_error = {.buses = {{7, 70}, {4, 40}},
                                                 .elapsed = std::chrono::milliseconds(1500),
                                                 .events_handled_total = 30,
                                                 .packets_sent_total = 11};
    TestContext t;
    const auto outcomes = publication.run(t.context);
    ASSERT_EQ(outcomes.size(), 2u);
    for (std::size_t k = 0; k < outcomes.size(); ++k) {
        const auto& outcome = outcomes[k];
        ASSERT_TRUE(outcome.error);
        EXPECT_EQ(outcome.error->code().text(), "relay.publisher_failed");
        EXPECT_EQ(outcome.error->message(), "relay closed DTLS connection");
        // What went out before the failure is reported, bus by bus.
        EXPECT_EQ(outcome.rtp_packets_sent_total, k == 0 ? 7u : 4u);
        EXPECT_EQ(outcome.rtp_payload_bytes_sent_total, k == 0 ? 70u : 40u);
        EXPECT_EQ(outcome.packets_sent_total, 11u);
        EXPECT_EQ(outcome.events_handled_total, 30u);
        EXPECT_EQ(outcome.publish_elapsed_ms, 1500u);
        // The failure is reported on the edge the feeder handed back.
        EXPECT_EQ(outcome.receiver.worker_failures_total, 1u);
    }
    EXPECT_EQ(tindervox::util::live_thread_names(), threads_before);
}

TEST(NativeRelayTransportRun, ThreadsThatCannotStart) {
    const struct {
        std::string thread;
        // Spawns of that name that still succeed first.
        std::size_t spared;
        std::string code;
        std::string message;
    } cases[] = {
        {"tdv-relay-bus-feed-1", 0, "relay.feeder_spawn_failed", "relay feeder spawn failed: no more threads"},
        {"tdv-encoder", 0, "relay.publisher_start_failed", "encoder thread spawn: no more threads"},
        // The second bus's encoder fails while the first one's runs: that one is joined too.
        {"tdv-encoder", 1, "relay.publisher_start_failed", "encoder thread spawn: no more threads"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} after {}", c.thread, c.spared));
        const auto threads_before = tindervox::util::live_thread_names();
        tindervox::util::ScopedThreadSpawnFailure refuse(c.thread, "no more threads", c.spared);
        Publication publication(2, 3);
        TestContext t;
        const auto outcomes = publication.run(t.context);
        ASSERT_EQ(outcomes.size(), 2u);
        for (const auto& outcome : outcomes) {
            ASSERT_TRUE(outcome.error);
            EXPECT_EQ(outcome.error->code().text(), c.code);
            EXPECT_EQ(outcome.error->message(), c.message);
        }
        EXPECT_EQ(tindervox::util::live_thread_names(), threads_before);
    }
}

TEST(NativeRelayTransportRun, ThreadsThatPanicFailEveryRouteAndAreJoined) {
    const struct {
        std::string thread;
        std::string code;
        std::string message;
        // A feeder that panicked hands back no receiver, so its route reports an empty snapshot;
        // whether a feeder got to a frame before its encoder panicked depends on the scheduler.
        bool first_route_empty;
    } cases[] = {
        {"tdv-relay-bus-feed-0", "relay.feeder_panicked", "relay feeder thread panicked", true},
        {"tdv-encoder", "relay.encoder_panicked", "relay encoder thread panicked", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.thread);
        const auto threads_before = tindervox::util::live_thread_names();
        tindervox::util::ScopedThreadPanic panic(c.thread, "injected");
        Publication publication(2, 3);
        TestContext t;
        t.stop->request_stop();
        const auto outcomes = publication.run(t.context);
        ASSERT_EQ(outcomes.size(), 2u);
        for (const auto& outcome : outcomes) {
            ASSERT_TRUE(outcome.error);
            EXPECT_EQ(outcome.error->code().text(), c.code);
            EXPECT_EQ(outcome.error->message(), c.message);
        }
        if (c.first_route_empty) {
            EXPECT_EQ(outcomes[0].receiver.frames_delivered_total, 0u);
        }
        EXPECT_EQ(tindervox::util::live_thread_names(), threads_before);
    }
}

TEST(NativeRelayTransportRun, UnencodableAudioFailsItsRouteOnly) {
    // Mono frames on a stereo bus cannot be encoded: each is a processing failure.
    Publication publication(1, 3, audio::RelayEncoderProfile::Stereo);
    TestContext t;
    t.stop->request_stop();
    const auto outcomes = publication.run(t.context);
    ASSERT_EQ(outcomes.size(), 1u);
    ASSERT_TRUE(outcomes[0].error);
    EXPECT_EQ(outcomes[0].error->code().text(), "relay.audio_processing_failed");
    EXPECT_EQ(outcomes[0].error->message(),
              "relay audio processing failed: 3 Opus encode errors, 0 partial PCM samples discarded");
    EXPECT_EQ(outcomes[0].processing_failures_total, 3u);
}

TEST(NativeRelayTransportRun, StreamCountMismatch) {
    Publication publication(2, 0);
    publication.streams.pop_back();
    TestContext t;
    const auto outcomes = publication.run(t.context);
    ASSERT_EQ(outcomes.size(), 2u);
    for (const auto& outcome : outcomes) {
        ASSERT_TRUE(outcome.error);
        EXPECT_EQ(outcome.error->code().text(), "relay.prepared_stream_mismatch");
    }
}

}  // namespace
}  // namespace tindervox_relay::runtime
