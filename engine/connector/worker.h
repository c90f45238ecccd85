// Connectors as session endpoints: the connector factory and worker interfaces, the context through
// which a running connector reports and learns of its stop, and the adapter that runs each prepared
// worker on "tdv-connector-worker" beside its readiness supervisor "tdv-connector-readiness", under
// the session's start gate, stop and finalization.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/connector/configuration_error.h"
#include "engine/connector/connector_error.h"
#include "engine/connector/observations.h"
#include "engine/connector/readiness_policy.h"
#include "engine/model/graph/ids.h"
#include "engine/model/graph/node_config.h"
#include "engine/runtime/endpoint/driver/endpoint_driver.h"
#include "engine/runtime/endpoint/driver/endpoint_driver_factory.h"
#include "engine/runtime/endpoint/driver/endpoint_port_input.h"
#include "engine/util/named_thread.h"
#include "engine/util/poisonable_mutex.h"
#include "engine/util/result.h"

namespace tindervox::connector::worker {

using error::ConnectorError;
using error::ConnectorErrorCode;
using observations::ConnectorObservationHandle;
using observations::ConnectorObservationStore;
using observations::ConnectorRuntimeCounters;
using observations::ConnectorShutdownMode;
using observations::ConnectorStopToken;
using observations::ConnectorWorkerState;
using readiness::ConnectorReadinessPolicy;

inline constexpr std::string_view worker_thread_name = "tdv-connector-worker";
inline constexpr std::string_view readiness_thread_name = "tdv-connector-readiness";

// The engine's own connector failures, all never retryable.
namespace core {
inline constexpr std::string_view worker_spawn = "core.worker_spawn";
inline constexpr std::string_view readiness_supervisor_spawn = "core.readiness_supervisor_spawn";
inline constexpr std::string_view worker_missing = "core.worker_missing";
inline constexpr std::string_view worker_exited = "core.worker_exited";
inline constexpr std::string_view worker_panic = "core.worker_panic";
inline constexpr std::string_view preparation_cancel_panic = "core.preparation_cancel_panic";
inline constexpr std::string_view readiness_supervisor_panic = "core.readiness_supervisor_panic";
inline constexpr std::string_view worker_join_panic = "core.worker_join_panic";
inline constexpr std::string_view observation_unavailable = "core.observation_unavailable";
inline constexpr std::string_view readiness_timeout = "core.readiness_timeout";

// One of the codes above (or another "core." code) at `stage`, never retryable.
[[nodiscard]] ConnectorError failure(std::string_view code, error::ConnectorStage stage, std::string_view message);
}  // namespace core

// The endpoint failures raised without a connector error.
inline constexpr std::string_view empty_batch_message = "connector input batch cannot be empty";
inline constexpr std::string_view mixed_sessions_message = "connector input batch spans multiple Sessions";
inline constexpr std::string_view worker_consumed_message = "connector worker ownership was already consumed";

// A configuration the schema refused, as a prepare failure: "{code}: {message}", no details.
[[nodiscard]] endpoint::EndpointFailure configuration_endpoint_failure(
    const configuration::ConnectorConfigurationError& error);

// Consecutive readiness successes and failures of one running worker.
struct ReadinessProbeState {
    util::PoisonableMutex mutex;
    std::uint32_t consecutive_successes = 0;
    std::uint32_t consecutive_failures = 0;
};

// What a connector holds while it runs: a cheap copy of shared handles on its stop token, worker
// state and readiness probe. Copies share them; any thread.
class ConnectorContext {
public:
    ConnectorContext(ConnectorReadinessPolicy policy, std::shared_ptr<ConnectorStopToken> stop,
                     ConnectorWorkerState state, std::shared_ptr<ReadinessProbeState> probe);

    // Each of the six status operations returns whether the status changed.
    bool set_ready() const;
    bool set_not_ready(std::optional<ConnectorErrorCode> reason) const;
    bool set_healthy() const;
    bool set_degraded(ConnectorErrorCode reason) const;
    bool set_connected() const;
    // Also counts a reconnect and clears delivery readiness.
    bool set_reconnecting(ConnectorErrorCode reason) const;

