// The operator contract: the node an operator factory creates for each operator instance, its
// awaitable calls, and the context that node is prepared with. Only the code that runs operators
// needs this header (and with it the executor's headers); the factory is in async_operator_factory.h.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "engine/model/graph/node.h"
#include "engine/model/graph/node_error.h"
#include "engine/model/contract/operator/async_call.h"
#include "engine/model/contract/operator/async_operator_factory.h"
#include "engine/model/graph/port_context.h"
#include "engine/model/graph/signal_envelope.h"
#include "engine/util/result.h"

namespace tindervox::graph::operators {

// What an operator instance is prepared with: its port contexts split by direction, and its partition.
class AsyncOperatorPrepareContext {
public:
    // Refuses a realtime partition, then splits the ports by `is_output` (keeping their order) and
    // refuses a side left empty. Failures are prepare-failed node errors.
    [[nodiscard]] static util::Result<AsyncOperatorPrepareContext, NodeError> create(
        ExecutionPartition partition, std::vector<PortPrepareContext> ports);

    [[nodiscard]] std::span<const PortPrepareContext> inputs() const noexcept { return inputs_; }
    [[nodiscard]] std::span<const PortPrepareContext> outputs() const noexcept { return outputs_; }
    [[nodiscard]] ExecutionPartition partition() const noexcept { return partition_; }

private:
    AsyncOperatorPrepareContext(std::vector<PortPrepareContext> inputs, std::vector<PortPrepareContext> outputs,
                                ExecutionPartition partition);

    std::vector<PortPrepareContext> inputs_;
    std::vector<PortPrepareContext> outputs_;
    ExecutionPartition partition_;
};

using OperatorStatus = util::Result<void, NodeError>;
// The envelopes one call emits, in emission order (possibly none).
using OperatorEmissions = util::Result<std::vector<SignalEnvelope>, NodeError>;

// One operator instance. Called only from the operator host's executor thread, one operation at a
// time; a pending call may refer to the node, so the host keeps the node alive until it completes
// or is dropped.
class AsyncNode {
public:
    virtual ~AsyncNode() = default;

    virtual AsyncCall<OperatorStatus> prepare(AsyncOperatorPrepareContext context) = 0;
    virtual AsyncCall<OperatorEmissions> process(SignalEnvelope envelope) = 0;
    // An envelope that arrived on a named input. By default the name is ignored and the envelope
    // goes to `process`.
    virtual AsyncCall<OperatorEmissions> process_port(std::string port_name, SignalEnvelope envelope);
    // Envelopes still held back when the input ends. By default none.
    virtual AsyncCall<OperatorEmissions> flush();
    // By default succeeds at once.
    virtual AsyncCall<OperatorStatus> cancel();
    virtual AsyncCall<OperatorStatus> close() = 0;
};

}  // namespace tindervox::graph::operators
