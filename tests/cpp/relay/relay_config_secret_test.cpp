// The source token on every path it takes through the relay configuration and the session graph,
// and on the paths an attacker or a mistake would push it down: it appears in no display, debug or
// error text, and no freed heap block still holds it.
#include "relay_config_test_support.h"

#include "engine/relay/config/relay_manifest.h"
#include "engine/model/session/compile/lowering.h"
#include "support/freed_block_scan.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace tindervox_relay::configuration {
namespace {

namespace cfg = tindervox::connector::configuration;
using tindervox::test::FreedBlockScan;
using tindervox::test::FreedBlockWipe;
using testing::Entry;

// 64 bytes: longer than any small-string buffer, so every copy of it lives on the heap.
constexpr std::string_view marker = "tdv-token-7f3c9a1e5b2d48c6a0e4f1b9d3c7a5e2-9b1d3f5a7c9e1b3d5f7a9";
static_assert(marker.size() == 64);

// 16,385 bytes of repeated markers, one byte over the secret limit; static, so the test's own copy
// is never freed.
std::string_view over_long_token() {
    static const auto buffer = [] {
        std::array<char, 16'385> out{};
        for (std::size_t i = 0; i < out.size(); ++i) out[i] = marker[i % marker.size()];
        return out;
    }();
    return {buffer.data(), buffer.size()};
}

class SourceTokenTest : public ::testing::Test {
protected:
    // From before any input is built: the only freed blocks left holding the token are then those
    // the code under test left behind.
    FreedBlockWipe wipe_;

