// Python sources inside a session. The driver copies an emission out under the interpreter lock and
// does the rest (output lookup, numbering, timing, the envelope) without it, so a source thread
// holds the lock no longer than the Python call itself.
#include "python/source_authoring/driver.h"

#include <array>
#include <limits>
#include <utility>

#include "engine/model/timing/monotonic_clock.h"
#include "engine/util/debug.h"
#include "python/authoring_calls.h"
#include "python/binding/args.h"
#include "python/binding/convert.h"
#include "python/binding/types.h"
#include "python/binding/callback_scope.h"
#include "python/errors.h"
#include "python/provider_registration.h"
#include "python/session.h"

namespace tindervox::python::source_authoring {

namespace {

using authoring::call_method;
using authoring::MethodName;
using binding::CallbackError;
using binding::CallbackScope;
using binding::PyRef;

// The first two names are called on the factory object, the other three on the source object that
// the factory's create returned. Each must match the Python method's spelling exactly.
MethodName validate_config_name{"validate_config"};
MethodName create_name{"create"};
MethodName prepare_name{"prepare"};
MethodName next_name{"next"};
MethodName close_name{"close"};

constexpr std::string_view configuration_key = "configuration";

// Returned when a CallbackScope tests false, which the calls below check before they touch a
// Python object.
std::string shutting_down() { return std::string(binding::python_shutting_down_text); }

// The failure of a call that returned null: its exception's text.
std::string failed_call() { return driver_error(CallbackError::capture()); }

}  // namespace

// The caller must already hold the interpreter lock, so this runs inside a CallbackScope. On
// failure the partly filled dict is released by its PyRef and the pending Python exception becomes
// the result's error.
PyResult<PyRef> configuration_dict(const src::SourceConfig& config) {
    binding::assert_lock_held();
    PyRef dict = PyRef::steal(PyDict_New());
    if (!dict) return binding::pending();
    for (const auto& [key, value] : config) {
        // The explicit length keeps embedded NUL characters. The bytes are decoded as UTF-8, so a
        // key or value that is not valid UTF-8 fails here instead of reaching the Python source.
        PyRef py_key = PyRef::steal(PyUnicode_FromStringAndSize(key.data(), static_cast<Py_ssize_t>(key.size())));
        if (!py_key) return binding::pending();
        // From here on the exposed value is an ordinary Python str that the factory's code can
        // read and keep.
        const std::string_view text = value.expose();
        PyRef py_value = PyRef::steal(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
        // PyDict_SetItem takes its own references, so both PyRefs still release theirs at the end
        // of each round.
        if (!py_value || PyDict_SetItem(dict.get(), py_key.get(), py_value.get()) != 0) return binding::pending();
    }
    return dict;
}

namespace {

// The text of a `KeyError` is only the missing key's repr ("'gain'"): its type says what it means.
bool text_needs_type(const CallbackError& error) {
    // A CallbackError may carry no exception, so the null test has to come first. The match also
    // accepts subclasses of KeyError.
    return error.exception() != nullptr && PyErr_GivenExceptionMatches(error.exception(), PyExc_KeyError) != 0;
}

}  // namespace

graph::ConfigError config_error(const CallbackError& error) {
    // The second argument of located is true where the text already names the exception type, as
    // "<unprintable T object>" and "KeyError: 'gain'" do, and false for the bare text. The
    // str_failed test comes first because such an exception has no text of its own to show.
    std::string text = error.str_failed()      ? error.located("<unprintable " + error.type_name() + " object>", true)
                       : text_needs_type(error) ? error.located(error.display(), true)
                                                : error.located(error.text(), false);
    return graph::ConfigError::invalid_value(std::string(configuration_key), std::move(text));
}

std::string driver_error(const CallbackError& error) {
    // Covers a call that returned null without setting an exception, where there is no type, text
    // or origin to report.
    if (error.exception() == nullptr) return "attempted to fetch exception but none was set";
    const bool typed = error.str_failed() || text_needs_type(error);
    return error.located(typed ? error.display() : error.text(), typed);
}

// ---- PythonSourceFactory ----

util::Result<void, graph::ConfigError> PythonSourceFactory::validate_config(const src::SourceConfig& config) const {
    // The scope is declared before every PyRef so that it is destroyed after them: references must
    // be dropped while the lock is still held. The other calls in this file depend on the same
    // order.
    CallbackScope scope;
    if (!scope) return util::fail(graph::ConfigError::invalid_value(std::string(configuration_key), shutting_down()));
    auto dict = configuration_dict(config);
    if (!dict) {
        return util::fail(graph::ConfigError::invalid_value(std::string(configuration_key), dict.error().text()));
    }
    PyRef result = call_method(factory_.get(), validate_config_name, dict->get());
    // Only a raised exception refuses the configuration. The value Python returns is not looked
    // at, so a method that returns False still accepts it.
    if (!result) return util::fail(config_error(CallbackError::capture()));
    return {};
}

// Builds a fresh dict from the configuration instead of reusing the one validate_config made, so
// changes Python made to that earlier dict do not carry over.
util::Result<std::unique_ptr<src::SourceDriver>, std::string> PythonSourceFactory::create(
    const src::SourceConfig& config) const {
    CallbackScope scope;
    if (!scope) return util::fail(shutting_down());
    auto dict = configuration_dict(config);
    if (!dict) return util::fail(dict.error().text());
    PyRef source = call_method(factory_.get(), create_name, dict->get());
    if (!source) return util::fail(failed_call());
    // Ownership of the new reference moves from the PyRef to the driver's HeldRef, with no extra
    // count taken. Any non-null result is accepted as the source; its methods are first looked for
    // when they are called.
    return std::unique_ptr<src::SourceDriver>(
        std::make_unique<PythonSourceDriver>(binding::HeldRef::steal(source.release())));
}

// ---- PythonSourceDriver ----

util::Result<void, std::string> PythonSourceDriver::prepare(const src::SourcePrepareContext& context) {
    CallbackScope scope;
    if (!scope) return util::fail(shutting_down());
    auto python_context = python_prepare_context(context.source_type_id.text(), context.session);
    if (!python_context) return util::fail(python_context.error().text());
    PyRef result = call_method(source_.get(), prepare_name, python_context->get());
    if (!result) return util::fail(failed_call());
    // Stored only after Python's prepare succeeded, so a failed prepare leaves session_ as it was.
    // The context's session may itself be empty, and next then refuses to emit.
    session_ = context.session;
    return {};
}

util::Result<src::SourceNext, std::string> PythonSourceDriver::next(const src::SourceCancellation& cancellation) {
    // Lives outside the locked block because the rest of the method works on it. It holds plain
    // C++ values, so using and destroying it needs no lock.
    SourceEmissionValue emission;
    {
        CallbackScope scope;
        if (!scope) return util::fail(shutting_down());
        auto token = python_cancellation(cancellation);
        if (!token) return util::fail(token.error().text());
        PyRef result = call_method(source_.get(), next_name, token->get());
        if (!result) return util::fail(failed_call());
        // None ends the source. This is decided before the session check, so a source prepared
        // without a session can still end normally.
        if (result.get() == Py_None) return src::SourceNext(src::SourceEnd{});
        auto held = source_emission_in(result.get());
        if (!held) return util::fail(held.error().text());
        // held points into the Python object that result keeps alive, and result is released at
        // the end of this block. The emission therefore has to be copied, not referenced.
        emission = **held;
    }

    if (!session_) return util::fail(std::string("Python source has no Session prepare context"));
    // The name must match one of the session's outputs; the pointer refers to session_'s own data
    // and supplies the stream id below.
    const src::SourceOutputIdentity* output = session_->output(emission.output_port);
    if (output == nullptr) {
        return util::fail("Python source emitted unknown output " + util::debug_quote(emission.output_port));
    }
    // Each output port counts on its own from 0. Emissions on "a", "a", "b" get the numbers 0, 1,
    // 0.
    auto counter = sequence_numbers_.find(emission.output_port);
    if (counter == sequence_numbers_.end()) counter = sequence_numbers_.emplace(emission.output_port, 0).first;
    const std::uint64_t sequence_number = counter->second;
    // The counter stops at the largest value instead of wrapping to 0. The number is used up
    // before timing and lineage are checked, so an emission refused by either leaves a gap in that
    // port's sequence.
    if (counter->second != std::numeric_limits<std::uint64_t>::max()) ++counter->second;

    // Python's observed timestamp is the engine's mandatory one, Python's session timestamp its
    // optional one, which a source states only through its own timestamp.
    auto timing = graph::SignalTiming::try_new({
        .source_timestamp_ns = emission.source_timestamp_ns,
        .session_timestamp_ns = emission.observed_timestamp_ns.value_or(timing::monotonic_timestamp_ns()),
        .observed_timestamp_ns = emission.source_timestamp_ns,
        .duration_ns = emission.duration_ns,
    });
    if (!timing) return util::fail(std::string(to_string(timing.error())));
    auto lineage = graph::SignalLineage::try_new({
        .session_id = session_->session_id,
        .stream_id = output->stream_id,
        .source_id = session_->source_id,
        .clock_id = emission.clock_domain_id,
        .sequence_number = sequence_number,
        .source_generation = emission.source_generation,
        .discontinuity_epoch = emission.discontinuity_epoch,
        .policy_epoch = emission.policy_epoch,
    });
    if (!lineage) return util::fail(std::string(to_string(lineage.error())));
    // The variant's alternative was fixed by whether Python called text or bytes, and
    // make_emission has already matched it to the signal, so no further check is needed here.
    graph::SignalPayload payload =
        std::holds_alternative<std::string>(emission.payload)
            ? graph::SignalPayload::text(std::move(std::get<std::string>(emission.payload)))
            : graph::SignalPayload::bytes(std::move(std::get<std::vector<std::uint8_t>>(emission.payload)));
    return src::SourceNext(src::SourceEmission{
        .output = std::move(emission.output_port),
        .envelope = graph::SignalEnvelope{std::move(emission.signal), std::move(payload), *lineage, *timing,
                                          std::nullopt},
        .terminal = emission.terminal,
    });
}

// Nothing here records that close has run, so every call reaches Python's close. session_ and the
// sequence counters keep their values.
util::Result<void, std::string> PythonSourceDriver::close() {
    CallbackScope scope;
    if (!scope) return util::fail(shutting_down());
    PyRef result = call_method(source_.get(), close_name);
    if (!result) return util::fail(failed_call());
    return {};
}

// ---- Registration ----

PyResult<std::string> register_source(const tindervox::Session& session, const src::SourceManifest& manifest,
                                      PyObject* factory, binding::HeldRefOwner owner) {
    // The manifest is copied into the factory, and the type id is copied into its own string to be
    // handed back to Python.
    std::string type_id(manifest.source_type_id().text());
    auto registered = session.register_source(
        std::make_shared<PythonSourceFactory>(manifest, binding::HeldRef::borrow(factory, owner)));
    if (!registered) {
        return std::unexpected(coded(ErrorKind::ValueError, "source.registration_failed", to_string(registered.error())));
    }
    return type_id;
}

namespace {
constexpr std::array<const char*, 2> provider_names = {"manifest", "factory"};
// The last number says how many leading arguments must be given: both here.
constexpr binding::Signature provider_signature{"register_source_provider", provider_names, 2, 2};
}  // namespace

PyObject* session_register_source_provider(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                           PyObject* kwnames) noexcept {
    // The shared registration routine gets the three steps particular to sources: reading the
    // manifest out of its Python object, registering the factory, and wrapping the returned type
    // id in a _RegisteredSource.
    return session::register_provider(self, provider_signature, args, nargs, kwnames, source_manifest_in,
                                      register_source,
                                      [](std::string type_id) { return python_registered_source(std::move(type_id)); });
}

}  // namespace tindervox::python::source_authoring
