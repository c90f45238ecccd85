// Text forms of session components.
#include "engine/session_engine/events/session_failure_vocabulary.h"

#include <fmt/format.h>

#include "engine/model/graph/overloaded.h"
#include "engine/util/debug.h"

namespace tindervox::session::lifecycle::events {

// Gives a session component two text forms: a short lower-case kind word and a struct-like debug
// string with its ids. Both depend on which alternative the id's variant holds: the kind word is
// looked up by index, the debug string is built by a visitor.
std::string_view SessionComponentId::kind_text() const noexcept {
    static constexpr std::string_view texts[] = {"source", "endpoint", "operator", "sidecar", "runtime"};
    // The table follows the alternative order in SessionComponentId's base, so a Sidecar, index 3,
    // gives "sidecar". Reordering or adding alternatives means changing this table too.
    return texts[value().index()];
}

std::string debug_form(const SessionComponentId& component) {
    namespace c = session_component;
    // There is no catch-all lambda, so a new alternative will not compile until it gets a form
    // here.
    return std::visit(
        graph::detail::Overloaded{
            [](const c::Source& v) {
                return util::DebugStruct("Source").field("stem_id", graph::debug_form(v.stem_id)).finish();
            },
            [](const c::Endpoint& v) {
                return util::DebugStruct("Endpoint")
                    .field("route_id", graph::debug_form(v.route_id))
                    .field("endpoint_id", graph::debug_form(v.endpoint_id))
                    .finish();
            },
            [](const c::Operator& v) {
                return util::DebugStruct("Operator")
                    .field("operator_instance_id", graph::debug_form(v.operator_instance_id))
                    .finish();
            },
            [](const c::Sidecar& v) {
                return util::DebugStruct("Sidecar").field("sidecar_id", fmt::format("{}", v.sidecar_id)).finish();
            },
            [](const c::Runtime&) { return std::string("Runtime"); },
        },
        component.value());
}

}  // namespace tindervox::session::lifecycle::events
