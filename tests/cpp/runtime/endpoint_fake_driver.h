// A scriptable endpoint driver for registry and runtime tests: every call lands in a shared log, and
// the answers to start, shutdown and preparation are chosen by the test.
#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/runtime/endpoint/driver/endpoint_driver.h"
#include "engine/runtime/endpoint/driver/endpoint_driver_factory.h"

namespace tindervox::endpoint::testing {

struct DriverScript {
    std::vector<std::string> calls;
    // Answers to request_shutdown, taken in order; success once they run out.
    std::deque<EndpointResult> shutdown_answers;
    std::optional<EndpointFailure> start_failure;
    std::optional<EndpointFailure> prepare_failure;
    // Whether the gate handed to start was open at that moment, and the gate itself.
    std::optional<bool> gate_open_at_start;
    std::optional<EndpointStartGate> gate;
    std::size_t prepared_inputs = 0;
    EndpointDriverObservations observations{1, 2, 3, 4, 5};
};

class FakeRunningDriver final : public RunningEndpointDriver {
public:
    explicit FakeRunningDriver(std::shared_ptr<DriverScript> script) : script_(std::move(script)) {}

    EndpointDriverObservations observations() const override { return script_->observations; }
    EndpointResult request_stop() override {
        script_->calls.push_back("request_stop");
        return {};
    }
    EndpointResult request_shutdown(EndpointShutdownMode mode) override {
        script_->calls.push_back(std::string("request_shutdown:") + std::string(to_string(mode)));
        if (script_->shutdown_answers.empty()) return {};
        EndpointResult answer = std::move(script_->shutdown_answers.front());
        script_->shutdown_answers.pop_front();
        return answer;
    }
    EndpointFinalizationOutcome join_and_finalize() && override {
        script_->calls.push_back("join_and_finalize");
        return {{}, script_->observations};
    }

private:
    std::shared_ptr<DriverScript> script_;
};

class FakePreparedDriver final : public PreparedEndpointDriver {
public:
    explicit FakePreparedDriver(std::shared_ptr<DriverScript> script) : script_(std::move(script)) {}

    util::Result<std::unique_ptr<RunningEndpointDriver>, EndpointFailure> start(const EndpointStartGate& gate) && override {
        script_->calls.push_back("start");
        script_->gate_open_at_start = gate.is_open();
        script_->gate = gate;
        if (script_->start_failure) return util::fail(*script_->start_failure);
        return std::make_unique<FakeRunningDriver>(script_);
    }
    EndpointResult cancel_preparation() && override {
        script_->calls.push_back("cancel_preparation");
        return {};
    }

private:
    std::shared_ptr<DriverScript> script_;
};

// Keeps the default preparation group.
class FakeFactory : public EndpointDriverFactory {
public:
    explicit FakeFactory(std::shared_ptr<DriverScript> script) : script_(std::move(script)) {}

    PreparedDriverResult prepare(std::vector<EndpointPortInput> inputs) override {
        script_->calls.push_back("prepare");
        script_->prepared_inputs = inputs.size();
        if (script_->prepare_failure) return util::fail(*script_->prepare_failure);
        return std::make_unique<FakePreparedDriver>(script_);
    }

protected:
    std::shared_ptr<DriverScript> script_;
};

}  // namespace tindervox::endpoint::testing
