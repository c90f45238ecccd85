// What one port of an asynchronous operator is prepared with: its name, the graph edge behind it,
// its queue capacity, its signal and media, and the settings of the route it belongs to.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "engine/model/graph/ids.h"
#include "engine/model/graph/media.h"
#include "engine/model/graph/node_error.h"
#include "engine/model/graph/route.h"
#include "engine/model/graph/signal.h"
#include "engine/util/result.h"

namespace tindervox::graph {

class PortPrepareContext {
public:
    // Checks, in order: a non-blank name, a non-zero capacity, a valid signal, port media that
    // supports the signal, port media compatible with the route's media. Failures are prepare-failed
    // node errors.
    [[nodiscard]] static util::Result<PortPrepareContext, NodeError> create(std::string name, std::optional<EdgeId> edge,
                                                                            bool is_output, SignalSpec signal,
                                                                            MediaCaps media, RouteSettings route,
                                                                            std::uint64_t capacity);

    [[nodiscard]] const std::string& name() const noexcept { return name_; }
    // Absent for an output that is not bound to one edge.
    [[nodiscard]] std::optional<EdgeId> edge() const noexcept { return edge_; }
    [[nodiscard]] std::uint64_t capacity() const noexcept { return capacity_; }
    [[nodiscard]] const SignalSpec& signal() const noexcept { return signal_; }
    [[nodiscard]] const MediaCaps& media() const noexcept { return media_; }
    [[nodiscard]] const RouteSettings& route() const noexcept { return route_; }
    [[nodiscard]] bool is_output() const noexcept { return is_output_; }

    friend bool operator==(const PortPrepareContext&, const PortPrepareContext&) noexcept = default;

private:
    PortPrepareContext(std::string name, std::optional<EdgeId> edge, std::uint64_t capacity, SignalSpec signal,
                       MediaCaps media, RouteSettings route, bool is_output);

    std::string name_;
    std::optional<EdgeId> edge_;
    std::uint64_t capacity_;
    SignalSpec signal_;
    MediaCaps media_;
    RouteSettings route_;
    bool is_output_;
};

}  // namespace tindervox::graph
