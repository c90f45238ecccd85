// Operator manifests and emissions from Python. A manifest's edge settings follow from its ports
// alone (Python code cannot choose them): inputs drop the newest signal when full, audio inputs
// conceal losses on the capture clock, every typed edge carries at most 1 MiB per signal.
#include "python/operator_authoring/values.h"

#include <array>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "python/binding/args.h"
#include "python/binding/convert.h"
#include "python/binding/float_samples.h"
#include "python/binding/types.h"
#include "python/binding/values.h"
#include "python/errors.h"
#include "python/graph/arguments.h"
#include "python/graph/class_slot.h"
#include "python/graph/contract.h"
#include "python/graph/route.h"

namespace tindervox::python::operator_authoring {

namespace {

using binding::PyRef;
using pygraph::ClassSlot;
using pygraph::fast_call;
using pygraph::fast_method;
using pygraph::method_call;

// Carried by each error that invalid_operator builds, whether the rule was broken in this code or
// reported by the engine's own create functions. Argument conversion failures come from the
// binding helpers and do not pass through it.
constexpr std::string_view invalid_contract_code = "operator.invalid_contract";
// 1024 * 1024 bytes. input_route applies it to media other than audio, output_route to all media.
constexpr std::uint64_t typed_payload_bound_bytes = 1'048'576;

// ---- _OperatorManifest ----

constexpr std::array<const char*, 12> manifest_names = {
    "operator_id",          "inputs",         "outputs",          "revision",
    "implementation_generation", "queue_capacity_signals", "process_timeout_ms", "network_allowed",
    "filesystem_allowed",   "drain_queued",   "continue_on_failure", "terminal_roles",
};
// The order of manifest_names is also the order of the parsed values, so convert_manifest's
// indices must move with it: parsed[5] is queue_capacity_signals, the sixth name. The final 3
// matches operator_id, inputs and outputs, the arguments without a default.
constexpr binding::Signature manifest_signature{"_OperatorManifest", manifest_names, manifest_names.size(), 3};

// Plain C++ copies of the Python arguments, not yet checked against each other. The initialisers
// repeat the defaults announced in manifest_def's doc string, so both must be changed together.
struct ManifestArguments {
    std::string operator_id;
    std::vector<graph::PortSpec> inputs;
    std::vector<graph::PortSpec> outputs;
    std::uint32_t revision = 1;
    std::uint32_t implementation_generation = 1;
    std::uint64_t queue_capacity_signals = 8;
    std::uint32_t process_timeout_ms = 30'000;
    bool network_allowed = false;
    bool filesystem_allowed = false;
    bool drain_queued = false;
    bool continue_on_failure = false;
    std::vector<std::string> terminal_roles;
};

// Converts element by element. A port's direction is not looked at here; build_manifest refuses an
// output port listed among the inputs.
PyResult<std::vector<graph::PortSpec>> to_ports(PyObject* object) {
    return binding::to_sequence(object, pygraph::port_spec_of);
}

PyResult<std::vector<std::string>> to_texts(PyObject* object) { return binding::to_sequence(object, binding::to_string); }

// Turns the Python arguments into a ManifestArguments without applying any operator rule. `r`
// holds the first failure and each later step runs only while it is still a success, so the error
// reported is that of the earliest bad argument: with both revision and process_timeout_ms wrong,
// the caller hears about revision.
PyResult<ManifestArguments> convert_manifest(PyObject* args, PyObject* kwargs) {
    binding::Parsed<manifest_names.size()> parsed;
    if (auto matched = binding::parse_tuple(manifest_signature, args, kwargs, parsed.values); !matched) {
        return std::unexpected(std::move(matched.error()));
    }
    ManifestArguments a;
    PyResult<void> r = binding::convert_into(a.operator_id, "operator_id", parsed[0], binding::to_string);
    if (r) r = binding::convert_into(a.inputs, "inputs", parsed[1], to_ports);
    if (r) r = binding::convert_into(a.outputs, "outputs", parsed[2], to_ports);
    if (r) r = binding::convert_into(a.revision, "revision", parsed[3], binding::to_uint<std::uint32_t>);
    if (r) {
        r = binding::convert_into(a.implementation_generation, "implementation_generation", parsed[4],
                                  binding::to_uint<std::uint32_t>);
    }
    if (r) {
        r = binding::convert_into(a.queue_capacity_signals, "queue_capacity_signals", parsed[5],
                                  binding::to_uint<std::uint64_t>);
    }
    if (r) r = binding::convert_into(a.process_timeout_ms, "process_timeout_ms", parsed[6], binding::to_uint<std::uint32_t>);
    if (r) r = binding::convert_into(a.network_allowed, "network_allowed", parsed[7], binding::to_bool);
    if (r) r = binding::convert_into(a.filesystem_allowed, "filesystem_allowed", parsed[8], binding::to_bool);
    if (r) r = binding::convert_into(a.drain_queued, "drain_queued", parsed[9], binding::to_bool);
    if (r) r = binding::convert_into(a.continue_on_failure, "continue_on_failure", parsed[10], binding::to_bool);
    if (r) r = binding::convert_into(a.terminal_roles, "terminal_roles", parsed[11], to_texts);
    if (!r) return std::unexpected(std::move(r.error()));
    return a;
}

// Audio and other media part ways in three settings. An audio input gets ConcealForAudio, the
// Capture clock and no payload bound; a text input, for example, gets MustDeliverOrFail, the
// Inherited clock and the 1 MiB bound. The rest is the same for both.
graph::RouteSettings input_route(const graph::MediaCaps& media) {
    const bool audio = media.kind() == graph::MediaKind::Audio;
    return graph::RouteSettings{
        .media = media,
        .copy_policy = graph::CopyPolicy::CopyToBranchPool,
        .backpressure = graph::BackpressurePolicy::DropNewest,
        .loss = audio ? graph::LossPolicy::ConcealForAudio : graph::LossPolicy::MustDeliverOrFail,
        .clock = audio ? graph::ClockDomain::Capture : graph::ClockDomain::Inherited,
        .delivery = graph::DeliveryGuarantee::Ordered,
        .observability = graph::ObservabilityLevel::Counters,
        .latency_budget_ms = std::nullopt,
        .jitter_budget_ms = std::nullopt,
        .max_payload_bytes = audio ? std::nullopt : std::optional<std::uint64_t>(typed_payload_bound_bytes),
    };
}

// Does not branch on the media kind, unlike input_route. A full output edge is governed by
// BoundedQueue where an input edge has DropNewest, and the clock is inherited rather than set to
// Capture for audio.
graph::RouteSettings output_route(const graph::MediaCaps& media) {
    return graph::RouteSettings{
        .media = media,
        .copy_policy = graph::CopyPolicy::CopyToBranchPool,
        .backpressure = graph::BackpressurePolicy::BoundedQueue,
        .loss = graph::LossPolicy::MustDeliverOrFail,
        .clock = graph::ClockDomain::Inherited,
        .delivery = graph::DeliveryGuarantee::Ordered,
        .observability = graph::ObservabilityLevel::Counters,
        .latency_budget_ms = std::nullopt,
        .jitter_budget_ms = std::nullopt,
        .max_payload_bytes = typed_payload_bound_bytes,
    };
}

// Checks the rules that span several arguments, then builds the engine manifest in two stages,
// descriptor first because the manifest contains it. The arguments are taken by value so their
// ports and strings can be moved on, which makes the order of the steps below matter.
PyResult<ops::AsyncOperatorManifest> build_manifest(ManifestArguments a) {
    for (const graph::PortSpec& port : a.inputs) {
        if (port.direction() != graph::PortDirection::Input) {
            return std::unexpected(invalid_operator("operator inputs and outputs must use their corresponding port directions"));
        }
    }
    for (const graph::PortSpec& port : a.outputs) {
        if (port.direction() != graph::PortDirection::Output) {
            return std::unexpected(invalid_operator("operator inputs and outputs must use their corresponding port directions"));
        }
    }
    // Also the place where an empty port list is refused, since the direction loops above pass
    // over it without complaint. The result is a copy of the caps, so it stays usable for the
    // routes after the ports have been moved into the descriptor.
    auto input_media = common_media(a.inputs, "input");
    if (!input_media) return std::unexpected(std::move(input_media.error()));
    auto output_media = common_media(a.outputs, "output");
    if (!output_media) return std::unexpected(std::move(output_media.error()));

    ops::OperatorOutputRolePolicy roles;
    // Must run before the descriptor is created, because that call moves a.outputs away. A port
    // without a role adds nothing, and two ports with the same role add it twice.
    for (const graph::PortSpec& port : a.outputs) {
        if (port.signal().role) roles.allowed_roles.push_back(*port.signal().role);
    }
    // Terminal roles are passed on as given; they are not compared here with the allowed roles
    // collected from the ports.
    for (const std::string& role : a.terminal_roles) roles.terminal_roles.emplace_back(role);

    // Both port vectors are given up here and must not be read afterwards. operator_id is still
    // needed for the manifest's own field, so it is not moved until that later call.
    auto descriptor = graph::NodeDescriptor::create(graph::NodeTypeId(a.operator_id), "Python operator",
                                                    std::move(a.inputs), std::move(a.outputs),
                                                    graph::ExecutionPartition::AsyncWorker,
                                                    graph::ExecutionSafety::AllocationAllowed, /*configurable=*/true);
    // The engine's error is turned into text and wrapped, so Python sees an engine refusal in the
    // same form as the direction and media refusals above.
    if (!descriptor) return std::unexpected(invalid_operator(to_string(descriptor.error())));
    auto manifest = ops::AsyncOperatorManifest::create(ops::AsyncOperatorManifestFields{
        .operator_id = std::move(a.operator_id),
        .revision = a.revision,
        .implementation_generation = a.implementation_generation,
        .descriptor = std::move(*descriptor),
        .input_route = input_route(*input_media),
        .output_route = output_route(*output_media),
        .queue_capacity_signals = a.queue_capacity_signals,
        .process_timeout_ms = a.process_timeout_ms,
        .network_allowed = a.network_allowed,
        .filesystem_allowed = a.filesystem_allowed,
        .drain_queued = a.drain_queued,
        .continue_on_failure = a.continue_on_failure,
        .role_policy = std::move(roles),
    });
    if (!manifest) return std::unexpected(invalid_operator(to_string(manifest.error())));
    // The engine's result has a different error type from PyResult, so the manifest is moved out
    // of the one and into the other instead of returning the result itself.
    return std::move(*manifest);
}

// Runs when Python calls the class: convert, build, then wrap. The instance is made from the type
// Python passed in, and nothing is allocated for it until both earlier stages have succeeded.
PyObject* construct_manifest(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return binding::entry_object([&]() -> PyResult<PyRef> {
        auto arguments = convert_manifest(args, kwargs);
        if (!arguments) return std::unexpected(std::move(arguments.error()));
        auto manifest = build_manifest(std::move(*arguments));
        if (!manifest) return std::unexpected(std::move(manifest.error()));
        return binding::make_instance(type, std::move(*manifest));
    });
}

// operator_id is the one field Python can read back. C++ code reaches the whole manifest through
// operator_manifest_in.
PyGetSetDef manifest_getters[] = {
    {"operator_id",
     binding::computed<ops::AsyncOperatorManifest,
                       [](const ops::AsyncOperatorManifest& m) { return binding::to_python(m.operator_id()); }>,
     nullptr, nullptr, nullptr},
    binding::end_of_getters,
};

// The doc string opens with the class name and a parameter list and ends in the "--" marker, the
// form from which CPython derives the signature shown by help() and inspect. Changing that layout
// would lose the signature.
const binding::TypeDef manifest_def{
    .spec_name = "tindervox._native._OperatorManifest",
    .doc = "_OperatorManifest(operator_id, inputs, outputs, revision=1, implementation_generation=1, "
           "queue_capacity_signals=8, process_timeout_ms=30000, network_allowed=False, filesystem_allowed=False, "
           "drain_queued=False, continue_on_failure=False, terminal_roles=...)\n--\n\n",
    .basicsize = sizeof(binding::Object<ops::AsyncOperatorManifest>),
    .construct = construct_manifest,
    .dealloc = binding::dealloc<ops::AsyncOperatorManifest>,
    .getters = manifest_getters,
    .weak_references = true,
};

// Shared by register_manifest_type, which adds the class to the module, and operator_manifest_in,
// which recognises its instances.
ClassSlot manifest_class{manifest_def};

// ---- _OperatorEmission ----

constexpr std::array<const char*, 2> text_names = {"payload", "signal"};
// Audio has its own list because its first argument is called samples, a name callers may use as a
// keyword; text and bytes share text_names.
constexpr std::array<const char*, 2> audio_names = {"samples", "signal"};
// Both arguments are required in all three signatures, so no emission can be made without naming
// its signal.
constexpr binding::Signature text_signature{"text", text_names, 2, 2};
constexpr binding::Signature bytes_signature{"bytes", text_names, 2, 2};
constexpr binding::Signature audio_signature{"audio", audio_names, 2, 2};

// Declared ahead of its definition to break a cycle: make_emission needs the slot, the slot needs
// emission_def, and emission_def needs the method table whose functions call make_emission.
extern ClassSlot emission_class;

// Last step shared by the three makers. The payload arrives already converted, so a call with both
// a bad payload and a bad signal reports the payload. PythonOperatorEmission::create then checks
// that the two fit before any Python object is made.
PyResult<PyRef> make_emission(PythonOperatorPayload payload, PyObject* signal_argument) {
    auto signal = binding::argument("signal", pygraph::signal_spec_of(signal_argument));
    if (!signal) return std::unexpected(std::move(signal.error()));
    auto emission = PythonOperatorEmission::create(std::move(payload), std::move(*signal));
    if (!emission) return std::unexpected(std::move(emission.error()));
    return emission_class.make(std::move(*emission));
}

// The converted type picks the payload's variant alternative, and payload_fits later judges by
// that alternative. The same content sent through text and through bytes is therefore accepted for
// different signal classes.
PyObject* text_emission(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return method_call<2>(text_signature, args, nargs, kwnames, [&](const auto& parsed) -> PyResult<PyRef> {
        auto text = binding::argument("payload", binding::to_string(parsed[0]));
        if (!text) return std::unexpected(std::move(text.error()));
        return make_emission(std::move(*text), parsed[1]);
    });
}

PyObject* bytes_emission(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return method_call<2>(bytes_signature, args, nargs, kwnames, [&](const auto& parsed) -> PyResult<PyRef> {
        auto bytes = binding::argument("payload", binding::to_byte_values(parsed[0]));
        if (!bytes) return std::unexpected(std::move(bytes.error()));
        return make_emission(std::move(*bytes), parsed[1]);
    });
}

// Copies the samples out of the caller's buffer, so Python code may reuse or overwrite that buffer
// after the call without changing the emission.
PyObject* audio_emission(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return method_call<2>(audio_signature, args, nargs, kwnames, [&](const auto& parsed) -> PyResult<PyRef> {
        // Declared outside the inner block so that the copy outlives the buffer object, whose life
        // ends before make_emission runs.
        std::shared_ptr<const std::vector<float>> samples;
        {
            binding::FloatSamples buffer;
            if (auto got = buffer.get(parsed[0], "samples"); !got) return std::unexpected(std::move(got.error()));
            if (auto floats = buffer.check_floats(); !floats) return std::unexpected(std::move(floats.error()));
            // The copy below walks the samples as one flat span, which needs contiguous memory.
            // The test order matters: the span is asked for only once the buffer is known to be
            // contiguous. An empty buffer is refused with the same message.
            if (!buffer.contiguous() || buffer.floats().empty()) {
                return std::unexpected(invalid_operator("audio samples must be a C-contiguous float32 buffer"));
            }
            const std::span<const float> floats = buffer.floats();
            samples = std::make_shared<const std::vector<float>>(floats.begin(), floats.end());
        }
        return make_emission(std::move(samples), parsed[1]);
    });
}

// METH_STATIC lets Python call these on the class itself, as in _OperatorEmission.text(payload,
// signal). CPython then passes null as the first C argument, which is why the three functions
// leave it unnamed.
constexpr int static_call = fast_call | METH_STATIC;

PyMethodDef emission_methods[] = {
    {"text", fast_method(text_emission), static_call, "text(payload, signal)\n--\n\n"},
    {"bytes", fast_method(bytes_emission), static_call, "bytes(payload, signal)\n--\n\n"},
    {"audio", fast_method(audio_emission), static_call, "audio(samples, signal)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// No construct function is given: instances come from the static makers, and so pass through the
// payload and signal check.
const binding::TypeDef emission_def{
    .spec_name = "tindervox._native._OperatorEmission",
    .basicsize = sizeof(binding::Object<PythonOperatorEmission>),
    .dealloc = binding::dealloc<PythonOperatorEmission>,
    .methods = emission_methods,
    .weak_references = true,
};

ClassSlot emission_class{emission_def};

// ---- _OperatorPrepareContext and _OperatorPortContext ----

struct PrepareContextValue {
    // Holds references to the port context objects, which keeps them alive for as long as the
    // prepare context lives.
    std::vector<PyRef> inputs;
    std::vector<PyRef> outputs;
};

// Builds a new list at each call, so Python code that appends to or clears what it read does not
// alter the context. The items themselves are the same objects each time.
PyResult<PyRef> list_of(const std::vector<PyRef>& items) {
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
    // PyList_New has already set the Python exception when it returns null; pending() passes that
    // one on.
    if (!list) return binding::pending();
    for (std::size_t i = 0; i < items.size(); ++i) {
        // PyList_SetItem takes over the reference it is given. The copy supplies a reference of
        // its own to hand over, leaving the one in `items` with the context. The index stays below
        // the size the list was created with.
        PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), PyRef(items[i]).release());
    }
    return list;
}

// execution_partition is a fixed text because build_manifest places every operator in the
// AsyncWorker partition. inputs and outputs go through list_of, so two reads give equal but
// distinct lists.
PyGetSetDef prepare_context_getters[] = {
    {"execution_partition",
     binding::computed<PrepareContextValue, [](const PrepareContextValue&) { return "async-worker"; }>,
     nullptr, nullptr, nullptr},
    {"inputs", binding::computed<PrepareContextValue, [](const PrepareContextValue& c) { return list_of(c.inputs); }>,
     nullptr, nullptr, nullptr},
    {"outputs", binding::computed<PrepareContextValue, [](const PrepareContextValue& c) { return list_of(c.outputs); }>,
     nullptr, nullptr, nullptr},
    binding::end_of_getters,
};

const binding::TypeDef prepare_context_def{
    .spec_name = "tindervox._native._OperatorPrepareContext",
    .basicsize = sizeof(binding::Object<PrepareContextValue>),
    .dealloc = binding::dealloc<PrepareContextValue>,
    .getters = prepare_context_getters,
    .weak_references = true,
};

ClassSlot prepare_context_class{prepare_context_def};

// The nested objects are made once, so every read returns the same object.
struct PortContextValue {
    // Empty when the engine's port context has no edge.
    std::optional<std::uint64_t> edge_id;
    std::string port_name;
    // Points at a string literal, which lives as long as the program, so the value neither copies
    // nor frees it.
    const char* direction = "input";
    std::uint64_t capacity_signals = 0;
    PyRef signal;
    PyRef media;
    PyRef route_settings;
};

// One getter body for the three nested objects, chosen by member pointer at compile time. It
// returns a further reference to the stored object, where list_of would build a new one.
template <PyRef PortContextValue::*Field>
PyResult<PyRef> stored(const PortContextValue& value) {
    return PyRef(value.*Field);
}

PyGetSetDef port_context_getters[] = {
    {"edge_id",
     binding::computed<PortContextValue, [](const PortContextValue& p) { return p.edge_id; }>,
     nullptr, nullptr, nullptr},
    {"port_name", binding::computed<PortContextValue, [](const PortContextValue& p) { return p.port_name; }>,
     nullptr, nullptr, nullptr},
    {"direction", binding::computed<PortContextValue, [](const PortContextValue& p) { return p.direction; }>,
     nullptr, nullptr, nullptr},
    {"capacity_signals",
     binding::computed<PortContextValue, [](const PortContextValue& p) { return p.capacity_signals; }>,
     nullptr, nullptr, nullptr},
    {"signal", binding::computed<PortContextValue, stored<&PortContextValue::signal>>, nullptr, nullptr, nullptr},
    {"media", binding::computed<PortContextValue, stored<&PortContextValue::media>>, nullptr, nullptr, nullptr},
    {"route_settings", binding::computed<PortContextValue, stored<&PortContextValue::route_settings>>, nullptr, nullptr,
     nullptr},
    binding::end_of_getters,
};

const binding::TypeDef port_context_def{
    .spec_name = "tindervox._native._OperatorPortContext",
    .basicsize = sizeof(binding::Object<PortContextValue>),
    .dealloc = binding::dealloc<PortContextValue>,
    .getters = port_context_getters,
    .weak_references = true,
};

ClassSlot port_context_class{port_context_def};

// Decides by the payload's C++ type, not its content. Text fits Text and Any. Bytes fit every
// class except PcmAudio and Text, so Any is included. Samples fit PcmAudio and Any. A signal of
// class Any thus takes all three, while bytes that happen to hold valid text are still refused for
// Text.
bool payload_fits(const PythonOperatorPayload& payload, graph::SignalClassKind kind) {
    using K = graph::SignalClassKind;
    if (std::holds_alternative<std::string>(payload)) return kind == K::Text || kind == K::Any;
    if (std::holds_alternative<std::vector<std::uint8_t>>(payload)) return kind != K::PcmAudio && kind != K::Text;
    // Reached by elimination, for the shared samples. A fourth alternative added to
    // PythonOperatorPayload would also land here and be treated as audio unless it gets its own
    // test above.
    return kind == K::PcmAudio || kind == K::Any;
}

}  // namespace

// The check reads both arguments before either is moved into the result. A refusal destroys the
// payload along with the call.
PyResult<PythonOperatorEmission> PythonOperatorEmission::create(PythonOperatorPayload payload, graph::SignalSpec signal) {
    if (!payload_fits(payload, signal.signal_class.kind())) {
        return std::unexpected(invalid_operator("operator emission payload does not match its SignalSpec"));
    }
    return PythonOperatorEmission{std::move(payload), std::move(signal)};
}

PyError invalid_operator(std::string_view message) { return coded(ErrorKind::ValueError, invalid_contract_code, message); }

// Compares each port with the first, not with one another: of three ports, the second and third
// are each tested against port one but never against each other. The first port's caps stand for
// the whole side, so port order decides which caps build_manifest puts in the route.
PyResult<graph::MediaCaps> common_media(std::span<const graph::PortSpec> ports, std::string_view word) {
    // Has to come before front(), which is undefined on an empty span.
    if (ports.empty()) return std::unexpected(invalid_operator(fmt::format("operator requires at least one {} port", word)));
    const graph::MediaCaps& first = ports.front().media();
    for (const graph::PortSpec& port : ports) {
        if (!port.media().is_compatible_with(first)) {
            return std::unexpected(
                invalid_operator(fmt::format("operator {} ports must share one compatible edge media contract", word)));
        }
    }
    return first;
}

// The pointer leads into the Python object, so the caller must keep that object alive while using
// it.
PyResult<const ops::AsyncOperatorManifest*> operator_manifest_in(PyObject* object) {
    return manifest_class.value_in<ops::AsyncOperatorManifest>(object);
}

PyResult<const PythonOperatorEmission*> operator_emission_in(PyObject* object) {
    return emission_class.value_in<PythonOperatorEmission>(object);
}

// Copies the plain fields first, then makes the signal, media and route objects one at a time. If
// one of them fails, the function returns its error and `value` drops the references it has
// gathered so far. The context object itself is made last, so Python never sees one with a missing
// part.
PyResult<PyRef> python_port_context(const graph::PortPrepareContext& port) {
    PortContextValue value{
        .edge_id = port.edge() ? std::optional<std::uint64_t>(port.edge()->value()) : std::nullopt,
        .port_name = port.name(),
        .direction = port.is_output() ? "output" : "input",
        .capacity_signals = port.capacity(),
        .signal = {},
        .media = {},
        .route_settings = {},
    };
    auto signal = pygraph::python_signal_spec(port.signal());
    if (!signal) return std::unexpected(std::move(signal.error()));
    value.signal = std::move(*signal);
    auto media = pygraph::python_media_caps(port.media());
    if (!media) return std::unexpected(std::move(media.error()));
    value.media = std::move(*media);
    auto route = pygraph::python_route_settings(port.route());
    if (!route) return std::unexpected(std::move(route.error()));
    value.route_settings = std::move(*route);
    return port_context_class.make(std::move(value));
}

// Takes over both vectors, so the references pass to the new context without being copied.
PyResult<PyRef> python_prepare_context(std::vector<PyRef> inputs, std::vector<PyRef> outputs) {
    return prepare_context_class.make(PrepareContextValue{std::move(inputs), std::move(outputs)});
}

// Each of these functions returns the result of add_to unchanged, which lets the caller stop at
// the class that could not be added.
PyResult<void> register_manifest_type(PyObject* module) { return manifest_class.add_to(module); }
PyResult<void> register_emission_type(PyObject* module) { return emission_class.add_to(module); }
PyResult<void> register_prepare_context_type(PyObject* module) { return prepare_context_class.add_to(module); }
PyResult<void> register_port_context_type(PyObject* module) { return port_context_class.add_to(module); }

}  // namespace tindervox::python::operator_authoring