    void record_retry() const noexcept;
    void record_frame_received(std::uint64_t n) const noexcept;
    void record_frame_delivered(std::uint64_t n) const noexcept;
    void record_frame_dropped(std::uint64_t n) const noexcept;
    void record_discontinuity(std::uint64_t n) const noexcept;

    // One more consecutive success; at the policy's threshold and beyond, healthy and ready.
    // Whether delivery readiness changed.
    bool report_readiness_success() const;

    [[nodiscard]] bool is_stop_requested() const noexcept { return stop_->is_stop_requested(); }
    [[nodiscard]] bool is_abort_requested() const noexcept { return stop_->is_abort_requested(); }
    [[nodiscard]] std::optional<ConnectorShutdownMode> shutdown_mode() const noexcept {
        return stop_->shutdown_mode();
    }
    // Whether a stop or abort is requested, waiting up to `timeout` for one.
    [[nodiscard]] bool wait_for_stop(std::chrono::nanoseconds timeout) const { return stop_->wait_timeout(timeout); }

    [[nodiscard]] const ConnectorReadinessPolicy& readiness_policy() const noexcept { return policy_; }
    [[nodiscard]] const ConnectorWorkerState& worker_state() const noexcept { return state_; }

private:
    ConnectorReadinessPolicy policy_;
    std::shared_ptr<ConnectorStopToken> stop_;
    ConnectorWorkerState state_;
    std::shared_ptr<ReadinessProbeState> probe_;
};

// A connector that runs its own loop. `run` is called once on the worker thread after the session's
// start gate opened and returns when asked to stop (or on failure); `cancel_preparation` is called
// instead when the worker will never run. Exactly one of the two is called.
class ConnectorWorker {
public:
    virtual ~ConnectorWorker() = default;

    [[nodiscard]] virtual util::Result<void, ConnectorError> run(ConnectorContext context) = 0;
    [[nodiscard]] virtual util::Result<void, ConnectorError> cancel_preparation() = 0;
};

using ConnectorWorkerResult = util::Result<std::unique_ptr<ConnectorWorker>, ConnectorError>;

// Makes a connector's workers. Called from the session's start path.
class ConnectorFactory {
public:
    virtual ~ConnectorFactory() = default;

    // Inputs with equal keys are prepared by one `prepare`; by default each route alone.
    [[nodiscard]] virtual util::Result<endpoint::PreparationGroupKey, ConnectorError> preparation_group(
        graph::RouteId route, const graph::NodeConfig& configuration) const {
        static_cast<void>(configuration);
        return endpoint::PreparationGroupKey::route(route);
    }
    [[nodiscard]] virtual ConnectorWorkerResult prepare(std::vector<endpoint::EndpointPortInput> inputs) = 0;
};

// Calls `cancel_preparation`, containing an exception that escapes it ("core.preparation_cancel_panic");
// that or its own error is recorded as terminal (the first one wins) and returned.
util::Result<void, ConnectorError> cancel_worker(ConnectorWorker& worker, const ConnectorWorkerState& state);

// Why a preparation step failed: a connector error becomes the worker's terminal error and its
// endpoint failure; an endpoint failure is reported as it is.
using PreparationFailure = std::variant<ConnectorError, endpoint::EndpointFailure>;
using MakeWorker = std::function<util::Result<std::unique_ptr<ConnectorWorker>, PreparationFailure>(
    std::vector<endpoint::EndpointPortInput> inputs)>;

// The preparation of one group shared by both adapters: checks the batch (not empty, one session),
// installs a fresh observation handle and counters under every endpoint id of the batch before the
// worker is made, then wraps the worker made by `make_worker` for the session.
[[nodiscard]] endpoint::PreparedDriverResult prepare_connector_worker(std::vector<endpoint::EndpointPortInput> inputs,
                                                                      const ConnectorReadinessPolicy& policy,
                                                                      ConnectorObservationStore& store,
                                                                      const MakeWorker& make_worker);

// Waits for the start gate, then until the connector accepts delivery or the policy's startup
// deadline passes ("core.readiness_timeout", which aborts the worker). Ends early on a stop or
// abort; an unreadable observation state records "core.observation_unavailable" and aborts.
void supervise_startup_readiness(ConnectorStopToken& stop, const ConnectorObservationHandle& handle,
                                 const endpoint::EndpointStartGate& gate, const ConnectorReadinessPolicy& policy,
                                 const ConnectorWorkerState& state);

// A connector worker prepared for the session; spent by `start` or `cancel_preparation`.
class PreparedConnectorWorker final : public endpoint::PreparedEndpointDriver {
public:
    PreparedConnectorWorker(ConnectorReadinessPolicy policy, ConnectorWorkerState state,
                            std::unique_ptr<ConnectorWorker> worker);

