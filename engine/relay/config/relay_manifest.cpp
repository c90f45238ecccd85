// The relay publisher's manifest, assembled from its fixed texts and checked like any other.
#include "engine/relay/config/relay_manifest.h"

#include <chrono>
#include <utility>
#include <vector>

#include "engine/model/graph/node.h"
#include "engine/model/graph/overloaded.h"
#include "engine/model/graph/port.h"
#include "engine/relay/config/limits.h"
#include "engine/relay/config/route_configuration.h"

namespace tindervox_relay::connector {
namespace {

namespace graph = tindervox::graph;
namespace cfg = tindervox::connector::configuration;
namespace manifest = tindervox::connector::manifest;
namespace e = relay_connector_build_error;
namespace key = configuration::key;
using Result = tindervox::util::Result<manifest::ConnectorManifest, RelayConnectorBuildError>;
using tindervox::util::fail;

constexpr std::uint32_t schema_revision = 1;
constexpr std::uint32_t manifest_revision = 1;
// The one rate the input port names in its media caps. The capability text below repeats it as 48
// kHz, so the two change together.
constexpr std::uint32_t sample_rate_hz = 48'000;

// Holds views only; `required_field` copies both texts into the field it builds, so an entry can
// be a temporary made from constants and literals.
struct FieldText {
    std::string_view name;
    cfg::ConnectorConfigurationValueKind kind;
    std::string_view documentation;
};

// Required alone asks for the key to be present; the NonEmpty constraint adds that its value must
// hold something.
[[nodiscard]] cfg::ConnectorConfigurationField required_field(const FieldText& text) {
    return cfg::ConnectorConfigurationField(std::string(text.name), text.kind,
                                            cfg::ConnectorConfigurationRequirement::required(),
                                            std::string(text.documentation))
        .with_constraint(cfg::constraint::NonEmpty{});
}

// Five keys are required, the latency profile and the startup timeout fall back to defaults, and
// the ICE servers may be left out. A default has to satisfy the constraint set on the same field,
// so change the two together.
[[nodiscard]] std::vector<cfg::ConnectorConfigurationField> schema_fields() {
    using Kind = cfg::ConnectorConfigurationValueKind;
    using Requirement = cfg::ConnectorConfigurationRequirement;
    using Value = cfg::ConnectorConfigurationValue;
    std::vector<cfg::ConnectorConfigurationField> fields;
    fields.push_back(required_field({key::relay_url, Kind::Text, "Absolute Tindervox Relay HTTP or HTTPS origin."}));
    fields.push_back(required_field(
        {key::relay_session_id, Kind::Text, "Authoritative RelaySession identifier returned by the control plane."}));
    fields.push_back(required_field(
        {key::source_token, Kind::Secret, "RelaySession source credential. This field is always redacted."}));
    fields.push_back(required_field({key::bus_id, Kind::Text, "Named AudioBus published by this route."}));
    fields.push_back(required_field(
        {key::publisher_group_id, Kind::Text, "Session-scoped group whose AudioBuses share one lifecycle."}));
    fields.push_back(
        cfg::ConnectorConfigurationField(
            std::string(key::latency_profile), Kind::Text, Requirement::with_default(Value::text("standard")),
            "Bounded queue policy: standard preserves queued music; low favors freshness.")
            .with_constraint(cfg::constraint::OneOf{{"standard", "low"}}));
    // Optional without a default: leaving the key out is allowed, but NonEmpty still applies once
    // it is given. The text names the connector version in words, so it does not follow a change
    // of `package_version`.
    fields.push_back(cfg::ConnectorConfigurationField(std::string(key::ice_servers), Kind::Secret,
                                                      Requirement::optional(),
                                                      "Bounded JSON projection of STUN servers. TURN credentials are "
                                                      "rejected by connector version 0.1.")
                         .with_constraint(cfg::constraint::NonEmpty{}));
    // The default of 30'000 ms equals `default_startup_timeout` in limits.h but is written out
    // separately, so a change to one needs the other. It lies inside the accepted range of 1 to
    // 120'000 ms.
    fields.push_back(
        cfg::ConnectorConfigurationField(
            std::string(key::startup_timeout_ms), Kind::DurationMilliseconds,
            Requirement::with_default(Value::duration_milliseconds(30'000)),
            "One finite deadline covering signaling, ICE and DTLS startup.")
            .with_constraint(cfg::constraint::UnsignedRange{configuration::limits::startup_timeout_min_ms,
                                                            configuration::limits::startup_timeout_max_ms}));
    return fields;
}

}  // namespace

std::string RelayConnectorBuildError::to_string() const {
    // Each of the six alternatives has its own handler, and a new alternative needs one too. They
    // must all return std::string, since `std::visit` requires a single result type; this is why
    // the readiness text is wrapped explicitly.
    return std::visit(graph::detail::Overloaded{
                          [](const e::InvalidGraphContract& v) {
                              return fmt::format("invalid relay graph contract: {}", v.message);
                          },
                          [](const e::Connector& v) { return v.error.to_string(); },
                          [](const e::Configuration& v) { return v.error.to_string(); },
                          [](const e::Readiness& v) { return std::string(tindervox::connector::readiness::to_string(v.error)); },
                          [](const e::Manifest& v) { return v.error.to_string(); },
                          [](const e::Registration& v) { return v.error.to_string(); },
                      },
                      value());
}

// Builds from the inside out: port, node descriptor, schema, readiness policy, then the manifest
// that takes them over. The first step to fail ends the build, and its error is wrapped in the
// alternative for that step. The Connector and Registration alternatives are not produced here.
Result relay_connector_manifest() {
    // The caps fix the sample rate and the interleaved f32 format but accept any channel layout.
    auto port = graph::PortSpec::create(
        std::string(input_port_name), graph::PortDirection::Input, graph::SignalSpec{graph::SignalClass::pcm_audio()},
        graph::MediaCaps::audio(graph::AudioCaps{sample_rate_hz, std::nullopt, graph::ChannelLayout::Any,
                                                 graph::SampleFormat::F32Interleaved}),
        graph::PortMultiplicity::Many, true);
    // Port and descriptor errors share one alternative that holds only text, so the error is
    // turned into its display text here.
    if (!port) return fail(e::InvalidGraphContract{std::string(to_string(port.error()))});

    std::vector<graph::PortSpec> inputs;
    // Moved in with `push_back`, because a braced initializer list would copy the port.
    inputs.push_back(std::move(*port));
    auto descriptor = graph::NodeDescriptor::create(graph::NodeTypeId(node_type_id), std::string(display_name),
                                                    std::move(inputs), {}, graph::ExecutionPartition::AsyncWorker,
                                                    graph::ExecutionSafety::NetworkAllowed, /*configurable=*/true);
    if (!descriptor) return fail(e::InvalidGraphContract{std::string(to_string(descriptor.error()))});

    auto schema = cfg::ConnectorConfigurationSchema::create(schema_revision, schema_fields());
    if (!schema) return fail(e::Configuration{std::move(schema.error())});

    using std::chrono::milliseconds;
    using std::chrono::seconds;
    // These values are constants of the manifest. A route that sets its own `startup_timeout_ms`
    // does not change them.
    auto readiness = tindervox::connector::readiness::ConnectorReadinessPolicy::create(seconds(30), milliseconds(100),
                                                                                       1, 3);
    if (!readiness) return fail(e::Readiness{readiness.error()});

    auto built = manifest::ConnectorManifest::create(manifest_revision, std::string(operator_id),
                                                     std::string(package_version), std::move(*descriptor),
                                                     std::move(*schema), *readiness);
    if (!built) return fail(e::Manifest{std::move(built.error())});
    // Taken out of the result so that the loops below can replace it step by step.
    auto relay = std::move(*built);

    const struct {
        std::string_view id;
        std::string_view documentation;
    } capabilities[] = {
        {"audio.pcm-f32-to-opus-rtp", "Consumes bounded 48 kHz interleaved f32 PCM and publishes Opus over RTP."},
        {"relay.grouped-audio-buses",
         "Publishes multiple named AudioBuses under one transactional connector lifecycle."},
    };
    // A further capability needs only another row in the table above.
    for (const auto& c : capabilities) {
        auto capability = manifest::ConnectorCapability::create(std::string(c.id), std::string(c.documentation));
        if (!capability) return fail(e::Manifest{std::move(capability.error())});
        // The call consumes `relay` and returns the extended manifest, so the result has to be
        // assigned back; otherwise the addition is lost and `relay` is left moved from.
        relay = std::move(relay).with_capability(std::move(*capability));
    }
    const struct {
        std::string_view id;
        // Passed on as it stands: UDP is marked as required, while the TURN entry is not and only
        // tells the reader about a limit.
        bool required;
        std::string_view documentation;
    } requirements[] = {
        {"network.udp", true, "Requires UDP reachability to the selected Relay media plane."},
        {"network.turn-not-supported", false,
         "Connector version 0.1 does not allocate TURN relays; networks requiring TURN are unsupported."},
    };
    for (const auto& r : requirements) {
        auto requirement =
            manifest::ConnectorRequirement::create(std::string(r.id), r.required, std::string(r.documentation));
        if (!requirement) return fail(e::Manifest{std::move(requirement.error())});
        relay = std::move(relay).with_requirement(std::move(*requirement));
    }
    // `create` ran before the capabilities and requirements were added, so the complete manifest
    // is checked once more before it is handed out.
    if (auto valid = relay.validate(); !valid) return fail(e::Manifest{std::move(valid.error())});
    return relay;
}

}  // namespace tindervox_relay::connector
