// How the worker turns a relay route's publishing result into RelayPublishOutcome's figures: each
// counter from its own source, and one failure whenever the route ended with an error (the
// outcome of a route without a result is checked beside the relay declarations).
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "python/running/worker.h"

namespace tindervox::python::running {
namespace {

using tindervox::connector::error::ConnectorError;
using tindervox::connector::error::ConnectorRetryability;
using tindervox::connector::error::ConnectorStage;
using tindervox_relay::runtime::RelayPublishResult;

const session::RelayRouteRegistration published_route{.bus_id = "tone", .endpoint_id = 4, .route_id = 9};

// Every counter distinct, so a figure read from the wrong counter shows.
RelayPublishResult counted_result(std::optional<ConnectorError> error, std::uint64_t processing_failures) {
    RelayPublishResult result;
    auto& outcome = result.outcome;
    outcome.error = std::move(error);
    outcome.rtp_packets_sent_total = 101;
    outcome.rtp_payload_bytes_sent_total = 102;
    outcome.processing_failures_total = processing_failures;
    outcome.publisher_queue_drops_total = 104;
    outcome.superseded_packets_total = 105;
    outcome.ingress_queue_drops_total = 106;
    outcome.stale_drops_total = 107;
    outcome.generation_dropped_samples_total = 108;
    outcome.receiver.frames_delivered_total = 109;
    outcome.receiver.shutdown_discarded_total = 110;
    outcome.rtp_packets_dropped_total = 111;
    outcome.media_datagrams_dropped_total = 112;
    return result;
}

TEST(RelayOutcomeFigures, EachFigureComesFromItsCounterAndAnErrorIsOneFailure) {
    const auto closed = ConnectorError::internal_with_retryability(
        "relay.publisher_failed", ConnectorStage::Delivery, ConnectorRetryability::Never,
        "relay signaling connection closed during publication");
    struct Case {
        std::optional<ConnectorError> error;
        std::uint64_t processing_failures;
        std::uint64_t failures;
    };
    const Case cases[] = {
        {closed, 0, 1},           // a failed publication with no encode error is still a failure
        {closed, 3, 1},           // encode errors are part of the one error, not more failures
        {std::nullopt, 0, 0},
    };
    for (const auto& c : cases) {
        const auto value = relay_outcome(published_route, counted_result(c.error, c.processing_failures));
        EXPECT_EQ(value.failures_total, c.failures);
        EXPECT_EQ(value.error, c.error ? std::optional<std::string>(c.error->to_string()) : std::nullopt);
        EXPECT_EQ((std::pair{value.bus_id, value.route_id}), (std::pair{std::string("tone"), std::uint64_t{9}}));
        EXPECT_EQ(value.endpoint_id, 4u);
        EXPECT_EQ(value.frames_received_total, 109u);
        EXPECT_EQ(value.rtp_packets_sent_total, 101u);
        EXPECT_EQ(value.rtp_payload_bytes_sent_total, 102u);
        EXPECT_EQ(value.rtp_packets_dropped_total, 111u);
        EXPECT_EQ(value.media_datagrams_dropped_total, 112u);
        EXPECT_EQ(value.ingress_queue_drops_total, 106u);
        EXPECT_EQ(value.publisher_stale_drops_total, 105u);
        EXPECT_EQ(value.cancelled_output_frames_total, 107u);
        EXPECT_EQ(value.cancelled_output_samples_total, 108u);
    }
}

}  // namespace
}  // namespace tindervox::python::running
