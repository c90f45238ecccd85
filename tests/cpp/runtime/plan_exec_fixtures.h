// Realtime plan execution test helpers: graphs and plans of test nodes written node by node and
// edge by edge, and node types whose behaviour a test chooses (pass through, fail on one frame,
// change the frame's identity, consume without output) and that log what they process.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "engine/model/graph/compile/graph_ir.h"
#include "engine/model/graph/node_registry.h"
#include "engine/model/graph/plan/runtime_plan.h"
#include "engine/model/graph/port.h"
#include "engine/model/graph/signal.h"
#include "engine/runtime/plan/builtin_nodes.h"
#include "engine/runtime/plan/executor.h"
#include "plan_edge_fixtures.h"

namespace tindervox::runtime::plan::testing {

// What a test node does with a frame.
enum class Behaviour : std::uint8_t {
    PassThrough,
    // Fails with "boom" on the frame of `trigger_sequence`, passes every other.
    FailOn,
    // Returns a frame whose sequence number (or source id) differs from the input's.
    ChangeSequence,
    ChangeSource,
    FailPrepare,
    FailInstantiate,
};

// (node label, sequence number) of each frame a test node processed, in order. Reserved up front
// so that logging stays allocation-free.
struct ProcessLog {
    ProcessLog() { entries.reserve(4096); }
    std::vector<std::pair<std::uint32_t, std::uint64_t>> entries;
};

inline graph::PortSpec test_audio_port(std::string name, graph::PortDirection direction) {
    auto port = graph::PortSpec::create(std::move(name), direction, graph::SignalSpec{graph::SignalClass::pcm_audio()},
                                        graph::MediaCaps::audio(graph::AudioCaps{}), graph::PortMultiplicity::One, true);
    if (!port) throw std::logic_error("bad test port");
    return std::move(*port);
}

inline graph::NodeDescriptor test_descriptor(const std::string& type_id, std::size_t inputs, std::size_t outputs,
                                             graph::ExecutionPartition partition = graph::ExecutionPartition::RealtimeCpu) {
    std::vector<graph::PortSpec> in;
    std::vector<graph::PortSpec> out;
    for (std::size_t i = 0; i < inputs; ++i) in.push_back(test_audio_port("in" + std::to_string(i), graph::PortDirection::Input));
    for (std::size_t i = 0; i < outputs; ++i) out.push_back(test_audio_port("out" + std::to_string(i), graph::PortDirection::Output));
    const bool realtime = graph::compile::is_realtime_partition(partition);
    auto descriptor = graph::NodeDescriptor::create(
        graph::NodeTypeId(type_id), "Test Node", std::move(in), std::move(out), partition,
        realtime ? graph::ExecutionSafety::RealtimeSafe : graph::ExecutionSafety::ExternalService, true);
    if (!descriptor) throw std::logic_error("bad test descriptor");
    return std::move(*descriptor);
}

class TestNode final : public graph::RuntimeNode {
public:
    TestNode(std::uint32_t label, Behaviour behaviour, std::uint64_t trigger, std::shared_ptr<ProcessLog> log)
        : label_(label), behaviour_(behaviour), trigger_(trigger), log_(std::move(log)) {}

    util::Result<void, graph::NodeError> prepare(const graph::RealtimePrepareContext&) override {
        if (behaviour_ == Behaviour::FailPrepare) return util::fail(graph::NodeError::prepare_failed("not ready"));
        return {};
    }

    util::Result<std::optional<frame::AudioFrame>, graph::NodeError> process(frame::AudioFrame frame) override {
        if (log_) log_->entries.emplace_back(label_, frame.sequence_number());
        if (behaviour_ == Behaviour::FailOn && frame.sequence_number() == trigger_) {
            return util::fail(graph::NodeError::process_failed("boom"));
        }
        if (behaviour_ == Behaviour::ChangeSequence || behaviour_ == Behaviour::ChangeSource) {
            frame::AudioFrameInfo info = frame.info();
            if (behaviour_ == Behaviour::ChangeSequence) info.sequence_number += 1;
            else info.source_id += 1;
            std::optional<frame::AudioBufferHandle> slot = frame.buffer().pool()->acquire();
            if (!slot || !slot->try_copy_from_slice(frame.samples())) {
                return util::fail(graph::NodeError::process_failed("no slot"));
            }
            auto changed = frame::AudioFrame::try_new(info, std::move(*slot));
            if (!changed) return util::fail(graph::NodeError::process_failed("bad frame"));
            return std::optional<frame::AudioFrame>(std::move(*changed));
        }
        return std::optional<frame::AudioFrame>(std::move(frame));
    }

private:
    std::uint32_t label_;
    Behaviour behaviour_;
    std::uint64_t trigger_;
    std::shared_ptr<ProcessLog> log_;
};

class TestNodeFactory final : public graph::NodeFactory {
public:
    TestNodeFactory(graph::NodeDescriptor descriptor, std::uint32_t label, Behaviour behaviour,
                    std::uint64_t trigger, std::shared_ptr<ProcessLog> log)
        : descriptor_(std::move(descriptor)), label_(label), behaviour_(behaviour), trigger_(trigger), log_(std::move(log)) {}

