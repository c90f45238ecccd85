// Relay publishing declared from Python: `Session.relay`, which registers the session's one relay
// connector and returns the opaque `RelayPublisher` that streams are published to, and
// `RelayPublishOutcome`, the result of one published bus once the session has stopped.
#pragma once

#include <Python.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/connector/connector.h"
#include "engine/relay/config/route_configuration.h"
#include "engine/util/secret_string.h"
#include "python/binding/error.h"
#include "python/binding/ref.h"
#include "python/session.h"

namespace tindervox::python::relay {

// What a RelayPublisher holds. The token lives only here, in wiped storage; it is handed to the
// relay as a secret configuration value when a bus is published.
struct RelayPublisherState {
    std::string relay_url;
    std::string relay_session_id;
    util::SecretString source_token;
    std::vector<tindervox_relay::configuration::RelayIceServer> ice_servers;
    std::shared_ptr<session::Draft> draft;
    connector::RegisteredConnector registered;
    std::shared_ptr<session::RelayRoutes> relay_routes;
};

// The state behind a RelayPublisher argument; any other object is the conversion's TypeError.
[[nodiscard]] binding::PyResult<const RelayPublisherState*> publisher_of(PyObject* object);

struct RelayPublishOutcomeValue {
    std::string bus_id;
    std::uint64_t endpoint_id = 0;
    std::uint64_t route_id = 0;
    std::uint64_t frames_received_total = 0;
    std::uint64_t rtp_packets_sent_total = 0;
    std::uint64_t rtp_payload_bytes_sent_total = 0;
    std::uint64_t rtp_packets_dropped_total = 0;
    std::uint64_t media_datagrams_dropped_total = 0;
    std::uint64_t ingress_queue_drops_total = 0;
    std::uint64_t publisher_stale_drops_total = 0;
    std::uint64_t cancelled_output_frames_total = 0;
    std::uint64_t cancelled_output_samples_total = 0;
    std::uint64_t failures_total = 0;
    std::optional<std::string> error;
};

// The outcome of a route the relay connector holds no result for: zero counters, one failure and
// the error "relay publication result is unavailable".
[[nodiscard]] RelayPublishOutcomeValue unavailable_outcome(const session::RelayRouteRegistration& route);

[[nodiscard]] binding::PyResult<binding::PyRef> python_relay_publish_outcome(RelayPublishOutcomeValue value);

// `Session.relay(relay_url, relay_session_id, source_token, ice_servers=None)`.
PyObject* declare(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// `publish(publisher, bus_id)` of `Stem` and of `SourceOutput`: declares one relay endpoint for the
// bus in the publisher's session, routes the stream to it and records the route; returns the route id.
PyObject* publish_stem(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* publish_source_output(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// Start-up step 17: RelayPublisher, then RelayPublishOutcome.
[[nodiscard]] binding::PyResult<void> register_types(PyObject* module);

}  // namespace tindervox::python::relay
