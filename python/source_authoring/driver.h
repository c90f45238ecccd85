// Typed sources written in Python, run by the engine: the factory registered for a Python source
// type and the driver it creates for each source instance. Every call takes the interpreter lock for
// one call of one fixed-name method of the Python object and the conversions around it.
#pragma once

#include <Python.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "engine/model/contract/source/source_contract.h"
#include "engine/model/graph/node_error.h"
#include "engine/session_engine/session.h"
#include "python/binding/callback_error.h"
#include "python/binding/error.h"
#include "python/binding/held_ref.h"
#include "python/source_authoring/values.h"

namespace tindervox::python::source_authoring {

// A new dict of the source's configuration, in key order; the lock is held.
[[nodiscard]] binding::PyResult<binding::PyRef> configuration_dict(const src::SourceConfig& config);

// The invalid-value configuration error under the key "configuration", with the exception's text
// ("KeyError: 'gain'" for a `KeyError`, whose text alone is only the key), then its type and where
// it was raised: "gain must be positive (ValueError raised at /app/gain.py:12)".
[[nodiscard]] graph::ConfigError config_error(const binding::CallbackError& error);
// The exception's text as a failure text, with its type and origin as above.
[[nodiscard]] std::string driver_error(const binding::CallbackError& error);

class PythonSourceFactory final : public src::SourceFactory {
public:
    PythonSourceFactory(src::SourceManifest manifest, binding::HeldRef factory) noexcept
        : manifest_(std::move(manifest)), factory_(std::move(factory)) {}

    [[nodiscard]] const src::SourceManifest& manifest() const override { return manifest_; }
    [[nodiscard]] util::Result<void, graph::ConfigError> validate_config(const src::SourceConfig& config) const override;
    [[nodiscard]] util::Result<std::unique_ptr<src::SourceDriver>, std::string> create(
        const src::SourceConfig& config) const override;

private:
    src::SourceManifest manifest_;
    binding::HeldRef factory_;
};

class PythonSourceDriver final : public src::SourceDriver {
public:
    explicit PythonSourceDriver(binding::HeldRef source) noexcept : source_(std::move(source)) {}

    [[nodiscard]] util::Result<void, std::string> prepare(const src::SourcePrepareContext& context) override;
    // Holds the interpreter lock only until the emission is copied; looking the output up,
    // numbering and timing run without it.
    [[nodiscard]] util::Result<src::SourceNext, std::string> next(const src::SourceCancellation& cancellation) override;
    [[nodiscard]] util::Result<void, std::string> close() override;

private:
    binding::HeldRef source_;
    std::optional<src::SourceSessionContext> session_;
    // Touched only by the source's own thread.
    std::map<std::string, std::uint64_t, std::less<>> sequence_numbers_;
};

// The body of `Session.register_source_provider`: registers a factory over `factory` with the
// engine session (the reference recorded for `owner`, the session's draft) and returns the source
// type id. Duplicate type ids are refused at start.
[[nodiscard]] binding::PyResult<std::string> register_source(const tindervox::Session& session,
                                                             const src::SourceManifest& manifest, PyObject* factory,
                                                             binding::HeldRefOwner owner);

// `Session.register_source_provider(manifest, factory)`.
PyObject* session_register_source_provider(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                           PyObject* kwnames) noexcept;

}  // namespace tindervox::python::source_authoring
