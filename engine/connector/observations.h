// What a prepared connector worker shares with its threads and its readers: the stop token, the
// five runtime counters, the observation state the connector writes through its context (service
// status, last error, counters), the store that maps endpoint ids to it, and the worker's first
// terminal error.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "engine/connector/connector_error.h"
#include "engine/model/graph/ids.h"
#include "engine/runtime/endpoint/driver/endpoint_driver.h"
#include "engine/util/poisonable_mutex.h"
#include "engine/util/result.h"

namespace tindervox::connector::observations {

using error::ConnectorError;
using error::ConnectorErrorCode;

// How a connector is asked to finish: drain what is queued, or abort.
enum class ConnectorShutdownMode : std::uint8_t { Drain, Abort };

[[nodiscard]] std::string_view to_string(ConnectorShutdownMode mode) noexcept;

// The stop request of one worker: 0 running, 1 stop (drain), 2 abort. It only rises, and every
// rise wakes all waiters. No lock anywhere: a worker's many threads poll it between short waits, so
// a waiter sleeps on the state word itself, and the kernel sleeps it only while the word still says
// running, so a waiter never misses a rise and waiters never queue behind each other. Any thread.
class ConnectorStopToken {
public:
    enum class State : std::uint8_t { Running = 0, Stop = 1, Abort = 2 };

    [[nodiscard]] State state() const noexcept { return static_cast<State>(state_.load(std::memory_order_acquire)); }
    [[nodiscard]] bool is_stop_requested() const noexcept { return state() != State::Running; }
    [[nodiscard]] bool is_abort_requested() const noexcept { return state() == State::Abort; }
    // Drain for stop, abort for abort, none while running.
    [[nodiscard]] std::optional<ConnectorShutdownMode> shutdown_mode() const noexcept;

    // Raises the state to `target` unless it is already there or higher; whether it rose.
    bool raise(State target);
    bool request_stop() { return raise(State::Stop); }
    bool request_abort() { return raise(State::Abort); }
    // Abort, but only from running: a stop already requested is left to drain.
    bool abort_if_running();

    // True at once when a stop or abort is requested; otherwise waits until one is or `timeout`
    // has passed, and says whether one is.
    [[nodiscard]] bool wait_timeout(std::chrono::nanoseconds timeout);

private:
    std::atomic<std::uint32_t> state_{0};
};

// The five counters of one prepared worker, in the order the endpoint runtime reads them. Every
// addition saturates.
struct ConnectorRuntimeCounters {
    std::atomic<std::uint64_t> frames_received_total{0};
    std::atomic<std::uint64_t> frames_delivered_total{0};
    std::atomic<std::uint64_t> frames_dropped_total{0};
    std::atomic<std::uint64_t> discontinuities_total{0};
    std::atomic<std::uint64_t> endpoint_failures_total{0};

    [[nodiscard]] endpoint::EndpointDriverObservations snapshot() const noexcept;
};

enum class DeliveryReadiness : std::uint8_t { NotReady, Ready };
enum class ConnectorHealth : std::uint8_t { Healthy, Degraded };
enum class ConnectorRecovery : std::uint8_t { Idle, Reconnecting };

// "not-ready"/"ready", "healthy"/"degraded", "idle"/"reconnecting".
[[nodiscard]] std::string_view to_string(DeliveryReadiness value) noexcept;
[[nodiscard]] std::string_view to_string(ConnectorHealth value) noexcept;
[[nodiscard]] std::string_view to_string(ConnectorRecovery value) noexcept;

struct ConnectorServiceStatus {
    DeliveryReadiness delivery_readiness = DeliveryReadiness::NotReady;
    ConnectorHealth health = ConnectorHealth::Healthy;
    ConnectorRecovery recovery = ConnectorRecovery::Idle;
    std::optional<ConnectorErrorCode> delivery_readiness_reason;
    std::optional<ConnectorErrorCode> health_reason;
    std::optional<ConnectorErrorCode> recovery_reason;
    // One more at every change, saturating.
    std::uint64_t revision = 0;
    // From the creation of the observation state to its last change; 0 before the first.
    std::uint64_t last_transition_elapsed_ns = 0;

    // Ready and not reconnecting; health does not enter.
    [[nodiscard]] bool accepts_delivery() const noexcept {
        return delivery_readiness == DeliveryReadiness::Ready && recovery == ConnectorRecovery::Idle;
    }

    friend bool operator==(const ConnectorServiceStatus&, const ConnectorServiceStatus&) = default;
};

// A lock of the observation state was abandoned by a fatal internal error.
enum class ConnectorObservationError : std::uint8_t { Unavailable };

// "connector observation state is unavailable".
[[nodiscard]] std::string_view to_string(ConnectorObservationError error) noexcept;

struct ConnectorObservations {
    ConnectorServiceStatus service_status;
    std::optional<ConnectorError> last_error;
    std::uint64_t status_transitions_total = 0;
    std::uint64_t retry_attempts_total = 0;
    std::uint64_t reconnects_total = 0;
    std::uint64_t failures_total = 0;

