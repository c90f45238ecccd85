// The multi-stem recording declaration.
#include "engine/runtime/plan/recording_declaration.h"

#include <algorithm>
#include <string>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "engine/model/graph/media.h"
#include "engine/model/graph/route.h"
#include "engine/util/debug.h"

namespace tindervox::runtime::plan {

namespace endpoint = session::declaration::endpoint;
namespace draft = session::declaration::draft;

// Builds the endpoint that records one stem, checks that a draft may take it, and tells whether a
// draft already holds such an endpoint. Both record overloads follow one path: they make an
// admission check from the label, build the descriptor, and hand the two to the stream handle,
// which declares the endpoint and sends the stream to it. The operator id ties the parts together,
// since the admission check and the final query find recording endpoints by it alone. No state is
// kept here; what is recorded already is read from the draft's endpoints and connections.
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
    // The "stem_name" key must stay the same text that recording_admission reads back, or
    // duplicate labels would no longer be found. The group id is the same constant for each stem,
    // so separate endpoints name one recording group.
    return endpoint::EndpointDescriptor{
        .node_type_id = graph::NodeTypeId(multistem_recording_node_type_id),
        .operator_id = std::string(multistem_recording_operator_id),
        .configuration = endpoint::EndpointConfiguration{}
                             .with("stem_name", std::move(stem_name))
                             .with("recording_group_id", std::string(default_recording_group_id)),
        .route_settings = route,
    };
}

namespace {

namespace spec = session::declaration::spec;

// A recorded stream as its refusals name it: a stem by its id; a source output, whose stem id the
// start assigns, by its port and source instance.
std::string recorded_stream(const spec::StreamOrigin& origin) {
    // Each form is worded to follow the word "stem" in a refusal, as in "the stem of source output
    // ... is recorded under it already".
    if (const auto* stem = std::get_if<spec::StemOrigin>(&origin)) return graph::debug_form(stem->stem_id);
    if (const auto* output = std::get_if<spec::SourceOutputOrigin>(&origin)) {
        return fmt::format("of source output {} of {}", util::debug_quote(output->port_name),
                           graph::debug_form(output->source_instance_id));
    }
    return "of an operator output";
}

// The recording group takes each stream once and each label once; the start refuses either again,
// with the same text first, but only here can the message name both labels or both streams.
draft::EndpointAdmission recording_admission(std::string label) {
    using Admitted = util::Result<void, session::error::SessionError>;
    // The check owns its label, because the parameter is gone once this function has returned.
    return [label = std::move(label)](const draft::SessionDraft& declared,
                                      const spec::StreamOrigin& origin) -> Admitted {
        const auto refuse = [](std::string message) {
            return Admitted(util::fail(session::error::InvalidEndpoint{std::move(message)}));
        };
        for (const spec::EndpointSpec& endpoint : declared.endpoints) {
            if (endpoint.operator_id != multistem_recording_operator_id) continue;
            const std::string recorded(endpoint.configuration.get("stem_name").value_or(""));
            // An endpoint does not hold its stream; the connection that targets it does, so the
            // stream is found by matching endpoint ids. An endpoint without a connection refuses
            // nothing, as both checks sit inside this loop.
            for (const spec::ConnectionSpec& route : declared.connections) {
                const auto* target = std::get_if<graph::EndpointId>(&route.target);
                if (target == nullptr || *target != endpoint.endpoint_id) continue;
                // Tested before the label, so repeating the same stem under the same label is
                // reported as a duplicate stem. Across endpoints the draft's order decides: with A
                // as "vocals" and then B as "drums" declared, recording A as "drums" meets A's own
                // endpoint first and names the stem, not the label.
                if (route.origin == origin) {
                    return refuse(fmt::format(
                        "recording group contains duplicate stem {}: it is recorded as {} already and cannot also be "
                        "recorded as {}",
                        recorded_stream(origin), util::debug_quote(recorded), util::debug_quote(label)));
                }
                if (recorded == label) {
                    return refuse(fmt::format(
                        "recording group contains duplicate stem label {}: the stem {} is recorded under it already; "
                        "each recorded stem needs a label of its own",
                        util::debug_quote(label), recorded_stream(route.origin)));
                }
            }
        }
        return {};
    };
}

}  // namespace

util::Result<draft::EndpointHandle, session::error::SessionError> record(const draft::StemHandle& stem,
                                                                         std::string stem_name) {
    // The check takes a copy of the label first, since the next line moves stem_name into the
    // descriptor.
    auto admission = recording_admission(stem_name);
    return stem.declare_endpoint_and_send(multistem_recording_descriptor(std::move(stem_name)), admission);
}

util::Result<draft::EndpointHandle, session::error::SessionError> record(const draft::SourceOutputHandle& output,
                                                                         std::string stem_name) {
    // Copied before the move below, as in the stem overload.
    auto admission = recording_admission(stem_name);
    return output.declare_endpoint_and_send(multistem_recording_descriptor(std::move(stem_name)), admission);
}

util::Result<bool, session::error::SessionError> declares_multistem_recording(const draft::Session& session) {
    auto locked = session.shared()->lock();
    // A draft that cannot be locked yields the lock's error rather than false, so callers can tell
    // "no recording" from "could not look".
    if (!locked) return util::fail(std::move(locked.error()));
    return std::ranges::any_of((*locked)->endpoints, [](const session::declaration::spec::EndpointSpec& spec) {
        return spec.operator_id == multistem_recording_operator_id;
    });
}

}  // namespace tindervox::runtime::plan
