// `_RegisteredConnector` and the snapshot classes `_ConnectorErrorSnapshot`,
// `_ConnectorServiceStatus`, `_ConnectorObservations` and `_ConnectorRuntimeObservations`.
#include "python/connector/observations.h"

#include <array>
#include <string_view>
#include <utility>
#include <vector>

#include "python/binding/args.h"
#include "python/binding/convert.h"
#include "python/binding/types.h"
#include "python/binding/values.h"
#include "python/connector/classes.h"
#include "python/errors.h"
#include "python/graph/arguments.h"
#include "python/graph/handles.h"
#include "python/owner_process.h"

namespace tindervox::python::pyconnector {

namespace {

namespace obs = ::tindervox::connector::observations;
using binding::ErrorKind;
using binding::PyRef;
using binding::PyResult;
using ::tindervox::connector::RegisteredConnector;
using ::tindervox::connector::error::ConnectorError;

// None stands for "no reason given". The three reason attributes of `_ConnectorServiceStatus` go
// through this function, so a missing reason looks the same in each.
PyResult<PyRef> optional_code(const std::optional<::tindervox::connector::error::ConnectorErrorCode>& code) {
    if (!code) return PyRef::borrow(Py_None);
    return binding::to_python(code->text());
}

// ---- _ConnectorErrorSnapshot ----

template <auto Read>
PyGetSetDef error_attribute(const char* name) {
    // Fills one getter entry whose function is fixed by `Read`. The lambdas below can be template
    // arguments because they capture nothing.
    return {name, binding::computed<ConnectorError, Read>, nullptr, nullptr, nullptr};
}

// The texts are made on each read from the error stored in the object, a copy taken when the
// snapshot was made, so later failures of the connector do not show here.
PyGetSetDef error_getters[] = {
    error_attribute<[](const ConnectorError& e) { return binding::to_python(e.code().text()); }>("code"),
    error_attribute<[](const ConnectorError& e) { return binding::to_python(graph::to_text(e.stage())); }>("stage"),
    error_attribute<[](const ConnectorError& e) { return binding::to_python(graph::to_text(e.retryability())); }>(
        "retryability"),
    error_attribute<[](const ConnectorError& e) { return binding::to_python(e.message()); }>("message"),
    binding::end_of_getters,
};

const binding::TypeDef error_def{
    .spec_name = "tindervox._native._ConnectorErrorSnapshot",
    .basicsize = sizeof(binding::Object<ConnectorError>),
    .dealloc = binding::dealloc<ConnectorError>,
    .getters = error_getters,
};

// ---- _ConnectorServiceStatus ----

using Status = obs::ConnectorServiceStatus;

// The same helper as `error_attribute`, for the status type. It serves the attributes that need
// converting; the plain numbers use `read_only`.
template <auto Read>
PyGetSetDef status_attribute(const char* name) {
    return {name, binding::computed<Status, Read>, nullptr, nullptr, nullptr};
}

// Some Python names differ from the fields they read: `readiness_reason_code` comes from
// `delivery_readiness_reason`. `accepts_delivery` asks the engine's status instead of repeating
// its rule here, so the two cannot drift apart.
PyGetSetDef status_getters[] = {
    status_attribute<[](const Status& s) { return binding::to_python(obs::to_string(s.delivery_readiness)); }>(
        "delivery_readiness"),
    status_attribute<[](const Status& s) { return binding::to_python(obs::to_string(s.health)); }>("health"),
    status_attribute<[](const Status& s) { return binding::to_python(obs::to_string(s.recovery)); }>("recovery"),
    status_attribute<[](const Status& s) { return optional_code(s.delivery_readiness_reason); }>(
        "readiness_reason_code"),
    status_attribute<[](const Status& s) { return optional_code(s.health_reason); }>("health_reason_code"),
    status_attribute<[](const Status& s) { return optional_code(s.recovery_reason); }>("recovery_reason_code"),
    binding::read_only<&Status::revision>("revision"),
    binding::read_only<&Status::last_transition_elapsed_ns>("last_transition_elapsed_ns"),
    status_attribute<[](const Status& s) { return binding::to_python(s.accepts_delivery()); }>("accepts_delivery"),
    binding::end_of_getters,
};

const binding::TypeDef status_def{
    .spec_name = "tindervox._native._ConnectorServiceStatus",
    .basicsize = sizeof(binding::Object<Status>),
    .dealloc = binding::dealloc<Status>,
    .getters = status_getters,
};

// ---- _ConnectorObservations ----

struct Observations {
    // A `_ConnectorServiceStatus` object made together with the counters below, so the parts
    // describe the same engine snapshot.
    PyRef service_status;
    std::uint64_t status_transitions_total = 0;
    std::uint64_t retry_attempts_total = 0;
    std::uint64_t reconnects_total = 0;
    std::uint64_t failures_total = 0;
    // Holds Python's None when there was no error, not an empty reference, so the getter can hand
    // it out without a special case.
    PyRef last_error;
};

PyGetSetDef observations_getters[] = {
    binding::read_only<&Observations::service_status>("service_status"),
    binding::read_only<&Observations::status_transitions_total>("status_transitions_total"),
    binding::read_only<&Observations::retry_attempts_total>("retry_attempts_total"),
    binding::read_only<&Observations::reconnects_total>("reconnects_total"),
    binding::read_only<&Observations::failures_total>("failures_total"),
    binding::read_only<&Observations::last_error>("last_error"),
    binding::end_of_getters,
};

const binding::TypeDef observations_def{
    .spec_name = "tindervox._native._ConnectorObservations",
    .basicsize = sizeof(binding::Object<Observations>),
    .dealloc = binding::dealloc<Observations>,
    .getters = observations_getters,
};

// ---- _ConnectorRuntimeObservations ----

struct RuntimeObservations {
    // Kept as plain numbers; `endpoint_id_list` makes the Python list when the attribute is read.
    std::vector<std::uint64_t> endpoint_ids;
    // A complete `_ConnectorObservations` object, nested here so that its counters are not
    // repeated beside the frame counters.
    PyRef connector;
    std::uint64_t frames_received_total = 0;
    std::uint64_t frames_delivered_total = 0;
    std::uint64_t frames_dropped_total = 0;
    std::uint64_t discontinuities_total = 0;
    std::uint64_t endpoint_failures_total = 0;
};

// Returns a new list on each read, so changing it in Python leaves the snapshot as it was. No
// endpoints gives an empty list.
PyResult<PyRef> endpoint_id_list(const RuntimeObservations& runtime) {
    // `PyList_New` with a size leaves the slots null, so each must be filled before Python code
    // sees the list. If an id fails midway, the list is released here, which copes with the null
    // slots.
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(runtime.endpoint_ids.size())));
    if (!list) return binding::pending();
    for (std::size_t i = 0; i < runtime.endpoint_ids.size(); ++i) {
        auto id = binding::to_python(runtime.endpoint_ids[i]);
        if (!id) return std::unexpected(std::move(id.error()));
        // `PyList_SetItem` takes over the reference it is given, hence `release()`. Passing
        // `get()` would let both the list and `id` release the same reference.
        PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), id->release());
    }
    return list;
}

