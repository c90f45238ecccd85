// Starting endpoints behind the start gate, the shutdown escalation rules of a running endpoint, and
// the safety nets of both owners.
#include "endpoint_fake_driver.h"

#include "engine/runtime/endpoint/runtime/endpoint_runtime.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace tindervox::endpoint {
namespace {

using testing::DriverScript;
using testing::FakePreparedDriver;
using Calls = std::vector<std::string>;

// Runs prepared and running endpoints over a fake driver that writes the calls it gets into a
// DriverScript, so a test can compare the exact call order. prepared_with wraps the fake and
// running_with takes it through a start; the tests then request shutdowns, finalize, or let the
// owner go out of scope. Each test keeps its own pointer to the script and can therefore still
// read what a destructor made the driver do. One test brings its own driver to reach the default
// shutdown.
PreparedEndpoint prepared_with(const std::shared_ptr<DriverScript>& script) {
    return PreparedEndpoint(std::make_unique<FakePreparedDriver>(script));
}

// The gate is local and stays closed; a driver that keeps a copy still shares its flag after this
// returns. The start leaves "start" as the first recorded call. A failed start throws, because
// gtest's ASSERT macros cannot be used in a function that returns a value.
RunningEndpoint running_with(const std::shared_ptr<DriverScript>& script) {
    EndpointStartGate gate;
    auto running = prepared_with(script).start(gate);
    if (!running) throw std::logic_error(running.error().to_string());
    return std::move(*running);
}

TEST(EndpointStartGate, CopiesShareOneFlagThatStaysOpen) {
    EndpointStartGate gate;
    // Copied before the gate opens, so seeing it open later proves a shared flag and not a copied
    // value.
    const EndpointStartGate copy = gate;
    EXPECT_FALSE(copy.is_open());
    gate.open();
    EXPECT_TRUE(copy.is_open());
    // A second open must leave the flag set, not toggle it.
    gate.open();
    EXPECT_TRUE(gate.is_open());
}

TEST(PreparedEndpoint, StartsBehindAClosedGateWithoutOpeningIt) {
    auto script = std::make_shared<DriverScript>();
    EndpointStartGate gate;
    auto running = prepared_with(script).start(gate);
    ASSERT_TRUE(running);
    EXPECT_EQ(script->gate_open_at_start, false);
    EXPECT_FALSE(gate.is_open()) << "starting opens nothing by itself";
    EXPECT_FALSE(running->installed_shutdown());

    // Opened through the test's own handle and only after the start, so the driver's handle must
    // refer to the same flag.
    gate.open();
    EXPECT_TRUE(script->gate->is_open()) << "the driver sees the session open the gate";
}

TEST(PreparedEndpoint, AnOpenGateIsRefusedAndTheDriverHandedBack) {
    auto script = std::make_shared<DriverScript>();
    EndpointStartGate gate;
    gate.open();
    auto refused = prepared_with(script).start(gate);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "endpoint start gate was already open");
    EXPECT_EQ(fmt::format("{}", refused.error()), "endpoint start gate was already open");
    EXPECT_TRUE(script->calls.empty()) << "the driver was not started";

    // The failure owns the endpoint it hands back, and this pointer reaches into it, so refused
    // has to stay alive while back is used.
    auto* back = std::get_if<EndpointStartFailure::GateAlreadyOpen>(&refused.error().value);
    ASSERT_NE(back, nullptr);
    EXPECT_TRUE(std::move(back->prepared).cancel_preparation());
    EXPECT_EQ(script->calls, Calls{"cancel_preparation"});

    // The handed-back endpoint can still start behind a fresh gate.
    auto second = std::make_shared<DriverScript>();
    // The gate is still open from above, so this start is refused too and yields another
    // handed-back endpoint, this time to be started.
    auto again = prepared_with(second).start(gate);
    ASSERT_FALSE(again);
    auto* returned = std::get_if<EndpointStartFailure::GateAlreadyOpen>(&again.error().value);
    ASSERT_NE(returned, nullptr);
    // The running endpoint is a temporary that dies with this statement, so its destructor has
    // already added the abort and the finalization when the calls are compared.
    EXPECT_TRUE(std::move(returned->prepared).start(EndpointStartGate()));
    EXPECT_EQ(second->calls, (Calls{"start", "request_shutdown:abort", "join_and_finalize"}))
        << "the unfinalized running endpoint was aborted and finalized when dropped";
}

TEST(PreparedEndpoint, DriverStartFailureIsPassedOn) {
    auto script = std::make_shared<DriverScript>();
    script->start_failure = EndpointFailure(EndpointFailureStage::Start, "no thread");
    // The prepared endpoint is a temporary as well: its destructor has run by the next line, and a
    // cancellation from it would show in the calls.
    auto failed = prepared_with(script).start(EndpointStartGate());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().to_string(), "endpoint Start failed: no thread");
    EXPECT_EQ(script->calls, Calls{"start"}) << "a driver whose start failed is not cancelled as well";
}

