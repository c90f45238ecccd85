// The relay publisher as a connector: the factory that groups a session's relay endpoints by
// publisher group, checks each group and registers one result receipt per route; the worker that
// runs a group's publication and records each route's outcome; and the transport interfaces
// behind it, whose native form handshakes in `prepare` and publishes in `run`.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/connector/worker.h"
#include "engine/relay/config/route_configuration.h"
#include "engine/relay/runtime/relay_error.h"
#include "engine/runtime/plan/edge_telemetry_snapshot.h"
#include "engine/runtime/plan/endpoint_audio_receiver.h"
#include "engine/util/poisonable_mutex.h"

namespace tindervox_relay::runtime {

using tindervox::connector::worker::ConnectorContext;
using tindervox::connector::worker::ConnectorWorker;
using tindervox::connector::worker::ConnectorWorkerResult;

inline constexpr std::size_t max_group_routes = 16;
inline constexpr std::size_t default_receipt_capacity = 64;

struct RelayPublishReceiptKey {
    std::uint64_t endpoint_id = 0;
    std::uint64_t route_id = 0;
    friend bool operator==(const RelayPublishReceiptKey&, const RelayPublishReceiptKey&) = default;
};

struct RelayPublishReceiptKeyHash {
    std::size_t operator()(const RelayPublishReceiptKey& key) const noexcept {
        return std::hash<std::uint64_t>{}(key.endpoint_id) ^ (std::hash<std::uint64_t>{}(key.route_id) * 31);
    }
};

// One route's report. Every counter is 0 where its source did not exist.
struct RelayTransportOutcome {
    std::optional<ConnectorError> error;
    std::uint64_t rtp_packets_sent_total = 0;
    std::uint64_t rtp_payload_bytes_sent_total = 0;
    // The route's packets that the system refused to send (its send buffer full).
    std::uint64_t rtp_packets_dropped_total = 0;
    // The publisher group's: received datagrams dropped unread (not from the relay's selected
    // address, or of no kind the connection reads).
    std::uint64_t media_datagrams_dropped_total = 0;
    std::uint64_t events_handled_total = 0;
    std::uint64_t packets_sent_total = 0;
    std::uint64_t publish_elapsed_ms = 0;
    std::uint64_t packets_encoded_total = 0;
    std::uint64_t processing_failures_total = 0;
    std::uint64_t publisher_queue_drops_total = 0;
    std::uint64_t superseded_packets_total = 0;
    std::uint64_t ingress_queue_drops_total = 0;
    std::uint64_t stale_drops_total = 0;
    std::uint64_t generation_dropped_samples_total = 0;
    tindervox::runtime::plan::EdgeTelemetrySnapshot receiver{};
};

struct RelayPublishResult {
    RelayTransportOutcome outcome;
    RelayPublishReceiptKey key;
};

// One route's receipt: written once by the worker, read by `take_result`.
class RelayPublishReceiptState {
public:
    std::atomic<std::uint64_t> ingress_queue_drops_total{0};

    // Whether this call set the result (it is set once).
    bool set_result(RelayPublishResult result);
    [[nodiscard]] std::optional<RelayPublishResult> result() const;

private:
    mutable std::mutex mutex_;
    std::optional<RelayPublishResult> result_;
};

using RelayPublishReceipt = std::shared_ptr<RelayPublishReceiptState>;

struct RelayReceiptRegistry {
    tindervox::util::PoisonableMutex mutex;
    std::unordered_map<RelayPublishReceiptKey, RelayPublishReceipt, RelayPublishReceiptKeyHash> receipts;
};

// Removes the keys' receipts; nothing when the registry is poisoned.
void remove_receipts(RelayReceiptRegistry& registry, std::span<const RelayPublishReceiptKey> keys);

struct RelayTransportPreparation {
    configuration::RelayRouteConfiguration configuration;
    std::uint32_t sample_rate = 0;
    std::uint8_t channel_count = 0;
};

struct PreparedRelayRoute {
    tindervox::runtime::plan::EndpointAudioReceiver receiver;
    RelayPublishReceipt receipt;
    RelayPublishReceiptKey key;
};

class PreparedRelayPublishTransport {
public:
    virtual ~PreparedRelayPublishTransport() = default;
    // One outcome per route, in route order; every thread started has been joined on return.
    [[nodiscard]] virtual std::vector<RelayTransportOutcome> run(std::vector<PreparedRelayRoute> routes,
                                                                 ConnectorContext context) && = 0;
    [[nodiscard]] virtual tindervox::util::Result<void, ConnectorError> cancel() && = 0;
};

class RelayPublishTransport {
public:
    virtual ~RelayPublishTransport() = default;
    [[nodiscard]] virtual tindervox::util::Result<std::unique_ptr<PreparedRelayPublishTransport>, ConnectorError>
    prepare(std::vector<RelayTransportPreparation> routes) = 0;
};

// Runs one group's publication on the connector worker thread.
class RelayPublishWorker final : public ConnectorWorker {
public:
    RelayPublishWorker(std::vector<PreparedRelayRoute> routes, std::unique_ptr<PreparedRelayPublishTransport> prepared,
                       std::shared_ptr<RelayReceiptRegistry> receipts);

    [[nodiscard]] tindervox::util::Result<void, ConnectorError> run(ConnectorContext context) override;
    [[nodiscard]] tindervox::util::Result<void, ConnectorError> cancel_preparation() override;

private:
    std::optional<std::vector<PreparedRelayRoute>> routes_;
    std::unique_ptr<PreparedRelayPublishTransport> prepared_;
    std::shared_ptr<RelayReceiptRegistry> receipts_;
};

class RelayConnectorFactory final : public tindervox::connector::worker::ConnectorFactory {
public:
    // "relay.invalid_receipt_capacity" for 0. The native transport.
    [[nodiscard]] static tindervox::util::Result<std::shared_ptr<RelayConnectorFactory>, ConnectorError> create(
        std::size_t receipt_capacity);
    // Over another transport.
    [[nodiscard]] static tindervox::util::Result<std::shared_ptr<RelayConnectorFactory>, ConnectorError> create(
        std::size_t receipt_capacity, std::shared_ptr<RelayPublishTransport> transport);

    [[nodiscard]] tindervox::util::Result<tindervox::endpoint::PreparationGroupKey, ConnectorError> preparation_group(
        tindervox::graph::RouteId route, const tindervox::graph::NodeConfig& configuration) const override;
    [[nodiscard]] ConnectorWorkerResult prepare(std::vector<tindervox::endpoint::EndpointPortInput> inputs) override;

    // The route's result once the worker has finished, handed out once.
    [[nodiscard]] std::optional<RelayPublishResult> take_result(std::uint64_t endpoint_id, std::uint64_t route_id);

    [[nodiscard]] std::size_t receipt_capacity() const noexcept { return capacity_; }
    [[nodiscard]] std::size_t receipts_registered() const;
    [[nodiscard]] const std::shared_ptr<RelayReceiptRegistry>& registry() const noexcept { return receipts_; }

private:
    RelayConnectorFactory(std::size_t capacity, std::shared_ptr<RelayPublishTransport> transport);

    std::shared_ptr<RelayPublishTransport> transport_;
    std::shared_ptr<RelayReceiptRegistry> receipts_;
    std::size_t capacity_;
};

// The stateless native transport: handshakes in `prepare`, publishes in `run`.
[[nodiscard]] std::shared_ptr<RelayPublishTransport> native_relay_publish_transport();

}  // namespace tindervox_relay::runtime
