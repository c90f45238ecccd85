// Relay route settings: STUN authorities and server counts, the JSON server list, the startup
// timeout and latency profile as the graph stores them, identifiers and bus labels, the order of
// the node-configuration checks, the connector configuration, and which routes share a publisher.
#include "relay_config_test_support.h"

#include "engine/relay/config/bus_label.h"
#include "engine/relay/config/wire_ice_server.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace tindervox_relay::configuration {
namespace {

using namespace std::chrono_literals;
using testing::Entry;
using testing::route;
using testing::route_node_config;
using testing::stun;
namespace e = relay_configuration_error;

TEST(RelayConfigurationError, DisplayTexts) {
    using tindervox::connector::configuration::ConnectorConfigurationErrorKind;
    const std::pair<RelayConfigurationError, const char*> cases[] = {
        {e::InvalidRelayUrl{}, "relay URL must be an absolute HTTP or HTTPS origin"},
        {e::InsecureRelayUrl{}, "relay URL must use HTTPS unless its host is a loopback address"},
        {e::InvalidIdentifiers{}, "relay Session and publisher group identifiers must be non-empty and bounded"},
        {e::InvalidBus{}, "AudioBus identifier is invalid: 1 to 64 ASCII letters, digits, '.', '_' or '-'"},
        {e::InvalidLatencyProfile{}, "relay latency profile must be 'standard' or 'low'"},
        {e::InvalidStartupTimeout{}, "relay startup timeout must be finite and between 1 ms and 120 s"},
        // Each names the limit it is past, with the numbers.
        {e::IceServerCount{e::IceServerCount::Of::Servers, 17},
         "ICE server count is outside the finite package limit: 17 ICE servers, where at most 16 are allowed (each "
         "with 1 to 8 URLs)"},
        {e::IceServerCount{e::IceServerCount::Of::UrlsOfAServer, 0},
         "ICE server count is outside the finite package limit: an ICE server with 0 URLs, where each takes 1 to 8 "
         "(of at most 16 servers)"},
        {e::IceServerCount{e::IceServerCount::Of::UrlsOfAServer, 9},
         "ICE server count is outside the finite package limit: an ICE server with 9 URLs, where each takes 1 to 8 "
         "(of at most 16 servers)"},
        {e::InvalidStunAuthority{}, "this connector version supports only a valid stun: UDP server authority"},
        {e::TurnCredentials{}, "STUN server configuration must not contain TURN credentials"},
        {e::IceServerEncoding{}, "ICE server configuration could not be encoded or decoded"},
        {e::MissingField{"bus_id"}, "relay connector configuration is missing required field 'bus_id'"},
        {e::SecretNotSensitive{"source_token"}, "relay connector secret field 'source_token' was not marked sensitive"},
        {e::Configuration{ConnectorConfigurationError(ConnectorConfigurationErrorKind::EmptySecret, "field",
                                                      "secret value cannot be empty")},
         "connector.configuration.empty_secret: secret value cannot be empty"},
    };
    for (const auto& [error, text] : cases) EXPECT_EQ(fmt::format("{}", error), text);
}

TEST(StunAuthority, Table) {
    const struct {
        const char* url;
        std::optional<std::string_view> authority;
    } cases[] = {
        {"stun:stun.example.test:3478", "stun.example.test:3478"},
        {"stun://stun.example.test:3478", "stun.example.test:3478"},
        {"stun:stun.example.test", "stun.example.test"},
        {"stun:[2001:db8::1]:3478", "[2001:db8::1]:3478"},
        {"stun:stun.example.test:99999", "stun.example.test:99999"},  // the port is not checked here
        {"stun:", std::nullopt},
        {"stun://", std::nullopt},
        {"stun:/stun.example.test", std::nullopt},
        {"stun:///stun.example.test", std::nullopt},
        {"stun:user@stun.example.test", std::nullopt},
        {"stun:stun.example.test?transport=udp", std::nullopt},
        {"stun:stun.example.test#x", std::nullopt},
        {"stun: stun.example.test", std::nullopt},
        {"stun:stun.example.test\xc2\xa0", std::nullopt},
        {"STUN:stun.example.test", std::nullopt},
        {"stuns:stun.example.test", std::nullopt},
        {"turn:turn.example.test:3478", std::nullopt},
        {"stun", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(stun_authority(c.url), c.authority) << c.url;
}

TEST(RelayIceServer, Counts) {
    const auto urls = [](std::size_t n) {
        std::vector<std::string> out;
        for (std::size_t i = 0; i < n; ++i) out.push_back(fmt::format("stun:stun{}.example.test:3478", i));
        return out;
    };
    using Of = e::IceServerCount::Of;
    EXPECT_EQ(RelayIceServer::create(urls(0)).error(), RelayConfigurationError(e::IceServerCount{Of::UrlsOfAServer, 0}));
    EXPECT_TRUE(RelayIceServer::create(urls(1)));
    EXPECT_TRUE(RelayIceServer::create(urls(8)));
    EXPECT_EQ(RelayIceServer::create(urls(9)).error(), RelayConfigurationError(e::IceServerCount{Of::UrlsOfAServer, 9}));
    EXPECT_EQ(RelayIceServer::create({"stun:a.example.test", "turn:b.example.test"}).error(),
              RelayConfigurationError(e::InvalidStunAuthority{}));

    const std::vector<RelayIceServer> sixteen(16, stun({"stun:stun.example.test"}));
    auto accepted = (*route()).with_ice_servers(sixteen);
    ASSERT_TRUE(accepted);
    EXPECT_EQ(accepted->ice_servers().size(), 16U);
    std::vector<RelayIceServer> seventeen = sixteen;
    seventeen.push_back(stun({"stun:stun.example.test"}));
    EXPECT_EQ((*route()).with_ice_servers(seventeen).error(), RelayConfigurationError(e::IceServerCount{Of::Servers, 17}));
    EXPECT_TRUE((*route()).with_ice_servers({}));
}

TEST(RelayRouteConfiguration, IceServersFromTheGraph) {
    const std::string seventeen = [] {
        std::string out = "[";
        for (int i = 0; i < 17; ++i) out += fmt::format("{}{{\"urls\":[\"stun:s{}.example.test\"]}}", i ? "," : "", i);
        return out + "]";
    }();
    const struct {
        const char* name;
        std::string json;
        std::optional<RelayConfigurationError> error;
        std::size_t servers;
    } cases[] = {
        {"written form", R"([{"urls":["stun:stun.example.test:3478"],"username":null,"credential":null}])",
         std::nullopt, 1},
        {"null username without credential key", R"([{"urls":["stun:a.example.test"],"username":null}])",
         std::nullopt, 1},
        {"array form", R"([[["stun:a.example.test","stun:b.example.test"],null,null]])", std::nullopt, 1},
        {"unknown key ignored", R"([{"urls":["stun:a.example.test"],"priority":1}])", std::nullopt, 1},
        {"blanks between tokens", " [ { \"urls\" : [ \"stun:a.example.test\" ] } ] ", std::nullopt, 1},
        {"empty list", "[]", std::nullopt, 0},
        {"empty username", R"([{"urls":["stun:a.example.test"],"username":""}])", e::TurnCredentials{}, 0},
        {"credential", R"([{"urls":["stun:a.example.test"],"credential":"pw"}])", e::TurnCredentials{}, 0},
        {"urls as a string", R"([{"urls":"stun:a.example.test"}])", e::IceServerEncoding{}, 0},
        {"urls missing", R"([{"username":null}])", e::IceServerEncoding{}, 0},
        {"url not a string", R"([{"urls":[3478]}])", e::IceServerEncoding{}, 0},
        {"array form of two", R"([[["stun:a.example.test"],null]])", e::IceServerEncoding{}, 0},
        {"duplicate key", R"([{"urls":["stun:a.example.test"],"urls":["stun:b.example.test"]}])",
         e::IceServerEncoding{}, 0},
        {"duplicate key in an ignored object", R"([{"urls":["stun:a.example.test"],"x":{"k":1,"k":2}}])",
         e::IceServerEncoding{}, 0},
        {"trailing characters", R"([{"urls":["stun:a.example.test"]}] x)", e::IceServerEncoding{}, 0},
        {"two documents", "[] []", e::IceServerEncoding{}, 0},
        {"not an array", R"({"urls":["stun:a.example.test"]})", e::IceServerEncoding{}, 0},
        {"invalid UTF-8", "[{\"urls\":[\"stun:\xff\"]}]", e::IceServerEncoding{}, 0},
        {"number out of range", R"([{"urls":["stun:a.example.test"],"x":1e999}])", e::IceServerEncoding{}, 0},
        {"17 servers", seventeen, e::IceServerCount{e::IceServerCount::Of::Servers, 17}, 0},
        {"server without URLs", R"([{"urls":[]}])", e::IceServerCount{e::IceServerCount::Of::UrlsOfAServer, 0}, 0},
        {"TURN URL", R"([{"urls":["turn:a.example.test"]}])", e::InvalidStunAuthority{}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The list need not be marked sensitive to be read.
        for (const bool sensitive : {true, false}) {
            const auto configured =
                RelayRouteConfiguration::from_node_config(route_node_config({{"ice_servers", c.json, sensitive}}));
            if (!c.error) {
                ASSERT_TRUE(configured) << configured.error().to_string();
                EXPECT_EQ(configured->ice_servers().size(), c.servers);
                continue;
            }
            ASSERT_FALSE(configured);
            EXPECT_EQ(configured.error(), *c.error) << configured.error().to_string();
        }
    }
    const auto array_form =
        RelayRouteConfiguration::from_node_config(route_node_config({{"ice_servers", R"([[["stun:a","stun:b"],null,null]])"}}));
    ASSERT_TRUE(array_form);
    EXPECT_EQ(array_form->ice_servers().front().urls(), (std::vector<std::string>{"stun:a", "stun:b"}));
}

TEST(RelayRouteConfiguration, StartupTimeoutFromTheGraph) {
    const struct {
        const char* text;  // null: absent
        std::optional<std::chrono::nanoseconds> timeout;
    } cases[] = {
        {nullptr, 30s},
        {"0", std::nullopt},
        {"1", 1ms},
        {"120000", 120s},
        {"120001", std::nullopt},
        {"+5", 5ms},
        {"-1", std::nullopt},
        {" 5", std::nullopt},
        {"5 ", std::nullopt},
        {"5ms", std::nullopt},
        {"", std::nullopt},
        {"18446744073709551615", std::nullopt},
        {"18446744073709551616", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(absent)");
        const auto configured = RelayRouteConfiguration::from_node_config(
            route_node_config({{"startup_timeout_ms", c.text ? std::optional<std::string>(c.text) : std::nullopt}}));
        if (!c.timeout) {
            ASSERT_FALSE(configured);
            EXPECT_EQ(configured.error(), RelayConfigurationError(e::InvalidStartupTimeout{}));
            continue;
        }
        ASSERT_TRUE(configured) << configured.error().to_string();
        EXPECT_EQ(configured->startup_timeout(), *c.timeout);
    }
}

TEST(RelayRouteConfiguration, LatencyProfile) {
    EXPECT_EQ(parse_latency_profile("standard"), RelayLatencyProfile::Standard);
    EXPECT_EQ(parse_latency_profile("low"), RelayLatencyProfile::Low);
    for (const char* text : {"Standard", "low ", "LOW", ""}) {
        EXPECT_EQ(parse_latency_profile(text).error(), RelayConfigurationError(e::InvalidLatencyProfile{})) << text;
        EXPECT_EQ(RelayRouteConfiguration::from_node_config(route_node_config({{"latency_profile", text}})).error(),
                  RelayConfigurationError(e::InvalidLatencyProfile{}));
    }
    EXPECT_EQ(RelayRouteConfiguration::from_node_config(route_node_config())->latency_profile(),
              RelayLatencyProfile::Standard);
    EXPECT_EQ(RelayRouteConfiguration::from_node_config(route_node_config({{"latency_profile", "low"}}))->latency_profile(),
              RelayLatencyProfile::Low);
}

TEST(RelayRouteConfiguration, IdentifiersAndBus) {
    const struct {
        const char* name;
        std::vector<Entry> changes;
        std::optional<RelayConfigurationError> error;
    } cases[] = {
        {"valid", {}, std::nullopt},
        {"256-byte group", {{"publisher_group_id", std::string(256, 'g')}}, std::nullopt},
        {"257-byte group", {{"publisher_group_id", std::string(257, 'g')}}, e::InvalidIdentifiers{}},
        {"257-byte session with a short group", {{"relay_session_id", std::string(257, 's')}}, std::nullopt},
        {"values kept untrimmed", {{"relay_session_id", " s "}}, std::nullopt},
        {"blank session", {{"relay_session_id", "\xe2\x80\x83"}}, e::MissingField{"relay_session_id"}},
        {"64-byte bus", {{"bus_id", std::string(64, 'b')}}, std::nullopt},
        {"65-byte bus", {{"bus_id", std::string(65, 'b')}}, e::InvalidBus{}},
        {"bus with a space", {{"bus_id", "my bus"}}, e::InvalidBus{}},
        {"bus with a non-ASCII letter", {{"bus_id", "m\xc3\xbasica"}}, e::InvalidBus{}},
        {"bus of every allowed kind", {{"bus_id", "Bus_2.main-mix"}}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto configured = RelayRouteConfiguration::from_node_config(route_node_config(c.changes));
        if (!c.error) {
            ASSERT_TRUE(configured) << configured.error().to_string();
            continue;
        }
        ASSERT_FALSE(configured);
        EXPECT_EQ(configured.error(), *c.error);
    }
    // The constructor copies the session into the group, whose bound then applies.
    EXPECT_EQ(route("https://relay.example.test", std::string(257, 's')).error(),
              RelayConfigurationError(e::InvalidIdentifiers{}));
    EXPECT_EQ(route("https://relay.example.test", " ").error(), RelayConfigurationError(e::InvalidIdentifiers{}));
    const auto made = route();
    ASSERT_TRUE(made);
    EXPECT_EQ(made->publisher_group_id(), "session-1");
    EXPECT_EQ(made->startup_timeout(), 30s);
    EXPECT_EQ(made->latency_profile(), RelayLatencyProfile::Standard);
    EXPECT_TRUE(made->ice_servers().empty());
}

TEST(ValidateBus, Texts) {
    using frame_publisher::validate_bus;
    EXPECT_TRUE(validate_bus(std::string(64, 'a')));
    EXPECT_EQ(validate_bus(std::string(65, 'a')).error(), "bus label must be 1\u201364 characters");
    EXPECT_EQ(validate_bus("").error(), "bus label must be 1\u201364 characters");
    EXPECT_EQ(validate_bus("my bus").error(), "bus label 'my bus' must contain only letters, digits, '.', '_', or '-'");
    EXPECT_EQ(validate_bus("m\xc3\xbasica").error(),
              "bus label 'm\xc3\xbasica' must contain only letters, digits, '.', '_', or '-'");
    EXPECT_EQ(validate_bus("bad\xff").error(),
              "bus label 'bad\xef\xbf\xbd' must contain only letters, digits, '.', '_', or '-'");
}

TEST(RelayRouteConfiguration, NodeConfigChecksInOrder) {
    const struct {
        const char* name;
        std::vector<Entry> changes;
        std::string error;
    } cases[] = {
        {"token and URL missing",
         {{"source_token", std::nullopt}, {"relay_url", std::nullopt}},
         "relay connector configuration is missing required field 'source_token'"},
        {"token of blanks", {{"source_token", "   ", true}},
         "relay connector configuration is missing required field 'source_token'"},
        {"token not sensitive", {{"source_token", "token-1", false}},
         "relay connector secret field 'source_token' was not marked sensitive"},
        {"bad timeout before missing URL", {{"startup_timeout_ms", "0x10"}, {"relay_url", std::nullopt}},
         "relay startup timeout must be finite and between 1 ms and 120 s"},
        {"bad servers before missing URL", {{"ice_servers", "nope"}, {"relay_url", std::nullopt}},
         "ICE server configuration could not be encoded or decoded"},
        {"URL missing", {{"relay_url", std::nullopt}},
         "relay connector configuration is missing required field 'relay_url'"},
        {"session missing", {{"relay_session_id", std::nullopt}},
         "relay connector configuration is missing required field 'relay_session_id'"},
        {"over-long token before missing bus", {{"source_token", std::string(16'385, 't'), true}, {"bus_id", std::nullopt}},
         "connector.configuration.value_too_large: secret value exceeds the connector configuration byte limit"},
        {"bus missing", {{"bus_id", std::nullopt}}, "relay connector configuration is missing required field 'bus_id'"},
        {"group missing", {{"publisher_group_id", ""}},
         "relay connector configuration is missing required field 'publisher_group_id'"},
        {"bad profile before the URL check", {{"latency_profile", "fast"}, {"relay_url", "ftp://relay.example.test"}},
         "relay latency profile must be 'standard' or 'low'"},
        {"URL checked last", {{"relay_url", "ftp://relay.example.test"}},
         "relay URL must be an absolute HTTP or HTTPS origin"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto configured = RelayRouteConfiguration::from_node_config(route_node_config(c.changes));
        ASSERT_FALSE(configured);
        EXPECT_EQ(configured.error().to_string(), c.error);
    }
    const auto over_long = RelayRouteConfiguration::from_node_config(
        route_node_config({{"source_token", std::string(16'385, 't'), true}}));
    ASSERT_FALSE(over_long);
    const auto* wrapped = over_long.error().get_if<e::Configuration>();
    ASSERT_NE(wrapped, nullptr);
    EXPECT_EQ(wrapped->error.field_name(), std::nullopt);
}

TEST(RelayRouteConfiguration, ConnectorConfigurationEntries) {
    auto plain = route();
    ASSERT_TRUE(plain);
    const auto seven = plain->connector_configuration();
    ASSERT_TRUE(seven);
    EXPECT_EQ(seven->size(), 7U);
    EXPECT_EQ(seven->get("ice_servers"), nullptr) << "an empty list writes no entry";
    EXPECT_EQ(*seven->get("latency_profile")->as_text(), "standard");
    EXPECT_EQ(*seven->get("startup_timeout_ms")->as_duration_milliseconds(), 30'000U);
    EXPECT_EQ(seven->get("source_token")->as_secret()->expose(), "token-1");

    const std::vector<RelayIceServer> servers = {stun({"stun:stun.example.test:3478", "stun://[2001:db8::1]:3478"}),
                                                 stun({"stun:other.example.test"})};
    auto with_servers = std::move(*plain).with_ice_servers(servers);
    ASSERT_TRUE(with_servers);
    const auto eight = with_servers->connector_configuration();
    ASSERT_TRUE(eight);
    EXPECT_EQ(eight->size(), 8U);
    const auto* list = eight->get("ice_servers")->as_secret();
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->expose(),
              R"([{"urls":["stun:stun.example.test:3478","stun://[2001:db8::1]:3478"],"username":null,"credential":null},)"
              R"({"urls":["stun:other.example.test"],"username":null,"credential":null}])");

    // The written list reads back to the same servers.
    const auto back = RelayRouteConfiguration::from_node_config(
        route_node_config({{"ice_servers", std::string(list->expose()), true}}));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->ice_servers(), servers);

    // A server text that JSON cannot carry is refused when written.
    auto odd = (*route()).with_ice_servers(std::vector<RelayIceServer>{stun({"stun:bad\xff.example.test"})});
    ASSERT_TRUE(odd);
    EXPECT_EQ(odd->connector_configuration().error(), RelayConfigurationError(e::IceServerEncoding{}));
}

TEST(RelayRouteConfiguration, SamePublisher) {
    const auto from = [](std::vector<Entry> changes) {
        auto configured = RelayRouteConfiguration::from_node_config(route_node_config(changes));
        EXPECT_TRUE(configured) << configured.error().to_string();
        return std::move(*configured);
    };
    const auto base = from({{"ice_servers", R"([{"urls":["stun:a.example.test","stun:b.example.test"]}])"}});
    const struct {
        const char* name;
        std::vector<Entry> changes;
        bool same;
    } cases[] = {
        {"other bus and latency profile",
         {{"ice_servers", R"([{"urls":["stun:a.example.test","stun:b.example.test"]}])"},
          {"bus_id", "voice"},
          {"latency_profile", "low"}},
         true},
        {"timeout spelled differently",
         {{"ice_servers", R"([[["stun:a.example.test","stun:b.example.test"],null,null]])"},
          {"startup_timeout_ms", "+30000"}},
         true},
        {"one ICE URL differs", {{"ice_servers", R"([{"urls":["stun:a.example.test","stun:c.example.test"]}])"}}, false},
        {"ICE URLs reordered", {{"ice_servers", R"([{"urls":["stun:b.example.test","stun:a.example.test"]}])"}}, false},
        {"no ICE servers", {}, false},
        {"timeout 1 ms longer",
         {{"ice_servers", R"([{"urls":["stun:a.example.test","stun:b.example.test"]}])"}, {"startup_timeout_ms", "30001"}},
         false},
        {"other token",
         {{"ice_servers", R"([{"urls":["stun:a.example.test","stun:b.example.test"]}])"}, {"source_token", "token-2", true}},
         false},
        {"other group",
         {{"ice_servers", R"([{"urls":["stun:a.example.test","stun:b.example.test"]}])"}, {"publisher_group_id", "group-2"}},
         false},
        {"other session",
         {{"ice_servers", R"([{"urls":["stun:a.example.test","stun:b.example.test"]}])"}, {"relay_session_id", "session-2"}},
         false},
        {"URL spelled differently",
         {{"ice_servers", R"([{"urls":["stun:a.example.test","stun:b.example.test"]}])"},
          {"relay_url", "https://relay.example.test/"}},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto other = from(c.changes);
        EXPECT_EQ(RelayRouteConfiguration::same_publisher(base, other), c.same);
        EXPECT_EQ(RelayRouteConfiguration::same_publisher(other, base), c.same);
    }
}

}  // namespace
}  // namespace tindervox_relay::configuration
