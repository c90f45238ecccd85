// Endpoint batching and the cancellation of prepared endpoints.
#include "engine/session_engine/endpoint_setup/endpoint_setup.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "engine/capture/normalizer/frame_normalizer.h"
#include "engine/model/graph/overloaded.h"
#include "engine/runtime/plan/recording_declaration.h"

namespace tindervox::session::lifecycle::endpoint_setup {
namespace {

namespace e = control::session_start_error;
using prepare::mappings::PreparedWorkerMapping;
using prepare::mappings::PreparedWorkerOrigin;

// Turns route mappings into prepared endpoints, grouping compatible routes so that one driver
// serves a whole group. Each mapping is resolved against the session spec and made into a pending
// port input with its context, media format and telemetry. The batching step then gathers inputs
// with the same operator, node type and group key and has the registry prepare them together.
// Finished bindings sit in a local list; a failure during batching cancels them in reverse order
// and returns the cancellations that failed along with the error. Mappings and inputs are consumed
// along the way.
constexpr std::string_view kCancelOperation = "cancel_endpoint_preparation";

// Linear search that returns the first match. The result points into spec, so it is valid only
// while that spec lives and its endpoint list is unchanged. Null means the id is not declared, and
// callers must test for it.
const declaration::spec::EndpointSpec* find_endpoint(const declaration::spec::SessionSpec& spec,
                                                     graph::EndpointId id) noexcept {
    for (const auto& endpoint : spec.endpoints) {
        if (endpoint.endpoint_id == id) return &endpoint;
    }
    return nullptr;
}

const declaration::spec::StemSpec* find_stem(const declaration::spec::SessionSpec& spec, graph::StemId stem) noexcept {
    const auto found = std::find_if(spec.stems.begin(), spec.stems.end(),
                                    [&](const declaration::spec::StemSpec& s) { return s.stem_id == stem; });
    // The end iterator must not be dereferenced, so a miss becomes null; a hit points into the
    // spec's own list.
    return found == spec.stems.end() ? nullptr : &*found;
}

// Captures deliver 48 kHz whatever the session's own format: a microphone mono frames, every other
// capture (an application, the system mix) stereo ones, each of the session's frame duration.
// Endpoints of a captured stem are told that format, so that what they prepare for (a recording's
// WAV header, a queue's slot size) is what arrives.
prepare::mappings::PreparedAudioSampleSpec captured_sample(const declaration::spec::StemSpec& stem,
                                                           const prepare::mappings::PreparedAudioSampleSpec& session) {
    constexpr std::uint32_t rate = capture::frame_normalizer::microphone_frame_sample_rate_hz;
    const bool microphone = std::holds_alternative<declaration::selector::Microphone>(stem.source.variant());
    prepare::mappings::PreparedAudioSampleSpec captured{.frame_samples = session.frame_samples,
                                                        .sample_rate_hz = rate,
                                                        .channels = static_cast<std::uint8_t>(microphone ? 1 : 2)};
    // Without a frame size, or with a rate of 0, no duration can be worked out. frame_samples then
    // stays as copied from the session, and a division by zero is avoided.
    if (session.frame_samples && session.sample_rate_hz != 0) {
        // The session's frame duration in whole milliseconds (10 or 20), at the capture's rate.
        const std::uint64_t duration_ms = (*session.frame_samples * 1000 + session.sample_rate_hz / 2) /
                                          session.sample_rate_hz;
        // Adding half the rate above rounds to the nearest millisecond. At 16000 Hz, 320 samples
        // give 328000 / 16000 = 20 and so 960 samples. At 11025 Hz, 110 samples give 115512 /
        // 11025 = 10 and so 480, where plain truncation would give 9 and 432.
        captured.frame_samples = std::uint64_t{rate} * duration_ms / 1000;
    }
    return captured;
}

graph::MediaCaps audio_media(const prepare::mappings::PreparedAudioSampleSpec& sample) {
    graph::AudioCaps caps;
    // A rate of 0 is not written into the caps, so the field keeps its default instead of asking
    // for 0 Hz.
    if (sample.sample_rate_hz != 0) caps.sample_rate_hz = sample.sample_rate_hz;
    caps.frame_samples = sample.frame_samples;
    // Channel counts other than 1 and 2, 0 included, become Any and not an error.
    caps.channel_layout = sample.channels == 1   ? graph::ChannelLayout::Mono
                          : sample.channels == 2 ? graph::ChannelLayout::Stereo
                                                 : graph::ChannelLayout::Any;
    return graph::MediaCaps::audio(caps);
}

// A stem (captured or re-entered generated audio) or a typed source's audio output.
endpoint::EndpointInputOrigin origin_of(const PreparedWorkerMapping& mapping) {
    // No origin marks a captured stem; prepare_endpoints uses the same test to decide whether the
    // stem must be declared.
    if (!mapping.origin) return endpoint::EndpointOriginStem{mapping.stem_id};
    return std::visit(graph::detail::Overloaded{
                          [&](const PreparedWorkerOrigin::GeneratedAudio&) -> endpoint::EndpointInputOrigin {
                              return endpoint::EndpointOriginStem{.stem_id = mapping.stem_id, .captured = false};
                          },
                          [&](const PreparedWorkerOrigin::ExternalSourceOutput& o) -> endpoint::EndpointInputOrigin {
                              return endpoint::EndpointOriginSource{o.source_id, o.stream_id, mapping.stem_id};
                          },
                      },
                      mapping.origin->value);
}

// For failures while earlier batches may already be prepared: takes ownership of their bindings
// and cancels them before returning, so the caller has nothing left to undo and only learns which
// cancellations failed.
EndpointSetupFailure prepare_failure(endpoint::EndpointPrepareError error,
                                     std::vector<PreparedEndpointBinding> prepared) {
    return {control::SessionStartError{e::EndpointPreparation{std::move(error)}},
            rollback_prepared_endpoints(std::move(prepared))};
}

}  // namespace

std::string endpoint_failure_text(const endpoint::EndpointFailure& failure) { return failure.to_string(); }

// Records one route observation for each mapping, in mapping order, while the bindings follow
// batch order and may be fewer, so match the two by route id and not by position. No endpoint is
// prepared until the loop has ended, which is why the errors returned from inside it carry an
// empty rollback list.
util::Result<PreparedEndpoints, EndpointSetupFailure> prepare_endpoints(const declaration::spec::SessionSpec& spec,
                                                                        std::vector<PreparedWorkerMapping> mappings,
                                                                        const endpoint::EndpointDriverRegistry& registry,
                                                                        std::uint64_t started_at_ns) {
    PreparedEndpoints out;
    std::vector<PendingEndpointPortInput> pending;
    pending.reserve(mappings.size());
    out.route_observations.reserve(mappings.size());
    for (PreparedWorkerMapping& mapping : mappings) {
        const declaration::spec::EndpointSpec* declared = find_endpoint(spec, mapping.endpoint_id);
        if (declared == nullptr) {
            return util::fail(EndpointSetupFailure{
                control::SessionStartError{e::EndpointDeclarationAbsent{mapping.endpoint_id}}, {}});
        }
        const declaration::spec::StemSpec* captured = mapping.origin ? nullptr : find_stem(spec, mapping.stem_id);
        // Only a mapping without an origin needs a declared stem, since that stem's source decides
        // between mono and stereo below.
        if (!mapping.origin && captured == nullptr) {
            return util::fail(EndpointSetupFailure{control::SessionStartError{e::NoSource{}}, {}});
        }
        // Must run before audio_media reads mapping.sample further down, or the port would be told
        // the session's format instead of the capture's.
        if (captured != nullptr) mapping.sample = captured_sample(*captured, mapping.sample);
        endpoint::EndpointPrepareContext context{
            .session_id = spec.session_id.value(),
            .endpoint_id = mapping.endpoint_id,
            .route_id = mapping.route_id,
            .origin = origin_of(mapping),
            .connector_id = mapping.connector_id,
            .session_timeline_origin_ns = started_at_ns,
            .configuration = mapping.config,
            .connector_binding = std::nullopt,
        };
        if (mapping.connector_id) {
            context.connector_binding =
                endpoint::TypedConnectorBinding{*mapping.connector_id, mapping.route_id, mapping.endpoint_id};
        }
        // Fetched before the receiver is moved into the port input. The observation and the
        // pending input then share this one telemetry object: the first takes a copy of the
        // pointer, the second the local itself.
        std::shared_ptr<runtime::plan::EdgeTelemetry> telemetry = mapping.receiver.telemetry();
        out.route_observations.push_back({mapping.route_id, mapping.endpoint_id, telemetry, mapping.route.loss,
                                          declared->operator_id == runtime::plan::multistem_recording_operator_id});
        pending.push_back(PendingEndpointPortInput{
            .input =
                endpoint::EndpointPortInput{
                    .route_settings = mapping.route,
                    .context = std::move(context),
                    .receiver = runtime::plan::EndpointAudioReceiver(std::move(mapping.receiver)),
                    .media = audio_media(mapping.sample),
                    .port_name = std::move(mapping.target_port),
                    .signal = mapping.signal,
                },
            .route_id = mapping.route_id,
            .endpoint_id = mapping.endpoint_id,
            .telemetry = std::move(telemetry),
        });
    }
    auto batches = prepare_endpoint_batches(spec, std::move(pending), registry);
    // Batching has already cancelled whatever it prepared, so its failure is passed on unchanged.
    if (!batches) return util::fail(std::move(batches.error()));
    out.bindings = std::move(*batches);
    return out;
}

// Takes the first untaken input as head of a group, then scans the rest for inputs that belong
// with it. If inputs 0 and 2 match and input 1 does not, the result is two bindings, with the
// routes of 0 and 2 in the first and that of 1 in the second. Bindings are thus ordered by the
// first input of each group.
util::Result<std::vector<PreparedEndpointBinding>, EndpointSetupFailure> prepare_endpoint_batches(
    const declaration::spec::SessionSpec& spec, std::vector<PendingEndpointPortInput> pending,
    const endpoint::EndpointDriverRegistry& registry) {
    std::vector<PreparedEndpointBinding> prepared;
    // Inputs leave the pending list by being marked taken (their values are moved out in place), so
    // the untaken ones keep their order.
    std::vector<bool> taken(pending.size(), false);
    for (std::size_t first = 0; first < pending.size(); ++first) {
        if (taken[first]) continue;
        taken[first] = true;
        // The reference stays valid because pending is not resized in this function. Moving
        // head.input out below leaves the ids beside it readable.
        PendingEndpointPortInput& head = pending[first];
        const declaration::spec::EndpointSpec* declared = find_endpoint(spec, head.endpoint_id);
        if (declared == nullptr) {
            return util::fail(EndpointSetupFailure{
                control::SessionStartError{e::EndpointDeclarationAbsent{head.endpoint_id}},
                rollback_prepared_endpoints(std::move(prepared))});
        }
        auto registration = registry.registration(declared->operator_id, declared->node_type_id);
        if (!registration) return util::fail(prepare_failure(std::move(registration.error()), std::move(prepared)));
        // The key has to be computed while head.input still holds its context, which is moved away
        // a few lines down.
        auto key = registration->factory->preparation_group(head.route_id, head.input.context);
        if (!key) {
            return util::fail(prepare_failure(endpoint::EndpointPrepareError{std::move(key.error())},
                                              std::move(prepared)));
        }

        // Routes and inputs grow in step, so the same position in both means the same port. The
        // routes are kept with the binding to name them if its cancellation fails.
        std::vector<EndpointRoute> routes{{head.route_id, head.endpoint_id}};
        std::vector<endpoint::EndpointPortInput> inputs;
        inputs.push_back(std::move(head.input));
        for (std::size_t candidate = first + 1; candidate < pending.size(); ++candidate) {
            if (taken[candidate]) continue;
            PendingEndpointPortInput& other = pending[candidate];
            const declaration::spec::EndpointSpec* other_declared = find_endpoint(spec, other.endpoint_id);
            // An undeclared endpoint is passed over here without an error. It stays untaken, and
            // the outer loop returns the error once it reaches it, after cancelling what was
            // prepared by then.
            if (other_declared == nullptr || other_declared->operator_id != declared->operator_id ||
                other_declared->node_type_id != declared->node_type_id) {
                continue;
            }
            auto other_key = registry.preparation_group(declared->operator_id, declared->node_type_id,
                                                        other.route_id, other.input.context);
            // A key failure of a mere candidate ends the whole setup too. The group being gathered
            // has no driver yet, so just the earlier bindings need cancelling.
            if (!other_key) return util::fail(prepare_failure(std::move(other_key.error()), std::move(prepared)));
            if (*other_key != *key) continue;
            taken[candidate] = true;
            routes.push_back({other.route_id, other.endpoint_id});
            inputs.push_back(std::move(other.input));
        }
        auto driver = registry.prepare_batch(declared->operator_id, declared->node_type_id, std::move(inputs));
        // The failed batch was not added to prepared, so the rollback covers the earlier batches
        // alone.
        if (!driver) return util::fail(prepare_failure(std::move(driver.error()), std::move(prepared)));
        prepared.push_back({std::move(routes), endpoint::PreparedEndpoint(std::move(*driver))});
    }
    return prepared;
}

// Cancels from the back, newest first, and carries on after a failure so that one endpoint's error
// does not leave the others uncancelled. An empty list gives an empty result.
std::vector<events::SessionRollbackFailure> rollback_prepared_endpoints(std::vector<PreparedEndpointBinding> bindings) {
    std::vector<events::SessionRollbackFailure> failures;
    while (!bindings.empty()) {
        // Moved into a local of the loop body, so each endpoint is destroyed at the end of its own
        // turn, before the next one is cancelled.
        PreparedEndpointBinding binding = std::move(bindings.back());
        bindings.pop_back();
        // The endpoint is given up as an rvalue and must not be used afterwards; binding.routes is
        // a separate member and stays readable for the report.
        auto cancelled = std::move(binding.endpoint).cancel_preparation();
        if (cancelled) continue;
        const std::string message = endpoint_failure_text(cancelled.error());
        // A batch has one endpoint but may have several routes: a failed cancellation of a batch
        // with three routes yields three entries with the same message.
        for (const EndpointRoute& route : binding.routes) {
            failures.push_back({events::SessionControlFailure(
                                    events::session_component::Endpoint{route.route_id, route.endpoint_id},
                                    kCancelOperation, message),
                                events::SessionRollbackStage::CancelEndpointPreparation});
        }
    }
    return failures;
}

}  // namespace tindervox::session::lifecycle::endpoint_setup