    [[nodiscard]] util::Result<std::unique_ptr<endpoint::RunningEndpointDriver>, endpoint::EndpointFailure> start(
        const endpoint::EndpointStartGate& gate) && override;
    [[nodiscard]] endpoint::EndpointResult cancel_preparation() && override;
    // The same, with the five counters.
    [[nodiscard]] endpoint::EndpointFinalizationOutcome cancel_preparation_with_observations();

    [[nodiscard]] const ConnectorWorkerState& state() const noexcept { return state_; }

private:
    ConnectorReadinessPolicy policy_;
    ConnectorWorkerState state_;
    std::unique_ptr<ConnectorWorker> worker_;
};

// A started connector worker and its readiness supervisor. Dropping it unjoined aborts and joins.
class RunningConnectorWorker final : public endpoint::RunningEndpointDriver {
public:
    RunningConnectorWorker(std::shared_ptr<ConnectorStopToken> stop, ConnectorWorkerState state,
                           util::NamedThread worker, util::NamedThread supervisor);
    RunningConnectorWorker(const RunningConnectorWorker&) = delete;
    RunningConnectorWorker& operator=(const RunningConnectorWorker&) = delete;
    ~RunningConnectorWorker() override;

    [[nodiscard]] endpoint::EndpointDriverObservations observations() const override;
    // A drain.
    [[nodiscard]] endpoint::EndpointResult request_stop() override;
    // Graceful drains, abort aborts; the stop token never falls.
    [[nodiscard]] endpoint::EndpointResult request_shutdown(endpoint::EndpointShutdownMode mode) override;
    // Aborts unless a stop was requested, joins the supervisor and then the worker, and reports the
    // terminal error, if any, with the counters read after the join.
    [[nodiscard]] endpoint::EndpointFinalizationOutcome join_and_finalize() && override;

    [[nodiscard]] const ConnectorStopToken& stop_token() const noexcept { return *stop_; }

private:
    void stop_and_join();

    std::shared_ptr<ConnectorStopToken> stop_;
    ConnectorWorkerState state_;
    std::optional<util::NamedThread> worker_;
    std::optional<util::NamedThread> supervisor_;
};

// The endpoint driver factory of a connector that runs its own loop.
class ConnectorEndpointAdapter final : public endpoint::EndpointDriverFactory {
public:
    ConnectorEndpointAdapter(std::shared_ptr<ConnectorFactory> factory, ConnectorReadinessPolicy policy,
                             std::shared_ptr<ConnectorObservationStore> store);

    [[nodiscard]] util::Result<endpoint::PreparationGroupKey, endpoint::EndpointFailure> preparation_group(
        graph::RouteId route, const endpoint::EndpointPrepareContext& context) const override;
    [[nodiscard]] endpoint::PreparedDriverResult prepare(std::vector<endpoint::EndpointPortInput> inputs) override;

private:
    std::shared_ptr<ConnectorFactory> factory_;
    ConnectorReadinessPolicy policy_;
    std::shared_ptr<ConnectorObservationStore> store_;
};

}  // namespace tindervox::connector::worker
