// The steps of runtime preparation: executor, stems, external sources, generated-audio stems, then
// the receiver mapping. Every ring end made here is owned by a local until the prepared session is
// assembled, so that a failed check releases them all.
#include "engine/session_engine/prepare/prepare.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>

#include "engine/model/graph/compile/route_presets.h"
#include "engine/model/session/declaration/spec.h"
#include "engine/runtime/plan/recording_declaration.h"
#include "engine/util/saturating.h"

namespace tindervox::session::lifecycle::prepare {
namespace {

namespace e = error::session_prepare_error;
using compile::CompiledNodeBinding;
using declaration::spec::ConnectionSpec;
using declaration::spec::SessionSpec;
using declaration::spec::SourceOutputOrigin;
using declaration::spec::SourceOutputSpec;
using runtime::plan::PlanSourceInput;
using runtime::plan::PlanSourceSender;

// The payload bound of an audio ingress branch: larger products are treated as unbounded.
constexpr std::uint64_t max_audio_payload_bytes = std::uint64_t{1} << 62;

// Walks the nodes in graph order and returns the first whose binding holds a `Binding` that
// `match` accepts; nodes with no binding, or one of another kind, are passed over. `Binding`
// cannot be deduced, so each caller names it. The result points into `graph.nodes` and is null
// when nothing matches, which callers turn into an error of their own.
template <class Binding, class Match>
const graph::compile::ResolvedNode* first_node_bound(const graph::compile::GraphIr& graph,
                                                     const compile::CompiledSessionBindings& bindings, Match&& match) {
    for (const auto& node : graph.nodes) {
        const CompiledNodeBinding* binding = bindings.node(node.id());
        const Binding* typed = binding != nullptr ? binding->get_if<Binding>() : nullptr;
        if (typed != nullptr && match(*typed)) return &node;
    }
    return nullptr;
}

// Makes the ring between a source and its node in the plan. The sender goes into the mapping of
// whoever produces the audio, the input end into the list the prepared session keeps, so callers
// must store both halves.
util::Result<std::pair<PlanSourceSender, PlanSourceInput>, SessionPrepareError> source_ring(
    graph::NodeId node, std::uint64_t capacity, const runtime::plan::InputsClosedFlag& closed) {
    // Clamped before the cast, since narrowing alone would wrap: a capacity of 4294967296 becomes
    // 4294967295 here, where a bare cast would make it 0.
    const auto capacity_frames =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(capacity, std::numeric_limits<std::uint32_t>::max()));
    auto channel = runtime::plan::plan_source_channel(node, capacity_frames, closed);
    if (!channel) return util::fail(e::PlanRunner{std::move(channel.error())});
    return std::move(*channel);
}

// Interleaved samples per frame, the largest value on overflow.
std::uint64_t samples_per_frame(std::uint64_t frame_samples, std::uint8_t channels) noexcept {
    // `frame_samples` counts one channel, so 480 samples in 2 channels give 960.
    return util::saturating_mul(frame_samples, std::uint64_t{channels});
}

// The port name alone does not identify an output: two instances of one source type take their
// ports from the same definition and so share the names.
bool is_output(const SourceOutputOrigin& origin, const SourceOutputSpec& output) noexcept {
    return origin.source_instance_id == output.source_instance_id && origin.port_name == output.port_name;
}

// The concrete audio format of an external audio port, which must be the session's own.
std::optional<std::pair<std::uint64_t, std::uint8_t>> session_audio_port(const graph::PortSpec& port,
                                                                         const graph::plan::FrameSpec& frame) {
    const auto* audio = port.media().get_if<graph::AudioCaps>();
    // A frame size is required because the payload bound and `samples_per_frame` are computed from
    // it; there is no session value to fall back on here.
    if (audio == nullptr || !audio->frame_samples) return std::nullopt;
    // A port that leaves its rate open is accepted and runs at the session's rate; a stated rate
    // has to be equal to it.
    if (audio->sample_rate_hz && *audio->sample_rate_hz != frame.sample_rate_hz) return std::nullopt;
    // Starting from the session's count lets a layout other than mono or stereo pass the
    // comparison below. A stereo port in a one-channel session gives 2 against 1 and is refused.
    std::uint8_t channels = frame.channels;
    if (audio->channel_layout == graph::ChannelLayout::Mono) channels = 1;
    if (audio->channel_layout == graph::ChannelLayout::Stereo) channels = 2;
    if (channels != frame.channels) return std::nullopt;
    return std::pair{*audio->frame_samples, channels};
}

// The borrowed state of the source steps, built once the captured stems have their rings.
// `external_source` sends each declared port to `audio_branch` or `typed_branches`, and
// `generated_audio` handles one re-entered stem. It holds references to locals of
// `prepare_session_runtime`, so it must not outlive that call. The methods are const, yet those
// that make a ring still append to `inputs` through its reference.
struct SourcePreparation {
    const SessionSpec& spec;
    const graph::compile::GraphIr& graph;
    const graph::plan::RuntimePlan& plan;
    const compile::CompiledSessionBindings& bindings;
    const graph::NodeRegistry& registry;
    const PrepareFormat& format;
    const runtime::plan::InputsClosedFlag& closed;
    // Shared with the caller, which has already put one entry per captured stem at the front.
    // Entries may only be appended: the pacing step tells captured from paced sources by position.
    std::vector<PlanSourceInput>& inputs;