PyGetSetDef runtime_getters[] = {
    {"endpoint_ids", binding::computed<RuntimeObservations, endpoint_id_list>, nullptr, nullptr, nullptr},
    binding::read_only<&RuntimeObservations::connector>("connector"),
    binding::read_only<&RuntimeObservations::frames_received_total>("frames_received_total"),
    binding::read_only<&RuntimeObservations::frames_delivered_total>("frames_delivered_total"),
    binding::read_only<&RuntimeObservations::frames_dropped_total>("frames_dropped_total"),
    binding::read_only<&RuntimeObservations::discontinuities_total>("discontinuities_total"),
    binding::read_only<&RuntimeObservations::endpoint_failures_total>("endpoint_failures_total"),
    binding::end_of_getters,
};

const binding::TypeDef runtime_def{
    .spec_name = "tindervox._native._ConnectorRuntimeObservations",
    .basicsize = sizeof(binding::Object<RuntimeObservations>),
    .dealloc = binding::dealloc<RuntimeObservations>,
    .getters = runtime_getters,
};

// ---- _RegisteredConnector ----

// The registration and the process it was made in: its observations are read from the running
// connectors' shared store, which a forked child must not lock.
struct Registered {
    RegisteredConnector registration;
    // Compared with the current process before the shared store is read; `observation` and
    // `observations` both make this check first.
    OwnerProcess owner;
};

