// The seven stream-handle classes. `Stem`, `SourceOutput` and `DerivedStream` share one set of
// routing methods over the engine's stream handle; each method converts its arguments, makes one
// engine draft call and wraps what comes back.
#include "python/graph/handles.h"

#include <array>
#include <optional>
#include <string>
#include <utility>

#include "engine/runtime/plan/recording_declaration.h"
#include "engine/util/utf8.h"
#include "python/errors.h"
#include "python/binding/values.h"
#include "python/graph/arguments.h"
#include "python/graph/classes.h"
#include "python/graph/route.h"
#include "python/relay.h"

namespace tindervox::python::pygraph {

namespace {

namespace draft = declaration::draft;
using SessionError = ::tindervox::session::error::SessionError;
using binding::computed;
using binding::to_python;

// Splits an engine result in two: a failure goes through `session_error` to become the
// Python-layer error, a success has its value moved out. `python_route_id` and `wrapped` both
// start here, so engine errors from the routing methods are translated in one place.
template <class T>
PyResult<T> declared(util::Result<T, SessionError> result) {
    if (!result) return std::unexpected(session_error(std::move(result.error())));
    return std::move(*result);
}

// Routes have no Python class of their own. `send`, `send_to` and `connect` hand back the bare id
// value, whereas `through` and `record` return handle objects by way of `wrapped`.
PyResult<PyRef> python_route_id(util::Result<graph::RouteId, SessionError> route) {
    auto id = declared(std::move(route));
    if (!id) return std::unexpected(std::move(id.error()));
    return to_python(id->value());
}

// `wrap` is one of the `python_...` makers defined at the end of the unit. It runs only when the
// engine call succeeded, and an error from building the Python object is returned as it stands.
template <class T, class Wrap>
PyResult<PyRef> wrapped(util::Result<T, SessionError> result, Wrap wrap) {
    auto handle = declared(std::move(result));
    if (!handle) return std::unexpected(std::move(handle.error()));
    return wrap(std::move(*handle));
}

// ---- The routing methods of Stem, SourceOutput and DerivedStream ----

constexpr std::array<const char*, 1> endpoint_names = {"endpoint"};
// The order of names here fixes the indexes used on `parsed`: `endpoint` is `parsed[0]` and
// `input_port` is `parsed[1]`. Reordering the array without the method body would swap the
// arguments.
constexpr std::array<const char*, 2> send_to_names = {"endpoint", "input_port"};
constexpr std::array<const char*, 1> input_names = {"input"};
constexpr std::array<const char*, 4> through_names = {"operator_id", "configuration", "input_port", "output_port"};
constexpr std::array<const char*, 1> stem_name_names = {"stem_name"};
constexpr std::array<const char*, 1> port_name_names = {"port_name"};
// The first number is the count of parameters and the second how many of them the caller must
// give. The first has to agree with the length of the name array and with the `method_call<N>`
// that uses the signature.
constexpr binding::Signature send_signature{"send", endpoint_names, 1, 1};
// Both arguments are required, so a caller with no port to name has to say so or use `send`.
constexpr binding::Signature send_to_signature{"send_to", send_to_names, 2, 2};
constexpr binding::Signature connect_signature{"connect", input_names, 1, 1};
// Four parameters, two required: `through(op, cfg)` fills the first two slots and leaves
// `input_port` and `output_port` to their defaults, matching the `=None` in `through_doc`.
constexpr binding::Signature through_signature{"through", through_names, 4, 2};
constexpr binding::Signature record_signature{"record", stem_name_names, 1, 1};
constexpr binding::Signature output_signature{"output", port_name_names, 1, 1};
constexpr binding::Signature input_signature{"input", port_name_names, 1, 1};
constexpr binding::Signature reenter_signature{"reenter_audio", {}, 0, 0};

// Gives the shared routing methods one stream type to work on, whichever of the three classes
// `self` belongs to. `H` must be the handle type stored in `self`, which holds because each method
// table instantiates the methods with its own class's type. The reference points into that stored
// handle, so use it only while `self` is alive.
template <class H>
const draft::InternalStreamHandle& stream_of(PyObject* self) {
    return binding::value_of<H>(self).stream();
}

// Makes the same engine call as `send_to`, but with `std::nullopt` for the port, so no input port
// is named.
template <class H>
PyObject* send(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // The lambda yields a `PyResult` and `method_call` turns that into the raw `PyObject*` CPython
    // expects. Errors are therefore returned as `std::unexpected` in the body rather than set on
    // the interpreter there.
    return method_call<1>(send_signature, args, nargs, kwnames, [&](const auto& parsed) -> PyResult<PyRef> {
        auto endpoint = binding::argument("endpoint", endpoint_handle_of(parsed[0]));
        if (!endpoint) return std::unexpected(std::move(endpoint.error()));
        // The first star unwraps the `PyResult`, the second follows the pointer to the engine
        // handle inside the argument object. The caller's argument keeps that object alive for the
        // length of the call.
        return python_route_id(stream_of<H>(self).send_to(**endpoint, std::nullopt));
    });
}

// Differs from `send` in carrying the caller's port as an optional string. Both arguments are
// converted before the engine is called, so a bad `input_port` leaves the draft untouched.
template <class H>
PyObject* send_to(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return method_call<2>(send_to_signature, args, nargs, kwnames, [&](const auto& parsed) -> PyResult<PyRef> {
        auto endpoint = binding::argument("endpoint", endpoint_handle_of(parsed[0]));
        if (!endpoint) return std::unexpected(std::move(endpoint.error()));
        auto input_port = binding::argument("input_port", to_optional_string(parsed[1]));
        if (!input_port) return std::unexpected(std::move(input_port.error()));
        return python_route_id(stream_of<H>(self).send_to(**endpoint, std::move(*input_port)));
    });
}

// The target is an `OperatorInput`, the object that `OperatorInstance.input` returns. The class
// check goes straight to the class slot, as this is the only place in the unit that takes such an
// argument.
template <class H>
PyObject* connect(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return method_call<1>(connect_signature, args, nargs, kwnames, [&](const auto& parsed) -> PyResult<PyRef> {
        auto input = binding::argument("input", operator_input_class.value_in<draft::OperatorInputHandle>(parsed[0]));
        if (!input) return std::unexpected(std::move(input.error()));
        return python_route_id(stream_of<H>(self).connect(**input));
    });
}

// Converts the arguments in signature order, so when several are bad the leftmost is the one
// reported. The result is a `DerivedStream`, which has `through` itself, so calls can be chained.
template <class H>
PyObject* through(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return method_call<4>(through_signature, args, nargs, kwnames, [&](const auto& parsed) -> PyResult<PyRef> {
        auto operator_id = binding::argument("operator_id", binding::to_string(parsed[0]));
        if (!operator_id) return std::unexpected(std::move(operator_id.error()));
        auto configuration = binding::argument("configuration", to_configuration_items(parsed[1]));
        if (!configuration) return std::unexpected(std::move(configuration.error()));
        auto input_port = binding::argument("input_port", to_optional_string(parsed[2]));
        if (!input_port) return std::unexpected(std::move(input_port.error()));
        auto output_port = binding::argument("output_port", to_optional_string(parsed[3]));
        if (!output_port) return std::unexpected(std::move(output_port.error()));

        // The operator is built only once all four arguments have converted. This step can fail by
        // itself, and since the fault may concern the id and configuration together, its error is
        // passed on without being tied to one argument name. The engine draft has not been touched
        // by then.
        auto op = make_operator(std::move(*operator_id), std::move(*configuration));
        if (!op) return std::unexpected(std::move(op.error()));
        return wrapped(stream_of<H>(self).through_ports(std::move(*op), std::move(*input_port), std::move(*output_port)),
                       python_derived_stream);
    });
}

// Recording names the stem's file, so a blank name is refused here, before the engine sees it.
template <class H>
PyObject* record(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return method_call<1>(record_signature, args, nargs, kwnames, [&](const auto& parsed) -> PyResult<PyRef> {
        auto stem_name = binding::argument("stem_name", binding::to_string(parsed[0]));
        if (!stem_name) return std::unexpected(std::move(stem_name.error()));
        if (util::is_blank(*stem_name)) {
            return std::unexpected(coded(binding::ErrorKind::ValueError, "session.invalid_endpoint",
                                         "recording stem name must not be empty"));
        }
        // Takes the whole `StemHandle` or `SourceOutputHandle`, not the inner stream that the
        // other routing methods use. The endpoint that comes back can be passed to `send` like any
        // other.
        return wrapped(runtime::plan::record(binding::value_of<H>(self), std::move(*stem_name)), python_endpoint);
    });
}

// `output` and `input` of the handles that name a port: the engine checks the name.
template <class H, auto Call, auto Wrap>
PyObject* port_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                      const binding::Signature& signature) {
    // `Call` is a pointer to an engine member function and `Wrap` the maker for its result. Both
    // are template arguments, not captured values, because a method table entry is a plain C
    // function with nowhere to keep extra state.
    return method_call<1>(signature, args, nargs, kwnames, [&](const auto& parsed) -> PyResult<PyRef> {
        auto port_name = binding::argument("port_name", binding::to_string(parsed[0]));
        if (!port_name) return std::unexpected(std::move(port_name.error()));
        return wrapped((binding::value_of<H>(self).*Call)(std::move(*port_name)), Wrap);
    });
}

// Fixes the signature so that the function has the four parameters a method table entry needs;
// `port_method` takes a fifth and cannot be listed itself.
template <class H, auto Call, auto Wrap>
PyObject* output(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return port_method<H, Call, Wrap>(self, args, nargs, kwnames, output_signature);
}

// The counterpart of `output` for named input ports; only `OperatorInstance` lists it.
template <class H, auto Call, auto Wrap>
PyObject* input(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return port_method<H, Call, Wrap>(self, args, nargs, kwnames, input_signature);
}

// Turns a derived stream back into a `Stem`. That matters to callers because `Stem` has `record`
// and `publish`, which the `DerivedStream` table does not offer.
PyObject* reenter_audio(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return method_call<0>(reenter_signature, args, nargs, kwnames, [&](const auto&) -> PyResult<PyRef> {
        return wrapped(binding::value_of<draft::DerivedStreamHandle>(self).reenter_audio(), python_stem);
    });
}

// CPython reads the part before the `--` line as the method's `__text_signature__` and leaves it
// out of `__doc__`. The name, `($self, ...)` and the blank line after the marker must keep this
// form, or `inspect.signature` stops working. Keep the parameters in step with the matching
// `Signature` above.
constexpr const char* send_doc = "send($self, endpoint)\n--\n\n";
constexpr const char* send_to_doc = "send_to($self, endpoint, input_port)\n--\n\n";
constexpr const char* connect_doc = "connect($self, input)\n--\n\n";
constexpr const char* through_doc =
    "through($self, operator_id, configuration, input_port=None, output_port=None)\n--\n\n";
constexpr const char* record_doc = "record($self, stem_name)\n--\n\n";
constexpr const char* publish_doc = "publish($self, publisher, bus_id)\n--\n\n";
constexpr const char* output_doc = "output($self, port_name)\n--\n\n";
constexpr const char* input_doc = "input($self, port_name)\n--\n\n";

// Each entry is instantiated for `StemHandle`, the type stored in a `Stem`; another type here
// would make the method read the object wrongly. The all-null entry ends the table, as CPython
// looks for it instead of a length.
PyMethodDef stem_methods[] = {
    {"send", fast_method(send<draft::StemHandle>), fast_call, send_doc},
    {"send_to", fast_method(send_to<draft::StemHandle>), fast_call, send_to_doc},
    {"connect", fast_method(connect<draft::StemHandle>), fast_call, connect_doc},
    {"through", fast_method(through<draft::StemHandle>), fast_call, through_doc},
    {"record", fast_method(record<draft::StemHandle>), fast_call, record_doc},
    {"publish", fast_method(relay::publish_stem), fast_call, publish_doc},
    {nullptr, nullptr, 0, nullptr},
};

// The same methods as `Stem`, instantiated for the source output type. `publish` is the exception
// to the shared templates: the relay code has a separate function for each class.
PyMethodDef source_output_methods[] = {
    {"send", fast_method(send<draft::SourceOutputHandle>), fast_call, send_doc},
    {"send_to", fast_method(send_to<draft::SourceOutputHandle>), fast_call, send_to_doc},
    {"connect", fast_method(connect<draft::SourceOutputHandle>), fast_call, connect_doc},
    {"through", fast_method(through<draft::SourceOutputHandle>), fast_call, through_doc},
    {"record", fast_method(record<draft::SourceOutputHandle>), fast_call, record_doc},
    {"publish", fast_method(relay::publish_source_output), fast_call, publish_doc},
    {nullptr, nullptr, 0, nullptr},
};

// Has the four shared routing methods but neither `record` nor `publish`; `reenter_audio` leads to
// a `Stem` that has them. `output` returns another `DerivedStream`.
PyMethodDef derived_stream_methods[] = {
    {"send", fast_method(send<draft::DerivedStreamHandle>), fast_call, send_doc},
    {"send_to", fast_method(send_to<draft::DerivedStreamHandle>), fast_call, send_to_doc},
    {"connect", fast_method(connect<draft::DerivedStreamHandle>), fast_call, connect_doc},
    {"through", fast_method(through<draft::DerivedStreamHandle>), fast_call, through_doc},
    {"output",
     fast_method(output<draft::DerivedStreamHandle, &draft::DerivedStreamHandle::output, python_derived_stream>),
     fast_call, output_doc},
    {"reenter_audio", fast_method(reenter_audio), fast_call, "reenter_audio($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef source_instance_methods[] = {
    {"output",
     fast_method(output<draft::SourceInstanceHandle, &draft::SourceInstanceHandle::output, python_source_output>),
     fast_call, output_doc},
    {nullptr, nullptr, 0, nullptr},
};

// `input` makes the object that `connect` accepts, and `output` makes a stream that can be routed
// further, so one operator can be wired up from both sides.
PyMethodDef operator_instance_methods[] = {
    {"input",
     fast_method(input<draft::OperatorInstanceHandle, &draft::OperatorInstanceHandle::input, python_operator_input>),
     fast_call, input_doc},
    {"output",
     fast_method(output<draft::OperatorInstanceHandle, &draft::OperatorInstanceHandle::output, python_derived_stream>),
     fast_call, output_doc},
    {nullptr, nullptr, 0, nullptr},
};

// ---- Attributes ----

template <class H>
PyResult<PyRef> session_id(const H& handle) {
    return to_python(handle.session_id().value());
}

// For handles that wrap a stream and take the session from it; `session_id` above serves those
// that carry the id themselves.
template <class H>
PyResult<PyRef> stream_session_id(const H& handle) {
    return to_python(handle.stream().session_id().value());
}

// A null name marks the end of a getter table for CPython, so every table must finish with a copy
// of this entry. In the tables below the field after the getter is the setter; it is null, which
// makes the attributes read-only in Python.
constexpr PyGetSetDef end_of_getters{nullptr, nullptr, nullptr, nullptr, nullptr};

using Stem = draft::StemHandle;
using SourceOutput = draft::SourceOutputHandle;
using DerivedStream = draft::DerivedStreamHandle;
using SourceInstance = draft::SourceInstanceHandle;
using OperatorInstance = draft::OperatorInstanceHandle;
using OperatorInput = draft::OperatorInputHandle;
using Endpoint = draft::EndpointHandle;

// `computed` takes the accessor as a template argument, so the lambdas cannot capture anything. An
// accessor may return a plain value, as `id` does, or a finished `PyResult<PyRef>`, as
// `session_id` does.
PyGetSetDef stem_getters[] = {
    {"id", computed<Stem, [](const Stem& h) { return h.stem_id().value(); }>, nullptr, nullptr, nullptr},
    {"session_id", computed<Stem, stream_session_id<Stem>>, nullptr, nullptr, nullptr},
    end_of_getters,
};

PyGetSetDef source_output_getters[] = {
    {"session_id", computed<SourceOutput, stream_session_id<SourceOutput>>, nullptr, nullptr, nullptr},
    {"source_instance_id",
     computed<SourceOutput,
              [](const SourceOutput& h) {
                  // Relies on the stream inside a `SourceOutput` having a source output as its
                  // origin. `std::get` throws if the variant holds another alternative, so a
                  // handle built over a different kind of stream would break this attribute.
                  const auto& origin = std::get<declaration::spec::SourceOutputOrigin>(h.stream().origin());
                  return to_python(origin.source_instance_id.value());
              }>,
     nullptr, nullptr, nullptr},
    {"source_id", computed<SourceOutput, [](const SourceOutput& h) { return h.source_id(); }>, nullptr, nullptr,
     nullptr},
    {"stream_id", computed<SourceOutput, [](const SourceOutput& h) { return h.stream_id(); }>, nullptr, nullptr,
     nullptr},
    {"output_port", computed<SourceOutput, [](const SourceOutput& h) { return h.port_name(); }>, nullptr,
     nullptr, nullptr},
    end_of_getters,
};

PyGetSetDef derived_stream_getters[] = {
    {"session_id", computed<DerivedStream, stream_session_id<DerivedStream>>, nullptr, nullptr, nullptr},
    {"operator_instance_id",
     computed<DerivedStream, [](const DerivedStream& h) { return h.operator_instance_id().value(); }>, nullptr,
     nullptr, nullptr},
    {"output_port",
     computed<DerivedStream,
              [](const DerivedStream& h) {
                  const auto& port = h.output_port();
                  // The port may be absent, since `through` can be called without naming one. Both
                  // branches go through `to_python` to give the conditional a single type.
                  return port ? to_python(*port) : to_python(std::nullopt);
              }>,
     nullptr, nullptr, nullptr},
    end_of_getters,
};

PyGetSetDef source_instance_getters[] = {
    {"session_id", computed<SourceInstance, session_id<SourceInstance>>, nullptr, nullptr, nullptr},
    {"instance_id",
     computed<SourceInstance, [](const SourceInstance& h) { return h.source_instance_id().value(); }>, nullptr,
     nullptr, nullptr},
    {"source_id", computed<SourceInstance, [](const SourceInstance& h) { return h.source_id(); }>, nullptr,
     nullptr, nullptr},
    end_of_getters,
};

PyGetSetDef operator_instance_getters[] = {
    {"session_id", computed<OperatorInstance, session_id<OperatorInstance>>, nullptr, nullptr, nullptr},
    {"instance_id",
     computed<OperatorInstance, [](const OperatorInstance& h) { return h.operator_instance_id().value(); }>,
     nullptr, nullptr, nullptr},
    end_of_getters,
};

PyGetSetDef operator_input_getters[] = {
    {"port_name", computed<OperatorInput, [](const OperatorInput& h) { return h.port_name(); }>, nullptr,
     nullptr, nullptr},
    end_of_getters,
};

// Reads the engine handle's fields directly; unlike the other handles, it is not read through
// accessor functions.
PyGetSetDef endpoint_getters[] = {
    {"id", computed<Endpoint, [](const Endpoint& h) { return h.endpoint_id.value(); }>, nullptr, nullptr,
     nullptr},
    {"session_id", computed<Endpoint, [](const Endpoint& h) { return h.session_id.value(); }>, nullptr, nullptr,
     nullptr},
    {"connector_id", computed<Endpoint, [](const Endpoint& h) { return h.connector_id; }>, nullptr,
     nullptr, nullptr},
    end_of_getters,
};

// Ties size, destructor and stored type to the same `H`. `basicsize` has to cover the whole
// `Object<H>`, and `dealloc<H>` has to match what was stored, so the type given here must also be
// the one that the getters, methods and `make` calls of the class use.
template <class H>
constexpr binding::TypeDef handle_def(const char* spec_name, PyGetSetDef* getters, PyMethodDef* methods) {
    return binding::TypeDef{
        .spec_name = spec_name,
        .basicsize = sizeof(binding::Object<H>),
        .dealloc = binding::dealloc<H>,
        .getters = getters,
        .methods = methods,
    };
}

// No method table: an endpoint is only a target, returned by `record` and passed to `send` or
// `send_to`.
const binding::TypeDef endpoint_def =
    handle_def<Endpoint>("tindervox._native.Endpoint", endpoint_getters, nullptr);
const binding::TypeDef operator_input_def =
    handle_def<OperatorInput>("tindervox._native.OperatorInput", operator_input_getters, nullptr);
const binding::TypeDef operator_instance_def = handle_def<OperatorInstance>(
    "tindervox._native.OperatorInstance", operator_instance_getters, operator_instance_methods);
const binding::TypeDef stem_def = handle_def<Stem>("tindervox._native.Stem", stem_getters, stem_methods);
const binding::TypeDef derived_stream_def =
    handle_def<DerivedStream>("tindervox._native.DerivedStream", derived_stream_getters, derived_stream_methods);
const binding::TypeDef source_instance_def = handle_def<SourceInstance>(
    "tindervox._native.SourceInstance", source_instance_getters, source_instance_methods);
const binding::TypeDef source_output_def =
    handle_def<SourceOutput>("tindervox._native.SourceOutput", source_output_getters, source_output_methods);

}  // namespace

// The slots are outside the unnamed namespace, so other units can link to them, while the
// definitions stay private. They follow the definitions because objects in one unit are
// initialised in the order they are written.
ClassSlot endpoint_class{endpoint_def};
ClassSlot operator_input_class{operator_input_def};
ClassSlot operator_instance_class{operator_instance_def};
ClassSlot stem_class{stem_def};
ClassSlot derived_stream_class{derived_stream_def};
ClassSlot source_instance_class{source_instance_def};
ClassSlot source_output_class{source_output_def};

// This maker and those below take the handle by value and move it into the new object. Creating
// the object can fail, so callers must check the result before using it.
PyResult<PyRef> python_stem(draft::StemHandle handle) { return stem_class.make(std::move(handle)); }

PyResult<PyRef> python_source_output(draft::SourceOutputHandle handle) {
    return source_output_class.make(std::move(handle));
}

PyResult<PyRef> python_derived_stream(draft::DerivedStreamHandle handle) {
    return derived_stream_class.make(std::move(handle));
}

PyResult<PyRef> python_source_instance(draft::SourceInstanceHandle handle) {
    return source_instance_class.make(std::move(handle));
}

PyResult<PyRef> python_operator_instance(draft::OperatorInstanceHandle handle) {
    return operator_instance_class.make(std::move(handle));
}

PyResult<PyRef> python_operator_input(draft::OperatorInputHandle handle) {
    return operator_input_class.make(std::move(handle));
}

PyResult<PyRef> python_endpoint(draft::EndpointHandle handle) { return endpoint_class.make(std::move(handle)); }

// Yields a pointer into the Python object, not a copy, so it must not be kept after the object may
// have been released. Copy the handle if it is needed for longer.
PyResult<const draft::StemHandle*> stem_handle_of(PyObject* object) {
    return stem_class.value_in<draft::StemHandle>(object);
}

PyResult<const draft::SourceOutputHandle*> source_output_handle_of(PyObject* object) {
    return source_output_class.value_in<draft::SourceOutputHandle>(object);
}

// `send` and `send_to` use this for their first argument and add the argument name to any error
// through `binding::argument`.
PyResult<const draft::EndpointHandle*> endpoint_handle_of(PyObject* object) {
    return endpoint_class.value_in<draft::EndpointHandle>(object);
}

}  // namespace tindervox::python::pygraph