    util::Result<mappings::PreparedExternalSourceMapping, SessionPrepareError> external_source(
        const declaration::spec::SourceInstanceSpec& instance) const;
    util::Result<void, SessionPrepareError> audio_branch(const declaration::spec::SourceInstanceSpec& instance,
                                                         const SourceOutputSpec& output, const graph::PortSpec& port,
                                                         std::vector<mappings::PreparedExternalSourceBranch>& out) const;
    util::Result<void, SessionPrepareError> typed_branches(const SourceOutputSpec& output,
                                                           std::vector<mappings::PreparedExternalSourceBranch>& out) const;
    util::Result<mappings::PreparedGeneratedAudioIngress, SessionPrepareError> generated_audio(
        const declaration::spec::GeneratedAudioIngressSpec& generated) const;
};

// Builds one mapping for the instance and gathers in it the branches of all its declared ports.
// The first port that fails ends the work, and the mapping is dropped together with the senders it
// already holds.
util::Result<mappings::PreparedExternalSourceMapping, SessionPrepareError> SourcePreparation::external_source(
    const declaration::spec::SourceInstanceSpec& instance) const {
    const auto definition = registry.definition(graph::NodeTypeId(instance.source_type_id));
    if (!definition) return util::fail(e::ExternalSourceTypeUnregistered{instance.source_type_id});
    // Held in a local so that the ports visited below stay alive for the whole loop.
    const graph::NodeDescriptor descriptor = definition->descriptor();

    mappings::PreparedExternalSourceMapping mapping{
        .source_type_id = instance.source_type_id,
        .configuration = instance.configuration,
        .branches = {},
        .source_instance_id = instance.source_instance_id,
        .source_id = instance.source_id,
    };
    // The registered ports lead and the declarations follow, so branches come out in the
    // descriptor's port order, not in the order of `spec.source_outputs`.
    for (const graph::PortSpec& port : descriptor.outputs()) {
        const auto declared = std::ranges::find_if(spec.source_outputs, [&](const SourceOutputSpec& output) {
            return output.source_instance_id == instance.source_instance_id && output.port_name == port.name();
        });
        // A port the session does not declare as an output is simply unused: it gets no branch and
        // is no error.
        if (declared == spec.source_outputs.end()) continue;
        // An audio port makes one branch, which enters the plan through a ring. Any other port
        // makes one branch per connection that starts at it, and none of those uses a ring.
        auto added = port.signal().signal_class.is_audio() ? audio_branch(instance, *declared, port, mapping.branches)
                                                    : typed_branches(*declared, mapping.branches);
        if (!added) return util::fail(std::move(added.error()));
    }
    return mapping;
}

// Adds the single branch of an audio output. The ingress node and the port's format are checked
// before the ring is made, so a refused port leaves nothing in `inputs` or `out`.
util::Result<void, SessionPrepareError> SourcePreparation::audio_branch(
    const declaration::spec::SourceInstanceSpec& instance, const SourceOutputSpec& output, const graph::PortSpec& port,
    std::vector<mappings::PreparedExternalSourceBranch>& out) const {
    const auto* ingress = first_node_bound<CompiledNodeBinding::ExternalAudioIngress>(
        graph, bindings, [&](const auto& b) { return b.source == instance.source_instance_id && b.port == output.port_name; });
    if (ingress == nullptr) return util::fail(e::ExternalAudioWithoutIngress{instance.source_instance_id, output.port_name});
    const auto audio = session_audio_port(port, format.frame);
    if (!audio) return util::fail(e::ExternalAudioMedia{instance.source_instance_id, output.port_name});
    const auto [frame_samples, channels] = *audio;

    auto ring = source_ring(ingress->id(), format.source_queue_capacity_frames, closed);
    if (!ring) return util::fail(std::move(ring.error()));
    // The two ends part here: the input end joins the session's list, while the sender stays in
    // `ring` until it is moved into the branch below.
    inputs.push_back(std::move(ring->second));

    // The preset supplies the route's other settings; the media and the payload bound are replaced
    // by the port's own.
    graph::RouteSettings route = graph::compile::realtime_audio_route_preset();
    route.media = port.media();
    // For 480 samples in 2 channels this is 960 times 4, or 3840. A product that saturates lies
    // above the limit as well, so the next line turns it into the unbounded value too.
    const std::uint64_t payload = util::saturating_mul(samples_per_frame(frame_samples, channels), std::uint64_t{4});
    route.max_payload_bytes = payload >= max_audio_payload_bytes ? std::numeric_limits<std::uint64_t>::max() : payload;
    // Rate and channels are taken from the session format, which is right only because
    // `session_audio_port` has refused a port that differs. The branch's capacity is the figure
    // the ring was asked for.
    out.push_back({
        .output = output.port_name,
        .target =
            mappings::PreparedExternalAudioIngress{
                .sender = std::move(ring->first),
                .stem_id = external_audio_stem_id(spec, output),
                .stream_id = output.stream_id,
                .source_id = instance.source_id,
                .sample_rate_hz = format.frame.sample_rate_hz,
                .channels = format.frame.channels,
                .samples_per_frame = samples_per_frame(frame_samples, channels),
            },
        // Its source waits for room here: a bridge only ever hands on what the plan can run.
        .branch = {std::move(route), static_cast<std::size_t>(format.source_queue_capacity_frames), true},
        .stream_id = output.stream_id,
    });
    return {};
}

// Makes two passes over the connections, first those that end at an endpoint, then those that end
// at an operator, so endpoint branches come first in `out`. A connection has one target and is
// handled by one pass at most. An output with no connection adds nothing and succeeds.
util::Result<void, SessionPrepareError> SourcePreparation::typed_branches(
    const SourceOutputSpec& output, std::vector<mappings::PreparedExternalSourceBranch>& out) const {
    // A connection may start at something other than a source output; `get_if` then gives null and
    // the connection is left out.
    const auto from_output = [&](const ConnectionSpec& connection) {
        const auto* origin = std::get_if<SourceOutputOrigin>(&connection.origin);
        return origin != nullptr && is_output(*origin, output);
    };
    const auto bound = [&](graph::NodeId node) { return bindings.node(node); };

    for (const ConnectionSpec& connection : spec.connections) {
        const auto* endpoint = std::get_if<graph::EndpointId>(&connection.target);
        if (endpoint == nullptr || !from_output(connection)) continue;
        // The edge is recognised by its consumer alone, the endpoint node bound to this
        // connection's route. This relies on a route id standing for one endpoint node, since the
        // first edge that fits is taken.
        const auto edge = std::ranges::find_if(graph.edges, [&](const graph::compile::ResolvedEdge& candidate) {
            const CompiledNodeBinding* binding = bound(candidate.consumer.node);
            const auto* node = binding != nullptr ? binding->get_if<CompiledNodeBinding::EndpointNode>() : nullptr;
            return node != nullptr && node->route_id == connection.route_id;
        });
        if (edge == graph.edges.end()) return util::fail(e::ExternalRouteWithoutEdge{connection.route_id});
        // Signal, media, route and capacity all come from this compiled plan of the edge, so that
        // the branch carries the values the plan was built with and not a second reading of the
        // declaration.
        const auto* typed = plan.typed_edge_plan(edge->id);
        if (typed == nullptr) return util::fail(e::DerivedEdgeWithoutTypedPlan{edge->id});
        const auto* target = graph.find_node(edge->consumer.node);
        if (target == nullptr) return util::fail(e::EdgeTargetAbsent{edge->id});
        // The declaration is needed for the node type and operator id, which are read from here;
        // the configuration is taken from the graph node found above.
        const auto declared = std::ranges::find(spec.endpoints, *endpoint, &declaration::spec::EndpointSpec::endpoint_id);
        if (declared == spec.endpoints.end()) return util::fail(e::EdgeUnknownRoute{edge->id, connection.route_id});
        // Neither pointer needs a check: the search above accepted this edge only because the same
        // lookup gave a binding that holds an `EndpointNode`.
        const auto* node_binding = bound(edge->consumer.node)->get_if<CompiledNodeBinding::EndpointNode>();
        // Whether the source waits depends on the route here, whereas the audio and operator
        // branches always wait. With `DropAllowed` the last branch field is false, with any other
        // loss policy true.
        out.push_back({
            .output = output.port_name,
            .target =
                mappings::PreparedExternalTypedRoute{
                    .endpoint_id = *endpoint,
                    .route_id = connection.route_id,
                    .connector_id = node_binding->connector_id,
                    .node_type_id = declared->node_type_id,
                    .operator_id = declared->operator_id,
                    .config = target->spec.config,
                    .input_port = edge->consumer.port,
                    .edge_id = edge->id,
                    .signal = typed->signal,
                    .media = typed->media,
                    .route = typed->route,
                    .capacity = typed->capacity_frames,
                },
            // Its source waits for room in a route that must not lose what it is given.
            .branch = {typed->route, typed->capacity_frames, typed->route.loss != graph::LossPolicy::DropAllowed},
            .stream_id = output.stream_id,
        });
    }

    for (const ConnectionSpec& connection : spec.connections) {
        const auto* instance = std::get_if<graph::OperatorInstanceId>(&connection.target);
        if (instance == nullptr || !from_output(connection)) continue;
        // An operator can be fed by several sources and on several ports, so the edge is matched
        // at both ends: source instance and output port on one side, operator instance and input
        // port on the other.
        const auto edge = std::ranges::find_if(graph.edges, [&](const graph::compile::ResolvedEdge& candidate) {
            const CompiledNodeBinding* source = bound(candidate.producer.node);
            const auto* source_node = source != nullptr ? source->get_if<CompiledNodeBinding::ExternalSource>() : nullptr;
            const CompiledNodeBinding* target = bound(candidate.consumer.node);
            const auto* target_node = target != nullptr ? target->get_if<CompiledNodeBinding::OperatorNode>() : nullptr;
            // The input port is compared only when the connection names one. Without a name, the
            // first edge from this output to the operator is taken, and the port stored in the
            // branch is read from that edge.
            return source_node != nullptr && source_node->source == output.source_instance_id &&
                   candidate.producer.port == output.port_name && target_node != nullptr &&
                   target_node->operator_instance == *instance &&
                   (!connection.input_port || candidate.consumer.port == *connection.input_port);
        });
        // No edge means there is no node to name, so the error carries the `no_matching_node`
        // value in place of a node id.
        if (edge == graph.edges.end()) return util::fail(e::OperatorDeclarationMismatch{error::no_matching_node});
        const auto* typed = plan.typed_edge_plan(edge->id);
        if (typed == nullptr) return util::fail(e::DerivedEdgeWithoutTypedPlan{edge->id});
        out.push_back({
            .output = output.port_name,
            .target =
                mappings::PreparedExternalOperatorInput{
                    .operator_instance_id = *instance,
                    .input_port = edge->consumer.port,
                    .edge_id = edge->id,
                    .signal = typed->signal,
                    .media = typed->media,
                    .route = typed->route,
                    .capacity = typed->capacity_frames,
                },
            // Its source waits for room in the operator's input, as a pushed input does.
            .branch = {typed->route, typed->capacity_frames, true},
            .stream_id = output.stream_id,
        });
    }
    return {};
}

// Uses two nodes of the same stem: the ingress, to which the ring belongs, and the audio bridge,
// whose incoming edge tells the format. All lookups and format checks come before the ring, so a
// refused stem adds nothing to `inputs`.
util::Result<mappings::PreparedGeneratedAudioIngress, SessionPrepareError> SourcePreparation::generated_audio(
    const declaration::spec::GeneratedAudioIngressSpec& generated) const {
    const auto stem = generated.stem_id;
    const auto* ingress = first_node_bound<CompiledNodeBinding::GeneratedAudioIngress>(
        graph, bindings, [&](const auto& b) { return b.stem == stem; });
    if (ingress == nullptr) return util::fail(e::GeneratedAudioWithoutIngress{stem});
    const auto* bridge =
        first_node_bound<CompiledNodeBinding::AudioBridge>(graph, bindings, [&](const auto& b) { return b.stem == stem; });
    if (bridge == nullptr) return util::fail(e::GeneratedAudioWithoutBridgeEdge{stem});
    // The first edge that ends at the bridge is used. A bridge without one gives the same error as
    // a missing bridge, since in both cases there is no edge to read a format from.
    const auto edge = std::ranges::find_if(
        graph.edges, [&](const graph::compile::ResolvedEdge& candidate) { return candidate.consumer.node == bridge->id(); });
    if (edge == graph.edges.end()) return util::fail(e::GeneratedAudioWithoutBridgeEdge{stem});
    // An edge with no negotiated media and one whose media is not audio both end up as null and
    // fail in the check below.
    const auto* audio = edge->negotiated_media ? edge->negotiated_media->get_if<graph::AudioCaps>() : nullptr;
    // Unlike an external port, this audio may not leave its rate or layout open, because nothing
    // from the session fills them in. Nor are they compared with the session: the mapping carries
    // the edge's own values.
    if (audio == nullptr || !audio->frame_samples || !audio->sample_rate_hz ||
        audio->channel_layout == graph::ChannelLayout::Any) {
        return util::fail(e::GeneratedAudioMedia{stem});
    }
    // `Any` has been refused above, so a layout other than `Mono` counts as two channels. With 480
    // samples a frame, mono gives 480 interleaved samples and the rest 960.
    const std::uint8_t channels = audio->channel_layout == graph::ChannelLayout::Mono ? 1 : 2;

    auto ring = source_ring(ingress->id(), format.source_queue_capacity_frames, closed);
    if (!ring) return util::fail(std::move(ring.error()));
    inputs.push_back(std::move(ring->second));
    return mappings::PreparedGeneratedAudioIngress{
        .sender = std::move(ring->first),
        .stem_id = stem,
        .source_id = generated.source_id,
        .stream_id = generated.stream_id,
        .sample_rate_hz = *audio->sample_rate_hz,
        .channels = channels,
        .samples_per_frame = samples_per_frame(*audio->frame_samples, channels),
    };
}

// The plan edges a paced source waits for: every input of an operator, and every audio endpoint
// route except one declared drop-allowed (a recording's route is paced all the same).
std::vector<graph::EdgeId> paced_edges(const SessionSpec& spec, const WorkerReceiverMappings& mapped) {
    std::vector<graph::EdgeId> paced;
    for (const mappings::PreparedOperatorMapping& op : mapped.operators) {
        for (const mappings::PreparedOperatorInputMapping& input : op.inputs) {
            // Only an input fed by a plan edge has an edge id to wait on; the other kinds of
            // operator input are passed over.
            if (const auto* plan = std::get_if<mappings::PreparedPlanEdgeOperatorInput>(&input)) {
                paced.push_back(plan->edge_id);
            }
        }
    }
    for (const mappings::PreparedWorkerMapping& worker : mapped.workers) {
        const auto endpoint = std::ranges::find(spec.endpoints, worker.endpoint_id,
                                                &declaration::spec::EndpointSpec::endpoint_id);
        // The end check must come first, as it guards the dereference. A worker whose endpoint is
        // not in the spec counts as no recording, and its loss policy alone decides.
        const bool recording =
            endpoint != spec.endpoints.end() && endpoint->operator_id == runtime::plan::multistem_recording_operator_id;
        if (recording || worker.route.loss != graph::LossPolicy::DropAllowed) paced.push_back(worker.edge_id);
    }
    return paced;
}

}  // namespace