// The name is also the keyword, so Python code may write `observation(endpoint=handle)`.
constexpr std::array<const char*, 1> endpoint_names = {"endpoint"};
constexpr binding::Signature observation_signature{"observation", endpoint_names, 1, 1};

// Three results are kept apart: a ValueError when the lookup fails, None when it succeeds but
// finds no observations, and a RuntimeError when they exist but no snapshot can be taken.
PyObject* observation(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return pygraph::method_call<1>(observation_signature, args, nargs, kwnames, [&](const auto& parsed) -> PyResult<PyRef> {
        // Converted before the process check, so a wrong argument is reported as such even in a
        // forked child.
        auto endpoint = binding::argument("endpoint", pygraph::endpoint_handle_of(parsed[0]));
        if (!endpoint) return std::unexpected(std::move(endpoint.error()));
        const auto& registered = binding::value_of<Registered>(self);
        // Must come before the lookup below. After a fork the child has only the forking thread,
        // so a lock held by another thread at that moment would not be released there and the
        // child could wait for good.
        if (auto owned = registered.owner.check(); !owned) return std::unexpected(std::move(owned.error()));
        // `endpoint` is a result that holds a pointer, hence the two stars: the first takes the
        // pointer out, the second gives the handle itself.
        auto handle = registered.registration.observation(**endpoint);
        if (!handle) {
            return std::unexpected(
                coded(ErrorKind::ValueError, "connector.observation_lookup_failed", handle.error().to_string()));
        }
        // The outer result has been checked above; this tests the handle inside it. Without this
        // test the snapshot call below would go through an empty handle.
        if (!*handle) return PyRef::borrow(Py_None);
        auto snapshot = (*handle)->snapshot();
        if (!snapshot) {
            return std::unexpected(coded(ErrorKind::RuntimeError, "connector.observation_unavailable",
                                         obs::to_string(snapshot.error())));
        }
        return python_connector_observations(*snapshot);
    });
}

// Covers the connectors of this registration in one call. It is all or nothing: if one snapshot
// cannot be turned into a Python object, the call raises and the list made so far is released.
PyObject* observations(PyObject* self, PyObject*) {
    return binding::entry_object([&]() -> PyResult<PyRef> {
        const auto& registered = binding::value_of<Registered>(self);
        // The same check as in `observation`, and needed for the same reason: the read below goes
        // to the shared store.
        if (auto owned = registered.owner.check(); !owned) return std::unexpected(std::move(owned.error()));
        auto snapshots = registered.registration.observations();
        if (!snapshots) {
            return std::unexpected(coded(ErrorKind::RuntimeError, "connector.observations_unavailable",
                                         obs::to_string(snapshots.error())));
        }
        // Starts empty and grows, so it holds no null slots while the objects are being made. With
        // no snapshots the caller gets an empty list, not None.
        PyRef list = PyRef::steal(PyList_New(0));
        if (!list) return binding::pending();
        for (const auto& snapshot : *snapshots) {
            auto runtime = python_runtime_observations(snapshot);
            if (!runtime) return std::unexpected(std::move(runtime.error()));
            // `PyList_Append` takes a reference of its own, unlike `PyList_SetItem` above, so
            // `runtime` keeps and later releases its own and `get()` is right here.
            if (PyList_Append(list.get(), runtime->get()) != 0) return binding::pending();
        }
        return list;
    });
}

