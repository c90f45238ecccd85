// Debug form of a typed operator input's origin.
#include "engine/session_engine/prepare/mappings.h"

#include "engine/model/graph/overloaded.h"
#include "engine/util/debug.h"

namespace tindervox::session::lifecycle::prepare::mappings {

// Renders where a typed operator input comes from as a struct-like string, choosing the form by
// the alternative held in the origin's variant. Each form names the producing instance and its
// output port.
std::string debug_form(const PreparedTypedInputOrigin& origin) {
    using O = PreparedTypedInputOrigin;
    return std::visit(graph::detail::Overloaded{
                          [](const O::SourceOutput& o) {
                              // The id is written by its own debug form, while the port name goes
                              // through debug_quote because it is plain text.
                              return util::DebugStruct("SourceOutput")
                                  .field("source_instance_id", graph::debug_form(o.source_instance_id))
                                  .field("output_port", util::debug_quote(o.output_port))
                                  .finish();
                          },
                          [](const O::OperatorOutput& o) {
                              // The struct name and id field tell this apart from a source output
                              // with the same port name.
                              return util::DebugStruct("OperatorOutput")
                                  .field("operator_instance_id", graph::debug_form(o.operator_instance_id))
                                  .field("output_port", util::debug_quote(o.output_port))
                                  .finish();
                          },
                      },
                      origin.value);
}

}  // namespace tindervox::session::lifecycle::prepare::mappings
