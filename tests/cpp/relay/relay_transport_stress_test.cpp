// A stop that arrives while feeders, encoders and the publisher are busy: every thread is joined,
// and every frame the feeders took is accounted for as encoded or dropped.
#include <gtest/gtest.h>

#include <thread>

#include "engine/util/named_thread.h"
#include "tests/cpp/relay/relay_transport_test_support.h"

namespace tindervox_relay::runtime {
namespace {

TEST(RelayTransportStress, StopDuringPublication) {
    const auto threads_before = tindervox::util::live_thread_names();
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE(round);
        testing::Publication publication(2, 24);
        testing::TestContext t;
        std::thread stopper([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(round));
            t.stop->request_stop();
        });
        const auto outcomes = publication.run(t.context);
        stopper.join();
        ASSERT_EQ(outcomes.size(), 2u);
        std::uint64_t accounted = 0;
        for (const auto& outcome : outcomes) {
            EXPECT_FALSE(outcome.error) << outcome.error->to_string();
            EXPECT_EQ(outcome.rtp_packets_sent_total, outcome.packets_encoded_total);
            accounted += outcome.packets_encoded_total + outcome.ingress_queue_drops_total;
        }
        // One 20 ms frame makes one packet; a stop drains the edge, so all 48 frames were taken.
        EXPECT_EQ(t.frames_received(), 48u);
        EXPECT_EQ(accounted, 48u);
    }
    EXPECT_EQ(tindervox::util::live_thread_names(), threads_before);
}

}  // namespace
}  // namespace tindervox_relay::runtime
