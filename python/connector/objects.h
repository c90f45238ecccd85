// The objects a connector's Python code is handed: `ConnectorInputDescriptor` (one input of a
// prepared group), `ConnectorItem` (one received item) and `ConnectorContext` (the running
// connector's reports and stop state, usable only while the driver or worker that made it lives).
#pragma once

#include <Python.h>

#include <atomic>
#include <memory>
#include <string_view>

#include "engine/connector/configuration_schema.h"
#include "engine/connector/driver.h"
#include "engine/connector/worker.h"
#include "python/binding/error.h"
#include "python/binding/ref.h"

namespace tindervox::python::pyconnector {

// Shared by a driver or worker and every context object it made; false once it is gone.
using ActiveFlag = std::shared_ptr<std::atomic<bool>>;

[[nodiscard]] inline ActiveFlag new_active_flag() { return std::make_shared<std::atomic<bool>>(true); }

// A new dict from field name to a new `_ConnectorConfigurationValue`, in the configuration's order.
[[nodiscard]] binding::PyResult<binding::PyRef> configuration_dict(
    const ::tindervox::connector::configuration::ResolvedConnectorConfiguration& configuration);

// A new `ConnectorInputDescriptor`; its value objects are made here, once.
[[nodiscard]] binding::PyResult<binding::PyRef> python_input_descriptor(
    const ::tindervox::connector::worker::driver::ConnectorInputDescriptor& input);

// A new `ConnectorItem` of kind "audio" (payload an AudioFrame) or "signal" (a `_SignalEnvelope`).
[[nodiscard]] binding::PyResult<binding::PyRef> python_item(bool audio, binding::PyRef input, binding::PyRef payload);

// A new `ConnectorContext` over a copy of the engine context.
[[nodiscard]] binding::PyResult<binding::PyRef> python_context(
    const ::tindervox::connector::worker::ConnectorContext& context, const ActiveFlag& active);

// "drain" or "abort", as Python names the modes.
[[nodiscard]] std::string_view shutdown_mode_text(::tindervox::connector::observations::ConnectorShutdownMode mode) noexcept;

}  // namespace tindervox::python::pyconnector
