// The values of Python sources: the manifest is checked in a fixed order (ports, type id, the
// engine's manifest rules) so the first fault in that order is the one reported; an emission checks
// only what it can know alone, and the driver checks the rest against the running session.
#include "python/source_authoring/values.h"

#include <array>
#include <string>
#include <utility>
#include <vector>

#include "python/binding/args.h"
#include "python/binding/convert.h"
#include "python/binding/types.h"
#include "python/binding/values.h"
#include "python/errors.h"
#include "python/graph/arguments.h"
#include "python/graph/class_slot.h"
#include "python/graph/contract.h"

namespace tindervox::python::source_authoring {

namespace {

using binding::PyRef;
using pygraph::ClassSlot;
using pygraph::fast_call;
using pygraph::fast_method;
using pygraph::method_call;

// Carried by every ValueError from invalid_source, which reports a broken source rule. Arguments
// of the wrong type or range fail earlier, in the binding conversions, without this code.
constexpr std::string_view invalid_contract_code = "source.invalid_contract";

// Declared ahead because of a cycle: make_emission needs emission_class, whose definition needs
// emission_def, whose method table needs make_emission.
extern ClassSlot manifest_class;
extern ClassSlot emission_class;
extern ClassSlot prepare_context_class;
extern ClassSlot output_identity_class;
extern ClassSlot cancellation_class;
extern ClassSlot registered_class;

// Adds a docstring and a constructor to the shared value type. Only the manifest passes a
// constructor; emissions are made by their static methods and the other classes by the functions
// at the end of this file.
template <class T>
constexpr binding::TypeDef value_type(const char* spec_name, PyGetSetDef* getters, const char* doc = nullptr,
                                      newfunc construct = nullptr, PyMethodDef* methods = nullptr) {
    binding::TypeDef def = binding::value_type<T>(spec_name, getters, methods, true);
    def.doc = doc;
    def.construct = construct;
    return def;
}

// ---- _SourceManifest ----

constexpr std::array<const char*, 4> manifest_names = {"source_type_id", "outputs", "revision",
                                                       "implementation_generation"};
// The 2 makes source_type_id and outputs required and leaves revision and
// implementation_generation optional. The order of manifest_names fixes the indexes used on parsed
// below.
constexpr binding::Signature manifest_signature{"_SourceManifest", manifest_names, manifest_names.size(), 2};

// All four arguments are converted before any rule is checked, so a conversion error wins over a
// rule error. With an input port in outputs and a string as revision, the caller hears about
// revision; once that is corrected, about the port.
PyResult<src::SourceManifest> build_manifest(PyObject* args, PyObject* kwargs) {
    binding::Parsed<manifest_names.size()> parsed;
    if (auto matched = binding::parse_tuple(manifest_signature, args, kwargs, parsed.values); !matched) {
        return std::unexpected(std::move(matched.error()));
    }
    auto type_id = binding::argument("source_type_id", binding::to_string(parsed[0]));
    if (!type_id) return std::unexpected(std::move(type_id.error()));
    auto outputs = binding::argument("outputs", binding::to_sequence(parsed[1], pygraph::port_spec_of));
    if (!outputs) return std::unexpected(std::move(outputs.error()));
    // These initial values stand when the arguments are omitted, so they must agree with the
    // defaults written in the class docstring.
    std::uint32_t revision = 1;
    std::uint32_t generation = 1;
    if (auto r = binding::convert_into(revision, "revision", parsed[2], binding::to_uint<std::uint32_t>); !r) {
        return std::unexpected(std::move(r.error()));
    }
    if (auto r = binding::convert_into(generation, "implementation_generation", parsed[3],
                                       binding::to_uint<std::uint32_t>);
        !r) {
        return std::unexpected(std::move(r.error()));
    }
    // One input port or one audio port refuses the whole manifest. An empty list passes this loop
    // and is left to SourceManifest::create to judge.
    for (const graph::PortSpec& port : *outputs) {
        if (port.direction() != graph::PortDirection::Output || port.signal().signal_class.is_audio()) {
            return std::unexpected(invalid_source(
                "Python-authored sources require non-PCM output ports; use Session.audio_input() for "
                "application-owned PCM"));
        }
    }
    // The string converted above is only known to be text; this step applies the engine's own
    // rules for a type id and reports their message as a contract error.
    auto id = src::SourceTypeId::create(*type_id);
    if (!id) return std::unexpected(invalid_source(id.error().to_string()));
    // Partition and safety are fixed for every Python source and are not arguments. Its next call
    // waits for the interpreter lock, may block in Python code and allocates, so it must not be
    // declared fit for a stricter partition.
    auto manifest = src::SourceManifest::create(std::move(*id), revision, generation, std::move(*outputs),
                                                graph::ExecutionPartition::BlockingWorker,
                                                graph::ExecutionSafety::AllocationAllowed);
    if (!manifest) return std::unexpected(invalid_source(to_string(manifest.error())));
    return std::move(*manifest);
}

// build_manifest works with results only; entry_object is the boundary where an error becomes a
// raised Python exception and a null return. The instance is made for the type Python passed in,
// not through manifest_class.
PyObject* construct_manifest(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return binding::entry_object([&]() -> PyResult<PyRef> {
        auto manifest = build_manifest(args, kwargs);
        if (!manifest) return std::unexpected(std::move(manifest.error()));
        return binding::make_instance(type, std::move(*manifest));
    });
}

// The null after each getter is the missing setter, which makes the attribute read-only. The ports
// have no getter, so Python cannot read outputs back from a manifest. The last entry ends the
// table and must stay last.
PyGetSetDef manifest_getters[] = {
    {"source_type_id",
     binding::computed<src::SourceManifest,
                       [](const src::SourceManifest& m) { return binding::to_python(m.source_type_id().text()); }>,
     nullptr, nullptr, nullptr},
    {"revision",
     binding::computed<src::SourceManifest, [](const src::SourceManifest& m) { return m.revision(); }>,
     nullptr, nullptr, nullptr},
    {"implementation_generation",
     binding::computed<src::SourceManifest,
                       [](const src::SourceManifest& m) { return binding::to_python(m.implementation_generation()); }>,
     nullptr, nullptr, nullptr},
    binding::end_of_getters,
};

// The "--" line after the signature is the form CPython recognises: it strips that part from the
// docstring and offers it as the text signature. Changing an argument or default means changing
// this string as well.
const binding::TypeDef manifest_def = value_type<src::SourceManifest>(
    "tindervox._native._SourceManifest", manifest_getters,
    "_SourceManifest(source_type_id, outputs, revision=1, implementation_generation=1)\n--\n\n", construct_manifest);

// ---- _SourceEmission ----

constexpr std::array<const char*, 11> emission_names = {
    "output_port",      "payload",           "signal",        "source_timestamp_ns", "observed_timestamp_ns",
    "duration_ns",      "source_generation", "discontinuity_epoch", "policy_epoch", "clock_domain_id",
    "terminal",
};
// Both constructors take the same eleven arguments, of which the first three (output_port,
// payload, signal) are required. The order of emission_names fixes parsed[0] to parsed[10] in
// make_emission, so a new name belongs at the end or all later indexes shift.
constexpr binding::Signature text_signature{"text", emission_names, emission_names.size(), 3};
constexpr binding::Signature bytes_signature{"bytes", emission_names, emission_names.size(), 3};

// Lets the timestamps and the duration be None, their documented default. The difference between
// empty and 0 matters: the driver fills an empty observed timestamp from the monotonic clock, but
// passes a stated 0 on unchanged.
PyResult<std::optional<std::uint64_t>> to_optional_u64(PyObject* object) {
    return pygraph::to_optional(object, binding::to_uint<std::uint64_t>);
}

// Every class but PCM audio and text carries bytes; only text and any carry text.
bool payload_fits(const SourceEmissionValue::Payload& payload, graph::SignalClassKind kind) {
    using K = graph::SignalClassKind;
    // Any is the one kind that accepts both payloads: text passes for Text and Any, while bytes
    // pass for Any and fail for Text and PcmAudio.
    if (std::holds_alternative<std::string>(payload)) return kind == K::Text || kind == K::Any;
    return kind != K::PcmAudio && kind != K::Text;
}

// One body serves both static methods, with Text choosing the payload conversion at compile time.
// The Signature argument has to be the matching one, since it names the function being called. The
// unnamed first parameter is the self slot, which a static method does not use.
template <const binding::Signature& Signature, bool Text>
PyObject* make_emission(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return method_call<emission_names.size()>(Signature, args, nargs, kwnames, [&](const auto& parsed) -> PyResult<PyRef> {
        SourceEmissionValue value;
        auto port = binding::argument("output_port", binding::to_string(parsed[0]));
        if (!port) return std::unexpected(std::move(port.error()));
        value.output_port = std::move(*port);
        if constexpr (Text) {
            auto payload = binding::argument("payload", binding::to_string(parsed[1]));
            if (!payload) return std::unexpected(std::move(payload.error()));
            value.payload = std::move(*payload);
        } else {
            // Copies the bytes into the value's own vector, so the emission no longer depends on
            // the Python object that was passed.
            auto payload = binding::argument("payload", binding::to_byte_values(parsed[1]));
            if (!payload) return std::unexpected(std::move(payload.error()));
            value.payload = std::move(*payload);
        }
        auto signal = binding::argument("signal", pygraph::signal_spec_of(parsed[2]));
        if (!signal) return std::unexpected(std::move(signal.error()));
        value.signal = std::move(*signal);
        // Each later conversion runs only while r is still good, so the first bad argument in
        // signature order is the one reported. If duration_ns and terminal are both wrong, the
        // error names duration_ns. An omitted argument leaves the field's initial value, which
        // must agree with the defaults in the docstrings below.
        PyResult<void> r = binding::convert_into(value.source_timestamp_ns, "source_timestamp_ns", parsed[3], to_optional_u64);
        if (r) r = binding::convert_into(value.observed_timestamp_ns, "observed_timestamp_ns", parsed[4], to_optional_u64);
        if (r) r = binding::convert_into(value.duration_ns, "duration_ns", parsed[5], to_optional_u64);
        if (r) r = binding::convert_into(value.source_generation, "source_generation", parsed[6], binding::to_uint<std::uint32_t>);
        if (r) r = binding::convert_into(value.discontinuity_epoch, "discontinuity_epoch", parsed[7], binding::to_uint<std::uint64_t>);
        if (r) r = binding::convert_into(value.policy_epoch, "policy_epoch", parsed[8], binding::to_uint<std::uint64_t>);
        if (r) r = binding::convert_into(value.clock_domain_id, "clock_domain_id", parsed[9], binding::to_uint<std::uint32_t>);
        if (r) r = binding::convert_into(value.terminal, "terminal", parsed[10], binding::to_bool);
        if (!r) return std::unexpected(std::move(r.error()));

        // Refuses a name that is empty or only whitespace. The name is not trimmed: " mic" passes
        // here unchanged, and the driver then looks it up with its leading space.
        if (value.output_port.find_first_not_of(" \t\n\v\f\r") == std::string::npos) {
            return std::unexpected(invalid_source("source emission output port cannot be empty"));
        }
        // An omitted generation is 1, so only an explicit 0 is refused.
        if (value.source_generation == 0) {
            return std::unexpected(invalid_source("source emission generation must be greater than zero"));
        }
        // Checked here because payload and signal are both at hand. Whether the port exists
        // depends on the running session, which only the driver knows.
        if (!payload_fits(value.payload, value.signal.signal_class.kind())) {
            return std::unexpected(invalid_source("source emission payload does not match its SignalSpec"));
        }
        // The value moves into the new Python object and stays there until the driver copies it
        // out, so Python may create an emission well before it returns it from next.
        return emission_class.make(std::move(value));
    });
}

// METH_STATIC lets Python call text and bytes on the class itself, without an instance.
constexpr int static_call = fast_call | METH_STATIC;

// The entry with the null name ends the table for CPython and must stay last.
PyMethodDef emission_methods[] = {
    {"text", fast_method(make_emission<text_signature, true>), static_call,
     "text(output_port, payload, signal, source_timestamp_ns=None, observed_timestamp_ns=None, duration_ns=None, "
     "source_generation=1, discontinuity_epoch=0, policy_epoch=0, clock_domain_id=1, terminal=False)\n--\n\n"},
    {"bytes", fast_method(make_emission<bytes_signature, false>), static_call,
     "bytes(output_port, payload, signal, source_timestamp_ns=None, observed_timestamp_ns=None, duration_ns=None, "
     "source_generation=1, discontinuity_epoch=0, policy_epoch=0, clock_domain_id=1, terminal=False)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// An emission shows nothing of its contents to Python. It is built there, returned from next and
// read only through source_emission_in.
PyGetSetDef no_getters[] = {binding::end_of_getters};

const binding::TypeDef emission_def = value_type<SourceEmissionValue>("tindervox._native._SourceEmission", no_getters,
                                                                      nullptr, nullptr, emission_methods);

// ---- _SourcePrepareContext and _SourceOutputIdentity ----

struct PrepareContextValue {
    std::string source_type_id;
    // Both ids are empty, and outputs has no entries, when the source is prepared without a
    // session.
    std::optional<std::uint64_t> session_id;
    std::optional<std::uint64_t> source_id;
    // Finished Python objects, not engine values, so every read of the outputs hands out the same
    // identity objects. As they are Python references, this struct must be copied and destroyed
    // with the interpreter lock held.
    std::vector<PyRef> outputs;
};

// Builds a new list on each read, so a source that appends to or clears the list it got does not
// change what the next read returns.
PyResult<PyRef> outputs_list(const PrepareContextValue& context) {
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(context.outputs.size())));
    if (!list) return binding::pending();
    for (std::size_t i = 0; i < context.outputs.size(); ++i) {
        // PyList_SetItem takes over the reference it is given. The PyRef is therefore copied first
        // and the copy released into the list; releasing the stored one would leave the context
        // without its own reference. PyList_New starts with null slots, so every index must be
        // filled before the list is handed out.
        PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), PyRef(context.outputs[i]).release());
    }
    return list;
}