// Success always carries a non-null pointer, so callers need no second null check. Which kind of
// binding it holds is still theirs to test.
util::Result<const CompiledNodeBinding*, SessionPrepareError> required_node_binding(
    const compile::CompiledSessionBindings& bindings, graph::NodeId node) {
    const CompiledNodeBinding* binding = bindings.node(node);
    if (binding == nullptr) return util::fail(e::NodeWithoutBinding{node});
    return binding;
}

// With declared stems 1 and 2 and generated stem 5, the largest is 5: the first source output gets
// 6 and the third gets 8. The position counts every output, so an id depends only on the spec and
// not on the order in which branches are prepared.
graph::StemId external_audio_stem_id(const SessionSpec& spec, const SourceOutputSpec& output) noexcept {
    std::uint64_t largest = 0;
    for (const auto& stem : spec.stems) largest = std::max(largest, stem.stem_id.value());
    for (const auto& generated : spec.generated_audio) largest = std::max(largest, generated.stem_id.value());
    // Outputs are compared as whole values. `audio_branch` passes an element of this very list, so
    // the search finds it; the zero below covers an output that is not in the list.
    const auto position = std::ranges::find(spec.source_outputs, output);
    const auto k = position == spec.source_outputs.end()
                       ? std::uint64_t{0}
                       : static_cast<std::uint64_t>(position - spec.source_outputs.begin());
    // The added one keeps the first output clear of the largest stem, and makes its id 1 when
    // there are no stems. Saturating sums stop at the top of the range, where plain ones would
    // wrap round to low ids that declared stems may hold.
    return graph::StemId(util::saturating_add(util::saturating_add(largest, k), std::uint64_t{1}));
}

