// `Session.relay` and the two relay classes. The source token goes from the caller's str straight
// into wiped storage and appears in no text this unit writes.
#include "python/relay.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

#include "engine/connector/limits.h"
#include "engine/model/graph/compile/route_presets.h"
#include "engine/relay/connector/relay_connector.h"
#include "python/binding/convert.h"
#include "python/binding/values.h"
#include "python/errors.h"
#include "python/graph/arguments.h"
#include "python/graph/class_slot.h"
#include "python/graph/handles.h"

namespace tindervox::python::relay {

namespace {

using binding::PyRef;
using binding::PyResult;
using pygraph::ClassSlot;
using tindervox_relay::configuration::RelayConfigurationError;
using tindervox_relay::configuration::RelayIceServer;
using tindervox_relay::configuration::RelayRouteConfiguration;
using tindervox_relay::connector::RelayConnector;

// ---- RelayPublisher: no attributes, no methods, Python's own repr ----

const binding::TypeDef publisher_def{
    .spec_name = "tindervox._native.RelayPublisher",
    .basicsize = sizeof(binding::Object<RelayPublisherState>),
    .dealloc = binding::dealloc<RelayPublisherState>,
    .weak_references = true,
};

// ---- RelayPublishOutcome ----

using Outcome = RelayPublishOutcomeValue;

// The template argument picks the member and the string is the attribute name Python sees, so a
// new counter needs both a field in RelayPublishOutcomeValue and a line here. The entry after the
// last getter ends the table; CPython stops reading there, so additions go before it.
PyGetSetDef outcome_getters[] = {
    binding::computed_read_only<Outcome, &Outcome::bus_id>("bus_id"),
    binding::computed_read_only<Outcome, &Outcome::endpoint_id>("endpoint_id"),
    binding::computed_read_only<Outcome, &Outcome::route_id>("route_id"),
    binding::computed_read_only<Outcome, &Outcome::frames_received_total>("frames_received_total"),
    binding::computed_read_only<Outcome, &Outcome::rtp_packets_sent_total>("rtp_packets_sent_total"),
    binding::computed_read_only<Outcome, &Outcome::rtp_payload_bytes_sent_total>("rtp_payload_bytes_sent_total"),
    binding::computed_read_only<Outcome, &Outcome::rtp_packets_dropped_total>("rtp_packets_dropped_total"),
    binding::computed_read_only<Outcome, &Outcome::media_datagrams_dropped_total>("media_datagrams_dropped_total"),
    binding::computed_read_only<Outcome, &Outcome::ingress_queue_drops_total>("ingress_queue_drops_total"),
    binding::computed_read_only<Outcome, &Outcome::publisher_stale_drops_total>("publisher_stale_drops_total"),
    binding::computed_read_only<Outcome, &Outcome::cancelled_output_frames_total>("cancelled_output_frames_total"),
    binding::computed_read_only<Outcome, &Outcome::cancelled_output_samples_total>("cancelled_output_samples_total"),
    binding::computed_read_only<Outcome, &Outcome::failures_total>("failures_total"),
    binding::computed_read_only<Outcome, &Outcome::error>("error"),
    binding::end_of_getters,
};

// No construct function is given, unlike for _SessionStartCancellation: the instances come from
// python_relay_publish_outcome, which the stop uses to turn each copied outcome into a Python
// object.
const binding::TypeDef outcome_def{
    .spec_name = "tindervox._native.RelayPublishOutcome",
    .basicsize = sizeof(binding::Object<Outcome>),
    .dealloc = binding::dealloc<Outcome>,
    .getters = outcome_getters,
};

// The same slot serves to make the publisher in declare and to recognise it in publisher_of, so an
// object passed to publish is checked against the very class that relay returned.
ClassSlot publisher_class(publisher_def);
ClassSlot outcome_class(outcome_def);

// ---- Session.relay ----

constexpr std::array<const char*, 4> relay_names = {"relay_url", "relay_session_id", "source_token", "ice_servers"};
// The numbers are the parameter count and how many are required: 4 names, the first 3 of them
// mandatory. When ice_servers is left out its parsed entry stays null, which to_ice_servers
// accepts.
constexpr binding::Signature relay_signature{"relay", relay_names, 4, 3};

// The four arguments as C++ values, so that validation and registration need no Python object once
// convert has returned. The token is a SecretString from the start and never passes through a
// std::string here.
struct RelayArguments {
    std::string relay_url;
    std::string relay_session_id;
    util::SecretString source_token;
    std::vector<std::vector<std::string>> ice_servers;
};

// Read in place, so the token's only copy is the wiped one.
PyResult<util::SecretString> to_secret(PyObject* object) {
    // Checked by hand so that the error names the argument; the C API call below would raise its
    // own TypeError without saying which argument was wrong.
    if (!PyUnicode_Check(object)) {
        return std::unexpected(binding::prefixed("argument 'source_token': ", binding::wrong_kind("str", object)));
    }
    Py_ssize_t size = 0;
    // The buffer belongs to the str object and must not be freed here. Taking the size as well
    // keeps a NUL character inside the text as part of the token instead of ending it there.
    const char* text = PyUnicode_AsUTF8AndSize(object, &size);
    // Null means that Python has already set an exception, for example for a lone surrogate that
    // UTF-8 cannot encode; that exception is passed on as it is.
    if (text == nullptr) return binding::pending();
    return util::SecretString(std::string_view(text, static_cast<std::size_t>(size)));
}

// Left out (null) and None both mean no servers. Otherwise the value is a sequence of servers,
// each one a sequence of URL strings: [["a", "b"], ["c"]] gives two lists, of two and one entries.
PyResult<std::vector<std::vector<std::string>>> to_ice_servers(PyObject* object) {
    if (object == nullptr || object == Py_None) return std::vector<std::vector<std::string>>();
    return binding::argument("ice_servers", binding::to_sequence(object, [](PyObject* server) {
                                 return binding::to_sequence(server, binding::to_string);
                             }));
}

// Converts in the order of the signature and stops at the first failure, so a call with several
// bad arguments reports the leftmost one.
PyResult<RelayArguments> convert(const binding::Parsed<4>& parsed) {
    auto relay_url = binding::argument("relay_url", binding::to_string(parsed[0]));
    if (!relay_url) return std::unexpected(std::move(relay_url.error()));
    auto relay_session_id = binding::argument("relay_session_id", binding::to_string(parsed[1]));
    if (!relay_session_id) return std::unexpected(std::move(relay_session_id.error()));
    auto source_token = to_secret(parsed[2]);
    if (!source_token) return std::unexpected(std::move(source_token.error()));
    auto ice_servers = to_ice_servers(parsed[3]);
    if (!ice_servers) return std::unexpected(std::move(ice_servers.error()));
    return RelayArguments{std::move(*relay_url), std::move(*relay_session_id), std::move(*source_token),
                          std::move(*ice_servers)};
}

// Each inner list becomes one server, in the same order; an empty outer list gives no servers. The
// first list that is refused ends the build, and the servers made before it are dropped.
PyResult<std::vector<RelayIceServer>> build_ice_servers(std::vector<std::vector<std::string>> lists) {
    std::vector<RelayIceServer> servers;
    servers.reserve(lists.size());
    for (auto& urls : lists) {
        auto server = RelayIceServer::create(std::move(urls));
        if (!server) {
            return std::unexpected(coded(ErrorKind::ValueError, "relay.invalid_configuration", server.error().to_string()));
        }
        servers.push_back(std::move(*server));
    }
    return servers;
}

// Steps 4 to 9, under the relay-declared lock: one publisher per session, its connector registered
// with the engine session and kept for the worker.
PyResult<connector::RegisteredConnector> register_connector(session::SessionState& state) {
    // Held until the function returns, so two threads calling relay at once cannot both find the
    // flag unset and register two connectors. A start reads the flag under this same mutex.
    auto declared = session::lock_released(*state.relay_declared_mutex);
    if (declared.poisoned()) {
        return std::unexpected(PyError(ErrorKind::RuntimeError, "relay declaration state is unavailable"));
    }
    if (state.relay_declared) {
        return std::unexpected(coded(ErrorKind::ValueError, "session.invalid_endpoint",
                                     "a Session supports one relay publisher with multiple named AudioBuses"));
    }
    auto created = RelayConnector::create();
    if (!created) return std::unexpected(PyError(ErrorKind::ValueError, created.error().to_string()));
    // Shared because it gets two holders: the session state keeps it, and a start copies the
    // pointer into the runtime that its worker keeps until the stop.
    auto connector = std::make_shared<RelayConnector>(std::move(*created));
    // Runs on the engine session inside the draft while the relay-declared lock is still held. A
    // draft that cannot give its session and a registration the engine refuses both come back
    // through the same result.
    auto registered = session::with_session(
        *state.draft, [&](tindervox::Session& session) -> PyResult<connector::RegisteredConnector> {
            auto done = connector->register_on(session);
            if (!done) return std::unexpected(PyError(ErrorKind::ValueError, done.error().to_string()));
            return std::move(*done);
        });
    if (!registered) return std::unexpected(std::move(registered.error()));
    {
        // The slot has a mutex of its own, which a start takes when it collects the connector. It
        // is filled only after the registration succeeded, so a connector the engine refused never
        // reaches a worker.
        auto slot = session::lock_released(state.relay_connector->mutex);
        if (slot.poisoned()) {
            return std::unexpected(PyError(ErrorKind::RuntimeError, "relay connector state is unavailable"));
        }
        state.relay_connector->connector = std::move(connector);
    }
    // Set last, so a true flag means that the connector is registered and stored. From then on a
    // start is refused until at least one bus has been published.
    state.relay_declared = true;
    return std::move(*registered);
}

// ---- publish on Stem and SourceOutput ----

namespace draft = ::tindervox::session::declaration::draft;

constexpr std::array<const char*, 2> publish_names = {"publisher", "bus_id"};
// Both parameters are required. Stem and SourceOutput share this signature, so their argument
// errors read the same.
constexpr binding::Signature publish_signature{"publish", publish_names, 2, 2};

// Gives both route-building steps below the same error code, so Python callers can match on the
// code whichever step refused.
PyError invalid_relay_configuration(const RelayConfigurationError& error) {
    return coded(ErrorKind::ValueError, "relay.invalid_configuration", error.to_string());
}

// The route for one bus, validated before any lock is taken. The token reaches the configuration
// as a copy of the publisher's wiped buffer, never as a plain string.
PyResult<RelayRouteConfiguration> route_configuration(const RelayPublisherState& publisher, const std::string& bus_id) {
    // Copied, not moved: the publisher is const and serves several buses, and each publish needs
    // the token again.
    auto secret = connector::configuration::ConnectorSecret::from_secret(util::SecretString(publisher.source_token));
    if (!secret) {
        // Coded like every other refusal, with the limit and the token's size (never its text).
        return std::unexpected(coded(ErrorKind::ValueError, secret.error().code(),
                                     fmt::format("{}: the source token is {} bytes, at most {} are allowed",
                                                 secret.error().message(), publisher.source_token.size(),
                                                 ::tindervox::connector::limits::configuration_value_max_bytes)));
    }
    auto route = RelayRouteConfiguration::create(publisher.relay_url, publisher.relay_session_id, std::move(*secret),
                                                 bus_id);
    if (!route) return std::unexpected(invalid_relay_configuration(route.error()));
    // Consumes the route and gives back one with the servers added, so the old value must not be
    // used afterwards. The publisher's own list stays in place for the next bus.
    auto configured = std::move(*route).with_ice_servers(publisher.ice_servers);
    if (!configured) return std::unexpected(invalid_relay_configuration(configured.error()));
    return std::move(*configured);
}

// Under the relay routes and then the draft: the declaration, the route and the record of both
// happen together or not at all (a route refused after the declaration leaves the endpoint, as a
// refused route always does). No Python code runs while either lock is held.
PyResult<std::uint64_t> publish_stream(const draft::InternalStreamHandle& stream, const RelayPublisherState& publisher,
                                       std::string bus_id) {
    // This check and the route configuration need only the arguments, so bad input is refused
    // without waiting for a lock. The name itself is kept until the route is recorded at the end.
    if (auto blank = validate_nonempty("AudioBus ID", bus_id); !blank) return std::unexpected(std::move(blank.error()));
    auto route = route_configuration(publisher, bus_id);
    if (!route) return std::unexpected(std::move(route.error()));

    // The same object the Session holds, shared by declare. What is recorded here is what
    // take_relay_runtime collects when the session starts.
    session::RelayRoutes& routes = *publisher.relay_routes;
    // Held across the duplicate check, the declaration and the record, so two threads publishing
    // the same name cannot both pass the check. A start collects the routes under this mutex too,
    // so it waits for a publish in progress to finish its record.
    auto routes_guard = session::lock_released(routes.mutex);
    if (routes_guard.poisoned()) {
        return std::unexpected(PyError(ErrorKind::RuntimeError, "relay route state is unavailable"));
    }
    // An exact string comparison: "music" and "Music" count as two buses. Only recorded routes are
    // searched, so a name whose publish failed does not count as taken.
    const bool taken = std::ranges::any_of(routes.routes, [&](const auto& published) { return published.bus_id == bus_id; });
    if (taken) {
        return std::unexpected(coded(ErrorKind::ValueError, "session.invalid_endpoint",
                                     "AudioBus IDs must be unique within one relay publisher"));
    }
    return session::with_session(*publisher.draft, [&](tindervox::Session& engine) -> PyResult<std::uint64_t> {
        // Built before anything is declared, so a refused configuration leaves the engine session
        // unchanged.
        auto configuration = route->connector_configuration();
        if (!configuration) return std::unexpected(PyError(ErrorKind::ValueError, configuration.error().to_string()));
        // A stream of another session is refused before its bus is declared here, in the words the
        // route would use.
        const auto own = publisher.registered.session_id();
        // With a publisher of session 7 and a stream of session 9, the error carries 7 as the own
        // session and 9 as the foreign one.
        if (stream.session_id() != own) {
            return std::unexpected(
                session_error(::tindervox::session::error::ForeignEndpoint{own, stream.session_id()}));
        }
        // Each bus gets its own endpoint on the session's one registered connector, and the stream
        // is then routed to that endpoint.
        auto endpoint = publisher.registered.declare(engine, std::move(*configuration),
                                                     graph::compile::realtime_audio_route_preset());
        if (!endpoint) return std::unexpected(PyError(ErrorKind::ValueError, endpoint.error().to_string()));
        auto route_id = stream.send_to(*endpoint, std::nullopt);
        if (!route_id) return std::unexpected(session_error(std::move(route_id.error())));
        // Reached only when both the endpoint and the route exist. The name can be moved now
        // because the configuration was built from it earlier; the two ids are kept so that a
        // route without a result can still be identified in its outcome.
        routes.routes.push_back(session::RelayRouteRegistration{
            .bus_id = std::move(bus_id), .endpoint_id = endpoint->endpoint_id.value(), .route_id = route_id->value()});
        return route_id->value();
    });
}

// The handle conversion is a template argument, so each instance keeps the plain signature of a
// CPython fast call and needs no runtime state to tell Stem from SourceOutput. Arguments are
// converted before the object's own handle, so their errors come first.
template <auto HandleOf>
PyObject* publish(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return pygraph::method_call<2>(publish_signature, args, nargs, kwnames, [&](const auto& parsed) -> PyResult<PyRef> {
        // The result points into the Python object and owns nothing. The caller's reference to the
        // argument keeps it alive for the whole call, also while publish_stream waits for a lock.
        auto publisher = binding::argument("publisher", publisher_of(parsed[0]));
        if (!publisher) return std::unexpected(std::move(publisher.error()));
        auto bus_id = binding::argument("bus_id", binding::to_string(parsed[1]));
        if (!bus_id) return std::unexpected(std::move(bus_id.error()));
        auto handle = HandleOf(self);
        if (!handle) return std::unexpected(std::move(handle.error()));
        auto route_id = publish_stream((*handle)->stream(), **publisher, std::move(*bus_id));
        if (!route_id) return std::unexpected(std::move(route_id.error()));
        return binding::to_python(*route_id);
    });
}

}  // namespace

PyResult<const RelayPublisherState*> publisher_of(PyObject* object) {
    return publisher_class.value_in<RelayPublisherState>(object);
}

// Fields not named here take the defaults of the struct, so a counter added there with a default
// of 0 needs no change here. Designated initializers must follow the order in which the fields are
// declared.
RelayPublishOutcomeValue unavailable_outcome(const session::RelayRouteRegistration& route) {
    return RelayPublishOutcomeValue{
        .bus_id = route.bus_id,
        .endpoint_id = route.endpoint_id,
        .route_id = route.route_id,
        .failures_total = 1,
        .error = std::string("relay publication result is unavailable"),
    };
}

// Creates a Python object, so the interpreter lock must be held. The stop result calls it once for
// each outcome and gives up at the first failure.
PyResult<PyRef> python_relay_publish_outcome(RelayPublishOutcomeValue value) {
    return outcome_class.make(std::move(value));
}

// Everything that can be wrong with the arguments is checked before register_connector, because
// that step marks the session as having its one publisher and nothing here unmarks it. A blank URL
// or a refused ICE server therefore leaves the session free for another call.
PyObject* declare(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return pygraph::method_call<4>(relay_signature, args, nargs, kwnames, [&](const auto& parsed) -> PyResult<PyRef> {
        auto arguments = convert(parsed);
        if (!arguments) return std::unexpected(std::move(arguments.error()));
        if (auto blank = validate_nonempty("relay URL", arguments->relay_url); !blank) return std::unexpected(std::move(blank.error()));
        if (auto blank = validate_nonempty("relay Session ID", arguments->relay_session_id); !blank) {
            return std::unexpected(std::move(blank.error()));
        }
        // The plain text is exposed only to the emptiness check; the error is built from the
        // label, as for the other two strings.
        if (auto blank = validate_nonempty("source token", arguments->source_token.expose()); !blank) {
            return std::unexpected(std::move(blank.error()));
        }
        auto ice_servers = build_ice_servers(std::move(arguments->ice_servers));
        if (!ice_servers) return std::unexpected(std::move(ice_servers.error()));

        auto& state = binding::value_of<session::SessionState>(self);
        auto registered = register_connector(state);
        if (!registered) return std::unexpected(std::move(registered.error()));
        // The draft and the route list are shared with the Session, not copied: publishing works
        // on the same engine session and route record, and the publisher keeps both alive even if
        // the Python Session goes first.
        return publisher_class.make(RelayPublisherState{
            .relay_url = std::move(arguments->relay_url),
            .relay_session_id = std::move(arguments->relay_session_id),
            .source_token = std::move(arguments->source_token),
            .ice_servers = std::move(*ice_servers),
            .draft = state.draft,
            .registered = std::move(*registered),
            .relay_routes = state.relay_routes,
        });
    });
}

// These two functions give the template instances names that method tables outside this unit can
// use; they differ only in the handle they accept as self.
PyObject* publish_stem(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return publish<pygraph::stem_handle_of>(self, args, nargs, kwnames);
}

PyObject* publish_source_output(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return publish<pygraph::source_output_handle_of>(self, args, nargs, kwnames);
}

// Stops at the first class that cannot be added and returns its error, so the outcome class is not
// tried after a failed publisher class.
PyResult<void> register_types(PyObject* module) {
    if (auto added = publisher_class.add_to(module); !added) return added;
    return outcome_class.add_to(module);
}

}  // namespace tindervox::python::relay