    graph::NodeDescriptor descriptor() const override { return descriptor_; }
    util::Result<void, graph::ConfigError> validate_config(const graph::NodeConfig&) const override { return {}; }
    util::Result<std::unique_ptr<graph::RuntimeNode>, graph::NodeError> instantiate(
        const graph::RealtimePrepareContext&, const graph::NodeConfig&) const override {
        if (behaviour_ == Behaviour::FailInstantiate) return util::fail(graph::NodeError::prepare_failed("no node"));
        return std::unique_ptr<graph::RuntimeNode>(std::make_unique<TestNode>(label_, behaviour_, trigger_, log_));
    }

private:
    graph::NodeDescriptor descriptor_;
    std::uint32_t label_;
    Behaviour behaviour_;
    std::uint64_t trigger_;
    std::shared_ptr<ProcessLog> log_;
};

// Builds an IR, a plan and a registry together. Nodes join the order as they are added; each
// test node gets its own type "test.node.<id>".
class PlanBuilder {
public:
    PlanBuilder() : log(std::make_shared<ProcessLog>()) {}

    // A realtime test node with `inputs` input and `outputs` output ports.
    PlanBuilder& node(std::uint32_t id, std::size_t inputs, std::size_t outputs,
                      Behaviour behaviour = Behaviour::PassThrough, std::uint64_t trigger = 0) {
        const std::string type = "test.node." + std::to_string(id);
        auto descriptor = test_descriptor(type, inputs, outputs);
        (void)registry.register_factory(std::make_shared<TestNodeFactory>(descriptor, id, behaviour, trigger, log));
        return add(id, type, std::move(descriptor));
    }
    // An endpoint boundary node (not realtime), fed through an external receiver.
    PlanBuilder& endpoint(std::uint32_t id) {
        return add(id, "test.endpoint", test_descriptor("test.endpoint", 1, 0, graph::ExecutionPartition::AsyncWorker));
    }
    PlanBuilder& add(std::uint32_t id, const std::string& type, graph::NodeDescriptor descriptor) {
        ir.nodes.push_back(graph::compile::ResolvedNode{
            graph::compile::NodeSpec{graph::NodeId(id), graph::NodeTypeId(type), graph::NodeConfig{}}, std::move(descriptor)});
        plan.order.push_back(graph::NodeId(id));
        return *this;
    }
    // An edge from the first output of `from` to the first input of `to`.
    PlanBuilder& edge(std::uint32_t from, std::uint32_t to, graph::CopyPolicy policy = graph::CopyPolicy::MoveExclusive,
                      std::uint32_t capacity = 8, bool with_memory_plan = true) {
        const auto id = static_cast<std::uint32_t>(ir.edges.size());
        graph::compile::ResolvedEdge edge{
            .id = graph::EdgeId(id),
            .producer = {graph::NodeId(from), "out0"},
            .consumer = {graph::NodeId(to), "in0"},
            .declared_settings = std::nullopt,
            .negotiated_settings = std::nullopt,
        };
        edge.negotiated_media = graph::MediaCaps::audio(graph::AudioCaps{});
        ir.edges.push_back(std::move(edge));
        if (with_memory_plan) {
            plan.edge_memory_plans.push_back(graph::plan::EdgeMemoryPlan{capacity, 3840, graph::EdgeId(id), policy});
        }
        plan.edge_count = ir.edges.size();
        return *this;
    }

    [[nodiscard]] util::Result<RealtimePlanBuild, ExecError> build() const {
        return RealtimePlanExecutor::create(plan, ir, registry, graph::RealtimePrepareContext{1}, graph::plan::FrameSpec{});
    }
    [[nodiscard]] RealtimePlanBuild build_or_throw() const {
        auto built = build();
        if (!built) throw std::logic_error(built.error().message);
        return std::move(*built);
    }

    graph::compile::GraphIr ir;
    graph::plan::RuntimePlan plan;
    graph::NodeRegistry registry;
    std::shared_ptr<ProcessLog> log;
};

// Every frame the receiver holds now, by sequence number.
inline std::vector<std::uint64_t> drain_sequences(PlanEdgeReceiver& receiver) {
    std::vector<std::uint64_t> sequences;
    while (auto receipt = receiver.try_recv_receipt()) sequences.push_back(receipt->frame.lineage().sequence_number);
    return sequences;
}

}  // namespace tindervox::runtime::plan::testing
