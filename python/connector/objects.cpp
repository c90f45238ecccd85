// `ConnectorInputDescriptor`, `ConnectorItem` and `ConnectorContext`.
#include "python/connector/objects.h"

#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "python/binding/args.h"
#include "python/binding/convert.h"
#include "python/binding/types.h"
#include "python/binding/values.h"
#include "python/connector/classes.h"
#include "python/connector/python_error.h"
#include "python/connector/values.h"
#include "python/errors.h"
#include "python/graph/arguments.h"
#include "python/graph/contract.h"
#include "python/graph/route.h"

namespace tindervox::python::pyconnector {

namespace {

using binding::ErrorKind;
using binding::PyError;
using binding::PyRef;
using binding::PyResult;
using ::tindervox::connector::error::ConnectorErrorCode;
using ::tindervox::connector::observations::ConnectorShutdownMode;
using ::tindervox::connector::worker::ConnectorContext;

// ---- ConnectorInputDescriptor ----

struct InputDescriptor {
    // The ids and texts are kept as C++ values and turned into Python objects on reading, while
    // the `PyRef` members hold objects made once beforehand.
    std::uint64_t endpoint_id = 0;
    // May be absent, unlike the endpoint and route ids.
    std::optional<std::uint64_t> connector_id;
    std::uint64_t route_id = 0;
    std::string port_name;
    std::string signal_wire_id;
    // Field name and value object, in the configuration's order.
    std::vector<std::pair<std::string, PyRef>> configuration;
    // These three start empty. `python_input_descriptor` fills them before it makes the Python
    // object, so the getters do not meet an empty reference.
    PyRef signal;
    PyRef media;
    PyRef route_settings;
};

// Builds a new dict on each read. Code that adds or removes keys changes neither the descriptor
// nor the next read, but the value objects inside are the same ones each time.
PyObject* descriptor_configuration(PyObject* self, void*) {
    return binding::entry_object([&]() -> PyResult<PyRef> {
        const auto& descriptor = binding::value_of<InputDescriptor>(self);
        PyRef dict = PyRef::steal(PyDict_New());
        if (!dict) return binding::pending();
        for (const auto& [name, value] : descriptor.configuration) {
            // The dict takes its own reference to the value, so the descriptor keeps its own. On
            // failure Python's error is already set, and `pending` passes that one on.
            if (PyDict_SetItemString(dict.get(), name.c_str(), value.get()) != 0) return binding::pending();
        }
        return dict;
    });
}

// `configuration` has a function of its own because its field is a vector of pairs, which must
// first be turned into a dict.
PyGetSetDef descriptor_getters[] = {
    binding::read_only<&InputDescriptor::endpoint_id>("endpoint_id"),
    binding::read_only<&InputDescriptor::connector_id>("connector_id"),
    binding::read_only<&InputDescriptor::route_id>("route_id"),
    binding::read_only<&InputDescriptor::port_name>("port_name"),
    binding::read_only<&InputDescriptor::signal_wire_id>("signal_wire_id"),
    {"configuration", descriptor_configuration, nullptr, nullptr, nullptr},
    binding::read_only<&InputDescriptor::signal>("signal"),
    binding::read_only<&InputDescriptor::media>("media"),
    binding::read_only<&InputDescriptor::route_settings>("route_settings"),
    binding::end_of_getters,
};

// Has no `.construct`, unlike `_ConnectorManifest`: the instances come from
// `python_input_descriptor`.
const binding::TypeDef descriptor_def{
    .spec_name = "tindervox._native.ConnectorInputDescriptor",
    .basicsize = sizeof(binding::Object<InputDescriptor>),
    .dealloc = binding::dealloc<InputDescriptor>,
    .getters = descriptor_getters,
};

// ---- ConnectorItem ----

struct Item {
    // Tells which kind of object `payload` holds. One payload field serves both kinds, so the flag
    // and the payload have to be set together.
    bool audio = false;
    PyRef input;
    PyRef payload;
};

// `kind`, `audio` and `signal` all derive from the one flag. For an audio item they give "audio",
// the payload and None; for a signal item "signal", None and the payload.
PyResult<PyRef> item_kind(const Item& item) { return binding::to_python(std::string_view(item.audio ? "audio" : "signal")); }
PyResult<PyRef> item_audio(const Item& item) { return PyRef::borrow(item.audio ? item.payload.get() : Py_None); }
PyResult<PyRef> item_signal(const Item& item) { return PyRef::borrow(item.audio ? Py_None : item.payload.get()); }

PyGetSetDef item_getters[] = {
    {"kind", binding::computed<Item, item_kind>, nullptr, nullptr, nullptr},
    binding::read_only<&Item::input>("input"),
    {"audio", binding::computed<Item, item_audio>, nullptr, nullptr, nullptr},
    {"signal", binding::computed<Item, item_signal>, nullptr, nullptr, nullptr},
    binding::end_of_getters,
};

const binding::TypeDef item_def{
    .spec_name = "tindervox._native.ConnectorItem",
    .basicsize = sizeof(binding::Object<Item>),
    .dealloc = binding::dealloc<Item>,
    .getters = item_getters,
};

// ---- ConnectorContext ----

struct Context {
    // The engine context together with the flag of whoever made it. The flag is shared, so it can
    // still be read after the maker has gone, and that is what tells a late call to leave
    // `context` alone.
    ConnectorContext context;
    ActiveFlag active;
};

// The one error for use after the end, shared by methods and attributes, so Python code can
// recognise it by the same code everywhere.
PyError context_closed() {
    return coded(ErrorKind::RuntimeError, "connector.context_closed", "Connector context is no longer active");
}

// A member's work, run only while the driver or worker that made the context lives.
template <class F>
PyObject* while_active(PyObject* self, F&& work) {
    return binding::entry_object([&]() -> PyResult<PyRef> {
        const Context& context = binding::value_of<Context>(self);
        // The flag is tested before `work` receives the context. The acquire load also makes
        // visible what a thread wrote before a release store of the value read here.
        if (!context.active->load(std::memory_order_acquire)) return std::unexpected(context_closed());
        return work(context.context);
    });
}

// The member function is a template argument because a method table needs a plain function
// pointer, which cannot carry a captured value. The engine's bool goes back to Python as the
// result.
template <bool (ConnectorContext::*Set)() const>
PyObject* set_plain(PyObject* self, PyObject*) {
    return while_active(self, [](const ConnectorContext& context) { return binding::to_python((context.*Set)()); });
}

// Stands apart from `set_plain` because it has no bool to report and returns None.
PyObject* record_retry(PyObject* self, PyObject*) {
    return while_active(self, [](const ConnectorContext& context) -> PyResult<PyRef> {
        context.record_retry();
        return PyRef::borrow(Py_None);
    });
}

constexpr std::array<const char*, 1> reason_names = {"reason_code"};
// The three signatures differ only in the method name. They are named constants because
// `set_with_reason` takes its signature as a reference template argument, which needs an object
// with static storage.
constexpr binding::Signature not_ready_signature{"set_not_ready", reason_names, 1, 1};
constexpr binding::Signature degraded_signature{"set_degraded", reason_names, 1, 1};
constexpr binding::Signature reconnecting_signature{"set_reconnecting", reason_names, 1, 1};

// The reason code's text: a str, or for `set_not_ready` also None (no reason).
template <bool AllowNone>
PyResult<std::optional<std::string>> reason_text(PyObject* object) {
    // Success has two forms: an empty optional for None, and a text. With `AllowNone` false, None
    // falls through to the type check below and is refused like any other non-str.
    if (AllowNone && object == Py_None) return std::optional<std::string>();
    // Tested ahead of the conversion so that the message can name the kinds this method accepts,
    // "str or None" or "str".
    if (!PyUnicode_Check(object)) {
        return std::unexpected(binding::prefixed("argument 'reason_code': ",
                                                 binding::wrong_kind(AllowNone ? "str or None" : "str", object)));
    }
    auto text = binding::to_string(object);
    if (!text) return std::unexpected(std::move(text.error()));
    return std::optional<std::string>(std::move(*text));
}

// Checks the argument's type, then the flag, then the code's text. On a closed context
// `set_degraded(5)` therefore still reports the type, while a str gives `connector.context_closed`
// whatever it contains.
template <const binding::Signature& Signature, bool AllowNone, auto Set>
PyObject* set_with_reason(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return pygraph::method_call<1>(Signature, args, nargs, kwnames, [&](const auto& parsed) -> PyResult<PyRef> {
        auto text = reason_text<AllowNone>(parsed[0]);
        if (!text) return std::unexpected(std::move(text.error()));
        const Context& context = binding::value_of<Context>(self);
        if (!context.active->load(std::memory_order_acquire)) return std::unexpected(context_closed());
        // Must be `if constexpr`: the setters with a required code take a `ConnectorErrorCode`,
        // which cannot be made from `std::nullopt`, so this call would not compile for them.
        if constexpr (AllowNone) {
            if (!*text) return binding::to_python(Set(context.context, std::nullopt));
        }
        // `*text` is the optional and `**text` the string, which is present by now. If the string
        // is refused as a code, `Set` is not called and this call reports nothing to the engine.
        auto code = make_error_code(**text);
        if (!code) return std::unexpected(std::move(code.error()));
        return binding::to_python(Set(context.context, std::move(*code)));
    });
}

// This function and the two after it give the engine's setters one call form, context first and
// then code, as `set_with_reason` expects. The parameter type decides whether a missing code is
// possible.
bool set_not_ready(const ConnectorContext& context, std::optional<ConnectorErrorCode> code) {
    return context.set_not_ready(std::move(code));
}
bool set_degraded(const ConnectorContext& context, ConnectorErrorCode code) {
    return context.set_degraded(std::move(code));
}
bool set_reconnecting(const ConnectorContext& context, ConnectorErrorCode code) {
    return context.set_reconnecting(std::move(code));
}

// The getter form of `while_active`: reading `stop_requested` or `shutdown_mode` on a closed
// context raises the same error as calling a method.
template <auto Read>
PyObject* context_attribute(PyObject* self, void*) {
    return while_active(self, [](const ConnectorContext& context) { return Read(context); });
}

PyResult<PyRef> stop_requested(const ConnectorContext& context) { return binding::to_python(context.is_stop_requested()); }
// None means that the engine has given no shutdown mode, which is distinct from both "drain" and
// "abort".
PyResult<PyRef> shutdown_mode(const ConnectorContext& context) {
    const auto mode = context.shutdown_mode();
    if (!mode) return PyRef::borrow(Py_None);
    return binding::to_python(shutdown_mode_text(*mode));
}

// The bool in each `set_with_reason` entry decides whether None is accepted, and it is true for
// `set_not_ready` alone. The methods without arguments use `METH_NOARGS`, hence the unused second
// parameter of their functions.
PyMethodDef context_methods[] = {
    {"set_ready", set_plain<&ConnectorContext::set_ready>, METH_NOARGS, "set_ready($self)\n--\n\n"},
    {"set_not_ready", pygraph::fast_method(set_with_reason<not_ready_signature, true, set_not_ready>),
     pygraph::fast_call, "set_not_ready($self, reason_code)\n--\n\n"},
    {"set_degraded", pygraph::fast_method(set_with_reason<degraded_signature, false, set_degraded>), pygraph::fast_call,
     "set_degraded($self, reason_code)\n--\n\n"},
    {"set_healthy", set_plain<&ConnectorContext::set_healthy>, METH_NOARGS, "set_healthy($self)\n--\n\n"},
    {"set_reconnecting", pygraph::fast_method(set_with_reason<reconnecting_signature, false, set_reconnecting>),
     pygraph::fast_call, "set_reconnecting($self, reason_code)\n--\n\n"},
    {"set_connected", set_plain<&ConnectorContext::set_connected>, METH_NOARGS, "set_connected($self)\n--\n\n"},
    {"record_retry", record_retry, METH_NOARGS, "record_retry($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef context_getters[] = {
    {"stop_requested", context_attribute<stop_requested>, nullptr, nullptr, nullptr},
    {"shutdown_mode", context_attribute<shutdown_mode>, nullptr, nullptr, nullptr},
    binding::end_of_getters,
};

const binding::TypeDef context_def{
    .spec_name = "tindervox._native.ConnectorContext",
    .basicsize = sizeof(binding::Object<Context>),
    .dealloc = binding::dealloc<Context>,
    .getters = context_getters,
    .methods = context_methods,
};

}  // namespace

ClassSlot input_descriptor_class{descriptor_def};
ClassSlot item_class{item_def};
ClassSlot context_class{context_def};

// Whatever is not `Drain` comes out as "abort", so a further mode added to the enum would need a
// case of its own here.
std::string_view shutdown_mode_text(ConnectorShutdownMode mode) noexcept {
    return mode == ConnectorShutdownMode::Drain ? "drain" : "abort";
}

// Makes new value objects on each call, whereas `descriptor_configuration` reuses stored ones. If
// a value fails, the partly filled dict is released and the caller gets just the error.
PyResult<PyRef> configuration_dict(const ::tindervox::connector::configuration::ResolvedConnectorConfiguration& configuration) {
    PyRef dict = PyRef::steal(PyDict_New());
    if (!dict) return binding::pending();
    for (const auto& [name, value] : configuration) {
        auto object = python_configuration_value(value);
        if (!object) return std::unexpected(std::move(object.error()));
        if (PyDict_SetItemString(dict.get(), name.c_str(), object->get()) != 0) return binding::pending();
    }
    return dict;
}

// Gathers everything in a local descriptor and makes the Python object last. An early return
// releases what was made so far, so no descriptor with missing parts reaches Python.
PyResult<PyRef> python_input_descriptor(const ::tindervox::connector::worker::driver::ConnectorInputDescriptor& input) {
    InputDescriptor descriptor;
    descriptor.endpoint_id = input.endpoint_id.value();
    descriptor.connector_id = input.connector_id;
    descriptor.route_id = input.route_id.value();
    descriptor.port_name = input.port_name;
    descriptor.signal_wire_id = std::string(input.signal.signal_class.wire_id());
    descriptor.configuration.reserve(input.configuration.size());
    for (const auto& [name, value] : input.configuration) {
        auto object = python_configuration_value(value);
        if (!object) return std::unexpected(std::move(object.error()));
        // Appended in the order of iteration, which is what keeps the dicts built later in the
        // configuration's order.
        descriptor.configuration.emplace_back(name, std::move(*object));
    }
    auto signal = pygraph::python_signal_spec(input.signal);
    if (!signal) return std::unexpected(std::move(signal.error()));
    descriptor.signal = std::move(*signal);
    auto media = pygraph::python_media_caps(input.media);
    if (!media) return std::unexpected(std::move(media.error()));
    descriptor.media = std::move(*media);
    auto settings = pygraph::python_route_settings(input.route_settings);
    if (!settings) return std::unexpected(std::move(settings.error()));
    descriptor.route_settings = std::move(*settings);
    return input_descriptor_class.make(std::move(descriptor));
}

// The caller must pass a flag that matches the payload, as nothing here compares them: with
// `audio` false the payload appears under `signal`, whatever its type.
PyResult<PyRef> python_item(bool audio, PyRef input, PyRef payload) {
    return item_class.make(Item{audio, std::move(input), std::move(payload)});
}

// Copies the shared pointer and not the flag's value, so a single store of false closes all
// contexts made with that flag at once.
PyResult<PyRef> python_context(const ConnectorContext& context, const ActiveFlag& active) {
    return context_class.make(Context{context, active});
}

}  // namespace tindervox::python::pyconnector
