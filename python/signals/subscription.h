// Bus subscriptions on the engine's side: the receipt that parks one subscription's envelopes for
// Python, the per-Session registry of receipts, the small endpoint through which the engine feeds a
// receipt, and the declaration that installs that endpoint in a session's draft. Nothing here
// touches the interpreter.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "engine/model/contract/endpoint/endpoint_signal_receiver.h"
#include "engine/model/graph/node_interfaces.h"
#include "engine/model/graph/route.h"
#include "engine/model/graph/signal.h"
#include "engine/model/session/declaration/stream_handles.h"
#include "engine/runtime/endpoint/driver/endpoint_driver_factory.h"
#include "engine/session_engine/session.h"
#include "engine/util/doorbell.h"
#include "engine/util/poisonable_mutex.h"
#include "engine/util/result.h"
#include "python/binding/error.h"
#include "python/signals/owned_envelope.h"

namespace tindervox::python::signals {

using binding::PyError;
using binding::PyResult;
// The engine's endpoint contract, named apart from any `endpoint` a including file may declare.
namespace driver = ::tindervox::endpoint;

// One read of a receipt.
struct SignalRead {
    enum class Status : std::uint8_t { Item, Empty, Closed, Fault };
    Status status = Status::Empty;
    // Set for an item.
    std::optional<OwnedSignalEnvelope> envelope;
    // Set for a fault.
    std::string fault;

    [[nodiscard]] static SignalRead item(OwnedSignalEnvelope envelope) {
        return {Status::Item, std::move(envelope), {}};
    }
    [[nodiscard]] static SignalRead empty() { return {Status::Empty, std::nullopt, {}}; }
    [[nodiscard]] static SignalRead closed() { return {Status::Closed, std::nullopt, {}}; }
    [[nodiscard]] static SignalRead faulted(std::string text) { return {Status::Fault, std::nullopt, std::move(text)}; }
};

// The receiving side of one subscription, shared by the registry, the endpoint's factory and its
// running driver. Reads come from Python threads (one envelope at a time, the interpreter lock
// released); activation and closing from the engine's start and stop.
class SignalReceipt {
public:
    enum class State : std::uint8_t { NotStarted, Open, Closed, Fault };

    // An item kept for the next read, first. Not started: empty. Open: the next envelope, checked
    // and copied; empty; or closed once the producer has gone and everything it queued was read.
    // An invalid envelope turns the receipt into a fault, repeated on every read until it is closed.
    [[nodiscard]] SignalRead poll();

    // Puts an item read back in front of everything, for the next read: one its reader could not
    // hand on (a Ctrl-C came with it). Nothing else is kept.
    void keep(SignalRead read);

    // Closes at once; what is still queued (a kept item included) is dropped. Idempotent.
    void close() noexcept;

    // The stop's share: a fault turns closed; an open receipt keeps its receiver, so that what
    // reached it before the producer went is still read, then "closed".
    void finish() noexcept;

    // Hands the endpoint's receiver over when the endpoint starts, and has its sender ring
    // `arrivals`. A receipt closed before keeps closed (and succeeds); a second activation fails.
    [[nodiscard]] util::Result<void, std::string> activate(driver::EndpointSignalReceiver receiver);

    // Rung (one sleeper) as an envelope reaches the receipt and (every sleeper) as the receipt
    // opens, closes or faults, and as its producer lets go: what a reader sleeps on between reads.
    [[nodiscard]] util::Doorbell& arrivals() const noexcept { return *arrivals_; }

    [[nodiscard]] std::uint64_t received_count() const noexcept { return received_.load(std::memory_order_acquire); }
    [[nodiscard]] bool is_closed() const noexcept { return closed_.load(std::memory_order_acquire); }
    // The state now (a poisoned state reads as a fault).
    [[nodiscard]] State state();

    // For tests: the state lock as a holder that unwound by exception leaves it.
    void poison_for_testing();

private:
    // Drops whatever the state holds; the lock held.
    void set_closed() noexcept;