// `compiled` is taken by value and its parts are read through references until the end. Each step
// returns on its first failure. The order matters: captured stems fill `inputs` first, the
// receiver mapping needs the generated ingresses, and pacing needs both the finished inputs and
// the mapping.
util::Result<PreparedSession, SessionPrepareError> prepare_session_runtime(compile::CompiledSession compiled,
                                                                           const graph::NodeRegistry& registry,
                                                                           const PrepareFormat& format) {
    auto& [spec, graph, plan, bindings] = compiled;

    // Yields two things used apart: the executor, which is paced and then moved into the result,
    // and the external receivers, which go to the receiver mapping.
    auto built = runtime::plan::RealtimePlanExecutor::create(
        plan, graph, registry, graph::RealtimePrepareContext{spec.session_id.value()}, format.frame);
    if (!built) return util::fail(e::PlanExecution{std::move(built.error())});

    // Every ring below is made with this one flag, and the prepared session keeps it, so a single
    // flag covers all source inputs.
    runtime::plan::InputsClosedFlag closed = runtime::plan::make_inputs_closed_flag();
    std::vector<PlanSourceInput> inputs;
    // An upper estimate: typed outputs count here although they make no ring.
    inputs.reserve(spec.stems.size() + spec.source_outputs.size() + spec.generated_audio.size());

    std::vector<mappings::PreparedSourceMapping> sources;
    sources.reserve(spec.stems.size());
    for (const auto& stem : spec.stems) {
        const graph::compile::ResolvedNode* found = nullptr;
        // Written out instead of using `first_node_bound`, because the scan has to go on past the
        // first match to notice a second node for the same stem.
        for (const auto& node : graph.nodes) {
            const CompiledNodeBinding* binding = bindings.node(node.id());
            const auto* capture = binding != nullptr ? binding->get_if<CompiledNodeBinding::CaptureStem>() : nullptr;
            if (capture == nullptr || capture->stem != stem.stem_id) continue;
            if (found != nullptr) return util::fail(e::StemWithSeveralSourceNodes{stem.stem_id});
            found = &node;
        }
        if (found == nullptr) return util::fail(e::StemWithoutSourceNode{stem.stem_id});
        auto ring = source_ring(found->id(), format.source_queue_capacity_frames, closed);
        if (!ring) return util::fail(std::move(ring.error()));
        // `sources` and `inputs` grow together here, so entry i of both belongs to stem i of the
        // spec.
        sources.push_back({stem.stem_id, std::move(ring->first)});
        inputs.push_back(std::move(ring->second));
    }

    // Made after the stem loop, so that whatever it appends to `inputs` lies behind the captured
    // stems.
    const SourcePreparation preparation{spec, graph, plan, bindings, registry, format, closed, inputs};
    std::vector<mappings::PreparedExternalSourceMapping> external;
    external.reserve(spec.source_instances.size());
    for (const auto& instance : spec.source_instances) {
        auto mapping = preparation.external_source(instance);
        if (!mapping) return util::fail(std::move(mapping.error()));
        external.push_back(std::move(*mapping));
    }

    std::vector<mappings::PreparedGeneratedAudioIngress> generated;
    generated.reserve(spec.generated_audio.size());
    for (const auto& entry : spec.generated_audio) {
        auto ingress = preparation.generated_audio(entry);
        if (!ingress) return util::fail(std::move(ingress.error()));
        generated.push_back(std::move(*ingress));
    }

    // The receivers are handed over for good, while `generated` is lent so that matched entries
    // can be moved out of it. It is not itself part of the result, so an entry still in it is
    // released on return.
    auto mapped = map_worker_receivers({spec, graph, plan, bindings, registry}, std::move(built->external_receivers),
                                       generated);
    if (!mapped) return util::fail(std::move(mapped.error()));

    // Every source but the captured stems (pushed, typed and re-entered audio) is paced by what lies
    // downstream of it. A captured stem runs in real time, held back only while its device does not
    // feed a running session: before the session runs, and from a stop's beginning.
    std::vector<graph::NodeId> paced_sources;
    std::vector<graph::NodeId> captured;
    // Position decides the list: with 2 stems and 5 inputs, indexes 0 and 1 are captured and 2 to
    // 4 are paced. This holds only while the stem loop is the first to add to `inputs`.
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        (i < spec.stems.size() ? captured : paced_sources).push_back(inputs[i].source());
    }
    // Has to precede the return, which moves away the executor, the spec and the mappings that
    // this call reads.
    built->executor.pace(paced_sources, paced_edges(spec, *mapped), captured);

    // The spec can be moved only now, since the source steps, the receiver mapping and
    // `paced_edges` all read it by reference. Graph, plan and bindings are not handed on and end
    // with this call.
    return PreparedSession{
        .spec = std::move(spec),
        .executor = std::move(built->executor),
        .source_mappings = std::move(sources),
        .source_inputs = std::move(inputs),
        .worker_mappings = std::move(mapped->workers),
        .operator_mappings = std::move(mapped->operators),
        .external_source_mappings = std::move(external),
        .inputs_closed = std::move(closed),
    };
}

}  // namespace tindervox::session::lifecycle::prepare