PyGetSetDef prepare_context_getters[] = {
    {"source_type_id",
     binding::computed<PrepareContextValue, [](const PrepareContextValue& c) { return c.source_type_id; }>,
     nullptr, nullptr, nullptr},
    {"session_id",
     binding::computed<PrepareContextValue,
                       [](const PrepareContextValue& c) { return binding::to_python(c.session_id); }>,
     nullptr, nullptr, nullptr},
    {"source_id",
     binding::computed<PrepareContextValue,
                       [](const PrepareContextValue& c) { return binding::to_python(c.source_id); }>,
     nullptr, nullptr, nullptr},
    {"outputs", binding::computed<PrepareContextValue, outputs_list>, nullptr, nullptr, nullptr},
    binding::end_of_getters,
};

const binding::TypeDef prepare_context_def =
    value_type<PrepareContextValue>("tindervox._native._SourcePrepareContext", prepare_context_getters);

// The engine's output_name appears in Python as output_port, the same word an emission uses. A
// source can pass this string straight back as the emission's port.
PyGetSetDef output_identity_getters[] = {
    {"output_port",
     binding::computed<src::SourceOutputIdentity,
                       [](const src::SourceOutputIdentity& o) { return binding::to_python(o.output_name); }>,
     nullptr, nullptr, nullptr},
    {"stream_id",
     binding::computed<src::SourceOutputIdentity,
                       [](const src::SourceOutputIdentity& o) { return binding::to_python(o.stream_id); }>,
     nullptr, nullptr, nullptr},
    binding::end_of_getters,
};

