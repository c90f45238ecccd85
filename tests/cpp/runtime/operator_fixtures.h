// Manifests and routes shared by the operator runtime tests.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "engine/model/graph/node.h"
#include "engine/model/contract/operator/async_operator_manifest.h"
#include "engine/model/graph/port.h"
#include "engine/model/graph/route.h"
#include "engine/model/graph/signal.h"

namespace tindervox::runtime::operators::fixtures {

// Builds one port that carries exactly one signal class, text in the given format. The PortSpec is
// unwrapped with value(), so callers get a plain spec and have no error to handle.
inline graph::PortSpec text_port(std::string name, graph::PortDirection direction,
                                 graph::TextFormat format = graph::TextFormat::Utf8,
                                 std::optional<std::string_view> schema = std::nullopt) {
    graph::SignalSpec signal{graph::SignalClass::text(format)};
    // The schema stays unset unless one is passed: "out" below is created without one, while "alt"
    // gets "tdv.alt.v1".
    if (schema) signal.schema = graph::SchemaRef(*schema);
    return graph::PortSpec::create(std::move(name), direction, std::move(signal), graph::MediaCaps::text(),
                                   graph::PortMultiplicity::One, true)
        .value();
}

// A route of text signals that a typed branch accepts.
inline graph::RouteSettings text_route(std::uint64_t max_payload_bytes = 4096) {
    // Only the payload bound varies between callers. It is 4096 bytes by default, so a test of the
    // limit can pass a small number and keep the rest of the route unchanged.
    return {.media = graph::MediaCaps::text(),
            .copy_policy = graph::CopyPolicy::CopyToBranchPool,
            .backpressure = graph::BackpressurePolicy::DropNewest,
            .max_payload_bytes = max_payload_bytes};
}

// An operator with text input "in" and text outputs "out" and "alt" (the latter with a schema).
inline graph::operators::AsyncOperatorManifestFields text_operator_fields() {
    using graph::PortDirection;
    // These are still plain fields, so a test can change one before handing them to
    // AsyncOperatorManifest::create. Members left out of the designated initializers keep their
    // defaults: neither route sets max_payload_bytes, and the output route names no copy policy
    // either. The port names are what tests must use to address the node, and "in" is the sole
    // input.
    return graph::operators::AsyncOperatorManifestFields{
        .operator_id = "io.example.upper.v1",
        .revision = 1,
        .implementation_generation = 1,
        .descriptor = graph::NodeDescriptor::create(
                          graph::NodeTypeId("operator.upper"), "Upper", {text_port("in", PortDirection::Input)},
                          {text_port("out", PortDirection::Output),
                           text_port("alt", PortDirection::Output, graph::TextFormat::Utf8, "tdv.alt.v1")},
                          graph::ExecutionPartition::AsyncWorker, graph::ExecutionSafety::AllocationAllowed, true)
                          .value(),
        .input_route = {.media = graph::MediaCaps::text(),
                        .copy_policy = graph::CopyPolicy::CopyToBranchPool,
                        .backpressure = graph::BackpressurePolicy::DropNewest},
        .output_route = {.media = graph::MediaCaps::text(), .backpressure = graph::BackpressurePolicy::BoundedQueue},
        .queue_capacity_signals = 8,
        .process_timeout_ms = 100,
        .role_policy = {},
    };
}

inline graph::operators::AsyncOperatorManifest text_operator_manifest() {
    // Runs the unmodified fields through create and unwraps the result. Each call builds a new
    // manifest, so tests share no state through it.
    return graph::operators::AsyncOperatorManifest::create(text_operator_fields()).value();
}

}  // namespace tindervox::runtime::operators::fixtures
