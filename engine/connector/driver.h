// Per-item connectors: the driver interfaces, the descriptor of each input and the item handed to
// the driver, the polling worker that feeds a driver from the inputs of one preparation group, and
// the adapter that makes such a connector a session endpoint.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "engine/connector/configuration_schema.h"
#include "engine/connector/manifest.h"
#include "engine/connector/worker.h"
#include "engine/model/graph/media.h"
#include "engine/model/graph/route.h"
#include "engine/model/graph/signal.h"
#include "engine/model/graph/signal_envelope.h"
#include "engine/runtime/plan/plan_edge_frame.h"

namespace tindervox::connector::worker::driver {

using configuration::ResolvedConnectorConfiguration;

// What a driver knows of one of its inputs.
struct ConnectorInputDescriptor {
    graph::EndpointId endpoint_id;
    std::optional<std::uint64_t> connector_id;
    graph::RouteId route_id;
    std::string port_name;
    graph::SignalSpec signal;
    graph::MediaCaps media;
    graph::RouteSettings route_settings;
    ResolvedConnectorConfiguration configuration;
};

enum class ConnectorItemKind : std::uint8_t { AudioFrame, SignalEnvelope };

// One received item: an audio frame with its lineage, or a shared signal envelope, and the input it
// came from (valid for the call it is handed to).
class ConnectorDeliveryItem {
public:
    using Payload = std::variant<runtime::plan::PlanEdgeFrame, graph::SharedSignalEnvelope>;

    ConnectorDeliveryItem(const ConnectorInputDescriptor& input, Payload payload) noexcept
        : input_(&input), payload_(std::move(payload)) {}

    [[nodiscard]] ConnectorItemKind kind() const noexcept {
        return payload_.index() == 0 ? ConnectorItemKind::AudioFrame : ConnectorItemKind::SignalEnvelope;
    }
    [[nodiscard]] const ConnectorInputDescriptor& input() const noexcept { return *input_; }
    // Null when the item is of the other kind.
    [[nodiscard]] const runtime::plan::PlanEdgeFrame* audio() const noexcept { return std::get_if<0>(&payload_); }
    [[nodiscard]] const graph::SharedSignalEnvelope* signal() const noexcept { return std::get_if<1>(&payload_); }
    [[nodiscard]] Payload into_payload() && noexcept { return std::move(payload_); }

private:
    const ConnectorInputDescriptor* input_;
    Payload payload_;
};

enum class ConnectorDeliveryOutcome : std::uint8_t { Delivered, Dropped };

// "delivered" or "dropped".
[[nodiscard]] std::string_view to_string(ConnectorDeliveryOutcome outcome) noexcept;

// A connector fed one item at a time. On the worker thread: `start` once after the start gate
// opened, `deliver` per item, `idle` when a pass found nothing, `shutdown` once at the end; or only
// `cancel_preparation` when the worker never runs. A failure ends the run; `shutdown` is then not
// called.
class ConnectorDriver {
public:
    virtual ~ConnectorDriver() = default;

    [[nodiscard]] virtual util::Result<void, ConnectorError> start(const ConnectorContext& context) = 0;
    [[nodiscard]] virtual util::Result<ConnectorDeliveryOutcome, ConnectorError> deliver(
        ConnectorDeliveryItem item, const ConnectorContext& context) = 0;
    [[nodiscard]] virtual util::Result<void, ConnectorError> idle(const ConnectorContext& context) = 0;
    [[nodiscard]] virtual util::Result<void, ConnectorError> shutdown(ConnectorShutdownMode mode,
                                                                      const ConnectorContext& context) = 0;
    [[nodiscard]] virtual util::Result<void, ConnectorError> cancel_preparation() = 0;
};

using ConnectorDriverResult = util::Result<std::unique_ptr<ConnectorDriver>, ConnectorError>;

class ConnectorDriverFactory {
public:
    virtual ~ConnectorDriverFactory() = default;

    // Inputs with equal keys are prepared together; by default each route alone.
    [[nodiscard]] virtual util::Result<endpoint::PreparationGroupKey, ConnectorError> preparation_group(
        graph::RouteId route, const ResolvedConnectorConfiguration& configuration) const {
        static_cast<void>(configuration);
        return endpoint::PreparationGroupKey::route(route);
    }
    // One descriptor per input, in input order.
    [[nodiscard]] virtual ConnectorDriverResult prepare(std::vector<ConnectorInputDescriptor> inputs) = 0;
};

// One input of a polling worker.
struct DriverInput {
    endpoint::EndpointReceiver receiver;
    ConnectorInputDescriptor descriptor;
    // The lineage epoch of the last item received here; none before the first.
    std::optional<std::uint64_t> last_epoch;
};

// The worker of a per-item connector: passes over its inputs in order, taking at most one item from
// each per pass, and hands each to the driver.
class PollingConnectorWorker final : public ConnectorWorker {
public:
    PollingConnectorWorker(std::vector<DriverInput> inputs, std::unique_ptr<ConnectorDriver> driver);

    [[nodiscard]] util::Result<void, ConnectorError> run(ConnectorContext context) override;
    [[nodiscard]] util::Result<void, ConnectorError> cancel_preparation() override;

private:
    // One pass; whether it found anything. A driver failure ends the run.
    [[nodiscard]] util::Result<bool, ConnectorError> pass(ConnectorDriver& driver, const ConnectorContext& context);

    std::vector<DriverInput> inputs_;
    std::unique_ptr<ConnectorDriver> driver_;
};

// Builds the polling worker of one group: `configurations[i]` is the resolved configuration of
// `inputs[i]`. Lists of different lengths give "core.configuration_count_mismatch".
[[nodiscard]] ConnectorWorkerResult prepare_connector_driver(ConnectorDriverFactory& factory,
                                                             std::vector<endpoint::EndpointPortInput> inputs,
                                                             std::vector<ResolvedConnectorConfiguration> configurations);

// The endpoint driver factory of a per-item connector; its schema and readiness policy are the
// manifest's.
class ConnectorDriverEndpointAdapter final : public endpoint::EndpointDriverFactory {
public:
    ConnectorDriverEndpointAdapter(std::shared_ptr<ConnectorDriverFactory> factory,
                                   std::shared_ptr<ConnectorObservationStore> store,
                                   std::shared_ptr<const manifest::ConnectorManifest> manifest);

    [[nodiscard]] util::Result<endpoint::PreparationGroupKey, endpoint::EndpointFailure> preparation_group(
        graph::RouteId route, const endpoint::EndpointPrepareContext& context) const override;
    [[nodiscard]] endpoint::PreparedDriverResult prepare(std::vector<endpoint::EndpointPortInput> inputs) override;

private:
    std::shared_ptr<ConnectorDriverFactory> factory_;
    std::shared_ptr<ConnectorObservationStore> store_;
    std::shared_ptr<const manifest::ConnectorManifest> manifest_;
};

}  // namespace tindervox::connector::worker::driver