const binding::TypeDef output_identity_def =
    value_type<src::SourceOutputIdentity>("tindervox._native._SourceOutputIdentity", output_identity_getters);

// ---- _SourceCancellation ----

// A stop asks a source to finish before it is cancelled; a Python source sees only this flag, so it
// ends on the first of the two rather than running on until the stop's drain deadline.
PyGetSetDef cancellation_getters[] = {
    {"cancelled",
     binding::computed<src::SourceCancellation,
                       [](const src::SourceCancellation& c) { return binding::to_python(c.is_finish_requested()); }>,
     nullptr, nullptr, nullptr},
    binding::end_of_getters,
};

// The flag is computed on each read and not stored as a Python bool, so a source can ask again
// during a long next call.
const binding::TypeDef cancellation_def =
    value_type<src::SourceCancellation>("tindervox._native._SourceCancellation", cancellation_getters);

// ---- _RegisteredSource ----

struct RegisteredValue {
    // The only content of the object Python gets back from a successful registration.
    std::string source_type_id;
};

PyGetSetDef registered_getters[] = {
    {"source_type_id",
     binding::computed<RegisteredValue, [](const RegisteredValue& r) { return r.source_type_id; }>,
     nullptr, nullptr, nullptr},
    binding::end_of_getters,
};

const binding::TypeDef registered_def =
    value_type<RegisteredValue>("tindervox._native._RegisteredSource", registered_getters);

