// The records runtime preparation hands to the transactional start: where every source ring's
// producer end goes, what each external source, operator and audio endpoint worker is wired to,
// and the prepared session that holds them all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "engine/model/contract/operator/async_operator_factory.h"
#include "engine/model/graph/ids.h"
#include "engine/model/graph/media.h"
#include "engine/model/graph/node_config.h"
#include "engine/model/graph/route.h"
#include "engine/model/graph/signal.h"
#include "engine/model/session/declaration/spec.h"
#include "engine/runtime/plan/executor.h"
#include "engine/runtime/plan/plan_edge.h"
#include "engine/runtime/plan/source_channel.h"
#include "engine/runtime/typed/typed_edge_fanout.h"

namespace tindervox::session::lifecycle::prepare::mappings {

// The producer end of one declared stem's source ring.
struct PreparedSourceMapping {
    graph::StemId stem_id;
    runtime::plan::PlanSourceSender sender;
};

// An audio output of a typed source, re-entered into the realtime plan through its ingress ring.
struct PreparedExternalAudioIngress {
    runtime::plan::PlanSourceSender sender;
    graph::StemId stem_id;
    std::uint64_t stream_id = 0;
    std::uint64_t source_id = 0;
    std::uint32_t sample_rate_hz = 0;
    std::uint8_t channels = 0;
    // Interleaved samples of one frame.
    std::uint64_t samples_per_frame = 0;
};

// A typed source output routed straight to an endpoint.
struct PreparedExternalTypedRoute {
    graph::EndpointId endpoint_id;
    graph::RouteId route_id;
    std::optional<std::uint64_t> connector_id;
    graph::NodeTypeId node_type_id;
    std::string operator_id;
    // The endpoint node's, from the compiled graph.
    graph::NodeConfig config;
    std::string input_port;
    graph::EdgeId edge_id;
    graph::SignalSpec signal;
    graph::MediaCaps media;
    graph::RouteSettings route;
    std::size_t capacity = 0;
};

// A typed source output feeding an operator input.
struct PreparedExternalOperatorInput {
    graph::OperatorInstanceId operator_instance_id;
    std::string input_port;
    graph::EdgeId edge_id;
    graph::SignalSpec signal;
    graph::MediaCaps media;
    graph::RouteSettings route;
    std::size_t capacity = 0;
};

using PreparedExternalSourceTarget =
    std::variant<PreparedExternalAudioIngress, PreparedExternalTypedRoute, PreparedExternalOperatorInput>;

// One routed branch of a typed source: what the source runtime builds (output and branch) and where
// its receiver goes.
struct PreparedExternalSourceBranch {
    std::string output;
    PreparedExternalSourceTarget target;
    runtime::typed::TypedEdgeBranchSpec branch;
    std::uint64_t stream_id = 0;
};

struct PreparedExternalSourceMapping {
    std::string source_type_id;
    declaration::spec::SourceConfiguration configuration;
    std::vector<PreparedExternalSourceBranch> branches;
    graph::SourceInstanceId source_instance_id;
    std::uint64_t source_id = 0;
};

// A generated-audio stem's ingress ring, moved into the output mapping of the operator that
// generates the audio.
struct PreparedGeneratedAudioIngress {
    runtime::plan::PlanSourceSender sender;
    graph::StemId stem_id;
    std::uint64_t source_id = 0;
    std::uint64_t stream_id = 0;
    std::uint32_t sample_rate_hz = 0;
    std::uint8_t channels = 0;
    std::uint64_t samples_per_frame = 0;
};

// Where a typed operator input comes from.
struct PreparedTypedInputOrigin {
    struct SourceOutput {
        graph::SourceInstanceId source_instance_id;
        std::string output_port;
        friend bool operator==(const SourceOutput&, const SourceOutput&) = default;
    };
    struct OperatorOutput {
        graph::OperatorInstanceId operator_instance_id;
        std::string output_port;
        friend bool operator==(const OperatorOutput&, const OperatorOutput&) = default;
    };
    std::variant<SourceOutput, OperatorOutput> value;
    friend bool operator==(const PreparedTypedInputOrigin&, const PreparedTypedInputOrigin&) = default;
};

// `SourceOutput { source_instance_id: SourceInstanceId(1), output_port: "text" }`.
[[nodiscard]] std::string debug_form(const PreparedTypedInputOrigin& origin);

// A realtime plan edge into an operator.
struct PreparedPlanEdgeOperatorInput {
    runtime::plan::PlanEdgeReceiver receiver;
    std::string input_port;
    graph::SignalSpec signal;
    graph::EdgeId edge_id;
    // The connection's stem, or the stem its external source output enters the plan as.
    graph::StemId stem_id;
    // The stem's fixed stream, for stems of re-entered audio (typed-source outputs and generated
    // audio); a captured stem's stream is not fixed.
    std::optional<std::uint64_t> stream_id;
    graph::MediaCaps media;
    graph::RouteSettings route;
    std::size_t capacity = 0;
};

// A typed edge into an operator, all of it from the edge's one typed edge plan.
struct PreparedTypedOperatorInput {
    PreparedTypedInputOrigin origin;
    std::string input_port;
    graph::SignalSpec signal;
    graph::MediaCaps media;
    graph::EdgeId edge_id;
    graph::RouteSettings route;
    std::size_t capacity = 0;
};

using PreparedOperatorInputMapping = std::variant<PreparedPlanEdgeOperatorInput, PreparedTypedOperatorInput>;

// An operator output routed to a signal endpoint.
struct PreparedSignalRouteMapping {
    graph::RouteId route_id;
    graph::EndpointId endpoint_id;
    std::optional<std::uint64_t> connector_id;
    graph::NodeConfig config;
    std::string input_port;
    graph::SignalSpec signal;
};

struct PreparedOperatorInputTarget {
    std::string input_port;
    graph::OperatorInstanceId operator_instance_id;
};

using PreparedOperatorOutputTarget =
    std::variant<PreparedOperatorInputTarget, PreparedSignalRouteMapping, PreparedGeneratedAudioIngress>;

struct PreparedOperatorOutputMapping {
    std::string output_port;
    graph::RouteSettings route;
    std::size_t capacity = 0;
    graph::EdgeId edge_id;
    PreparedOperatorOutputTarget target;
};

struct PreparedOperatorMapping {
    std::shared_ptr<graph::operators::AsyncOperatorFactory> factory;
    graph::NodeId node_id;
    graph::OperatorInstanceId operator_instance_id;
    graph::NodeConfig config;
    std::vector<PreparedOperatorInputMapping> inputs;
    std::vector<PreparedOperatorOutputMapping> outputs;
};

// Set on an audio worker whose stem is not a captured one.
struct PreparedWorkerOrigin {
    // A re-entered generated-audio stem, with the identity its frames carry.
    struct GeneratedAudio {
        std::uint64_t source_id = 0;
        std::uint64_t stream_id = 0;
    };
    // The audio output of a typed source.
    struct ExternalSourceOutput {
        graph::SourceInstanceId source_instance_id;
        std::string output_port;
        std::uint64_t stream_id = 0;
        std::uint64_t source_id = 0;
    };
    std::variant<GeneratedAudio, ExternalSourceOutput> value;
};

struct PreparedAudioSampleSpec {
    // None: any frame size.
    std::optional<std::uint64_t> frame_samples;
    std::uint32_t sample_rate_hz = 0;
    std::uint8_t channels = 0;
};

// A realtime plan edge into an audio endpoint.
struct PreparedWorkerMapping {
    runtime::plan::PlanEdgeReceiver receiver;
    graph::EdgeId edge_id;
    graph::NodeId target_node;
    graph::RouteId route_id;
    graph::EndpointId endpoint_id;
    std::optional<std::uint64_t> connector_id;
    graph::StemId stem_id;
    std::optional<PreparedWorkerOrigin> origin;
    std::string target_port;
    graph::SignalSpec signal;
    graph::NodeConfig config;
    graph::RouteSettings route;
    std::size_t capacity = 0;
    PreparedAudioSampleSpec sample;
};

}  // namespace tindervox::session::lifecycle::prepare::mappings

namespace tindervox::session::lifecycle::prepare::prepared {

// Everything the transactional start consumes. Dropping it releases every ring end, the executor
// and the copied declarations; the start owns it whole.
struct PreparedSession {
    declaration::spec::SessionSpec spec;
    runtime::plan::RealtimePlanExecutor executor;
    // One per declared stem, in declaration order.
    std::vector<mappings::PreparedSourceMapping> source_mappings;
    // Every source ring's consumer end: stems, then external audio outputs, then generated audio.
    std::vector<runtime::plan::PlanSourceInput> source_inputs;
    std::vector<mappings::PreparedWorkerMapping> worker_mappings;
    std::vector<mappings::PreparedOperatorMapping> operator_mappings;
    std::vector<mappings::PreparedExternalSourceMapping> external_source_mappings;
    // Held by every sender made here; the plan runner sets it when it finishes.
    runtime::plan::InputsClosedFlag inputs_closed;
};

}  // namespace tindervox::session::lifecycle::prepare::prepared
