// Validation of port preparation contexts.
#include "engine/model/graph/port_context.h"

#include <utility>

#include <fmt/format.h>

#include "engine/util/utf8.h"

namespace tindervox::graph {

// The capacity comes third and the output flag last here, while `create` takes them the other way
// round. Both convert implicitly, so passing them in the wrong order would still compile.
PortPrepareContext::PortPrepareContext(std::string name, std::optional<EdgeId> edge, std::uint64_t capacity,
                                       SignalSpec signal, MediaCaps media, RouteSettings route, bool is_output)
    : name_(std::move(name)),
      edge_(edge),
      capacity_(capacity),
      signal_(std::move(signal)),
      media_(std::move(media)),
      route_(std::move(route)),
      is_output_(is_output) {}

// Each failure returns before anything is built, so an existing context has passed all five
// checks. The edge and the output flag are stored as given, with no check between them.
util::Result<PortPrepareContext, NodeError> PortPrepareContext::create(std::string name, std::optional<EdgeId> edge,
                                                                       bool is_output, SignalSpec signal,
                                                                       MediaCaps media, RouteSettings route,
                                                                       std::uint64_t capacity) {
    if (util::is_blank(name)) return util::fail(NodeError::prepare_failed("prepared port name cannot be empty"));
    if (capacity == 0) {
        return util::fail(NodeError::prepare_failed(fmt::format("prepared port '{}' has zero capacity", name)));
    }
    // This failure carries only the text of the signal error, such as "signal semantic role cannot
    // be empty"; the other messages about a named port quote its name.
    if (const auto valid = signal.validate(); !valid) {
        return util::fail(NodeError::prepare_failed(std::string(to_string(valid.error()))));
    }
    if (!media.supports_signal(signal)) {
        return util::fail(
            NodeError::prepare_failed(fmt::format("prepared port '{}' has incompatible signal/media", name)));
    }
    if (!media.is_compatible_with(route.media)) {
        return util::fail(
            NodeError::prepare_failed(fmt::format("prepared port '{}' has incompatible edge media", name)));
    }
    // The moves wait until here because the checks above still read the name, signal, media and
    // route.
    return PortPrepareContext(std::move(name), edge, capacity, std::move(signal), std::move(media), std::move(route),
                              is_output);
}

}  // namespace tindervox::graph