// Placed after the type definitions because each slot is built from one, and variables in one
// source file are initialised from top to bottom.
ClassSlot manifest_class{manifest_def};
ClassSlot emission_class{emission_def};
ClassSlot prepare_context_class{prepare_context_def};
ClassSlot output_identity_class{output_identity_def};
ClassSlot cancellation_class{cancellation_def};
ClassSlot registered_class{registered_def};

}  // namespace

// The single way this file reports a broken source rule, so all such errors share one kind and one
// code and differ only in their message.
PyError invalid_source(std::string_view message) { return coded(ErrorKind::ValueError, invalid_contract_code, message); }

// The pointer refers to the manifest stored inside the Python object, so it is valid only while
// that object is alive. Whoever needs the manifest longer has to copy it, as register_source does.
PyResult<const src::SourceManifest*> source_manifest_in(PyObject* object) {
    return manifest_class.value_in<src::SourceManifest>(object);
}

// The same lifetime rule holds here. What a Python source returns from next can be any object, so
// the driver must check the result before it uses the pointer.
PyResult<const SourceEmissionValue*> source_emission_in(PyObject* object) {
    return emission_class.value_in<SourceEmissionValue>(object);
}

// The token gets its own copy of the cancellation, so a source that keeps it after next returns
// does not hold a reference to the driver's argument.
PyResult<PyRef> python_cancellation(const src::SourceCancellation& cancellation) {
    return cancellation_class.make(src::SourceCancellation(cancellation));
}

