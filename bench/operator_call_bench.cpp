// Per-signal cost of a ready operator call through the operator worker's process path, printed
// beside the same node called directly through its virtual `process_port` in the same run. The
// worker path is what one signal costs on the operator thread: its upstream branch hands it over,
// the worker receives it (port check included), calls the node, checks the emission against the
// manifest and publishes it on one output branch, whose consumer takes it. The node's own work
// (one derived text envelope) is the same on both sides, so the difference is the worker's
// overhead per signal.
#include <benchmark/benchmark.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "engine/model/graph/node.h"
#include "engine/model/contract/operator/async_operator.h"
#include "engine/model/contract/operator/async_operator_manifest.h"
#include "engine/model/graph/port.h"
#include "engine/model/graph/route.h"
#include "engine/model/graph/signal_envelope.h"
#include "engine/runtime/operators/async_operator_preparation.h"
#include "engine/runtime/operators/async_operator_worker.h"
#include "engine/runtime/typed/signal_edge.h"

namespace {

namespace graph = tindervox::graph;
namespace operators = tindervox::runtime::operators;
namespace typed = tindervox::runtime::typed;
using graph::SignalEnvelope;
using graph::operators::AsyncCall;
using graph::operators::AsyncOperatorManifest;
using graph::operators::OperatorEmissions;
using graph::operators::OperatorStatus;

graph::SignalSpec utf8() { return graph::SignalSpec{graph::SignalClass::text(graph::TextFormat::Utf8)}; }

graph::PortSpec text_port(std::string name, graph::PortDirection direction) {
    return graph::PortSpec::create(std::move(name), direction, utf8(), graph::MediaCaps::text(),
                                   graph::PortMultiplicity::One, true)
        .value();
}

graph::RouteSettings text_route() {
    return {.media = graph::MediaCaps::text(),
            .copy_policy = graph::CopyPolicy::CopyToBranchPool,
            .backpressure = graph::BackpressurePolicy::DropNewest,
            .max_payload_bytes = 4096};
}

AsyncOperatorManifest make_manifest() {
    auto manifest = AsyncOperatorManifest::create({
        .operator_id = "io.example.echo.v1",
        .revision = 1,
        .implementation_generation = 1,
        .descriptor = graph::NodeDescriptor::create(graph::NodeTypeId("operator.echo"), "Echo",
                                                    {text_port("in", graph::PortDirection::Input)},
                                                    {text_port("out", graph::PortDirection::Output)},
                                                    graph::ExecutionPartition::AsyncWorker,
                                                    graph::ExecutionSafety::AllocationAllowed, true)
                          .value(),
        .input_route = text_route(),
        .output_route = {.media = graph::MediaCaps::text(), .backpressure = graph::BackpressurePolicy::BoundedQueue},
        .queue_capacity_signals = 8,
        .process_timeout_ms = 100,
        .role_policy = {},
    });
    if (!manifest) throw std::logic_error(std::string(to_string(manifest.error())));
    return std::move(*manifest);
}

SignalEnvelope input_envelope() {
    const auto lineage = graph::SignalLineage::try_new({.session_id = 1,
                                                        .stream_id = 1,
                                                        .source_id = 1,
                                                        .clock_id = 1,
                                                        .sequence_number = 0,
                                                        .source_generation = 1})
                             .value();
    return SignalEnvelope{utf8(), graph::SignalPayload::text("a short transcript line"), lineage,
                          graph::SignalTiming::try_new({.session_timestamp_ns = 1}).value(), std::nullopt};
}

// Emits each input once more as a derived envelope, ready at once, as operators written in Python
// or C do.
class EchoNode final : public graph::operators::AsyncNode {
public:
    explicit EchoNode(const AsyncOperatorManifest& manifest) : manifest_(manifest) {}

    AsyncCall<OperatorStatus> prepare(graph::operators::AsyncOperatorPrepareContext) override {
        return AsyncCall<OperatorStatus>::ready({});
    }
    AsyncCall<OperatorEmissions> process(SignalEnvelope envelope) override {
        auto derivation = graph::SignalDerivation::try_new(*envelope.lineage, envelope.timing, manifest_.operator_id(),
                                                           manifest_.revision(), manifest_.implementation_generation(),
                                                           std::nullopt);
        std::vector<SignalEnvelope> out;
        out.push_back(std::move(envelope).with_derivation(std::move(*derivation)));
        return AsyncCall<OperatorEmissions>::ready(std::move(out));
    }
    AsyncCall<OperatorStatus> close() override { return AsyncCall<OperatorStatus>::ready({}); }

private:
    const AsyncOperatorManifest& manifest_;
};

// The peer: the same node called directly.
void BM_OperatorCallDirectVirtual(benchmark::State& state) {
    const AsyncOperatorManifest manifest = make_manifest();
    const SignalEnvelope input = input_envelope();
    std::unique_ptr<graph::operators::AsyncNode> node = std::make_unique<EchoNode>(manifest);
    for (auto _ : state) {
        AsyncCall<OperatorEmissions> call = node->process_port("in", input);
        OperatorEmissions emitted = std::move(call).take_ready();
        benchmark::DoNotOptimize(emitted);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void BM_OperatorCallThroughWorkerPath(benchmark::State& state) {
    const AsyncOperatorManifest manifest = make_manifest();
    const SignalEnvelope input = input_envelope();
    std::unique_ptr<graph::operators::AsyncNode> node = std::make_unique<EchoNode>(manifest);

    auto [upstream, receiver] = typed::SignalEdge::bounded_with_payload_limit<graph::SharedSignalEnvelope>(8, 4096);
    std::vector<operators::AsyncOperatorWorkerSource> sources;
    sources.push_back(operators::TypedWorkerSource{"in", std::move(receiver)});
    operators::AsyncOperatorWorkerInputs inputs(std::move(sources));
    auto branches = operators::build_named_output_branches(
        manifest, {operators::NamedOutputBranchSpec{"out", typed::TypedEdgeBranchSpec{text_route(), 8}}});
    if (!branches) throw std::logic_error(branches.error().to_string());
    operators::AsyncOperatorObservationState observations;

    for (auto _ : state) {
        // Built mutable, as the fan-out builds every envelope, so that the worker may take it over.
        if (!upstream.try_send(std::make_shared<SignalEnvelope>(input))) state.SkipWithError("input full");
        auto received = inputs.recv(manifest);
        if (!received || !*received) {
            state.SkipWithError("nothing received");
            break;
        }
        AsyncCall<OperatorEmissions> call =
            node->process_port(std::move((*received)->port_name), std::move((*received)->envelope));
        OperatorEmissions emitted = std::move(call).take_ready();
        if (!operators::fan_out_outputs(manifest, std::move(*emitted), branches->fanouts, observations)) {
            state.SkipWithError("emission refused");
            break;
        }
        benchmark::DoNotOptimize(branches->outputs[0].receiver.try_recv());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

BENCHMARK(BM_OperatorCallDirectVirtual);
BENCHMARK(BM_OperatorCallThroughWorkerPath);

}  // namespace
