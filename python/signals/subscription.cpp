// The receipt's states, the subscription endpoint's drivers and the declaration.
#include "python/signals/subscription.h"

#include <algorithm>
#include <chrono>
#include <random>
#include <stdexcept>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "engine/model/session/declaration/endpoint.h"
#include "python/errors.h"

namespace tindervox::python::signals {

namespace draft = ::tindervox::session::declaration::draft;

namespace {

using endpoint::EndpointFailure;
using endpoint::EndpointFailureStage;

constexpr std::string_view state_unavailable = "Python BusSubscription receipt state is unavailable";
constexpr std::string_view display_name = "Python BusSubscription";
// The key ties three places together: `declare_subscription` writes the id under it, and
// `validate_config` and `prepare` read it back, so a change here has to reach them all.
constexpr std::string_view configuration_key = "subscription_id";

// ---- the drivers ----

class RunningSubscription final : public endpoint::RunningEndpointDriver {
public:
    explicit RunningSubscription(std::shared_ptr<SignalReceipt> receipt) : receipt_(std::move(receipt)) {}

    // Needs no lock of its own, since the count is atomic; the engine can ask while a Python
    // thread is inside `poll`.
    [[nodiscard]] endpoint::EndpointDriverObservations observations() const override { return observed(*receipt_); }

    [[nodiscard]] endpoint::EndpointResult request_stop() override {
        receipt_->finish();
        return {};
    }

    // Abort discards what is still queued, so the next read says closed. Any other mode acts like
    // `request_stop`: with three envelopes queued, readers still get those three before closed.
    [[nodiscard]] endpoint::EndpointResult request_shutdown(endpoint::EndpointShutdownMode mode) override {
        if (mode == endpoint::EndpointShutdownMode::Abort) {
            receipt_->close();
        } else {
            receipt_->finish();
        }
        return {};
    }

    // There is no worker to join, because envelopes are pulled by the readers' own `poll` calls.
    // The count returned covers what was read so far; envelopes still queued at this point are not
    // in it.
    [[nodiscard]] endpoint::EndpointFinalizationOutcome join_and_finalize() && override {
        receipt_->finish();
        return {{}, observed(*receipt_)};
    }

    // Envelopes count when Python takes them; nothing is dropped or failed at this end.
    [[nodiscard]] static endpoint::EndpointDriverObservations observed(const SignalReceipt& receipt) {
        // Read once and used for both totals, so they agree even if a reader takes another
        // envelope meanwhile.
        const std::uint64_t received = receipt.received_count();
        return {.frames_received_total = received, .frames_delivered_total = received};
    }

private:
    std::shared_ptr<SignalReceipt> receipt_;
};

// Holds the port input between `prepare` and `start`. Both ways out are rvalue-qualified: `start`
// hands receiver and receipt on, `cancel_preparation` closes the receipt.
class PreparedSubscription final : public endpoint::PreparedEndpointDriver {
public:
    PreparedSubscription(endpoint::EndpointPortInput input, std::shared_ptr<SignalReceipt> receipt)
        : input_(std::move(input)), receipt_(std::move(receipt)) {}

    [[nodiscard]] util::Result<std::unique_ptr<endpoint::RunningEndpointDriver>, EndpointFailure> start(
        const endpoint::EndpointStartGate& gate) && override {
        static_cast<void>(gate);
        endpoint::EndpointPortInputParts parts = std::move(input_).into_parts();
        auto* signal = std::get_if<endpoint::EndpointSignalReceiver>(&parts.receiver);
        if (signal == nullptr) {
            // Closed before the failure is returned, because a receipt left not started would keep
            // answering empty to its Python readers.
            receipt_->close();
            return util::fail(EndpointFailure(EndpointFailureStage::Start,
                                              "Python BusSubscription received a realtime audio edge"));
        }
        // A receipt that Python's side or a cancel closed earlier still succeeds here: the
        // receiver is simply released and the driver runs over a closed receipt.
        if (auto activated = receipt_->activate(std::move(*signal)); !activated) {
            return util::fail(EndpointFailure(EndpointFailureStage::Start, std::move(activated.error())));
        }
        return std::make_unique<RunningSubscription>(std::move(receipt_));
    }

