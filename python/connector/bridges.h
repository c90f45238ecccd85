// Connectors written in Python: the per-item bridge (`PythonDriverFactory` and the driver it
// prepares, fed one item at a time by the engine's polling worker) and the batch bridge
// (`PythonConnectorFactory` and its worker, which runs its own receive loop and hands Python a
// batch per call); and the registrations and the declaration behind the three Session methods.
//
// Every engine call into Python takes the interpreter lock for one fixed-name method call and the
// conversions around it, in a callback scope, and releases it before returning to the engine.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "engine/connector/connector.h"
#include "engine/connector/connector_error.h"
#include "engine/connector/driver.h"
#include "engine/connector/worker.h"
#include "engine/connector/manifest.h"
#include "engine/session_engine/session.h"
#include "engine/util/result.h"
#include "python/binding/error.h"
#include "python/binding/held_ref.h"
#include "python/binding/ref.h"

namespace tindervox::python::pyconnector {

inline constexpr std::uint64_t maximum_batch_limit = 1024;

// What one `deliver_batch` reported.
struct BatchCounts {
    std::uint64_t delivered = 0;
    std::uint64_t dropped = 0;
    friend bool operator==(const BatchCounts&, const BatchCounts&) = default;
};

// Reads `deliver_batch`'s result for a batch of `items`: None or "delivered" (all delivered),
// "dropped" (all dropped), or a list or tuple of one of those two per item. The lock held.
[[nodiscard]] util::Result<BatchCounts, ::tindervox::connector::error::ConnectorError> count_outcomes(PyObject* result,
                                                                                                     std::size_t items);

// The engine faces of the two bridges over a Python factory object, as registration builds them;
// every Python reference they keep is recorded for `owner` (the registering session's draft).
[[nodiscard]] std::shared_ptr<::tindervox::connector::worker::driver::ConnectorDriverFactory> python_driver_factory(
    binding::PyRef factory, binding::HeldRefOwner owner = 0);
[[nodiscard]] std::shared_ptr<::tindervox::connector::worker::ConnectorFactory> python_connector_factory(
    ::tindervox::connector::manifest::ConnectorManifest manifest, binding::PyRef factory,
    std::size_t maximum_batch_items, binding::HeldRefOwner owner = 0);

// The per-item registration: a factory refused by the engine is a ValueError either way.
[[nodiscard]] binding::PyResult<::tindervox::connector::RegisteredConnector> register_connector(
    const tindervox::Session& session, ::tindervox::connector::manifest::ConnectorManifest manifest,
    binding::PyRef factory, binding::HeldRefOwner owner);

// The batch registration; `maximum_batch_items` is checked first (1 to 1024).
[[nodiscard]] binding::PyResult<void> check_batch_limit(std::uint64_t maximum_batch_items);
[[nodiscard]] binding::PyResult<::tindervox::connector::RegisteredConnector> register_worker_connector(
    const tindervox::Session& session, ::tindervox::connector::manifest::ConnectorManifest manifest,
    binding::PyRef factory, std::uint64_t maximum_batch_items, binding::HeldRefOwner owner);

[[nodiscard]] binding::PyResult<::tindervox::session::declaration::draft::EndpointHandle> declare_connector(
    const ::tindervox::connector::RegisteredConnector& registered, const tindervox::Session& session,
    ::tindervox::connector::configuration::ConnectorConfiguration configuration,
    std::optional<graph::RouteSettings> route_settings);

}  // namespace tindervox::python::pyconnector
