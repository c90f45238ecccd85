// The relay publisher's manifest: fixed content, equal on every call, and a schema that fills in
// the defaults and refuses what its constraints refuse before the relay's own checks run.
#include "relay_config_test_support.h"

#include "engine/relay/config/relay_manifest.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <string>
#include <vector>

namespace tindervox_relay::connector {
namespace {

using namespace std::chrono_literals;
namespace cfg = tindervox::connector::configuration;
namespace graph = tindervox::graph;
using Value = cfg::ConnectorConfigurationValue;
using Kind = cfg::ConnectorConfigurationValueKind;

cfg::ConnectorConfiguration five_required_keys() {
    return cfg::ConnectorConfiguration()
        .with("relay_url", Value::text("https://relay.example.test"))
        .with("relay_session_id", Value::text("session-1"))
        .with("source_token", Value::secret(*cfg::ConnectorSecret::create("token-1")))
        .with("bus_id", Value::text("music"))
        .with("publisher_group_id", Value::text("group-1"));
}

TEST(RelayConnectorManifest, FixedContentOnEveryCall) {
    const auto first = relay_connector_manifest();
    const auto second = relay_connector_manifest();
    ASSERT_TRUE(first) << first.error().to_string();
    ASSERT_TRUE(second);
    EXPECT_EQ(*first, *second);

    const auto& m = *first;
    EXPECT_EQ(m.operator_id(), "io.tindervox.relay.publish.v1");
    EXPECT_EQ(m.package_version(), "0.1.5");
    EXPECT_EQ(m.manifest_revision(), 1U);
    EXPECT_EQ(m.api_revision(), 1U);
    EXPECT_EQ(m.descriptor().type_id().text(), "io.tindervox.relay.publish.node.v1");
    EXPECT_EQ(m.descriptor().display_name(), "Tindervox Relay publisher");
    EXPECT_EQ(m.descriptor().partition(), graph::ExecutionPartition::AsyncWorker);
    EXPECT_EQ(m.descriptor().safety(), graph::ExecutionSafety::NetworkAllowed);
    EXPECT_TRUE(m.descriptor().configurable());
    EXPECT_TRUE(m.descriptor().outputs().empty());
    ASSERT_EQ(m.descriptor().inputs().size(), 1U);
    const auto& port = m.descriptor().inputs().front();
    EXPECT_EQ(port.name(), "audio");
    EXPECT_EQ(port.multiplicity(), graph::PortMultiplicity::Many);
    EXPECT_TRUE(port.required());
    EXPECT_EQ(port.media(), graph::MediaCaps::audio(graph::AudioCaps{48'000, std::nullopt, graph::ChannelLayout::Any}));

    EXPECT_EQ(m.readiness().startup_timeout(), 30s);
    EXPECT_EQ(m.readiness().probe_interval(), 100ms);
    EXPECT_EQ(m.readiness().success_threshold(), 1U);
    EXPECT_EQ(m.readiness().failure_threshold(), 3U);

    const auto& schema = m.configuration();
    EXPECT_EQ(schema.revision(), 1U);
    std::vector<std::string> names;
    for (const auto& field : schema.fields()) {
        names.push_back(field.name());
        EXPECT_EQ(field.constraints().size(), 1U) << field.name();
        EXPECT_FALSE(field.deprecation()) << field.name();
    }
    EXPECT_EQ(names, (std::vector<std::string>{"relay_url", "relay_session_id", "source_token", "bus_id",
                                               "publisher_group_id", "latency_profile", "ice_servers",
                                               "startup_timeout_ms"}));
    EXPECT_EQ(schema.find("source_token")->kind(), Kind::Secret);
    EXPECT_EQ(schema.find("ice_servers")->kind(), Kind::Secret);
    EXPECT_EQ(schema.find("startup_timeout_ms")->kind(), Kind::DurationMilliseconds);
    EXPECT_EQ(schema.find("source_token")->documentation(),
              "RelaySession source credential. This field is always redacted.");

    ASSERT_EQ(m.capabilities().size(), 2U);
    EXPECT_EQ(m.capabilities()[0].id(), "audio.pcm-f32-to-opus-rtp");
    EXPECT_EQ(m.capabilities()[1].id(), "relay.grouped-audio-buses");
    ASSERT_EQ(m.requirements().size(), 2U);
    EXPECT_EQ(m.requirements()[0].id(), "network.udp");
    EXPECT_TRUE(m.requirements()[0].required());
    EXPECT_EQ(m.requirements()[1].id(), "network.turn-not-supported");
    EXPECT_FALSE(m.requirements()[1].required());
}

TEST(RelayConnectorManifest, SchemaFillsDefaultsAndRefusesBeforeTheRelayChecks) {
    const auto manifest = relay_connector_manifest();
    ASSERT_TRUE(manifest);
    const auto& schema = manifest->configuration();

    const auto resolved = schema.resolve(five_required_keys());
    ASSERT_TRUE(resolved) << resolved.error().to_string();
    EXPECT_EQ(resolved->size(), 7U);
    EXPECT_EQ(*resolved->get("latency_profile"), Value::text("standard"));
    EXPECT_EQ(*resolved->get("startup_timeout_ms"), Value::duration_milliseconds(30'000));
    EXPECT_EQ(resolved->get("ice_servers"), nullptr);

    const struct {
        const char* name;
        const char* key;
        Value value;
    } refused[] = {
        {"profile neither standard nor low", "latency_profile", Value::text("Low")},
        {"zero startup timeout", "startup_timeout_ms", Value::duration_milliseconds(0)},
        {"startup timeout over 120 s", "startup_timeout_ms", Value::duration_milliseconds(120'001)},
        {"empty relay URL", "relay_url", Value::text("")},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        auto configuration = five_required_keys();
        (void)configuration.insert(c.key, c.value);
        const auto result = schema.resolve(std::move(configuration));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().code(), "connector.configuration.constraint_violation");
        EXPECT_EQ(result.error().field_name(), c.key);
    }

    // A route's own connector configuration always passes the schema.
    auto route = configuration::testing::route();
    ASSERT_TRUE(route);
    auto route_configuration =
        std::move(*route)
            .with_ice_servers(std::vector<configuration::RelayIceServer>{configuration::testing::stun({"stun:s.example.test"})})
            ->connector_configuration();
    ASSERT_TRUE(route_configuration);
    const auto declared = schema.resolve(std::move(*route_configuration));
    ASSERT_TRUE(declared) << declared.error().to_string();
    EXPECT_EQ(declared->size(), 8U);
}

TEST(RelayConnectorBuildError, DisplayTexts) {
    namespace e = relay_connector_build_error;
    using tindervox::connector::readiness::ConnectorReadinessPolicyError;
    const auto connector_error = tindervox::connector::error::ConnectorError::internal_with_retryability(
        "relay.invalid_receipt_capacity", tindervox::connector::error::ConnectorStage::Configuration,
        tindervox::connector::error::ConnectorRetryability::Never, "receipt capacity must be non-zero");
    const std::pair<RelayConnectorBuildError, const char*> cases[] = {
        {e::InvalidGraphContract{"port name cannot be empty"}, "invalid relay graph contract: port name cannot be empty"},
        {e::Connector{connector_error},
         "connector Configuration failed with relay.invalid_receipt_capacity: receipt capacity must be non-zero"},
        {e::Configuration{cfg::ConnectorConfigurationError(cfg::ConnectorConfigurationErrorKind::InvalidSchema,
                                                           "connector configuration schema revision must be non-zero")},
         "connector.configuration.invalid_schema: connector configuration schema revision must be non-zero"},
        {e::Readiness{ConnectorReadinessPolicyError::InvalidThreshold},
         "connector readiness thresholds must be finite and non-zero"},
        {e::Manifest{tindervox::connector::manifest::manifest_error::EmptyOperatorId{}},
         "connector operator id cannot be empty"},
    };
    for (const auto& [error, text] : cases) EXPECT_EQ(fmt::format("{}", error), text);
}

}  // namespace
}  // namespace tindervox_relay::connector
