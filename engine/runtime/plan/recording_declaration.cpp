// The multi-stem recording declaration.
#include "engine/runtime/plan/recording_declaration.h"

#include <algorithm>
#include <utility>

#include "engine/model/graph/media.h"
#include "engine/model/graph/route.h"

namespace tindervox::runtime::plan {

namespace endpoint = session::declaration::endpoint;
namespace draft = session::declaration::draft;

endpoint::EndpointDescriptor multistem_recording_descriptor(std::string stem_name) {
    graph::RouteSettings route{
        .media = graph::MediaCaps::audio(graph::AudioCaps{}),
        .copy_policy = graph::CopyPolicy::CopyToBranchPool,
        .backpressure = graph::BackpressurePolicy::DropNewest,
        .loss = graph::LossPolicy::DropAllowed,
        .clock = graph::ClockDomain::Capture,
        .delivery = graph::DeliveryGuarantee::Ordered,
        .observability = graph::ObservabilityLevel::Full,
        .latency_budget_ms = std::nullopt,
        .jitter_budget_ms = 400,
        .max_payload_bytes = std::nullopt,
    };
    return endpoint::EndpointDescriptor{
        .node_type_id = graph::NodeTypeId(multistem_recording_node_type_id),
        .operator_id = std::string(multistem_recording_operator_id),
        .configuration = endpoint::EndpointConfiguration{}
                             .with("stem_name", std::move(stem_name))
                             .with("recording_group_id", std::string(default_recording_group_id)),
        .route_settings = route,
    };
}

util::Result<draft::EndpointHandle, session::error::SessionError> record(const draft::StemHandle& stem,
                                                                         std::string stem_name) {
    return stem.declare_endpoint_and_send(multistem_recording_descriptor(std::move(stem_name)));
}

util::Result<draft::EndpointHandle, session::error::SessionError> record(const draft::SourceOutputHandle& output,
                                                                         std::string stem_name) {
    return output.declare_endpoint_and_send(multistem_recording_descriptor(std::move(stem_name)));
}

util::Result<bool, session::error::SessionError> declares_multistem_recording(const draft::Session& session) {
    auto locked = session.shared()->lock();
    if (!locked) return util::fail(std::move(locked.error()));
    return std::ranges::any_of((*locked)->endpoints, [](const session::declaration::spec::EndpointSpec& spec) {
        return spec.operator_id == multistem_recording_operator_id;
    });
}

}  // namespace tindervox::runtime::plan
