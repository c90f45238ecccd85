// Output branches and the checked preparation context of one asynchronous operator.
#include "engine/runtime/operators/async_operator_preparation.h"

#include <algorithm>

#include <fmt/format.h>

namespace tindervox::runtime::operators {

namespace {

using graph::NodeError;
using graph::PortPrepareContext;
using graph::PortSpec;

NodeError undeclared_output(const std::string& port) {
    return NodeError::prepare_failed(fmt::format("async operator output port '{}' is not declared", port));
}

// The pointer refers into the descriptor's own port storage, so it is good only while the manifest
// is alive and unchanged. Names are matched exactly, the first match wins, and null means that no
// port has this name.
const PortSpec* find_port(std::span<const PortSpec> ports, const std::string& name) {
    auto found = std::ranges::find_if(ports, [&](const PortSpec& port) { return port.name() == name; });
    return found == ports.end() ? nullptr : &*found;
}

// Class (with its format or custom id), schema and role equal, and media that each side accepts.
bool agrees_with(const PortSpec& declared, const PortPrepareContext& context) {
    // Media is asked in both directions because acceptance by one side need not imply acceptance
    // by the other.
    const graph::SignalSpec& a = declared.signal();
    const graph::SignalSpec& b = context.signal();
    return a.signal_class == b.signal_class && a.schema == b.schema && a.role == b.role &&
           declared.media().is_compatible_with(context.media()) && context.media().is_compatible_with(declared.media());
}

// Brings both binding forms to one context type, so that the manifest check need not know where an
// input came from. The `false` marks the port as an input; output branches pass `true` in the same
// place.
util::Result<PortPrepareContext, NodeError> input_context(const SessionOperatorInput& input) {
    if (const auto* typed = std::get_if<TypedOperatorInput>(&input.value())) {
        return PortPrepareContext::create(typed->port_name, typed->edge, false, typed->signal, typed->media,
                                          typed->route, typed->queue_capacity);
    }
    // With only two alternatives, a value that is not typed must be compiled, so this `std::get`
    // finds what it asks for.
    const auto& [receiver, compiled] = std::get<CompiledOperatorInput>(input.value());
    // The receiver knows what it was made for; the binding must name the same edge and node.
    if (receiver.edge() != compiled.edge || receiver.target_node() != compiled.node) {
        return util::fail(
            NodeError::prepare_failed("compiled async input receiver does not match its declared edge and node"));
    }
    return PortPrepareContext::create(compiled.port_name, compiled.edge, false, compiled.signal, compiled.media,
                                      compiled.route, compiled.queue_capacity);
}

}  // namespace

// Consumes the binding: its receiver moves into the worker's source, and a typed input's signal,
// media and route are not carried along. The preparation context reads those fields, so it has to
// be built from the inputs before they are converted.
AsyncOperatorWorkerSource SessionOperatorInput::into_source() && {
    if (auto* typed = std::get_if<TypedOperatorInput>(&value_)) {
        return TypedWorkerSource{std::move(typed->port_name), std::move(typed->receiver)};
    }
    auto& compiled = std::get<CompiledOperatorInput>(value_);
    return CompiledWorkerSource{std::move(compiled.receiver),
                                std::make_unique<CompiledOperatorInputDetails>(std::move(compiled.details))};
}

util::Result<NamedOutputBranches, NodeError> build_named_output_branches(
    const graph::operators::AsyncOperatorManifest& manifest, const std::vector<NamedOutputBranchSpec>& branches) {
    if (branches.empty()) {
        return util::fail(NodeError::prepare_failed("async operator requires at least one output branch"));
    }
    NamedOutputBranches built;
    // Walking the declared ports outside and the branches inside gives the promised order. With
    // ports a, b and branches b1, a1, b2, the fan-outs are a, b and the receivers a1, b1, b2.
    for (const PortSpec& port : manifest.descriptor().outputs()) {
        std::vector<typed::TypedEdgeBranchSpec> specs;
        for (const NamedOutputBranchSpec& branch : branches) {
            if (branch.port_name == port.name()) specs.push_back(branch.branch);
        }
        // A declared port may go without branches. It then has no fan-out, and an emission that
        // matches it ends in the worker's `NoRuntimeOutputPort` error.
        if (specs.empty()) continue;
        auto parts = typed::TypedEdgeFanout::create(specs);
        if (!parts) return util::fail(NodeError::prepare_failed(parts.error().to_string()));
        // The two halves part here: the fan-out goes to the worker that publishes, the receivers
        // to whoever reads the port.
        built.fanouts.push_back(NamedOutputFanout{port.name(), std::move(parts->fanout)});
        for (auto& receiver : parts->receivers) {
            built.outputs.push_back(AsyncOperatorNamedOutput{port.name(), std::move(receiver)});
        }
    }
    // A branch on an undeclared port is picked up by no pass above, so it leaves the receivers
    // short: three branches with one unknown name give two. Only then is the search for the first
    // unknown name worth making.
    if (built.outputs.size() < branches.size()) {
        for (const NamedOutputBranchSpec& branch : branches) {
            if (!find_port(manifest.descriptor().outputs(), branch.port_name)) {
                return util::fail(undeclared_output(branch.port_name));
            }
        }
    }
    return built;
}

util::Result<graph::operators::AsyncOperatorPrepareContext, NodeError> session_composed_prepare_context(
    const graph::operators::AsyncOperatorManifest& manifest, const std::vector<SessionOperatorInput>& inputs,
    const std::vector<NamedOutputBranchSpec>& branches) {
    std::vector<PortPrepareContext> ports;
    ports.reserve(inputs.size() + branches.size());
    for (const SessionOperatorInput& input : inputs) {
        auto context = input_context(input);
        if (!context) return util::fail(std::move(context.error()));
        ports.push_back(std::move(*context));
    }
    // One context per branch, not per port: two branches on one port give two entries of the same
    // name, each with its own route and capacity. Signal and media come from the declaration, as a
    // branch spec states neither, and there is no edge id to pass.
    for (const NamedOutputBranchSpec& branch : branches) {
        const PortSpec* port = find_port(manifest.descriptor().outputs(), branch.port_name);
        if (!port) return util::fail(undeclared_output(branch.port_name));
        auto context = PortPrepareContext::create(branch.port_name, std::nullopt, true, port->signal(), port->media(),
                                                  branch.branch.route, branch.branch.capacity);
        if (!context) return util::fail(std::move(context.error()));
        ports.push_back(std::move(*context));
    }
    const graph::ExecutionPartition partition = manifest.descriptor().partition();
    auto prepared = graph::operators::AsyncOperatorPrepareContext::create(partition, std::move(ports));
    if (!prepared) return util::fail(std::move(prepared.error()));
    if (prepared->partition() != partition) {
        return util::fail(NodeError::prepare_failed("async operator prepare partition does not match its manifest"));
    }
    // Goes from contexts to declarations, so a declared port that nothing binds is not reported by
    // this check. Each direction is compared with its own list: an input named like a declared
    // output is still refused.
    const auto check = [&](std::span<const PortPrepareContext> contexts,
                           std::span<const PortSpec> declared) -> util::Result<void, NodeError> {
        for (const PortPrepareContext& context : contexts) {
            const PortSpec* port = find_port(declared, context.name());
            if (!port) {
                return util::fail(NodeError::prepare_failed(
                    fmt::format("async operator prepare port '{}' is not declared", context.name())));
            }
            if (!agrees_with(*port, context)) {
                return util::fail(NodeError::prepare_failed(
                    fmt::format("async operator prepare port '{}' disagrees with its manifest", context.name())));
            }
        }
        return {};
    };
    // Inputs are checked first, so when both directions disagree with the manifest, the error
    // names the input port.
    if (auto ok = check(prepared->inputs(), manifest.descriptor().inputs()); !ok) return util::fail(ok.error());
    if (auto ok = check(prepared->outputs(), manifest.descriptor().outputs()); !ok) return util::fail(ok.error());
    return prepared;
}

}  // namespace tindervox::runtime::operators