    friend bool operator==(const ConnectorObservations&, const ConnectorObservations&) = default;
};

// A shared handle on one worker's observation state. Copies share the state; any thread.
class ConnectorObservationHandle {
public:
    // A fresh state: the status's starting values, no last error, counters 0, created now.
    [[nodiscard]] static ConnectorObservationHandle create();

    // Each returns whether the status changed (value or reason). A change raises the revision and
    // the transition count and stamps the transition time. Reconnecting also counts a reconnect
    // and makes delivery readiness not-ready, keeping its reason.
    bool set_delivery_readiness(DeliveryReadiness value, std::optional<ConnectorErrorCode> reason) const;
    bool set_health(ConnectorHealth value, std::optional<ConnectorErrorCode> reason) const;
    bool set_recovery(ConnectorRecovery value, std::optional<ConnectorErrorCode> reason) const;

    // One more retry attempt, saturating.
    void record_retry() const noexcept;
    // Replaces the last error and counts a failure; dropped when the last-error lock is abandoned.
    [[nodiscard]] util::Result<void, ConnectorObservationError> record_failure(ConnectorError error) const;
    [[nodiscard]] util::Result<ConnectorObservations, ConnectorObservationError> snapshot() const;

    // Whether both handles share one state.
    [[nodiscard]] bool shares_state_with(const ConnectorObservationHandle& other) const noexcept {
        return state_ == other.state_;
    }

    // Test hook: abandons the status lock as a fatal internal error would.
    void poison_status_lock_for_testing() const;
    // Test hook: sets the four counters, to reach their maximum.
    void seed_counters_for_testing(std::uint64_t value) const noexcept;

private:
    struct State;
    explicit ConnectorObservationHandle(std::shared_ptr<State> state) noexcept : state_(std::move(state)) {}

    std::shared_ptr<State> state_;
};

// What `snapshots` reports of one prepared worker.
struct ConnectorRuntimeObservations {
    std::vector<graph::EndpointId> endpoint_ids;
    ConnectorObservations connector;
    std::uint64_t frames_received_total = 0;
    std::uint64_t frames_delivered_total = 0;
    std::uint64_t frames_dropped_total = 0;
    std::uint64_t discontinuities_total = 0;
    std::uint64_t endpoint_failures_total = 0;

    friend bool operator==(const ConnectorRuntimeObservations&, const ConnectorRuntimeObservations&) = default;
};

using SharedEndpointIds = std::shared_ptr<const std::vector<graph::EndpointId>>;

// The endpoints of one prepared worker share one entry's id list, handle and counters.
struct ConnectorObservationEntry {
    SharedEndpointIds endpoint_ids;
    ConnectorObservationHandle handle;
    std::shared_ptr<ConnectorRuntimeCounters> counters;
};

// Endpoint id to the observations of the worker that serves it. Shared between a connector, its
// adapter and its registrations; an entry outlives its worker, until the endpoint is prepared
// again. Lock order: store, then status, then last error. Any thread.
class ConnectorObservationStore {
public:
    // One entry per endpoint id, replacing what was there.
    void install(const SharedEndpointIds& endpoint_ids, const ConnectorObservationHandle& handle,
                 const std::shared_ptr<ConnectorRuntimeCounters>& counters);
    // None when the endpoint has not been prepared.
    [[nodiscard]] std::optional<ConnectorObservationHandle> observation(graph::EndpointId endpoint) const;
    // One per prepared worker, in no set order; the first snapshot that fails fails the call.
    [[nodiscard]] util::Result<std::vector<ConnectorRuntimeObservations>, ConnectorObservationError> snapshots()
        const;

private:
    mutable util::PoisonableMutex mutex_;
    std::unordered_map<std::uint64_t, ConnectorObservationEntry> entries_;
};

// One prepared worker's handle, counters and first terminal error. Copies share all three; any
// thread.
class ConnectorWorkerState {
public:
    ConnectorWorkerState(ConnectorObservationHandle handle, std::shared_ptr<ConnectorRuntimeCounters> counters);

    [[nodiscard]] const ConnectorObservationHandle& handle() const noexcept { return handle_; }
    [[nodiscard]] ConnectorRuntimeCounters& counters() const noexcept { return *counters_; }

    // Keeps the first terminal error only. The first one counts an endpoint failure, makes the
    // worker not-ready and degraded with its code as reason, and becomes the last error.
    void record_terminal(const ConnectorError& error) const;
    [[nodiscard]] std::optional<ConnectorError> terminal_error() const;
    // Not-ready without reason unless a terminal error is kept; recovery idle in every case.
    void mark_stopping() const;

private:
    struct Terminal {
        std::mutex mutex;
        std::optional<ConnectorError> error;
    };

    ConnectorObservationHandle handle_;
    std::shared_ptr<ConnectorRuntimeCounters> counters_;
    std::shared_ptr<Terminal> terminal_;
};

}  // namespace tindervox::connector::observations

template <>
struct fmt::formatter<tindervox::connector::observations::ConnectorObservationError>
    : tindervox::util::DisplayFormatter<tindervox::connector::observations::ConnectorObservationError> {};