TEST(PreparedEndpoint, DroppingUnstartedCancelsThePreparation) {
    auto script = std::make_shared<DriverScript>();
    { PreparedEndpoint prepared = prepared_with(script); }
    EXPECT_EQ(script->calls, Calls{"cancel_preparation"});
}

TEST(RunningEndpoint, ShutdownRequestsEscalateButNeverRepeat) {
    // A failure as the first answer makes a remembered answer distinguishable from a fresh one,
    // which succeeds.
    const EndpointFailure stuck(EndpointFailureStage::RequestStop, "stuck");
    const struct {
        const char* name;
        std::vector<EndpointShutdownMode> requests;
        Calls driver_calls;
        EndpointShutdownMode installed;
    } cases[] = {
        {"graceful then abort",
         {EndpointShutdownMode::Graceful, EndpointShutdownMode::Abort},
         {"request_shutdown:graceful", "request_shutdown:abort"},
         EndpointShutdownMode::Abort},
        {"abort then graceful",
         {EndpointShutdownMode::Abort, EndpointShutdownMode::Graceful},
         {"request_shutdown:abort"},
         EndpointShutdownMode::Abort},
        {"graceful twice",
         {EndpointShutdownMode::Graceful, EndpointShutdownMode::Graceful},
         {"request_shutdown:graceful"},
         EndpointShutdownMode::Graceful},
        {"abort twice",
         {EndpointShutdownMode::Abort, EndpointShutdownMode::Abort},
         {"request_shutdown:abort"},
         EndpointShutdownMode::Abort},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto script = std::make_shared<DriverScript>();
        // The first answer fails; a repeated request must return it again rather than ask anew.
        script->shutdown_answers.push_back(util::fail(stuck));
        RunningEndpoint running = running_with(script);
        // Forgets the "start" recorded by running_with, leaving just the shutdown calls to
        // compare.
        script->calls.clear();

        EndpointResult last;
        // Keeps the answer to the final request only, the one that shows whether the driver was
        // asked again.
        for (EndpointShutdownMode mode : c.requests) last = running.request_shutdown(mode);
        EXPECT_EQ(script->calls, c.driver_calls);
        ASSERT_TRUE(running.installed_shutdown());
        EXPECT_EQ(running.installed_shutdown()->mode, c.installed);
        EXPECT_EQ(last, running.installed_shutdown()->answer);
        // Graceful then abort makes two driver calls, so the last answer is the second one, a
        // success. The other three cases make one call and must still return the stuck failure.
        EXPECT_EQ(last.has_value(), c.driver_calls.size() == 2) << "an escalation installs the driver's new answer";

        // Finalizing consumes the endpoint and succeeds even where the installed shutdown answer
        // is a failure.
        const EndpointFinalizationOutcome outcome = std::move(running).join_and_finalize();
        EXPECT_TRUE(outcome.result);
        // Five different values, so two swapped fields would be noticed.
        EXPECT_EQ(outcome.observations, (EndpointDriverObservations{1, 2, 3, 4, 5}));
        EXPECT_EQ(script->calls.back(), "join_and_finalize");
    }
}

TEST(RunningEndpoint, DefaultShutdownIsAStopWhateverTheMode) {
    // Leaves request_shutdown alone, so both modes run the inherited version, which ends in
    // request_stop.
    struct StopOnly final : RunningEndpointDriver {
        std::vector<std::string>* calls;
        explicit StopOnly(std::vector<std::string>* log) : calls(log) {}
        EndpointDriverObservations observations() const override { return {}; }
        EndpointResult request_stop() override {
            calls->push_back("request_stop");
            return {};
        }
        EndpointFinalizationOutcome join_and_finalize() && override { return {}; }
    };
    // Declared before the endpoint and so destroyed after it, since the driver writes here through
    // a raw pointer.
    std::vector<std::string> calls;
    RunningEndpoint running(std::make_unique<StopOnly>(&calls));
    EXPECT_TRUE(running.request_shutdown(EndpointShutdownMode::Graceful));
    EXPECT_TRUE(running.request_shutdown(EndpointShutdownMode::Abort));
    // Two stops, because abort after graceful is an escalation and reaches the driver again.
    EXPECT_EQ(calls, (Calls{"request_stop", "request_stop"}));
}

TEST(RunningEndpoint, DroppingUnfinalizedAbortsOnceAndFinalizes) {
    auto script = std::make_shared<DriverScript>();
    {
        RunningEndpoint running = running_with(script);
        // With an abort already installed, the destructor's own abort would be a repeat, so the
        // driver must see one request and then the finalization.
        running.request_shutdown(EndpointShutdownMode::Abort);
    }
    EXPECT_EQ(script->calls, (Calls{"start", "request_shutdown:abort", "join_and_finalize"}));
}

}  // namespace
}  // namespace tindervox::endpoint
