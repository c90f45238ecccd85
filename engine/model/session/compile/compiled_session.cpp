// Bindings of a compiled session and the debug and listing forms tests and logs read them in.
#include "engine/model/session/compile/compiled_session.h"

#include <algorithm>
#include <iterator>
#include <vector>

#include <fmt/format.h>

#include "engine/model/graph/overloaded.h"
#include "engine/model/graph/plan/runtime_plan.h"
#include "engine/util/debug.h"

namespace tindervox::session::compile {
namespace {

using graph::detail::Overloaded;

}  // namespace

// Turns the variant into text by visiting it with one lambda per alternative and no catch-all, so
// a new kind of origin does not build until it gets a form here. A source output's port name is
// plain text and is quoted, while an operator output's port name may be absent and goes through
// the optional helper.
std::string debug_form(const StreamOrigin& origin) {
    using namespace declaration::spec;
    return std::visit(
        Overloaded{
            [](const StemOrigin& o) { return util::DebugTuple("Stem").field(debug_form(o.stem_id)).finish(); },
            [](const SourceOutputOrigin& o) {
                return util::DebugStruct("SourceOutput")
                    .field("port_name", util::debug_quote(o.port_name))
                    .field("source_instance_id", debug_form(o.source_instance_id))
                    .field("stream_id", fmt::format("{}", o.stream_id))
                    .field("source_id", fmt::format("{}", o.source_id))
                    .finish();
            },
            [](const OperatorOutputOrigin& o) {
                return util::DebugStruct("OperatorOutput")
                    .field("port_name", util::debug_optional_text(o.port_name))
                    .field("operator_instance_id", debug_form(o.operator_instance_id))
                    .finish();
            },
        },
        origin);
}

// An endpoint's origin is rendered by the overload above, so its text nests inside this one. The
// field order below is part of the result: reordering the calls changes the listings built from
// it.
std::string debug_form(const CompiledNodeBinding& binding) {
    using B = CompiledNodeBinding;
    return std::visit(
        Overloaded{
            [](const B::CaptureStem& b) {
                return util::DebugStruct("CaptureStem").field("stem", debug_form(b.stem)).finish();
            },
            [](const B::ExternalSource& b) {
                return util::DebugStruct("ExternalSource").field("source", debug_form(b.source)).finish();
            },
            [](const B::ExternalAudioIngress& b) {
                return util::DebugStruct("ExternalAudioIngress")
                    .field("port", util::debug_quote(b.port))
                    .field("source", debug_form(b.source))
                    .finish();
            },
            [](const B::OperatorNode& b) {
                // The label is `operator`, although the member is `operator_instance`, because the
                // plain word is a C++ keyword.
                return util::DebugStruct("OperatorNode").field("operator", debug_form(b.operator_instance)).finish();
            },
            [](const B::EndpointNode& b) {
                return util::DebugStruct("EndpointNode")
                    .field("connector_id",
                           util::debug_optional(b.connector_id, [](std::uint64_t id) { return fmt::format("{}", id); }))
                    .field("origin", debug_form(b.origin))
                    .field("route_id", debug_form(b.route_id))
                    .field("endpoint_id", debug_form(b.endpoint_id))
                    .finish();
            },
            [](const B::GeneratedAudioIngress& b) {
                return util::DebugStruct("GeneratedAudioIngress").field("stem", debug_form(b.stem)).finish();
            },
            [](const B::AudioBridge& b) {
                return util::DebugStruct("AudioBridge")
                    .field("stem", debug_form(b.stem))
                    .field("operator", debug_form(b.operator_instance))
                    .finish();
            },
        },
        binding.value());
}

void CompiledSessionBindings::insert_node(graph::NodeId node, CompiledNodeBinding binding) {
    // Unlike `operator[]`, this call needs no default-constructed binding, which the class does
    // not offer.
    bindings_.insert_or_assign(node, std::move(binding));
}

// The pointer leads into the map and survives later inserts, since an unordered map does not move
// its elements when it rehashes. Binding the same node again assigns in place, so a pointer
// already held then shows the new binding.
const CompiledNodeBinding* CompiledSessionBindings::node(graph::NodeId node) const noexcept {
    const auto it = bindings_.find(node);
    return it == bindings_.end() ? nullptr : &it->second;
}

std::string listing(const CompiledSessionBindings& bindings) {
    std::vector<const CompiledSessionBindings::Map::value_type*> entries;
    entries.reserve(bindings.size());
    for (const auto& entry : bindings) entries.push_back(&entry);
    // The map's own order is unspecified and may differ between runs. Node ids are unique keys, so
    // sorting by them leaves no ties and gives one fixed text.
    std::ranges::sort(entries, {}, [](const auto* entry) { return entry->first; });
    std::string out;
    for (const auto* entry : entries) {
        // Node 3 bound to the capture of stem 1 gives `binding 3 CaptureStem { stem: StemId(1) }`
        // and a line break. No bindings give an empty string.
        fmt::format_to(std::back_inserter(out), "binding {} {}\n", entry->first.value(), debug_form(entry->second));
    }
    return out;
}

// The spec does not enter the text, so two sessions that differ only there have equal listings.
std::string listing(const CompiledSession& session) {
    return graph::compile::listing(session.graph) + listing(session.bindings) + graph::plan::listing(session.plan);
}

}  // namespace tindervox::session::compile