// `observation` uses the fast call form because it takes an argument, by position or keyword;
// `observations` takes none and can use `METH_NOARGS`.
PyMethodDef registered_methods[] = {
    {"observation", pygraph::fast_method(observation), pygraph::fast_call, "observation($self, endpoint)\n--\n\n"},
    {"observations", observations, METH_NOARGS, "observations($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// Has no process check, unlike the two methods: the id comes from the registration, and reading it
// raises no owner error in a forked child.
PyGetSetDef registered_getters[] = {
    {"session_id",
     binding::computed<Registered,
                       [](const Registered& r) { return binding::to_python(r.registration.session_id().value()); }>,
     nullptr, nullptr, nullptr},
    binding::end_of_getters,
};

const binding::TypeDef registered_def{
    .spec_name = "tindervox._native._RegisteredConnector",
    .basicsize = sizeof(binding::Object<Registered>),
    .dealloc = binding::dealloc<Registered>,
    .getters = registered_getters,
    .methods = registered_methods,
};

}  // namespace

// The slots follow the definitions they are built from, since objects in one file are initialised
// in order. The functions below make their objects through them.
ClassSlot error_snapshot_class{error_def};
ClassSlot service_status_class{status_def};
ClassSlot connector_observations_class{observations_def};
ClassSlot runtime_observations_class{runtime_def};
ClassSlot registered_connector_class{registered_def};

// Builds from the inside out: the status, then the error, then the object that holds both. If a
// later step fails, the objects already made are released and the first error is returned.
PyResult<PyRef> python_connector_observations(const obs::ConnectorObservations& observations) {
    auto status = service_status_class.make(Status(observations.service_status));
    if (!status) return status;
    // Starts as None and is replaced only when there is an error, so the field is filled on both
    // paths.
    PyRef last_error = PyRef::borrow(Py_None);
    if (observations.last_error) {
        // The explicit copy gives the Python object an error of its own, independent of how long
        // `observations` lives.
        auto made = error_snapshot_class.make(ConnectorError(*observations.last_error));
        if (!made) return made;
        last_error = std::move(*made);
    }
    return connector_observations_class.make(Observations{
        .service_status = std::move(*status),
        .status_transitions_total = observations.status_transitions_total,
        .retry_attempts_total = observations.retry_attempts_total,
        .reconnects_total = observations.reconnects_total,
        .failures_total = observations.failures_total,
        .last_error = std::move(last_error),
    });
}

// The nested connector object is made first, as the struct below takes it over. If that fails,
// nothing else has been built and the error goes back unchanged.
PyResult<PyRef> python_runtime_observations(const obs::ConnectorRuntimeObservations& observations) {
    auto connector = python_connector_observations(observations.connector);
    if (!connector) return connector;
    RuntimeObservations runtime{
        .endpoint_ids = {},
        .connector = std::move(*connector),
        .frames_received_total = observations.frames_received_total,
        .frames_delivered_total = observations.frames_delivered_total,
        .frames_dropped_total = observations.frames_dropped_total,
        .discontinuities_total = observations.discontinuities_total,
        .endpoint_failures_total = observations.endpoint_failures_total,
    };
    // The ids are filled in after the struct because each `EndpointId` has to be unwrapped with
    // `value()`. Their order is kept and so becomes the order of the Python list.
    runtime.endpoint_ids.reserve(observations.endpoint_ids.size());
    for (const graph::EndpointId id : observations.endpoint_ids) runtime.endpoint_ids.push_back(id.value());
    return runtime_observations_class.make(std::move(runtime));
}

// `OwnerProcess()` is created here, so this must run in the process that made the registration;
// the later checks compare against that moment.
PyResult<PyRef> python_registered_connector(RegisteredConnector registered) {
    return registered_connector_class.make(Registered{std::move(registered), OwnerProcess()});
}

// The pointer leads into the Python object and does not keep it alive, so the caller must hold a
// reference to `object` for as long as it uses the result. An object of the wrong class gives an
// error, not null.
PyResult<const RegisteredConnector*> registered_connector_of(PyObject* object) {
    auto registered = registered_connector_class.value_in<Registered>(object);
    if (!registered) return std::unexpected(std::move(registered.error()));
    return &(*registered)->registration;
}

}  // namespace tindervox::python::pyconnector
