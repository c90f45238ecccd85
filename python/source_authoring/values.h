// The values of a typed source written in Python: `_SourceManifest`, `_SourceEmission`, and the
// objects the engine side hands to the Python source (`_SourcePrepareContext`, its
// `_SourceOutputIdentity` entries, `_SourceCancellation`) or registration returns (`_RegisteredSource`).
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/model/contract/source/source_contract.h"
#include "engine/model/contract/source/source_manifest.h"
#include "engine/model/graph/signal.h"
#include "python/binding/error.h"
#include "python/binding/ref.h"

namespace tindervox::python::source_authoring {

namespace src = ::tindervox::session::extensions::source;

// One emitted signal as the Python source returned it; checked further when the driver takes it.
struct SourceEmissionValue {
    using Payload = std::variant<std::string, std::vector<std::uint8_t>>;

    std::string output_port;
    Payload payload;
    graph::SignalSpec signal;
    std::optional<std::uint64_t> source_timestamp_ns;
    std::optional<std::uint64_t> observed_timestamp_ns;
    std::optional<std::uint64_t> duration_ns;
    std::uint32_t source_generation = 1;
    std::uint64_t discontinuity_epoch = 0;
    std::uint64_t policy_epoch = 0;
    std::uint32_t clock_domain_id = 1;
    bool terminal = false;
};

// ValueError "[source.invalid_contract] {message}".
[[nodiscard]] binding::PyError invalid_source(std::string_view message);

// The engine manifest held by a `_SourceManifest` argument; else a TypeError.
[[nodiscard]] binding::PyResult<const src::SourceManifest*> source_manifest_in(PyObject* object);
// The emission held by `object` when it is a `_SourceEmission`; else the conversion's TypeError
// ("must be _SourceEmission, not int").
[[nodiscard]] binding::PyResult<const SourceEmissionValue*> source_emission_in(PyObject* object);

// New objects made by the driver and by registration.
[[nodiscard]] binding::PyResult<binding::PyRef> python_cancellation(const src::SourceCancellation& cancellation);
[[nodiscard]] binding::PyResult<binding::PyRef> python_prepare_context(std::string_view source_type_id,
                                                                       const std::optional<src::SourceSessionContext>& session);
[[nodiscard]] binding::PyResult<binding::PyRef> python_registered_source(std::string source_type_id);

// Adds `_SourceManifest`, `_SourceEmission`, `_SourcePrepareContext`, `_SourceOutputIdentity`,
// `_SourceCancellation` and `_RegisteredSource`, in this order; stops at the first failure.
[[nodiscard]] binding::PyResult<void> register_types(PyObject* module);

}  // namespace tindervox::python::source_authoring