    std::atomic<bool> closed_{false};
    std::atomic<std::uint64_t> received_{0};
    util::PoisonableMutex mutex_;
    State state_ = State::NotStarted;
    std::optional<driver::EndpointSignalReceiver> receiver_;
    std::optional<OwnedSignalEnvelope> kept_;
    // Set by `close`: what comes back to be kept after it is dropped too.
    bool dropped_ = false;
    std::string fault_;
    // Shared with the producer's wake-up slot, which may outlive the receipt.
    const std::shared_ptr<util::Doorbell> arrivals_ = std::make_shared<util::Doorbell>();
};

// Subscription ids spread by a seed drawn once per registry, so that ids do not choose buckets.
struct SeededIdHash {
    std::uint64_t seed;
    [[nodiscard]] std::size_t operator()(std::uint64_t id) const noexcept;
};

// One per Python Session; shared with its running session. Its lock is taken under the draft's,
// never the other way round, and released before a receipt is read.
struct SignalReceipts {
    util::PoisonableMutex mutex;
    std::unordered_map<std::uint64_t, std::shared_ptr<SignalReceipt>, SeededIdHash> receipts;
};

[[nodiscard]] std::shared_ptr<SignalReceipts> new_signal_receipts();

// "io.tindervox.python.bus-subscription.node.v1.{id}" and "io.tindervox.python.bus-subscription.v1.{id}".
[[nodiscard]] std::string subscription_node_type_id(std::uint64_t id);
[[nodiscard]] std::string subscription_operator_id(std::uint64_t id);

class SubscriptionDefinition final : public graph::NodeDefinition {
public:
    SubscriptionDefinition(graph::NodeDescriptor descriptor, std::string id_text)
        : descriptor_(std::move(descriptor)), id_text_(std::move(id_text)) {}

    [[nodiscard]] graph::NodeDescriptor descriptor() const override { return descriptor_; }
    [[nodiscard]] util::Result<void, graph::ConfigError> validate_config(
        const graph::NodeConfig& config) const override;

private:
    graph::NodeDescriptor descriptor_;
    std::string id_text_;
};

class SubscriptionFactory final : public driver::EndpointDriverFactory {
public:
    SubscriptionFactory(std::string id_text, std::shared_ptr<SignalReceipt> receipt)
        : id_text_(std::move(id_text)), receipt_(std::move(receipt)) {}

    [[nodiscard]] driver::PreparedDriverResult prepare(std::vector<driver::EndpointPortInput> inputs) override;

private:
    std::string id_text_;
    std::shared_ptr<SignalReceipt> receipt_;
};

// What a declaration gives the Python class BusSubscription.
struct SubscriptionDeclaration {
    graph::SignalSpec signal;
    graph::RouteSettings route_settings;
    std::uint64_t id = 0;
    std::uint64_t session_id = 0;
    std::uint64_t route_id = 0;
};

// Installs the subscription endpoint for `stream` in the session's draft and its receipt in
// `receipts`; called with the draft's lock held. Steps done before a failure stay.
[[nodiscard]] PyResult<SubscriptionDeclaration> subscribe_derived(
    const tindervox::Session& session, const ::tindervox::session::declaration::draft::DerivedStreamHandle& stream,
    graph::SignalSpec signal, graph::RouteSettings route_settings, std::uint64_t id, SignalReceipts& receipts);
[[nodiscard]] PyResult<SubscriptionDeclaration> subscribe_source_output(
    const tindervox::Session& session, const ::tindervox::session::declaration::draft::SourceOutputHandle& stream,
    graph::SignalSpec signal, graph::RouteSettings route_settings, std::uint64_t id, SignalReceipts& receipts);

// The subscription's shared receipt, checked against the running session's id.
[[nodiscard]] PyResult<std::shared_ptr<SignalReceipt>> receipt(SignalReceipts& receipts,
                                                               std::uint64_t running_session_id,
                                                               std::uint64_t subscription_session_id,
                                                               std::uint64_t subscription_id);

// Reads until a read other than empty or until `deadline` has passed (one read at least), sleeping
// on the receipt's arrivals between reads. Returns empty early, with a last read, when `wake_by`
// has passed or a signal (or a spurious wake-up) ended the sleep, so the caller can look for
// Ctrl-C. Runs without the interpreter lock.
[[nodiscard]] SignalRead wait_receipt(
    SignalReceipt& receipt, std::chrono::steady_clock::time_point deadline,
    std::chrono::steady_clock::time_point wake_by = std::chrono::steady_clock::time_point::max());

// The eight counters of the route's signal queue.
struct OwnedSignalSubscriptionMetrics {
    std::uint64_t capacity_signals = 0;
    std::uint64_t max_payload_bytes = 0;
    std::uint64_t maximum_buffered_payload_bytes = 0;
    std::uint64_t depth_signals = 0;
    std::uint64_t peak_depth_signals = 0;
    std::uint64_t enqueued_total = 0;
    std::uint64_t received_total = 0;
    std::uint64_t dropped_total = 0;
};

// "typed signal metrics are unavailable for route {}" when no derived route has that id.
[[nodiscard]] std::expected<OwnedSignalSubscriptionMetrics, std::string> copy_signal_metrics(
    const RunningSession& session, std::uint64_t route_id);

}  // namespace tindervox::python::signals
