// The operator prepare context and the default operations of operator nodes.
#include "engine/model/contract/operator/async_operator.h"

#include <utility>

namespace tindervox::graph::operators {

AsyncOperatorPrepareContext::AsyncOperatorPrepareContext(std::vector<PortPrepareContext> inputs,
                                                         std::vector<PortPrepareContext> outputs,
                                                         ExecutionPartition partition)
    : inputs_(std::move(inputs)), outputs_(std::move(outputs)), partition_(partition) {}

util::Result<AsyncOperatorPrepareContext, NodeError> AsyncOperatorPrepareContext::create(
    ExecutionPartition partition, std::vector<PortPrepareContext> ports) {
    // Tested before the ports are looked at, so a realtime partition is reported as such even when
    // the port list is empty too.
    if (partition == ExecutionPartition::AudioCallback || partition == ExecutionPartition::RealtimeCpu) {
        return util::fail(NodeError::prepare_failed("async operator cannot prepare in a realtime partition"));
    }
    std::vector<PortPrepareContext> inputs;
    std::vector<PortPrepareContext> outputs;
    // Each port is moved out of the by-value list into the side its direction picks: in1, out1,
    // in2 become inputs {in1, in2} and outputs {out1}.
    for (auto& port : ports) {
        (port.is_output() ? outputs : inputs).push_back(std::move(port));
    }
    // Ports on one side only are refused as well, so a context that exists has at least one input
    // and one output.
    if (inputs.empty() || outputs.empty()) {
        return util::fail(NodeError::prepare_failed("async operator prepare requires bounded input and output edges"));
    }
    return AsyncOperatorPrepareContext(std::move(inputs), std::move(outputs), partition);
}

// A node that must tell its inputs apart has to override this, because the name is lost here.
AsyncCall<OperatorEmissions> AsyncNode::process_port(std::string /*port_name*/, SignalEnvelope envelope) {
    return process(std::move(envelope));
}

// The empty list is a success that emits nothing, not an error.
AsyncCall<OperatorEmissions> AsyncNode::flush() {
    return AsyncCall<OperatorEmissions>::ready(std::vector<SignalEnvelope>{});
}

AsyncCall<OperatorStatus> AsyncNode::cancel() { return AsyncCall<OperatorStatus>::ready({}); }

}  // namespace tindervox::graph::operators
