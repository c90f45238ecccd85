// The asynchronous operator contract: manifest rules and their check order, output-role rules, the
// prepare context, the default factory and node operations, and node calls driven on an executor.
#include "engine/model/contract/operator/async_operator.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tindervox::graph::operators {
namespace {

using Error = AsyncOperatorManifestError;

// Unwraps the result unchecked, so signal and media must be a pair that PortSpec accepts. Every
// port made here has multiplicity One.
PortSpec port(std::string name, PortDirection direction, SignalSpec signal, MediaCaps media) {
    return PortSpec::create(std::move(name), direction, std::move(signal), std::move(media), PortMultiplicity::One,
                            true)
        .value();
}

// Input and output differ in text format, Utf8 against Json, yet share the same media. The
// manifest's media rules compare the route with the port's media, so both sides match a text
// route.
PortSpec text_input(std::string name = "in") {
    return port(std::move(name), PortDirection::Input, {SignalClass::text(TextFormat::Utf8)}, MediaCaps::text());
}

PortSpec text_output(std::string name = "out") {
    return port(std::move(name), PortDirection::Output, {SignalClass::text(TextFormat::Json)}, MediaCaps::text());
}

// Unwraps unchecked as well. Empty port lists are accepted at this level, which lets the cases
// below reach the manifest's own rules about missing ports.
NodeDescriptor descriptor(ExecutionPartition partition, ExecutionSafety safety, std::vector<PortSpec> inputs,
                          std::vector<PortSpec> outputs, std::string_view type_id = "operator.example") {
    return NodeDescriptor::create(NodeTypeId(type_id), "Example operator", std::move(inputs), std::move(outputs),
                                  partition, safety, true)
        .value();
}

// A manifest that passes every rule; each case below changes one thing.
AsyncOperatorManifestFields valid_fields() {
    // Built anew on each call, so a case can alter its copy without affecting the next one. Both
    // route media repeat the media of the ports, and the three policies are the ones the manifest
    // insists on.
    return AsyncOperatorManifestFields{
        .operator_id = "io.example.uppercase.v1",
        .revision = 1,
        .implementation_generation = 1,
        .descriptor = descriptor(ExecutionPartition::AsyncWorker, ExecutionSafety::AllocationAllowed, {text_input()},
                                 {text_output()}),
        .input_route = {.media = MediaCaps::text(),
                        .copy_policy = CopyPolicy::CopyToBranchPool,
                        .backpressure = BackpressurePolicy::DropNewest},
        .output_route = {.media = MediaCaps::text(), .backpressure = BackpressurePolicy::BoundedQueue},
        .queue_capacity_signals = 8,
        .process_timeout_ms = 100,
        .role_policy = {},
    };
}

// Blank text is accepted here, which is what lets the cases hand blank roles to the policy and see
// it refuse them.
SemanticRole role(std::string_view text) { return SemanticRole(text); }

// One edit of a valid manifest together with the verdict it should bring.
struct ManifestCase {
    const char* name;
    // Edits the fields in place. The cases pass lambdas taking `auto&`, which work because this
    // signature fixes the argument type.
    std::function<void(AsyncOperatorManifestFields&)> change;
    std::optional<Error> expected;  // none: accepted
};

// Since the starting fields are valid, the error seen can only come from the edit. Accepted edits
// are mixed in to mark where a rule ends: a BlockingWorker that may block needs no network
// permission, and a route of any media matches text ports.
TEST(AsyncOperatorManifest, EachReachableRuleRefusesAMinimalChange) {
    using P = ExecutionPartition;
    using S = ExecutionSafety;
    const ManifestCase cases[] = {
        {"valid as built", [](auto&) {}, std::nullopt},
        {"blank operator id", [](auto& f) { f.operator_id = " \t\u3000"; }, Error::EmptyOperatorId},
        {"zero revision", [](auto& f) { f.revision = 0; }, Error::ZeroRevision},
        {"zero generation", [](auto& f) { f.implementation_generation = 0; }, Error::ZeroGeneration},
        {"zero queue capacity", [](auto& f) { f.queue_capacity_signals = 0; }, Error::ZeroQueueCapacity},
        {"zero process timeout", [](auto& f) { f.process_timeout_ms = 0; }, Error::ZeroProcessTimeout},
        {"audio callback partition",
         [](auto& f) { f.descriptor = descriptor(P::AudioCallback, S::RealtimeSafe, {text_input()}, {text_output()}); },
         Error::RealtimePartition},
        {"realtime cpu partition",
         [](auto& f) { f.descriptor = descriptor(P::RealtimeCpu, S::RealtimeSafe, {text_input()}, {text_output()}); },
         Error::RealtimePartition},
        {"network safety without permission",
         [](auto& f) { f.descriptor = descriptor(P::AsyncWorker, S::NetworkAllowed, {text_input()}, {text_output()}); },
         Error::NetworkPermissionRequired},
        {"external service without permission",
         [](auto& f) { f.descriptor = descriptor(P::External, S::ExternalService, {text_input()}, {text_output()}); },
         Error::NetworkPermissionRequired},
        {"network safety with permission",
         [](auto& f) {
             f.descriptor = descriptor(P::AsyncWorker, S::NetworkAllowed, {text_input()}, {text_output()});
             // Needed along with the descriptor above. The same descriptor without this flag is
             // the refused case "network safety without permission".
             f.network_allowed = true;
         },
         std::nullopt},
        {"blocking worker needs no network permission",
         [](auto& f) { f.descriptor = descriptor(P::BlockingWorker, S::BlockingAllowed, {text_input()}, {text_output()}); },
         std::nullopt},
        {"no input port",
         [](auto& f) { f.descriptor = descriptor(P::AsyncWorker, S::AllocationAllowed, {}, {text_output()}); },
         Error::NoInputPort},
        {"no output port",
         [](auto& f) { f.descriptor = descriptor(P::AsyncWorker, S::AllocationAllowed, {text_input()}, {}); },
         Error::NoOutputPort},
        {"input route media differs", [](auto& f) { f.input_route.media = MediaCaps::binary(BinaryFormat::Raw); },
         Error::InputMediaMismatch},
        {"second input port media differs",
         [](auto& f) {
             // The first port still matches the text route and only port "b" carries metrics, so a
             // check that stopped at the first input would wrongly accept this manifest.
             f.descriptor = descriptor(
                 P::AsyncWorker, S::AllocationAllowed,
                 {text_input("a"), port("b", PortDirection::Input, {SignalClass::metrics()}, MediaCaps::metrics())},
                 {text_output()});
         },
         Error::InputMediaMismatch},
        {"output route media differs", [](auto& f) { f.output_route.media = MediaCaps::event(); },
         Error::OutputMediaMismatch},
        {"routes of any media", [](auto& f) { f.input_route.media = f.output_route.media = MediaCaps::any(); },
         std::nullopt},
        {"input drops oldest", [](auto& f) { f.input_route.backpressure = BackpressurePolicy::DropOldest; },
         Error::InputBackpressureNotDropNewest},
        {"input shares read-only", [](auto& f) { f.input_route.copy_policy = CopyPolicy::ShareReadOnly; },
         Error::InputCopyNotCopyToBranchPool},
        {"output drops newest", [](auto& f) { f.output_route.backpressure = BackpressurePolicy::DropNewest; },
         Error::OutputBackpressureNotBoundedQueue},
        {"blank allowed role", [](auto& f) { f.role_policy.allowed_roles = {role("ok"), role(" ")}; }, Error::EmptyRole},
        {"terminal roles without allowed roles", [](auto& f) { f.role_policy.terminal_roles = {role("final")}; },
         Error::TerminalRoleNotAllowed},
        {"allowed roles without terminal roles", [](auto& f) { f.role_policy.allowed_roles = {role("draft")}; },
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto fields = valid_fields();
        c.change(fields);
        const auto manifest = AsyncOperatorManifest::create(fields);
        if (!c.expected) {
            ASSERT_TRUE(manifest.has_value()) << to_string(manifest.error());
            // An accepted manifest must also pass when it is validated again, so `create` and
            // `validate` cannot disagree about it.
            EXPECT_TRUE(manifest->validate().has_value());
        } else {
            ASSERT_FALSE(manifest.has_value());
            EXPECT_EQ(manifest.error(), *c.expected) << to_string(manifest.error());
        }
    }
}

// Each case breaks at least two rules and expects the one checked earlier, which makes the order
// part of the contract. The pairs pin these steps: id before counts, counts before partition,
// network permission before ports, input media before output media, media before policies, input
// policies before the output policy, and policies before roles. Moving a check in the manifest can
// change the reported error even when the set of accepted manifests stays the same.
TEST(AsyncOperatorManifest, FirstBrokenRuleInCheckOrderWins) {
    using P = ExecutionPartition;
    using S = ExecutionSafety;
    const ManifestCase cases[] = {
        {"blank id before zero counts",
         [](auto& f) {
             // Three rules are broken at once: the id, the revision and the timeout. The blank id
             // is reported.
             f.operator_id = "";
             f.revision = 0;
             f.process_timeout_ms = 0;
         },
         Error::EmptyOperatorId},
        {"zero counts before the partition",
         [](auto& f) {
             f.queue_capacity_signals = 0;
             // This descriptor is realtime and also has no ports, so it would be refused twice
             // over by later rules. The zero queue capacity still wins.
             f.descriptor = descriptor(P::RealtimeCpu, S::RealtimeSafe, {}, {});
         },
         Error::ZeroQueueCapacity},
        {"network permission before missing ports",
         [](auto& f) { f.descriptor = descriptor(P::AsyncWorker, S::NetworkAllowed, {}, {}); },
         Error::NetworkPermissionRequired},
        {"missing input before missing output",
         [](auto& f) { f.descriptor = descriptor(P::AsyncWorker, S::AllocationAllowed, {}, {}); }, Error::NoInputPort},
        {"input port media before output port media",
         [](auto& f) {
             // Event media fits neither text port, so both sides are wrong and the input side is
             // named.
             f.input_route.media = MediaCaps::event();
             f.output_route.media = MediaCaps::event();
         },
         Error::InputMediaMismatch},
        {"port media before route policies",
         [](auto& f) {
             // The output route is the wrong one here, and the broken policy is on the input side.
             // The media error therefore shows that media is checked on both sides before any
             // policy.
             f.output_route.media = MediaCaps::control();
             f.input_route.backpressure = BackpressurePolicy::DropOldest;
         },
         Error::OutputMediaMismatch},
        {"backpressure before copy policy",
         [](auto& f) {
             f.input_route.backpressure = BackpressurePolicy::DropOldest;
             // Wrong as well, since only CopyToBranchPool is accepted, but the backpressure of the
             // same route is looked at first.
             f.input_route.copy_policy = CopyPolicy::MoveExclusive;
         },
         Error::InputBackpressureNotDropNewest},
        {"input policies before output policy",
         [](auto& f) {
             // Input backpressure is left valid, so the copy policy is the first broken rule,
             // ahead of the output's backpressure.
             f.input_route.copy_policy = CopyPolicy::MoveExclusive;
             f.output_route.backpressure = BackpressurePolicy::BlockForbidden;
         },
         Error::InputCopyNotCopyToBranchPool},
        {"route policies before roles",
         [](auto& f) {
             f.output_route.backpressure = BackpressurePolicy::DropOldest;
             // On its own this would give EmptyRole. The output policy is reported because roles
             // are checked after the routes.
             f.role_policy.allowed_roles = {role("")};
         },
         Error::OutputBackpressureNotBoundedQueue},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto fields = valid_fields();
        c.change(fields);
        const auto manifest = AsyncOperatorManifest::create(fields);
        // No case here may be accepted, so `expected` is always set and can be read without a test
        // below.
        ASSERT_FALSE(manifest.has_value());
        EXPECT_EQ(manifest.error(), *c.expected) << to_string(manifest.error());
    }
}

// Pins the exact wording, through `to_string` and through the fmt formatter, which must agree. The
// route, port and role rules each have a fixed text without the offending value in it.
TEST(AsyncOperatorManifest, MessagesOfReachableRules) {
    const struct {
        Error error;
        const char* message;
    } cases[] = {
        {Error::EmptyOperatorId, "operator id is empty"},
        {Error::RealtimePartition, "async operator cannot execute in a realtime partition"},
        {Error::NetworkPermissionRequired, "operator execution safety requires network permission"},
        {Error::NoInputPort, "operator manifest has no typed input port"},
        {Error::InputBackpressureNotDropNewest, "async operator bridge currently requires DropNewest backpressure"},
        {Error::InputCopyNotCopyToBranchPool, "async operator bridge requires CopyToBranchPool input ownership"},
        {Error::OutputBackpressureNotBoundedQueue, "async operator output currently requires BoundedQueue backpressure"},
        {Error::InputMediaMismatch, "operator input edge media does not match its typed input port"},
        {Error::OutputMediaMismatch, "operator output edge media does not match its typed output port"},
        {Error::EmptyRole, "operator output role declarations cannot be empty strings"},
        {Error::DuplicateRole, "operator output role declarations cannot contain duplicates"},
        {Error::TerminalRoleNotAllowed, "every terminal output role must also be an allowed output role"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(to_string(c.error), c.message);
        EXPECT_EQ(fmt::format("{}", c.error), c.message);
    }
}

// The policy makes three passes: blanks in both lists, then duplicates within each list, then
// terminal roles missing from the allowed ones. Allowed {"a", "a"} with terminal {" "} gives
// EmptyRole, so the terminal list is searched for blanks before the allowed list is searched for
// duplicates. Texts are compared exactly: "Final" and "final" are two roles, and "final " is not
// "final". A role that appears once in each list is no duplicate.
TEST(OperatorOutputRolePolicy, RulesInOrder) {
    const struct {
        const char* name;
        std::vector<const char*> allowed;
        std::vector<const char*> terminal;
        std::optional<Error> expected;
    } cases[] = {
        {"nothing declared", {}, {}, std::nullopt},
        {"terminal roles among allowed ones", {"draft", "final"}, {"final"}, std::nullopt},
        {"roles differing only in case are distinct", {"final", "Final"}, {"Final"}, std::nullopt},
        {"empty allowed role", {""}, {}, Error::EmptyRole},
        {"blank terminal role", {"final"}, {"\n"}, Error::EmptyRole},
        {"blank terminal role before duplicate allowed roles", {"a", "a"}, {" "}, Error::EmptyRole},
        {"duplicate allowed roles", {"a", "b", "a"}, {}, Error::DuplicateRole},
        {"duplicate terminal roles", {"a"}, {"a", "a"}, Error::DuplicateRole},
        {"duplicates before unknown terminal", {"a", "a"}, {"b"}, Error::DuplicateRole},
        {"terminal role not allowed", {"a"}, {"b"}, Error::TerminalRoleNotAllowed},
        {"terminal role differs by a blank", {"final"}, {"final "}, Error::TerminalRoleNotAllowed},
        {"terminal roles without allowed roles", {}, {"final"}, Error::TerminalRoleNotAllowed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OperatorOutputRolePolicy policy;
        // The table holds plain strings, so each is turned into a role here, keeping the order and
        // any repeats that the case depends on.
        for (const char* r : c.allowed) policy.allowed_roles.push_back(role(r));
        for (const char* r : c.terminal) policy.terminal_roles.push_back(role(r));
        const auto result = policy.validate();
        if (!c.expected) {
            EXPECT_TRUE(result.has_value()) << to_string(result.error());
        } else {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error(), *c.expected);
        }
    }
}

// A port context that takes any signal and any media, so the prepare tests depend only on its name
// and direction.
PortPrepareContext prepared(std::string name, bool is_output) {
    return PortPrepareContext::create(std::move(name), std::nullopt, is_output, {SignalClass::any()}, MediaCaps::any(),
                                      RouteSettings{}, 4)
        .value();
}

// The ports arrive interleaved as out-a, in-a, in-b, out-b. Splitting must keep the order within
// each side, giving in-a, in-b and out-a, out-b, because callers index into these lists.
TEST(AsyncOperatorPrepareContext, SplitsPortsByDirectionKeepingTheirOrder) {
    auto context = AsyncOperatorPrepareContext::create(
        ExecutionPartition::AsyncWorker,
        {prepared("out-a", true), prepared("in-a", false), prepared("in-b", false), prepared("out-b", true)});
    ASSERT_TRUE(context.has_value()) << context.error().to_string();
    // The sizes are asserted, not just expected, since the lines below index both lists and would
    // read out of range if a port were missing.
    ASSERT_EQ(context->inputs().size(), 2u);
    ASSERT_EQ(context->outputs().size(), 2u);
    EXPECT_EQ(context->inputs()[0].name(), "in-a");
    EXPECT_EQ(context->inputs()[1].name(), "in-b");
    EXPECT_EQ(context->outputs()[0].name(), "out-a");
    EXPECT_EQ(context->outputs()[1].name(), "out-b");
    EXPECT_EQ(context->partition(), ExecutionPartition::AsyncWorker);
}

// The partition is checked before the ports: RealtimeCpu with a single input breaks both rules and
// gets the realtime message. The other three partitions pass that check and are refused for
// lacking inputs, outputs or both.
TEST(AsyncOperatorPrepareContext, RefusesRealtimePartitionsAndAMissingSide) {
    constexpr const char* realtime = "node prepare failed: async operator cannot prepare in a realtime partition";
    constexpr const char* one_sided = "node prepare failed: async operator prepare requires bounded input and output edges";
    const struct {
        const char* name;
        ExecutionPartition partition;
        // {false, false} means two inputs and no output, and an empty list means no ports at all.
        std::vector<bool> ports;  // is_output of each port
        const char* message;
    } cases[] = {
        {"audio callback", ExecutionPartition::AudioCallback, {false, true}, realtime},
        {"realtime cpu, and one-sided too", ExecutionPartition::RealtimeCpu, {false}, realtime},
        {"inputs only", ExecutionPartition::AsyncWorker, {false, false}, one_sided},
        {"outputs only", ExecutionPartition::BlockingWorker, {true}, one_sided},
        {"no ports", ExecutionPartition::External, {}, one_sided},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<PortPrepareContext> ports;
        // Names are made unique by position, p0, p1 and so on, so that no case is refused for
        // anything but its partition or its missing side.
        for (std::size_t i = 0; i < c.ports.size(); ++i) ports.push_back(prepared(fmt::format("p{}", i), c.ports[i]));
        const auto context = AsyncOperatorPrepareContext::create(c.partition, std::move(ports));
        ASSERT_FALSE(context.has_value());
        EXPECT_EQ(context.error().to_string(), c.message);
    }
}

// A factory that accepts only configurations with a "model" key.
class ModelFactory final : public AsyncOperatorFactory {
public:
    // Starts from the valid fields, so unwrapping here is sound. An edit to `valid_fields` that
    // broke a rule would also break this class.
    ModelFactory() : manifest_(AsyncOperatorManifest::create(valid_fields()).value()) {}
    const AsyncOperatorManifest& manifest() const override { return manifest_; }
    util::Result<void, ConfigError> validate_config(const NodeConfig& config) const override {
        // Looks for the key only; any value will do, such as "small" in the test below.
        if (!config.get("model")) return util::fail(ConfigError::missing_key("model"));
        return {};
    }
    util::Result<std::unique_ptr<AsyncNode>, NodeError> create(const NodeConfig&) const override {
        return util::fail(NodeError::process_failed("not needed here"));
    }

private:
    AsyncOperatorManifest manifest_;
};

// ModelFactory does not override `resolve_manifest`, so the default version runs. It has to call
// the factory's own `validate_config` first: an empty configuration comes back with that method's
// error and not with a manifest.
TEST(AsyncOperatorFactory, DefaultResolveManifestValidatesThenCopies) {
    const ModelFactory factory;
    const auto refused = factory.resolve_manifest(NodeConfig{});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().to_string(), "missing required config key: model");

    // With the key present the result matches the factory's manifest in operator id, descriptor
    // and role policy; the configuration value leaves these unchanged.
    const auto resolved = factory.resolve_manifest(NodeConfig{}.with("model", "small"));
    ASSERT_TRUE(resolved.has_value());
    EXPECT_EQ(resolved->fields().operator_id, factory.manifest().operator_id());
    EXPECT_EQ(resolved->descriptor(), factory.manifest().descriptor());
    EXPECT_EQ(resolved->role_policy(), factory.manifest().role_policy());
}

// The smallest envelope the tests need: text, a timing and nothing about where it came from.
// Lineage and derivation are left empty on purpose. The timing is unwrapped unchecked.
SignalEnvelope text_envelope(std::string text) {
    return SignalEnvelope{
        .signal = {SignalClass::text(TextFormat::Utf8)},
        .payload = SignalPayload::text(std::move(text)),
        .lineage = std::nullopt,
        .timing = SignalTiming::try_new({.session_timestamp_ns = 1}).value(),
        .derivation = std::nullopt,
    };
}

// Implements only the required operations; `process` finishes after a timer on the executor.
class TimerEchoNode final : public AsyncNode {
public:
    // Counts finished calls, not started ones, because it is raised only after the timer has
    // fired.
    int processed = 0;

    AsyncCall<OperatorStatus> prepare(AsyncOperatorPrepareContext) override {
        // Ready with a successful, empty status: no coroutine is created and nothing has to be
        // awaited.
        return AsyncCall<OperatorStatus>::ready({});
    }
    AsyncCall<OperatorEmissions> process(SignalEnvelope envelope) override {
        // Wraps the coroutine without running it. An asio awaitable starts when it is awaited, so
        // the timer is not yet set when `process` returns.
        return AsyncCall<OperatorEmissions>::pending(echo_later(std::move(envelope)));
    }
    AsyncCall<OperatorStatus> close() override { return AsyncCall<OperatorStatus>::ready({}); }

private:
    // Takes the envelope by value so that the coroutine frame owns it across the wait. A reference
    // could outlive the caller's envelope. The node itself is reached through `this` and must live
    // until the call has finished.
    asio::awaitable<OperatorEmissions> echo_later(SignalEnvelope envelope) {
        // The timer uses the executor of whichever coroutine awaits this one, so the node stores
        // none. This is why a pending call can only finish on a running executor.
        asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
        co_await timer.async_wait(asio::use_awaitable);
        // Comes after the wait, so a count of 1 shows that the pending work really ran to its end.
        ++processed;
        std::vector<SignalEnvelope> out;
        // Moved into the vector with `push_back`, as an initializer list would copy the envelope.
        out.push_back(std::move(envelope));
        co_return out;
    }
};

// Runs `body` to completion on a fresh single-threaded executor; fails the test on an exception.
void run_on_executor(std::function<asio::awaitable<void>()> body) {
    // `body` is a parameter held by value for a reason: the coroutine of a lambda reads its
    // captures from the lambda object, so that object must stay alive until `io.run()` returns.
    asio::io_context io;
    bool finished = false;
    // The handler captures locals by reference, which holds because it runs inside `io.run()`
    // below. `finished` is set even when an exception arrives, so a throwing body is reported once
    // and not also as unfinished.
    asio::co_spawn(io, body(), [&](std::exception_ptr error) {
        finished = true;
        if (error) ADD_FAILURE() << "coroutine threw";
    });
    // Returns when no work is left. A coroutine that stays suspended with nothing pending would
    // end the run with `finished` still false, and the check below turns that into a failure.
    io.run();
    EXPECT_TRUE(finished);
}

// TimerEchoNode overrides only prepare, process and close, so `process_port`, `flush` and `cancel`
// here are the base class versions. The checks inside use EXPECT and not ASSERT, because ASSERT
// leaves with a plain `return`, which a coroutine does not allow.
TEST(AsyncNode, DefaultOperationsRunOnTheExecutor) {
    TimerEchoNode node;
    run_on_executor([&]() -> asio::awaitable<void> {
        // The default `process_port` forwards the envelope to `process`, pending work included.
        auto call = node.process_port("ignored-port", text_envelope("hello"));
        // The pending state of `process` must come through the forwarding unchanged.
        EXPECT_FALSE(call.is_ready());
        // The call is moved in and used up by the await. Only after this line has the timer fired
        // and the count gone up.
        const auto emitted = co_await into_awaitable(std::move(call));
        EXPECT_EQ(node.processed, 1);
        EXPECT_TRUE(emitted.has_value());
        // EXPECT does not stop the body, so the size is tested again before the first element is
        // read. Otherwise a failed call would be dereferenced.
        if (emitted && emitted->size() == 1) {
            EXPECT_EQ(*(*emitted)[0].payload.as_text(), "hello");
        } else {
            ADD_FAILURE() << "expected exactly one emission";
        }

        // `flush` and `cancel` complete without suspending.
        auto flushed = node.flush();
        // Asked before the call is moved into the await, after which it no longer holds its
        // result.
        EXPECT_TRUE(flushed.is_ready());
        const auto flushed_result = co_await into_awaitable(std::move(flushed));
        // A default flush succeeds and emits nothing. The left side guards the access to the
        // emissions on the right.
        EXPECT_TRUE(flushed_result.has_value() && flushed_result->empty());

        auto cancelled = node.cancel();
        EXPECT_TRUE(cancelled.is_ready());
        EXPECT_TRUE((co_await into_awaitable(std::move(cancelled))).has_value());
        // `close` is the node's own override, awaited in the same way, so ready calls from both
        // sources pass through `into_awaitable`.
        EXPECT_TRUE((co_await into_awaitable(node.close())).has_value());
    });
}

// Shows that a ready call can be read straight away, with no io_context in the test. `take_ready`
// is called on an rvalue and consumes the call, and is used only after `is_ready` has been
// asserted.
TEST(AsyncNode, ReadyCallsNeedNoExecutor) {
    TimerEchoNode node;
    auto flushed = node.flush();
    ASSERT_TRUE(flushed.is_ready());
    EXPECT_TRUE(std::move(flushed).take_ready()->empty());

    // Ready means complete, not successful: a failure can be wrapped too, and `take_ready` hands
    // back the error with its full text.
    auto failed = AsyncCall<OperatorStatus>::ready(util::fail(NodeError::process_failed("bad input")));
    ASSERT_TRUE(failed.is_ready());
    EXPECT_EQ(std::move(failed).take_ready().error().to_string(), "node process failed: bad input");
}

}  // namespace
}  // namespace tindervox::graph::operators
