// Host names of endpoint input origins.
#include "engine/model/contract/endpoint/endpoint_prepare_context.h"

#include "engine/model/graph/overloaded.h"

namespace tindervox::endpoint {

// The visitor has one handler per origin kind and no catch-all, so a kind added to the variant
// fails to compile here until it is named. The returned views point at string literals and never
// dangle.
std::string_view origin_kind_text(const EndpointInputOrigin& origin) noexcept {
    return std::visit(graph::detail::Overloaded{
                          [](const EndpointOriginStem&) { return std::string_view("stem"); },
                          [](const EndpointOriginSignal&) { return std::string_view("signal"); },
                          [](const EndpointOriginSource&) { return std::string_view("source"); },
                      },
                      origin);
}

}  // namespace tindervox::endpoint
