// Port selection, endpoint configurations, typed source output references and the source stem of an
// operator.
#include "engine/model/session/compile/lowering.h"

#include <span>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

namespace tindervox::session::compile {
namespace {

using declaration::spec::OperatorOutputOrigin;
using declaration::spec::SourceOutputOrigin;
using declaration::spec::StemOrigin;

// The stems met below one operator: the first, and whether any other differed from it.
struct StemSummary {
    std::optional<graph::StemId> first;
    bool mixed = false;

    // Folds another summary into this one. With first 1, merging another 1 changes nothing, while
    // merging 2 sets `mixed` and keeps 1 as the first. Once set, `mixed` is not cleared by later
    // merges.
    void merge(const StemSummary& other) {
        // An empty summary takes over the other as a whole, its `mixed` flag included, so a
        // conflict found further up is not lost.
        if (!first) {
            *this = other;
            return;
        }
        mixed = mixed || other.mixed || (other.first && *other.first != *first);
    }
};

}  // namespace

bool is_audio_port(const graph::PortSpec& port) noexcept {
    return port.signal().signal_class.is_audio();
}

graph::NodeConfig endpoint_node_config(const EndpointSpec& endpoint) { return endpoint.configuration; }

util::Result<graph::PortSpec, SessionCompileError> select_operator_port(
    const graph::operators::AsyncOperatorManifest& manifest, graph::PortDirection direction,
    const std::optional<std::string>& name) {
    const auto& descriptor = manifest.descriptor();
    const std::span<const graph::PortSpec> ports =
        direction == graph::PortDirection::Input ? descriptor.inputs() : descriptor.outputs();
    // An empty string still counts as a given name: it is compared with the port names and does
    // not fall back to the single port.
    if (name) {
        for (const auto& port : ports) {
            if (port.name() == *name) return port;
        }
        return util::fail(SessionCompileError(error::UnknownOperatorPort{manifest.operator_id(), *name, direction}));
    }
    // Both an empty list and one with two or more ports miss this test and end as ambiguous.
    if (ports.size() == 1) return ports.front();
    return util::fail(SessionCompileError(error::AmbiguousOperatorPort{manifest.operator_id(), direction}));
}

util::Result<graph::PortSpec, SessionCompileError> select_endpoint_input(const graph::NodeDescriptor& descriptor,
                                                                         const std::optional<std::string>& name) {
    const auto inputs = descriptor.inputs();
    if (name) {
        for (const auto& port : inputs) {
            if (port.name() == *name) return port;
        }
        return util::fail(SessionCompileError(error::UnknownEndpointInputPort{descriptor.type_id(), *name}));
    }
    if (inputs.size() == 1) return inputs.front();
    return util::fail(SessionCompileError(error::AmbiguousEndpointInput{descriptor.type_id(), inputs.size()}));
}

std::optional<graph::StemId> operator_source_stem_id(const SessionSpec& spec, graph::OperatorInstanceId instance) {
    // Groups the connections by the operator they feed. The pointers lead into `spec.connections`,
    // which stays unchanged during the walk. An operator that nothing feeds gets no entry, which
    // `enter` relies on.
    std::unordered_map<graph::OperatorInstanceId, std::vector<const declaration::spec::StreamOrigin*>> inputs;
    for (const auto& connection : spec.connections) {
        if (const auto* target = std::get_if<graph::OperatorInstanceId>(&connection.target)) {
            inputs[*target].push_back(&connection.origin);
        }
    }

    // A depth-first walk upstream with an explicit stack, so a long operator chain cannot exhaust
    // the thread's stack. Operators already summarised are not walked again: on graphs where paths
    // share operators (diamonds) the naive walk is exponential. Any failure anywhere upstream makes
    // the answer none, so only successful summaries are kept.
    struct Frame {
        graph::OperatorInstanceId id;
        // Index of the origin to look at next, so that a frame resumes where it stopped once an
        // upstream operator is finished.
        std::size_t next_input = 0;
        StemSummary stems;
    };
    std::vector<Frame> path;
    // Holds the same ids as `path`, so a cycle is found by a lookup instead of a scan.
    std::unordered_set<graph::OperatorInstanceId> on_path;
    std::unordered_map<graph::OperatorInstanceId, StemSummary> summarised;

    // Starts a frame for an operator. It refuses one that is already on the path, which means a
    // cycle, and one without inputs. The callers turn either refusal into an answer of none.
    const auto enter = [&](graph::OperatorInstanceId id) {
        const auto found = inputs.find(id);
        if (on_path.contains(id) || found == inputs.end()) return false;
        on_path.insert(id);
        path.push_back(Frame{id, 0, {}});
        return true;
    };

    if (!enter(instance)) return std::nullopt;
    while (!path.empty()) {
        auto& frame = path.back();
        // The lookup cannot miss, because `enter` admits only operators that have an entry.
        const auto& origins = inputs.find(frame.id)->second;
        if (frame.next_input == origins.size()) {
            // The frame is moved out before `pop_back` destroys it, as its id and stems are still
            // needed below.
            const auto done = std::move(frame);
            path.pop_back();
            on_path.erase(done.id);
            // The last frame to go belongs to the operator that was asked about. If it takes stem
            // 1 directly and stem 1 again through another operator, the answer is 1. If the other
            // path brings stem 4, it is none.
            if (path.empty()) return done.stems.mixed ? std::nullopt : done.stems.first;
            summarised.emplace(done.id, done.stems);
            path.back().stems.merge(done.stems);
            continue;
        }
        // The index moves on before an upstream operator is entered, otherwise the resumed frame
        // would take the same origin again. A successful `enter` may also reallocate `path` and
        // leave `frame` dangling, so it is not touched after that and is fetched anew on the next
        // turn.
        const auto& origin = *origins[frame.next_input++];
        if (const auto* stem = std::get_if<StemOrigin>(&origin)) {
            frame.stems.merge(StemSummary{stem->stem_id});
        } else if (const auto* upstream = std::get_if<OperatorOutputOrigin>(&origin)) {
            // A second path to a finished operator takes its kept summary instead of walking it
            // again.
            if (const auto known = summarised.find(upstream->operator_instance_id); known != summarised.end()) {
                frame.stems.merge(known->second);
            } else if (!enter(upstream->operator_instance_id)) {
                return std::nullopt;
            }
        } else {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

util::Result<graph::compile::OutputPortRef, SessionCompileError> external_source_output_ref(
    graph::SourceInstanceId instance, std::string_view port_name, const SourceNodes& source_nodes,
    const SourceOutputNodes& source_output_nodes) {
    // The ingress node is tried first and wins over the source node. If output "pcm" has ingress
    // node 7, the result is node 7 with port "audio". Without an ingress node, and with source
    // node 4, it is node 4 with port "pcm".
    if (const auto ingress = source_output_nodes.find({instance, std::string(port_name)});
        ingress != source_output_nodes.end()) {
        return graph::compile::OutputPortRef{ingress->second, std::string(audio_port)};
    }
    if (const auto source = source_nodes.find(instance); source != source_nodes.end()) {
        // The port name is passed on unchecked: this function does not ask whether the source node
        // has such a port.
        return graph::compile::OutputPortRef{source->second, std::string(port_name)};
    }
    return util::fail(
        SessionCompileError(session::error::SessionError(session::error::UnknownSourceInstance{instance})));
}

}  // namespace tindervox::session::compile