// The identities are built first, and the first failure returns at once, dropping those already
// made. No session is not an error: the source's prepare then still gets a context, with the type
// id alone.
PyResult<PyRef> python_prepare_context(std::string_view source_type_id,
                                       const std::optional<src::SourceSessionContext>& session) {
    PrepareContextValue value{.source_type_id = std::string(source_type_id), .session_id = {}, .source_id = {}, .outputs = {}};
    if (session) {
        value.session_id = session->session_id;
        value.source_id = session->source_id;
        value.outputs.reserve(session->outputs.size());
        for (const src::SourceOutputIdentity& output : session->outputs) {
            auto identity = output_identity_class.make(src::SourceOutputIdentity(output));
            if (!identity) return std::unexpected(std::move(identity.error()));
            value.outputs.push_back(std::move(*identity));
        }
    }
    return prepare_context_class.make(std::move(value));
}

PyResult<PyRef> python_registered_source(std::string source_type_id) {
    return registered_class.make(RegisteredValue{std::move(source_type_id)});
}

// Stops at the first class that cannot be added and returns its error; classes added before it are
// not taken back out. A new class in this file also needs an entry in this array, or it is not
// added to the module.
PyResult<void> register_types(PyObject* module) {
    ClassSlot* const classes[] = {
        &manifest_class,        &emission_class,     &prepare_context_class,
        &output_identity_class, &cancellation_class, &registered_class,
    };
    for (ClassSlot* slot : classes) {
        if (auto added = slot->add_to(module); !added) return added;
    }
    return {};
}

}  // namespace tindervox::python::source_authoring