    [[nodiscard]] endpoint::EndpointResult cancel_preparation() && override {
        // Wakes readers already waiting on the unstarted receipt; from now on they read closed
        // instead of empty.
        receipt_->close();
        return {};
    }

private:
    endpoint::EndpointPortInput input_;
    std::shared_ptr<SignalReceipt> receipt_;
};

EndpointFailure prepare_failure(std::string_view message) {
    return EndpointFailure(EndpointFailureStage::Prepare, std::string(message));
}

// ---- the declaration ----

PyError contract_error(std::string_view message) {
    return coded(ErrorKind::ValueError, "graph.invalid_contract", message);
}

// Shared by both stream kinds, which need only offer `stream().session_id()` and `send`. The
// checks that need no change to the session come first, so a foreign stream, a bad signal or
// unsuitable media leaves the draft untouched.
template <class Handle>
PyResult<SubscriptionDeclaration> declare_subscription(const tindervox::Session& session, const Handle& stream,
                                                       graph::SignalSpec signal, graph::RouteSettings route_settings,
                                                       std::uint64_t id, SignalReceipts& receipts) {
    if (stream.stream().session_id().value() != session.session_id()) {
        return std::unexpected(coded(ErrorKind::ValueError, "session.invalid_route",
                                     "BusSubscription stream belongs to a different Session"));
    }
    if (auto valid = signal.validate(); !valid) {
        return std::unexpected(contract_error(graph::to_string(valid.error())));
    }
    if (!route_settings.media.supports_signal(signal)) {
        return std::unexpected(contract_error("BusSubscription edge media does not support its SignalSpec"));
    }
    // The same text goes into the definition, the factory and the node's configuration, which are
    // later compared as strings. For id 7 all three hold "7", and the node type id and operator id
    // end in ".7".
    const std::string id_text = std::to_string(id);
    const std::string node_type_id = subscription_node_type_id(id);
    const std::string operator_id = subscription_operator_id(id);

    // The signal is passed as a copy, since the declaration returned at the end still needs it.
    auto port = graph::PortSpec::create("signal", graph::PortDirection::Input, signal, route_settings.media,
                                        graph::PortMultiplicity::Many, true);
    if (!port) {
        return std::unexpected(contract_error(graph::to_string(port.error())));
    }
    auto descriptor = graph::NodeDescriptor::create(graph::NodeTypeId(node_type_id), std::string(display_name),
                                                    {std::move(*port)}, {}, graph::ExecutionPartition::External,
                                                    graph::ExecutionSafety::ExternalService, true);
    if (!descriptor) {
        return std::unexpected(contract_error(graph::to_string(descriptor.error())));
    }

    // One receipt serves both sides: the factory passes it to the driver that fills it, and the
    // registry entry below lets readers find it by id. Two separate receipts would leave readers
    // at empty for good.
    auto shared_receipt = std::make_shared<SignalReceipt>();
    auto definition = std::make_shared<SubscriptionDefinition>(std::move(*descriptor), id_text);
    auto factory = std::make_shared<SubscriptionFactory>(id_text, shared_receipt);
    if (auto registered = session.register_endpoint(operator_id, std::move(definition), std::move(factory));
        !registered) {
        return std::unexpected(session_endpoint_error(std::move(registered.error())));
    }
    auto endpoint = session.endpoint(::tindervox::session::declaration::endpoint::EndpointDescriptor{
        .node_type_id = graph::NodeTypeId(node_type_id),
        .operator_id = operator_id,
        .configuration = graph::NodeConfig().with(configuration_key, id_text),
        .route_settings = route_settings,
    });
    if (!endpoint) {
        return std::unexpected(session_error(std::move(endpoint.error())));
    }
    auto route = stream.send(*endpoint);
    if (!route) {
        return std::unexpected(session_error(std::move(route.error())));
    }
    {
        // Done last, so an id can be found only once its endpoint and route exist. The lock covers
        // just the insertion. An id already present has its receipt replaced in the map, while the
        // earlier factory keeps its own share of the old one.
        auto guard = receipts.mutex.lock();
        if (guard.poisoned()) {
            return std::unexpected(PyError(ErrorKind::RuntimeError, "BusSubscription registry is unavailable"));
        }
        receipts.receipts.insert_or_assign(id, std::move(shared_receipt));
    }
    return SubscriptionDeclaration{
        .signal = std::move(signal),
        .route_settings = std::move(route_settings),
        .id = id,
        .session_id = session.session_id(),
        .route_id = route->value(),
    };
}

// Every step (adding a constant, xor with a right shift, multiplying by an odd number) can be
// undone in 64-bit wrapping arithmetic, so two different inputs never mix to the same 64-bit
// value.
std::uint64_t mix(std::uint64_t x) noexcept {
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

}  // namespace

// ---- SignalReceipt ----

SignalRead SignalReceipt::poll() {
    // Held for the whole read, copy included, so two threads reading at once get different
    // envelopes and `close` cannot release the receiver halfway through.
    auto guard = mutex_.lock();
    if (guard.poisoned()) {
        return SignalRead::faulted(std::string(state_unavailable));
    }
    // Looked at before the state, so an item handed back is still delivered when the receipt has
    // since ended or faulted. It was counted when first read and is not counted again: read, keep
    // and read leaves `received_count` at 1.
    if (kept_) {
        return SignalRead::item(*std::exchange(kept_, std::nullopt));
    }
    switch (state_) {
        case State::NotStarted:
            return SignalRead::empty();
        case State::Closed:
            return SignalRead::closed();
        case State::Fault:
            return SignalRead::faulted(fault_);
        case State::Open:
            break;
    }
    // Producer first, then the ring: "closed" only once everything it pushed was read.
    util::PopResult<graph::SharedSignalEnvelope> popped = receiver_->recv_or_end();
    if (popped.status == util::PopStatus::Empty) {
        return SignalRead::empty();
    }
    if (popped.status == util::PopStatus::Ended) {
        // The flag is set along with the state, so that `is_closed` and a later `activate` agree
        // with what readers are told.
        closed_.store(true, std::memory_order_release);
        set_closed();
        return SignalRead::closed();
    }
    // The envelope is shared, so it is checked and copied in place rather than moved from. The
    // reference holds only while `popped` lives.
    const graph::SignalEnvelope& envelope = **popped.item;
    if (auto valid = envelope.validate(); !valid) {
        // A fault also counts as closed for `is_closed`, although `poll` keeps answering with the
        // fault text. `finish` relies on this: it moves a fault to closed without setting the flag
        // itself.
        closed_.store(true, std::memory_order_release);
        receiver_.reset();
        state_ = State::Fault;
        fault_ = fmt::format("Python BusSubscription received an invalid signal envelope: {}",
                             graph::to_string(valid.error()));
        // Other sleeping readers must wake too, since with the receiver gone no further arrival
        // would ring for them.
        arrivals_->ring_all();
        return SignalRead::faulted(fault_);
    }
    received_.fetch_add(1, std::memory_order_acq_rel);
    return SignalRead::item(copy_envelope(envelope));
}

// Leaves `kept_` and `closed_` to the callers. A kept item therefore outlives the end of the
// producer and is dropped only by `close`.
void SignalReceipt::set_closed() noexcept {
    receiver_.reset();
    fault_.clear();
    fault_.shrink_to_fit();
    state_ = State::Closed;
    arrivals_->ring_all();
}

void SignalReceipt::keep(SignalRead read) {
    if (read.status != SignalRead::Status::Item || !read.envelope) {
        return;
    }
    auto guard = mutex_.lock();
    // Tests `dropped_` and not the state: an item read just before the producer ended must still
    // be accepted back from a closed receipt, while one returned after `close` must not reappear.
    if (!guard.poisoned() && !dropped_) {
        kept_ = std::move(read.envelope);
        arrivals_->ring();
    }
}

void SignalReceipt::close() noexcept {
    // Set before the lock is taken, so `is_closed` turns true even when the state is poisoned, and
    // an `activate` that gets the lock first already sees the closing.
    closed_.store(true, std::memory_order_release);
    auto guard = mutex_.lock();
    if (!guard.poisoned()) {
        dropped_ = true;
        kept_.reset();
        set_closed();
    }
}

void SignalReceipt::finish() noexcept {
    auto guard = mutex_.lock();
    // An open receipt is left alone, since `poll` closes it by itself once the producer has gone
    // and its queue is empty. One not yet started also stays as it is.
    if (!guard.poisoned() && state_ == State::Fault) {
        set_closed();
    }
}

util::Result<void, std::string> SignalReceipt::activate(endpoint::EndpointSignalReceiver receiver) {
    auto guard = mutex_.lock();
    if (guard.poisoned()) {
        return util::fail(std::string(state_unavailable));
    }
    // Comes before the state check, so a stop that overtakes the start is not reported as an
    // error. The receiver passed in is released on return.
    if (closed_.load(std::memory_order_acquire)) {
        set_closed();
        return {};
    }
    // A closed or faulted receipt has `closed_` set and returned above, so what fails here is
    // activating one that is open.
    if (state_ != State::NotStarted) {
        return util::fail(std::string("Python BusSubscription receipt was activated more than once"));
    }
    // An edge's receiver always takes the doorbell; one made straight from a ring (in tests) has no
    // sender to ring it, and its readers wake only at their deadlines.
    (void)receiver.wake_on_arrival(arrivals_);
    receiver_.emplace(std::move(receiver));
    state_ = State::Open;
    // Rung after the state is open: readers that began waiting before the start wake, poll again
    // and find the receiver in place.
    arrivals_->ring_all();
    return {};
}

SignalReceipt::State SignalReceipt::state() {
    auto guard = mutex_.lock();
    return guard.poisoned() ? State::Fault : state_;
}

void SignalReceipt::poison_for_testing() {
    try {
        // The guard must be inside the try block, because its destruction while the exception
        // unwinds is what poisons the mutex.
        auto guard = mutex_.lock();
        throw std::runtime_error("unwinding with the receipt state held");
    } catch (const std::runtime_error&) {
    }
}

// ---- registry ----

std::size_t SeededIdHash::operator()(std::uint64_t id) const noexcept {
    // The seed goes in before the mixing, so it affects the whole result; the same id lands
    // differently in registries with different seeds.
    return static_cast<std::size_t>(mix(id ^ seed));
}

std::shared_ptr<SignalReceipts> new_signal_receipts() {
    std::random_device device;
    // Each draw yields an `unsigned int`, so two are joined into 64 bits. The first is widened
    // before the shift, as shifting a 32-bit value by 32 is undefined.
    const std::uint64_t seed = (std::uint64_t{device()} << 32) | device();
    auto receipts = std::make_shared<SignalReceipts>();
    // A map takes its hash object at construction, so a seeded one is assigned over the default.
    // This has to happen while the registry is empty, since assignment replaces the contents.
    receipts->receipts = decltype(receipts->receipts)(0, SeededIdHash{seed});
    return receipts;
}

std::string subscription_node_type_id(std::uint64_t id) {
    return fmt::format("io.tindervox.python.bus-subscription.node.v1.{}", id);
}

std::string subscription_operator_id(std::uint64_t id) {
    return fmt::format("io.tindervox.python.bus-subscription.v1.{}", id);
}

// ---- endpoint ----

util::Result<void, graph::ConfigError> SubscriptionDefinition::validate_config(const graph::NodeConfig& config) const {
    const std::optional<std::string_view> value = config.get(configuration_key);
    if (!value) {
        return util::fail(graph::ConfigError::missing_key(std::string(configuration_key)));
    }
    // An exact text comparison: for id 7, "7" passes and "07" does not.
    if (*value != id_text_) {
        return util::fail(graph::ConfigError::invalid_value(std::string(configuration_key),
                                                            "does not match the registered BusSubscription"));
    }
    return {};
}

endpoint::PreparedDriverResult SubscriptionFactory::prepare(std::vector<endpoint::EndpointPortInput> inputs) {
    // The count is checked first because `front()` below needs a non-empty vector.
    if (inputs.size() != 1) {
        return util::fail(prepare_failure("one Python BusSubscription requires exactly one signal input"));
    }
    // Compares optionals, so a missing key is refused just like a wrong id.
    if (inputs.front().context.configuration.get(configuration_key) != std::optional<std::string_view>(id_text_)) {
        return util::fail(prepare_failure("Python BusSubscription configuration does not match its receipt"));
    }
    if (!std::holds_alternative<endpoint::EndpointSignalReceiver>(inputs.front().receiver)) {
        return util::fail(prepare_failure("Python BusSubscription accepts typed signal inputs only"));
    }
    // The receipt is shared, not moved, so the factory keeps its own hold on it.
    return std::make_unique<PreparedSubscription>(std::move(inputs.front()), receipt_);
}

PyResult<SubscriptionDeclaration> subscribe_derived(const tindervox::Session& session,
                                                    const draft::DerivedStreamHandle& stream, graph::SignalSpec signal,
                                                    graph::RouteSettings route_settings, std::uint64_t id,
                                                    SignalReceipts& receipts) {
    return declare_subscription(session, stream, std::move(signal), std::move(route_settings), id, receipts);
}

PyResult<SubscriptionDeclaration> subscribe_source_output(const tindervox::Session& session,
                                                          const draft::SourceOutputHandle& stream,
                                                          graph::SignalSpec signal, graph::RouteSettings route_settings,
                                                          std::uint64_t id, SignalReceipts& receipts) {
    return declare_subscription(session, stream, std::move(signal), std::move(route_settings), id, receipts);
}

// ---- reads ----

PyResult<std::shared_ptr<SignalReceipt>> receipt(SignalReceipts& receipts, std::uint64_t running_session_id,
                                                 std::uint64_t subscription_session_id, std::uint64_t subscription_id) {
    if (subscription_session_id != running_session_id) {
        return std::unexpected(coded(ErrorKind::ValueError, "session.invalid_route",
                                     "BusSubscription belongs to a different running Session"));
    }
    auto guard = receipts.mutex.lock();
    if (guard.poisoned()) {
        return std::unexpected(PyError(ErrorKind::RuntimeError, "BusSubscription registry is unavailable"));
    }
    const auto found = receipts.receipts.find(subscription_id);
    if (found == receipts.receipts.end()) {
        return std::unexpected(coded(ErrorKind::ValueError, "session.invalid_route",
                                     "BusSubscription is not registered on this Session"));
    }
    // Returns a share of the receipt, so a reader can go on waiting after the registry lock is
    // released, even if the entry is replaced meanwhile.
    return found->second;
}

SignalRead wait_receipt(SignalReceipt& receipt, std::chrono::steady_clock::time_point deadline,
                        std::chrono::steady_clock::time_point wake_by) {
    using Clock = std::chrono::steady_clock;
    util::Doorbell& arrivals = receipt.arrivals();
    for (;;) {
        // Noted before the read: whatever comes after it rings a count the sleep below sees.
        const std::uint32_t seen = arrivals.count();
        SignalRead read = receipt.poll();
        const auto now = Clock::now();
        // The clock is read after the poll, so a deadline already past still gets one read. With a
        // deadline 1000 ms away and `wake_by` 50 ms away, an idle receipt returns empty after
        // about 50 ms and the caller may call again.
        if (read.status != SignalRead::Status::Empty || now >= deadline || now >= wake_by) {
            return read;
        }
        if (!arrivals.wait_until(seen, std::min(deadline, wake_by))) {
            // One last read picks up an envelope that arrived just as the sleep ended.
            return receipt.poll();
        }
    }
}

std::expected<OwnedSignalSubscriptionMetrics, std::string> copy_signal_metrics(const RunningSession& session,
                                                                               std::uint64_t route_id) {
    // Searches the session's derived routes for the id and copies the counters out, so the result
    // does not depend on the session afterwards.
    for (const auto& route : session.derived_route_metrics()) {
        if (route.route_id.value() == route_id) {
            const auto& q = route.queue;
            return OwnedSignalSubscriptionMetrics{
                .capacity_signals = q.capacity_signals,
                .max_payload_bytes = q.max_payload_bytes,
                .maximum_buffered_payload_bytes = q.maximum_buffered_payload_bytes,
                .depth_signals = q.depth_signals,
                .peak_depth_signals = q.peak_depth_signals,
                .enqueued_total = q.enqueued_total,
                .received_total = q.received_total,
                .dropped_total = q.dropped_total,
            };
        }
    }
    return std::unexpected(fmt::format("typed signal metrics are unavailable for route {}", route_id));
}

}  // namespace tindervox::python::signals
