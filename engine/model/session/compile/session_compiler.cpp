// The session compiler's fourteen steps: validation, registry checks, lowering (source nodes,
// endpoint routes, operators and their edges), graph compile and planning.
#include "engine/model/session/compile/session_compiler.h"

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "engine/model/graph/compile/compiler.h"
#include "engine/model/graph/plan/runtime_planner.h"
#include "engine/model/session/compile/lowering.h"
#include "engine/model/contract/source/source_contract.h"
#include "engine/util/secret_string.h"

namespace tindervox::session::compile {
namespace {

using declaration::spec::ConnectionSpec;
using declaration::spec::OperatorOutputOrigin;
using declaration::spec::SourceOutputOrigin;
using declaration::spec::StemOrigin;
using graph::compile::OutputPortRef;
using graph::compile::Pipeline;

using VoidResult = util::Result<void, SessionCompileError>;

// The converting constructor of SessionCompileError puts the fault into a Declaration. The result
// is a bare std::unexpected, so the same helper can end functions whose results carry different
// value types, such as a node config or a Lowered.
std::unexpected<SessionCompileError> declaration_error(session::error::SessionError error) {
    return util::fail(SessionCompileError(std::move(error)));
}

std::unexpected<SessionCompileError> unknown_stem(graph::StemId stem) {
    return declaration_error(session::error::UnknownStem{stem});
}

std::unexpected<SessionCompileError> unknown_endpoint(graph::EndpointId endpoint) {
    return declaration_error(session::error::UnknownEndpoint{endpoint});
}

std::unexpected<SessionCompileError> unknown_operator_instance(graph::OperatorInstanceId instance) {
    return declaration_error(session::error::UnknownOperatorInstance{instance});
}

// True only for stems listed in spec.stems. A stem that a lowerer brought back into the graph has
// an entry in the stem node map but is not captured, so callers that accept both kinds must test
// both places.
bool is_captured_stem(const SessionSpec& spec, graph::StemId stem) {
    for (const auto& captured : spec.stems) {
        if (captured.stem_id == stem) return true;
    }
    return false;
}

// The pointer goes into spec.endpoints, so it holds only while the spec is neither moved nor
// changed. Null means that no endpoint has this id, and the callers turn that into an
// UnknownEndpoint fault.
const EndpointSpec* find_endpoint(const SessionSpec& spec, graph::EndpointId id) {
    for (const auto& endpoint : spec.endpoints) {
        if (endpoint.endpoint_id == id) return &endpoint;
    }
    return nullptr;
}

bool has_source_instance(const SessionSpec& spec, graph::SourceInstanceId id) {
    for (const auto& instance : spec.source_instances) {
        if (instance.source_instance_id == id) return true;
    }
    return false;
}

// The settings of a route from a stem or a typed source output into an endpoint: the endpoint's
// declared settings carrying the media of the input they enter, or none to leave them to the graph
// compiler's presets.
std::optional<graph::RouteSettings> endpoint_route(const EndpointSpec& endpoint, const graph::PortSpec& input) {
    if (!endpoint.route_settings) return std::nullopt;
    auto settings = *endpoint.route_settings;
    // Only the copy is changed. Whatever media the declared settings carried is replaced by that
    // of the chosen input port, so one endpoint can be reached through ports of different media.
    settings.media = input.media();
    return settings;
}

void connect(Pipeline& pipeline, OutputPortRef from, graph::compile::InputPortRef to,
             std::optional<graph::RouteSettings> settings) {
    // Absent settings must take the plain connect call, because passing default-built settings to
    // connect_with would count as an explicit choice and bypass the presets.
    if (settings) {
        pipeline.connect_with(std::move(from), std::move(to), std::move(*settings));
    } else {
        pipeline.connect(std::move(from), std::move(to));
    }
}

// The origin an endpoint fed by an operator reports: its single source stem, else the source found
// by walking up a chain of single-input operators, else the operator output itself.
StreamOrigin attributed_origin(const SessionSpec& spec, const OperatorOutputOrigin& origin,
                               const std::optional<graph::StemId>& source_stem) {
    if (source_stem) return StemOrigin{*source_stem};
    // Operators that feed each other in a ring would keep the walk going for ever. With A fed by B
    // and B fed by A, the third insert finds A again and returns false, so the loop ends and the
    // starting output is reported.
    std::unordered_set<graph::OperatorInstanceId> visited;
    auto current = origin.operator_instance_id;
    while (visited.insert(current).second) {
        const ConnectionSpec* single_input = nullptr;
        bool several = false;
        for (const auto& connection : spec.connections) {
            const auto* target = std::get_if<graph::OperatorInstanceId>(&connection.target);
            if (target == nullptr || *target != current) continue;
            // The first match finds single_input still null and leaves this false; a second match
            // sets it and stops the scan. Two connections count as several even when they come
            // from the same origin, and edges added by lowerers are not counted at all.
            several = single_input != nullptr;
            if (several) break;
            single_input = &connection;
        }
        // An operator with no declared input, or with more than one, has no single source to name,
        // so the walk gives up here.
        if (single_input == nullptr || several) break;
        const auto& input = single_input->origin;
        if (const auto* upstream = std::get_if<OperatorOutputOrigin>(&input)) {
            current = upstream->operator_instance_id;
            continue;
        }
        // What is left after the operator case is a stem or a source output. For a chain where a
        // source output feeds O1 and O1 feeds O2, an endpoint on O2 therefore reports that source
        // output.
        if (const auto* stem = std::get_if<StemOrigin>(&input)) return StemOrigin{stem->stem_id};
        return input;
    }
    // The fallback is the output the walk started from, not the operator where it stopped. If O2
    // is fed by O1 and O1 has two inputs, the endpoint reports the output of O2.
    return origin;
}

// What the lowering stage builds before the graph is handed over.
struct LoweringState {
    // Nodes and edges are only ever added here during lowering. The maps below hold handles or ids
    // of nodes in this pipeline, so they mean nothing for another one.
    Pipeline pipeline;
    // Filled by the lowerers in the source step and searched by each later step that starts an
    // edge at a stem.
    StemNodes stem_nodes;
    SourceNodes source_nodes;
    SourceOutputNodes source_output_nodes;
    CompiledSessionBindings bindings;
    // Complete before the first operator edge is made, so routes can name operators in any order
    // of declaration.
    OperatorNodes operator_nodes;
};

// Called once for each route into an endpoint, so an endpoint with two routes gets two nodes, told
// apart by the route id in their bindings. The origin is passed separately because a route from an
// operator may report a source further up instead of its own origin.
graph::compile::NodeHandle add_endpoint_node(LoweringState& state, const EndpointSpec& endpoint,
                                             graph::NodeConfig config, const ConnectionSpec& route,
                                             StreamOrigin origin) {
    const auto node = state.pipeline.add_node(endpoint.node_type_id, std::move(config));
    state.bindings.insert_node(node.id(), CompiledNodeBinding::EndpointNode{endpoint.connector_id, std::move(origin),
                                                                            route.route_id, endpoint.endpoint_id});
    return node;
}

using FedInputs = std::vector<std::pair<graph::EdgeId, error::FedOperatorInput>>;

// The edges of a lowered graph that go into an operator's input port, in edge order.
FedInputs operator_inputs(const graph::compile::GraphSpec& graph, const CompiledSessionBindings& bindings) {
    FedInputs inputs;
    for (const auto& edge : graph.edges) {
        // Nodes without a binding, and nodes bound as something other than an operator, are
        // skipped. An edge into an endpoint therefore never gets an entry.
        const auto* binding = bindings.node(edge.consumer.node);
        const auto* op = binding == nullptr ? nullptr : binding->get_if<CompiledNodeBinding::OperatorNode>();
        if (op == nullptr) continue;
        inputs.emplace_back(edge.id, error::FedOperatorInput{op->operator_instance, edge.consumer.port});
    }
    return inputs;
}

// A graph fault, naming the operator input its edge feeds when it feeds one.
SessionCompileError graph_error(graph::compile::CompileError failure, FedInputs& inputs) {
    // Read before the failure is moved into the result below.
    const auto edge = failure.edge();
    for (auto& [id, input] : inputs) {
        // The matching entry is moved out, which is why the list comes in as a mutable reference
        // and should serve one failure only.
        if (edge == id) return error::Graph{std::move(failure), std::move(input)};
    }
    return error::Graph{std::move(failure)};
}

}  // namespace

// The bindings are keyed by the node ids of this graph, so the two must come from the same
// lowering. They are separate members because the graph is handed to the graph compiler while the
// bindings wait for the finished session.
struct SessionCompiler::Lowered {
    graph::compile::GraphSpec graph;
    CompiledSessionBindings bindings;
};

// The order of the lowerers matters: they run in this order, and the first one to offer a config
// for a stem wins. The source registry may be null, in which case a spec with a source instance is
// rejected and one without still compiles.
SessionCompiler::SessionCompiler(Lowerers lowerers, const graph::NodeRegistry& node_registry,
                                 const endpoint::EndpointOperatorCatalog& endpoint_operators,
                                 const extensions::source::SourceRegistry* source_registry,
                                 graph::plan::FrameSpec frame)
    : lowerers_(std::move(lowerers)),
      node_registry_(node_registry),
      endpoint_operators_(endpoint_operators),
      source_registry_(source_registry),
      frame_(frame) {}

// The first failure ends the compile and is the only one reported, so the order of the checks
// decides which fault a host sees. The spec is taken by value because it ends up inside the
// compiled session; until then each step only reads it.
util::Result<CompiledSession, SessionCompileError> SessionCompiler::compile(SessionSpec spec) const {
    if (auto valid = spec.validate(); !valid) return declaration_error(std::move(valid.error()));
    if (auto ok = check_sources(spec); !ok) return util::fail(std::move(ok.error()));
    if (auto ok = check_endpoint_operators(spec); !ok) return util::fail(std::move(ok.error()));
    if (auto ok = check_operators(spec); !ok) return util::fail(std::move(ok.error()));

    auto lowered = lower_graph_spec(spec);
    if (!lowered) return util::fail(std::move(lowered.error()));

    // Gathered before the next line moves the graph away, since the edges could not be read from
    // it afterwards. The list is used only if the graph compile fails.
    auto fed_inputs = operator_inputs(lowered->graph, lowered->bindings);
    auto graph = graph::compile::Compiler{}.compile(std::move(lowered->graph), node_registry_);
    if (!graph) return util::fail(graph_error(std::move(graph.error()), fed_inputs));
    auto plan = graph::plan::RuntimePlanner::plan(*graph, frame_);
    if (!plan) return util::fail(SessionCompileError(std::move(plan.error())));

    // The spec, graph and bindings are given up only here, after the last step that can fail or
    // read them.
    return CompiledSession{std::move(spec), std::move(*graph), std::move(*plan), std::move(lowered->bindings)};
}

// A captured stem uses the endpoint's own config and no lowerer is asked. For any other stem the
// lowerers are tried in order until one answers, and if none does the stem is reported as unknown.
util::Result<graph::NodeConfig, SessionCompileError> SessionCompiler::endpoint_config_for_stem(
    std::span<const std::shared_ptr<const SessionGraphLowerer>> lowerers, const SessionSpec& spec, graph::StemId stem,
    const EndpointSpec& endpoint, graph::RouteId route) {
    if (is_captured_stem(spec, stem)) return endpoint_node_config(endpoint);
    for (const auto& lowerer : lowerers) {
        auto config = lowerer->endpoint_config(spec, stem, endpoint, route);
        // Three outcomes are kept apart: an error stops the search, an empty optional means this
        // lowerer does not handle the stem, and a filled one is the answer.
        if (!config) return util::fail(std::move(config.error()));
        if (*config) return std::move(**config);
    }
    return unknown_stem(stem);
}

VoidResult SessionCompiler::check_sources(const SessionSpec& spec) const {
    for (const auto& instance : spec.source_instances) {
        const auto& type_id = instance.source_type_id;
        const auto factory = source_registry_ ? source_registry_->factory(type_id) : nullptr;
        // Passing this test also proves that the registry is not null, which the validate_config
        // call below relies on.
        if (!factory) return util::fail(SessionCompileError(error::UnknownExternalSource{type_id}));

        extensions::source::SourceConfig config;
        for (const auto& [key, value] : instance.configuration) config.emplace(key, util::SecretString(value));
        // Configuration is checked before output ports and the node type, so an instance with
        // several faults reports its configuration first.
        if (auto valid = source_registry_->validate_config(type_id, config); !valid) {
            return util::fail(
                SessionCompileError(error::InvalidExternalSourceConfiguration{type_id, valid.error().to_string()}));
        }

        const auto& manifest = factory->manifest();
        for (const auto& output : spec.source_outputs) {
            // Outputs of other instances are left to the turn of their own instance, because each
            // must be looked up in the manifest of its own source type.
            if (output.source_instance_id != instance.source_instance_id) continue;
            if (manifest.output(output.port_name) == nullptr) {
                return util::fail(SessionCompileError(error::UnknownExternalSourceOutput{type_id, output.port_name}));
            }
        }

        // The source type id is used unchanged as a node type id, so a source type must be known
        // to both registries under the same string.
        if (const graph::NodeTypeId node_type(type_id); !node_registry_.contains(node_type)) {
            return util::fail(SessionCompileError(error::UnknownSourceNodeType{node_type}));
        }
    }
    return {};
}

VoidResult SessionCompiler::check_endpoint_operators(const SessionSpec& spec) const {
    for (const auto& endpoint : spec.endpoints) {
        const auto registered = endpoint_operators_.node_type_for_operator(endpoint.operator_id);
        if (!registered) return util::fail(SessionCompileError(error::UnknownOperator{endpoint.operator_id}));
        // If the registry gives type X for the operator and the endpoint declares Y, the error
        // carries X as resolved and Y as expected.
        if (*registered != endpoint.node_type_id) {
            return util::fail(SessionCompileError(
                error::OperatorNodeTypeMismatch{endpoint.operator_id, *registered, endpoint.node_type_id}));
        }
    }
    return {};
}

VoidResult SessionCompiler::check_operators(const SessionSpec& spec) const {
    // Every operator id first, so an unknown operator is reported before any port fault.
    for (const auto& instance : spec.operators) {
        if (!node_registry_.async_factory_by_operator(instance.operator_id)) {
            return util::fail(SessionCompileError(error::UnknownAsyncOperator{instance.operator_id}));
        }
    }
    for (const auto& instance : spec.operators) {
        // Dereferenced without a null test because the loop above has already returned for an
        // operator id that has no factory.
        const auto& manifest = node_registry_.async_factory_by_operator(instance.operator_id)->manifest();
        // Keyed by the name of the port that was selected, not by what the connection wrote, so
        // connections that reach one port in different ways are counted together.
        std::unordered_map<std::string, std::size_t> connected;
        for (const auto& connection : spec.connections) {
            const auto* target = std::get_if<graph::OperatorInstanceId>(&connection.target);
            if (target == nullptr || *target != instance.operator_instance_id) continue;
            auto port = select_operator_port(manifest, graph::PortDirection::Input, connection.input_port);
            if (!port) return util::fail(std::move(port.error()));
            auto& count = connected[port->name()];
            // On a port of multiplicity One the first connection sees 0 and raises it to 1, and
            // the second sees 1 and fails. Ports of other multiplicities are counted without a
            // limit.
            if (count > 0 && port->multiplicity() == graph::PortMultiplicity::One) {
                return util::fail(SessionCompileError(
                    error::DuplicateOperatorInputConnection{instance.operator_instance_id, port->name()}));
            }
            ++count;
        }
        for (const auto& port : manifest.descriptor().inputs()) {
            if (port.direction() != graph::PortDirection::Input || !port.required()) continue;
            // Only declared connections fill this map. A required input that just a lowerer would
            // feed later is reported as missing here.
            if (!connected.contains(port.name())) {
                return util::fail(SessionCompileError(
                    error::MissingRequiredOperatorInput{instance.operator_instance_id, port.name()}));
            }
        }
    }
    return {};
}

// The order of the passes is a dependency order: source nodes before routes that leave them, and
// all operator nodes before any operator edge. Everything is built in a local state, so an early
// return drops the half-built graph whole.
util::Result<SessionCompiler::Lowered, SessionCompileError> SessionCompiler::lower_graph_spec(
    const SessionSpec& spec) const {
    LoweringState state;

    const auto endpoint_descriptor =
        [&](const EndpointSpec& endpoint) -> util::Result<graph::NodeDescriptor, SessionCompileError> {
        const auto definition = node_registry_.definition(endpoint.node_type_id);
        // Shared by the three passes that end at an endpoint; each needs the descriptor to select
        // the input port.
        if (!definition) return util::fail(SessionCompileError(error::UnknownEndpointNodeType{endpoint.node_type_id}));
        return definition->descriptor();
    };

    // Source nodes.
    SourceLoweringContext context{state.pipeline, state.stem_nodes, state.source_nodes, state.source_output_nodes,
                                  state.bindings, source_registry_};
    for (const auto& lowerer : lowerers_) {
        // Later passes look stems and sources up in the maps filled here and treat a missing entry
        // as an error, so this has to run first.
        if (auto ok = lowerer->lower_source_nodes(spec, context); !ok) return util::fail(std::move(ok.error()));
    }

    // Routes from stems (captured or re-entered) to endpoints.
    for (const auto& route : spec.connections) {
        const auto* endpoint_id = std::get_if<graph::EndpointId>(&route.target);
        const auto* origin = std::get_if<StemOrigin>(&route.origin);
        if (endpoint_id == nullptr || origin == nullptr) continue;
        const auto stem = origin->stem_id;
        // Tested before the endpoint lookup, so a route with both an unknown stem and an unknown
        // endpoint reports the stem.
        if (!is_captured_stem(spec, stem) && !state.stem_nodes.contains(stem)) return unknown_stem(stem);
        const auto* endpoint = find_endpoint(spec, *endpoint_id);
        if (endpoint == nullptr) return unknown_endpoint(*endpoint_id);
        const auto stem_node = state.stem_nodes.find(stem);
        // Still needed after the test above, which lets a captured stem through even if no lowerer
        // made a node for it.
        if (stem_node == state.stem_nodes.end()) return unknown_stem(stem);
        auto config = endpoint_config_for_stem(lowerers_, spec, stem, *endpoint, route.route_id);
        if (!config) return util::fail(std::move(config.error()));
        const auto node = add_endpoint_node(state, *endpoint, std::move(*config), route, route.origin);
        auto descriptor = endpoint_descriptor(*endpoint);
        if (!descriptor) return util::fail(std::move(descriptor.error()));
        auto input = select_endpoint_input(*descriptor, route.input_port);
        if (!input) return util::fail(std::move(input.error()));
        // A stem always leaves its node through the fixed audio port; only the endpoint side has a
        // port to select.
        connect(state.pipeline, {stem_node->second, std::string(audio_port)}, node.in_(input->name()),
                endpoint_route(*endpoint, *input));
    }

    // Routes from typed source outputs to endpoints.
    for (const auto& route : spec.connections) {
        const auto* endpoint_id = std::get_if<graph::EndpointId>(&route.target);
        const auto* origin = std::get_if<SourceOutputOrigin>(&route.origin);
        if (endpoint_id == nullptr || origin == nullptr) continue;
        if (!has_source_instance(spec, origin->source_instance_id)) {
            return declaration_error(session::error::UnknownSourceInstance{origin->source_instance_id});
        }
        const auto* endpoint = find_endpoint(spec, *endpoint_id);
        if (endpoint == nullptr) return unknown_endpoint(*endpoint_id);
        auto from = external_source_output_ref(origin->source_instance_id, origin->port_name, state.source_nodes,
                                               state.source_output_nodes);
        if (!from) return util::fail(std::move(from.error()));
        auto descriptor = endpoint_descriptor(*endpoint);
        if (!descriptor) return util::fail(std::move(descriptor.error()));
        auto input = select_endpoint_input(*descriptor, route.input_port);
        if (!input) return util::fail(std::move(input.error()));
        // No stem is involved, so the lowerers are not asked for a config and the endpoint's own
        // one is used.
        const auto node = add_endpoint_node(state, *endpoint, endpoint_node_config(*endpoint), route, route.origin);
        connect(state.pipeline, std::move(*from), node.in_(input->name()), endpoint_route(*endpoint, *input));
    }

    // Operator nodes.
    for (const auto& instance : spec.operators) {
        const auto factory = node_registry_.async_factory_by_operator(instance.operator_id);
        if (!factory) return util::fail(SessionCompileError(error::UnknownAsyncOperator{instance.operator_id}));
        const auto& manifest = factory->manifest();
        const auto node = state.pipeline.add_node(manifest.descriptor().type_id(), instance.config);
        // This binding is how operator_inputs later recognises the node and names the instance in
        // an edge fault.
        state.bindings.insert_node(node.id(), CompiledNodeBinding::OperatorNode{instance.operator_instance_id});
        state.operator_nodes.insert_or_assign(
            instance.operator_instance_id,
            LoweredOperator{manifest, operator_source_stem_id(spec, instance.operator_instance_id), node.id()});
    }

    // Routes into operator inputs.
    for (const auto& route : spec.connections) {
        const auto* target_id = std::get_if<graph::OperatorInstanceId>(&route.target);
        if (target_id == nullptr) continue;
        const auto target = state.operator_nodes.find(*target_id);
        if (target == state.operator_nodes.end()) return unknown_operator_instance(*target_id);
        const auto& manifest = target->second.manifest;
        auto input = select_operator_port(manifest, graph::PortDirection::Input, route.input_port);
        if (!input) return util::fail(std::move(input.error()));

        // The default value is a placeholder that each branch replaces. Keeping a Result lets the
        // source branch store its failure for the single check after the branches.
        util::Result<OutputPortRef, SessionCompileError> from = OutputPortRef{};
        // A copy of the consumer's input settings, because the payload bound may be filled in
        // below for this one edge.
        graph::RouteSettings settings = manifest.input_route();
        if (const auto* stem = std::get_if<StemOrigin>(&route.origin)) {
            const auto stem_node = state.stem_nodes.find(stem->stem_id);
            if (stem_node == state.stem_nodes.end()) return unknown_stem(stem->stem_id);
            from = OutputPortRef{stem_node->second, std::string(audio_port)};
        } else if (const auto* upstream = std::get_if<OperatorOutputOrigin>(&route.origin)) {
            const auto producer = state.operator_nodes.find(upstream->operator_instance_id);
            if (producer == state.operator_nodes.end()) {
                return unknown_operator_instance(upstream->operator_instance_id);
            }
            auto output =
                select_operator_port(producer->second.manifest, graph::PortDirection::Output, upstream->port_name);
            if (!output) return util::fail(std::move(output.error()));
            from = OutputPortRef{producer->second.node, output->name()};
            // Between two operators every signal, audio too, travels on a typed edge, which needs a
            // payload bound; an input made for the realtime path may leave it open, and then the
            // producer's own output bound holds.
            if (!settings.max_payload_bytes) {
                // With the input open and a producer bound of 4096, the edge gets 4096. An input
                // that sets 1024 keeps 1024, whatever the producer says, and if both are open the
                // bound stays absent.
                settings.max_payload_bytes = producer->second.manifest.output_route().max_payload_bytes;
            }
        } else {
            // The last branch assumes a source output. An origin of any other kind would make
            // std::get throw instead of returning an error, so a new kind needs its own branch
            // above.
            const auto& source = std::get<SourceOutputOrigin>(route.origin);
            from = external_source_output_ref(source.source_instance_id, source.port_name, state.source_nodes,
                                              state.source_output_nodes);
        }
        if (!from) return util::fail(std::move(from.error()));
        state.pipeline.connect_with(std::move(*from), {target->second.node, input->name()}, std::move(settings));
    }

    // Operator edges of the lowerers.
    for (const auto& lowerer : lowerers_) {
        // Runs when all declared operators have nodes and their declared input edges exist. A
        // lowerer receives the pipeline and the bindings, so it can add nodes as well as edges.
        if (auto ok = lowerer->lower_operator_edges(spec, state.pipeline, state.operator_nodes, state.bindings); !ok) {
            return util::fail(std::move(ok.error()));
        }
    }

    // Routes from operator outputs to endpoints.
    for (const auto& route : spec.connections) {
        const auto* endpoint_id = std::get_if<graph::EndpointId>(&route.target);
        const auto* origin = std::get_if<OperatorOutputOrigin>(&route.origin);
        if (endpoint_id == nullptr || origin == nullptr) continue;
        const auto upstream = state.operator_nodes.find(origin->operator_instance_id);
        if (upstream == state.operator_nodes.end()) return unknown_operator_instance(origin->operator_instance_id);
        const auto& lowered = upstream->second;
        const auto* endpoint = find_endpoint(spec, *endpoint_id);
        if (endpoint == nullptr) return unknown_endpoint(*endpoint_id);
        auto descriptor = endpoint_descriptor(*endpoint);
        if (!descriptor) return util::fail(std::move(descriptor.error()));
        auto input = select_endpoint_input(*descriptor, route.input_port);
        if (!input) return util::fail(std::move(input.error()));
        util::Result<graph::NodeConfig, SessionCompileError> config = endpoint_node_config(*endpoint);
        // An operator that goes back to one source stem gives its endpoint the config of that
        // stem, which a lowerer may supply if the stem is not captured. Without such a stem the
        // endpoint's own config from the line above stays.
        if (lowered.source_stem) {
            config = endpoint_config_for_stem(lowerers_, spec, *lowered.source_stem, *endpoint, route.route_id);
            if (!config) return util::fail(std::move(config.error()));
        }
        // The binding may name a stem or source further up, while the edge below still starts at
        // this operator's output.
        const auto node = add_endpoint_node(state, *endpoint, std::move(*config), route,
                                            attributed_origin(spec, *origin, lowered.source_stem));
        auto output = select_operator_port(lowered.manifest, graph::PortDirection::Output, origin->port_name);
        if (!output) return util::fail(std::move(output.error()));
        // The operator decides how its outputs travel; settings declared on the endpoint do not apply
        // to a route fed by an operator.
        state.pipeline.connect_with({lowered.node, output->name()}, node.in_(input->name()),
                                    lowered.manifest.output_route());
    }

    // Only the graph and the bindings leave this function. The lookup maps are dropped with the
    // state, since the edges already hold what was resolved through them.
    return Lowered{std::move(state.pipeline).build(), std::move(state.bindings)};
}

}  // namespace tindervox::session::compile
