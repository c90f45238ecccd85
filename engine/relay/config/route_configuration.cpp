// Relay route validation, and the route's crossings of the session graph in both directions.
#include "engine/relay/config/route_configuration.h"

#include <utility>

#include "engine/model/graph/overloaded.h"
#include "engine/relay/config/bus_label.h"
#include "engine/relay/config/limits.h"
#include "engine/relay/config/wire_ice_server.h"
#include "engine/util/debug.h"
#include "engine/util/saturating.h"
#include "engine/util/utf8.h"

namespace tindervox_relay::configuration {
namespace {

namespace e = relay_configuration_error;
namespace util = tindervox::util;
using tindervox::connector::configuration::ConnectorConfigurationValue;
using tindervox::connector::configuration::parse_unsigned_decimal;

// Kept as text because from_node_config sends it through the same parser as a configured value.
// The latency default below works the same way.
constexpr std::string_view default_startup_timeout_ms = "30000";
constexpr std::string_view default_latency_profile = "standard";
constexpr std::int64_t nanoseconds_per_millisecond = 1'000'000;

// Drops any fraction of a millisecond, so 1,999,999 ns gives 1. check(), connector_configuration()
// and debug_form() all use it, so the value tested against the limits is the one written out.
[[nodiscard]] std::int64_t whole_milliseconds(std::chrono::nanoseconds duration) noexcept {
    return duration.count() / nanoseconds_per_millisecond;
}

}  // namespace

// std::visit needs a handler for each alternative and one common return type. The lambdas that
// return a literal therefore name std::string, and a new alternative without a handler fails to
// compile.
std::string RelayConfigurationError::to_string() const {
    return std::visit(
        tindervox::graph::detail::Overloaded{
            [](const e::InvalidRelayUrl&) -> std::string { return "relay URL must be an absolute HTTP or HTTPS origin"; },
            [](const e::InsecureRelayUrl&) -> std::string {
                return "relay URL must use HTTPS unless its host is a loopback address";
            },
            [](const e::InvalidIdentifiers&) -> std::string {
                return "relay Session and publisher group identifiers must be non-empty and bounded";
            },
            [](const e::InvalidBus&) -> std::string {
                return fmt::format("AudioBus identifier is invalid: 1 to {} ASCII letters, digits, '.', '_' or '-'",
                                   limits::bus_label_max_bytes);
            },
            [](const e::InvalidLatencyProfile&) -> std::string {
                return "relay latency profile must be 'standard' or 'low'";
            },
            [](const e::InvalidStartupTimeout&) -> std::string {
                return "relay startup timeout must be finite and between 1 ms and 120 s";
            },
            [](const e::IceServerCount& v) -> std::string {
                constexpr std::string_view fixed = "ICE server count is outside the finite package limit";
                // One error type covers two limits: `of` tells whether `count` is the number of
                // servers in the route or the number of URLs in one server.
                if (v.of == e::IceServerCount::Of::Servers) {
                    return fmt::format("{}: {} ICE servers, where at most {} are allowed (each with {} to {} URLs)",
                                       fixed, v.count, limits::ice_servers_max, limits::ice_server_urls_min,
                                       limits::ice_server_urls_max);
                }
                // A count of zero takes the plural, "0 URLs", because only exactly one drops the
                // "s".
                return fmt::format("{}: an ICE server with {} URL{}, where each takes {} to {} (of at most {} servers)",
                                   fixed, v.count, v.count == 1 ? "" : "s", limits::ice_server_urls_min,
                                   limits::ice_server_urls_max, limits::ice_servers_max);
            },
            [](const e::InvalidStunAuthority&) -> std::string {
                return "this connector version supports only a valid stun: UDP server authority";
            },
            [](const e::TurnCredentials&) -> std::string {
                return "STUN server configuration must not contain TURN credentials";
            },
            [](const e::IceServerEncoding&) -> std::string {
                return "ICE server configuration could not be encoded or decoded";
            },
            [](const e::MissingField& v) {
                // Names the key alone, and a field that holds nothing but blanks is reported in
                // the same way, since required() treats both alike.
                return fmt::format("relay connector configuration is missing required field '{}'", v.key);
            },
            [](const e::SecretNotSensitive& v) {
                return fmt::format("relay connector secret field '{}' was not marked sensitive", v.key);
            },
            [](const e::Configuration& v) { return v.error.to_string(); },
            [](const e::RelayUrlCredentials&) -> std::string {
                // Describes the rule without repeating the URL, which is known at this point to
                // contain user information and would carry it into logs.
                return "relay URL must not carry a user name or password: give the relay's origin alone (such as "
                       "https://relay.example.com) and its credential as the source token (source_token)";
            },
        },
        value());
}

// Turns an unrecognised name into this module's own error. from_node_config passes both the
// configured text and the default through here.
util::Result<RelayLatencyProfile, RelayConfigurationError> parse_latency_profile(std::string_view text) {
    if (const auto profile = tindervox::graph::parse<RelayLatencyProfile>(text)) return *profile;
    return util::fail(e::InvalidLatencyProfile{});
}

std::optional<std::string_view> stun_authority(std::string_view url) noexcept {
    constexpr std::string_view scheme = "stun:";
    if (!url.starts_with(scheme)) return std::nullopt;
    auto authority = url.substr(scheme.size());
    if (authority.starts_with("//")) authority.remove_prefix(2);
    if (authority.empty()) return std::nullopt;
    // Any of these characters would begin a path, query, fragment or user information, so
    // "stun:host?transport=udp" is refused, not shortened to its host.
    if (authority.find_first_of("#/?@") != std::string_view::npos) return std::nullopt;
    if (util::has_surrounding_whitespace(authority)) return std::nullopt;
    return authority;
}

// Builds the server first and then runs validate() on it, so the rules live in one place and
// check() can apply them again to a whole route.
util::Result<RelayIceServer, RelayConfigurationError> RelayIceServer::create(std::vector<std::string> urls) {
    RelayIceServer server(std::move(urls));
    if (auto valid = server.validate(); !valid) return util::fail(std::move(valid.error()));
    return server;
}

// The count is tested before the URLs, and the first URL that fails ends the loop. The error does
// not say which one it was.
util::Result<void, RelayConfigurationError> RelayIceServer::validate() const {
    if (urls_.size() < limits::ice_server_urls_min || urls_.size() > limits::ice_server_urls_max) {
        return util::fail(e::IceServerCount{e::IceServerCount::Of::UrlsOfAServer, urls_.size()});
    }
    for (const auto& url : urls_) {
        if (!stun_authority(url)) return util::fail(e::InvalidStunAuthority{});
    }
    return {};
}

// A value of blanks alone counts as missing. The error carries the key and leaves out the value,
// so the function also serves for the source token.
util::Result<std::string_view, RelayConfigurationError> required(const tindervox::graph::NodeConfig& config,
                                                                 std::string_view key) {
    const auto value = config.get(key);
    if (!value || util::is_blank(*value)) return util::fail(e::MissingField{std::string(key)});
    return *value;
}

// Stores its arguments unchecked and does not set origin_. Each factory here passes the new object
// to validated(), which does both remaining steps.
RelayRouteConfiguration::RelayRouteConfiguration(std::string relay_url, std::string relay_session_id,
                                                 ConnectorSecret source_token, std::string bus_id,
                                                 std::string publisher_group_id,
                                                 std::vector<RelayIceServer> ice_servers,
                                                 std::chrono::nanoseconds startup_timeout,
                                                 RelayLatencyProfile latency_profile)
    : relay_url_(std::move(relay_url)),
      relay_session_id_(std::move(relay_session_id)),
      source_token_(std::move(source_token)),
      bus_id_(std::move(bus_id)),
      publisher_group_id_(std::move(publisher_group_id)),
      ice_servers_(std::move(ice_servers)),
      startup_timeout_(startup_timeout),
      latency_profile_(latency_profile) {}

// The gate that create(), with_ice_servers() and from_node_config() all return through. It takes
// the route by value, so a route that fails is destroyed here and the caller gets the error alone.
util::Result<RelayRouteConfiguration, RelayConfigurationError> RelayRouteConfiguration::validated(
    RelayRouteConfiguration configuration) {
    auto origin = configuration.check();
    if (!origin) return util::fail(std::move(origin.error()));
    // origin_ is derived from relay_url_ and stored beside it. Code that changes the URL must come
    // through here again, or the two would disagree.
    configuration.origin_ = std::move(*origin);
    return configuration;
}

util::Result<RelayRouteConfiguration, RelayConfigurationError> RelayRouteConfiguration::create(
    std::string relay_url, std::string relay_session_id, ConnectorSecret source_token, std::string bus_id) {
    // The publisher group defaults to the session identifier. The copy has to be made before the
    // call below moves relay_session_id away.
    std::string publisher_group_id = relay_session_id;
    return validated(RelayRouteConfiguration(std::move(relay_url), std::move(relay_session_id), std::move(source_token),
                                             std::move(bus_id), std::move(publisher_group_id), {},
                                             limits::default_startup_timeout, RelayLatencyProfile::Standard));
}

// Replaces the list instead of adding to it. The call consumes the route, so after a failure the
// caller no longer has the old one and must keep a copy if it wants to go on with it.
util::Result<RelayRouteConfiguration, RelayConfigurationError> RelayRouteConfiguration::with_ice_servers(
    std::span<const RelayIceServer> servers) && {
    ice_servers_.assign(servers.begin(), servers.end());
    // Everything is checked again, not just the servers, and the origin is parsed anew.
    return validated(std::move(*this));
}

// Runs the same checks as validated() and drops the parsed origin, for callers that want just the
// verdict.
util::Result<void, RelayConfigurationError> RelayRouteConfiguration::validate() const {
    if (auto origin = check(); !origin) return util::fail(std::move(origin.error()));
    return {};
}

// Stops at the first rule that fails, so the order here decides which error a route with several
// faults reports: URL, identifiers, bus, ICE servers, then timeout.
util::Result<RelayOrigin, RelayConfigurationError> RelayRouteConfiguration::check() const {
    auto origin = parse_relay_origin(relay_url_);
    if (!origin) {
        // User information gets an error of its own so that the message can point to the source
        // token; every other parse failure becomes InvalidRelayUrl.
        if (origin.error() == RelayUrlFault::Credentials) return util::fail(e::RelayUrlCredentials{});
        return util::fail(e::InvalidRelayUrl{});
    }
    // The source token travels inside the signalling messages: never in clear across a network.
    if (origin->scheme == RelayScheme::Http && !origin->is_loopback()) return util::fail(e::InsecureRelayUrl{});
    // size() counts bytes, not characters, so a group identifier with non-ASCII text reaches the
    // limit sooner than its length on screen suggests.
    if (util::is_blank(relay_session_id_) || util::is_blank(publisher_group_id_) ||
        publisher_group_id_.size() > limits::publisher_group_id_max_bytes) {
        return util::fail(e::InvalidIdentifiers{});
    }
    if (!frame_publisher::validate_bus(bus_id_)) return util::fail(e::InvalidBus{});
    if (ice_servers_.size() > limits::ice_servers_max) {
        return util::fail(e::IceServerCount{e::IceServerCount::Of::Servers, ice_servers_.size()});
    }
    for (const auto& server : ice_servers_) {
        // The servers were validated when created, but checking again makes this function
        // sufficient by itself for the whole route.
        if (auto valid = server.validate(); !valid) return util::fail(std::move(valid.error()));
    }
    const auto ms = whole_milliseconds(startup_timeout_);
    // The limits are cast to a signed type so that a negative duration compares as too small. In
    // an unsigned comparison it would turn into a huge number.
    if (ms < static_cast<std::int64_t>(limits::startup_timeout_min_ms) ||
        ms > static_cast<std::int64_t>(limits::startup_timeout_max_ms)) {
        return util::fail(e::InvalidStartupTimeout{});
    }
    return std::move(*origin);
}

// Reads the fields one by one and returns at the first that fails; the rules that span the whole
// route are left to validated(). The token comes first, so its absence is reported ahead of any
// other fault.
util::Result<RelayRouteConfiguration, RelayConfigurationError> RelayRouteConfiguration::from_node_config(
    const tindervox::graph::NodeConfig& config) {
    const auto token = required(config, key::source_token);
    if (!token) return util::fail(token.error());
    // A token that is present but not marked sensitive is refused outright, not accepted and then
    // protected, because the graph has already been holding it as ordinary text.
    if (!config.is_sensitive(key::source_token)) {
        return util::fail(e::SecretNotSensitive{std::string(key::source_token)});
    }

    // The default applies just when the key is absent. Text that is there but does not parse is an
    // error and does not fall back to 30000.
    const auto timeout_ms = parse_unsigned_decimal(config.get(key::startup_timeout_ms).value_or(default_startup_timeout_ms));
    if (!timeout_ms) return util::fail(e::InvalidStartupTimeout{});

    std::vector<RelayIceServer> ice_servers;
    // The key is optional and its absence means an empty list, which matches what
    // connector_configuration() leaves out.
    if (const auto text = config.get(key::ice_servers)) {
        auto wire = read_wire_ice_servers(*text);
        if (!wire) return util::fail(e::IceServerEncoding{});
        // Tested before any server is built, so an oversized list is reported by its count even
        // when one of its entries is faulty too.
        if (wire->size() > limits::ice_servers_max) {
            return util::fail(e::IceServerCount{e::IceServerCount::Of::Servers, wire->size()});
        }
        for (auto& server : *wire) {
            // Tests for presence, not content, so an empty user name also counts as a TURN
            // credential.
            if (server.username || server.credential) return util::fail(e::TurnCredentials{});
            // Moves the URLs out of the decoded entry, which is not read again. create() applies
            // the limit on URLs and the check of each authority.
            auto ice_server = RelayIceServer::create(std::move(server.urls));
            if (!ice_server) return util::fail(std::move(ice_server.error()));
            ice_servers.push_back(std::move(*ice_server));
        }
    }

    const auto relay_url = required(config, key::relay_url);
    if (!relay_url) return util::fail(relay_url.error());
    const auto relay_session_id = required(config, key::relay_session_id);
    if (!relay_session_id) return util::fail(relay_session_id.error());

    // Copied straight from the graph's sensitive entry into the secret's own buffer.
    auto source_token = ConnectorSecret::create(*token);
    // The connector's own error is wrapped, not translated, and to_string() later passes its text
    // on.
    if (!source_token) return util::fail(e::Configuration{std::move(source_token.error())});

    const auto bus_id = required(config, key::bus_id);
    if (!bus_id) return util::fail(bus_id.error());
    const auto publisher_group_id = required(config, key::publisher_group_id);
    if (!publisher_group_id) return util::fail(publisher_group_id.error());

    // Like the timeout, an absent profile becomes "standard", while an unknown one is refused.
    const auto latency_profile = parse_latency_profile(config.get(key::latency_profile).value_or(default_latency_profile));
    if (!latency_profile) return util::fail(latency_profile.error());

    // The views read from the graph are copied into strings here, so the route does not depend on
    // `config` afterwards. The timeout's range has not been tested yet; validated() does that.
    return validated(RelayRouteConfiguration(std::string(*relay_url), std::string(*relay_session_id),
                                             std::move(*source_token), std::string(*bus_id),
                                             std::string(*publisher_group_id), std::move(ice_servers),
                                             util::saturating_milliseconds(*timeout_ms), *latency_profile));
}

// The counterpart of from_node_config: it writes the same keys, so the result can be read back.
// Validation comes first, which also makes the unsigned cast of the timeout below sound, as a
// negative duration has been refused by then.
util::Result<ConnectorConfiguration, RelayConfigurationError> RelayRouteConfiguration::connector_configuration() const {
    if (auto valid = validate(); !valid) return util::fail(std::move(valid.error()));
    using Value = ConnectorConfigurationValue;
    auto configuration =
        ConnectorConfiguration()
            .with(key::relay_url, Value::text(relay_url_))
            .with(key::relay_session_id, Value::text(relay_session_id_))
            .with(key::bus_id, Value::text(bus_id_))
            .with(key::publisher_group_id, Value::text(publisher_group_id_))
            // A copy into a buffer of its own, wiped when the configuration is released.
            .with(key::source_token, Value::secret(source_token_))
            .with(key::latency_profile, Value::text(std::string(tindervox::graph::to_text(latency_profile_))))
            .with(key::startup_timeout_ms,
                  Value::duration_milliseconds(static_cast<std::uint64_t>(whole_milliseconds(startup_timeout_))));
    // An empty list writes no key at all, and from_node_config reads a missing key as no servers.
    if (ice_servers_.empty()) return configuration;

    std::vector<WireIceServer> wire;
    wire.reserve(ice_servers_.size());
    // User name and credential are left unset because from_node_config refuses an entry that has
    // either.
    for (const auto& server : ice_servers_) wire.push_back(WireIceServer{server.urls(), std::nullopt, std::nullopt});
    auto text = write_wire_ice_servers(wire);
    if (!text) return util::fail(e::IceServerEncoding{});
    // The encoded list is handed over as a secret, like the token, and its text is moved, not
    // copied, on the way in.
    auto secret = ConnectorSecret::take(std::move(*text));
    if (!secret) return util::fail(e::Configuration{std::move(secret.error())});
    return std::move(configuration).with(key::ice_servers, Value::secret(std::move(*secret)));
}

bool RelayRouteConfiguration::same_publisher(const RelayRouteConfiguration& a,
                                             const RelayRouteConfiguration& b) noexcept {
    return a.relay_url_ == b.relay_url_ && a.relay_session_id_ == b.relay_session_id_ &&
           a.source_token_ == b.source_token_ && a.publisher_group_id_ == b.publisher_group_id_ &&
           a.ice_servers_ == b.ice_servers_ && a.startup_timeout_ == b.startup_timeout_;
}

// The token's place is taken by a fixed text, so neither its content nor its length shows. A new
// secret field needs the same treatment here, since each field is written out by hand.
std::string debug_form(const RelayRouteConfiguration& configuration) {
    util::DebugList servers;
    for (const auto& server : configuration.ice_servers()) {
        util::DebugList urls;
        for (const auto& url : server.urls()) urls.entry(util::debug_quote(url));
        servers.entry(util::DebugStruct("RelayIceServer").field("urls", urls.finish()).finish());
    }
    return util::DebugStruct("RelayRouteConfiguration")
        .field("relay_url", util::debug_quote(configuration.relay_url()))
        .field("relay_session_id", util::debug_quote(configuration.relay_session_id()))
        .field("source_token", util::SecretString::redacted)
        .field("bus_id", util::debug_quote(configuration.bus_id()))
        .field("publisher_group_id", util::debug_quote(configuration.publisher_group_id()))
        .field("ice_servers", servers.finish())
        .field("startup_timeout_ms", fmt::format("{}", whole_milliseconds(configuration.startup_timeout())))
        .field("latency_profile", tindervox::graph::debug_form(configuration.latency_profile()))
        .finish();
}

}  // namespace tindervox_relay::configuration
