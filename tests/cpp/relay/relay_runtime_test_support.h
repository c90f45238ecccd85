// A connector context for driving the relay worker and transport directly, with its stop token
// and counters at hand.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "engine/connector/worker.h"

namespace tindervox_relay::runtime::testing {

// The member order matters: the context's initializer uses the stop token and the state, so both
// must be declared before it. A test calls request_stop on the token before the run when it wants
// the end to count as asked for.
struct TestContext {
    std::shared_ptr<tindervox::connector::observations::ConnectorStopToken> stop =
        std::make_shared<tindervox::connector::observations::ConnectorStopToken>();
    tindervox::connector::worker::ConnectorWorkerState state{
        tindervox::connector::observations::ConnectorObservationHandle::create(),
        std::make_shared<tindervox::connector::observations::ConnectorRuntimeCounters>()};
    tindervox::connector::worker::ConnectorContext context{
        *tindervox::connector::readiness::ConnectorReadinessPolicy::create(std::chrono::seconds(30),
                                                                            std::chrono::milliseconds(100), 1, 3),
        stop, state, std::make_shared<tindervox::connector::worker::ReadinessProbeState>()};

    // Reads the counters through the state the context was built with, so no access to the worker
    // is needed.
    [[nodiscard]] std::uint64_t frames_received() const { return state.counters().frames_received_total.load(); }
};

}  // namespace tindervox_relay::runtime::testing