    // Every text a failure or a value can show must be free of the token.
    void expect_hidden(std::string_view what, const std::string& text) {
        EXPECT_EQ(text.find(marker.substr(0, 16)), std::string::npos) << what << ": " << text.substr(0, 200);
    }
    void expect_no_freed_copy(const FreedBlockScan& scan) {
        EXPECT_GT(scan.blocks_scanned(), 0U) << "the scan saw the releases";
        EXPECT_EQ(scan.hits(), 0U) << "a freed heap block still held the token";
    }
};

tindervox::graph::NodeConfig node_config_of(cfg::ResolvedConnectorConfiguration resolved) {
    tindervox::session::compile::EndpointSpec spec;
    spec.configuration = std::move(resolved).into_endpoint_configuration();
    return tindervox::session::compile::endpoint_node_config(spec);
}

TEST_F(SourceTokenTest, RoundTripThroughTheGraph) {
    FreedBlockScan scan(marker);
    {
        auto declared = RelayRouteConfiguration::create("https://relay.example.test", "session-1",
                                                        *cfg::ConnectorSecret::create(marker), "music");
        ASSERT_TRUE(declared);
        auto route = std::move(*declared).with_ice_servers(std::vector<RelayIceServer>{testing::stun({"stun:s.example.test"})});
        ASSERT_TRUE(route);
        expect_hidden("route debug form", debug_form(*route));

        auto configuration = route->connector_configuration();
        ASSERT_TRUE(configuration);
        expect_hidden("connector configuration debug form", cfg::debug_form(*configuration));
        expect_hidden("token value", fmt::format("{}", route->source_token()));

        const auto manifest = connector::relay_connector_manifest();
        ASSERT_TRUE(manifest);
        auto resolved = manifest->configuration().resolve(std::move(*configuration));
        ASSERT_TRUE(resolved);
        const auto node_config = node_config_of(std::move(*resolved));
        EXPECT_TRUE(node_config.is_sensitive("source_token"));

        // The connector runtime resolves the graph entries again before the relay reads them.
        const auto runtime = manifest->configuration().resolve_node_config(node_config);
        ASSERT_TRUE(runtime);
        EXPECT_EQ(runtime->get("source_token")->as_secret()->expose(), marker);

        const auto back = RelayRouteConfiguration::from_node_config(node_config);
        ASSERT_TRUE(back);
        EXPECT_TRUE(RelayRouteConfiguration::same_publisher(*route, *back));
        EXPECT_EQ(back->source_token().expose(), marker);
        expect_hidden("route read back", debug_form(*back));
    }
    expect_no_freed_copy(scan);
}

TEST_F(SourceTokenTest, OverLongToken) {
    const auto token = over_long_token();
    // The graph entry is made before the scan: its release is the test's, not the engine's.
    const auto config = testing::route_node_config({{"source_token", std::string(token), true}});
    FreedBlockScan scan(marker);
    {
        const auto refused = cfg::ConnectorSecret::create(token);
        ASSERT_FALSE(refused);
        expect_hidden("refused secret", refused.error().to_string());

        const auto taken = cfg::ConnectorSecret::take(std::string(token));
        ASSERT_FALSE(taken);

        const auto from_graph = RelayRouteConfiguration::from_node_config(config);
        ASSERT_FALSE(from_graph);
        expect_hidden("relay error", from_graph.error().to_string());

        const auto manifest = connector::relay_connector_manifest();
        const auto resolved = manifest->configuration().resolve_node_config(config);
        ASSERT_FALSE(resolved);
        EXPECT_EQ(resolved.error().code(), "connector.configuration.value_too_large");
        expect_hidden("configuration error", cfg::debug_form(resolved.error()));
    }
    expect_no_freed_copy(scan);
}

TEST_F(SourceTokenTest, TokenEntryNotMarkedSensitive) {
    // A plain entry holds the token in an ordinary string; nothing may copy it from there.
    const auto config = testing::route_node_config({{"source_token", std::string(marker), false}});
    FreedBlockScan scan(marker);
    {
        const auto from_graph = RelayRouteConfiguration::from_node_config(config);
        ASSERT_FALSE(from_graph);
        expect_hidden("relay error", from_graph.error().to_string());

        const auto manifest = connector::relay_connector_manifest();
        const auto resolved = manifest->configuration().resolve_node_config(config);
        ASSERT_FALSE(resolved);
        EXPECT_EQ(resolved.error().code(), "connector.configuration.secret_classification_mismatch");
        expect_hidden("configuration error", cfg::debug_form(resolved.error()));
    }
    expect_no_freed_copy(scan);
}

TEST_F(SourceTokenTest, FailedResolve) {
    FreedBlockScan scan(marker);
    {
        const auto manifest = connector::relay_connector_manifest();
        ASSERT_TRUE(manifest);
        using Value = cfg::ConnectorConfigurationValue;
        const auto with_token = [] {
            return cfg::ConnectorConfiguration()
                .with("relay_url", Value::text("https://relay.example.test"))
                .with("relay_session_id", Value::text("session-1"))
                .with("source_token", Value::secret(*cfg::ConnectorSecret::create(marker)))
                .with("bus_id", Value::text("music"))
                .with("publisher_group_id", Value::text("group-1"));
        };
        // Refused before any value is taken, and after the token has moved into the result.
        const auto unknown = manifest->configuration().resolve(std::move(with_token()).with("colour", Value::text("red")));
        ASSERT_FALSE(unknown);
        expect_hidden("unknown field", unknown.error().to_string());
        const auto late = manifest->configuration().resolve(
            std::move(with_token()).with("startup_timeout_ms", Value::duration_milliseconds(0)));
        ASSERT_FALSE(late);
        expect_hidden("constraint", cfg::debug_form(late.error()));
    }
    expect_no_freed_copy(scan);
}

TEST_F(SourceTokenTest, FailedNodeConfigRead) {
    const struct {
        const char* name;
        std::vector<Entry> changes;
    } cases[] = {
        {"insecure URL", {{"relay_url", "http://relay.example.test"}}},
        {"bad bus", {{"bus_id", "my bus"}}},
        {"missing group", {{"publisher_group_id", std::nullopt}}},
        {"bad servers", {{"ice_servers", R"([{"urls":["stun:a"],"credential":"x"}])", true}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto changes = c.changes;
        changes.push_back({"source_token", std::string(marker), true});
        const auto config = testing::route_node_config(changes);
        FreedBlockScan scan(marker);
        {
            const auto from_graph = RelayRouteConfiguration::from_node_config(config);
            ASSERT_FALSE(from_graph);
            expect_hidden("relay error", from_graph.error().to_string());
        }
        expect_no_freed_copy(scan);
    }
}

}  // namespace
}  // namespace tindervox_relay::configuration
