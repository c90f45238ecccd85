// The engine's endpoint interfaces over the user's Python objects. Every operation enters a callback
// scope, calls one fixed-name method, converts its result and leaves; a raised exception becomes an
// endpoint failure record whose stage, retry disposition, code and message the exception may choose
// through attributes of those names.
//
// Release: the start and stop paths make the protocol's closing calls themselves (a failed start
// cancels the preparation at once); a wrapper dropped without them makes them from its destructor as
// a last resort, and only while the interpreter can still be entered.
#include "python/endpoint_authoring/driver.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/util/utf8.h"
#include "python/binding/callback_error.h"
#include "python/binding/callback_scope.h"
#include "python/binding/convert.h"
#include "python/endpoint_authoring/node_configuration.h"
#include "python/endpoint_authoring/port_objects.h"

namespace tindervox::python::endpoint_authoring {

namespace {

using binding::CallbackError;
using binding::CallbackScope;
using binding::HeldRef;
using binding::PyRef;
using endpoint::EndpointDriverObservations;
using endpoint::EndpointFailure;
using endpoint::EndpointFailureStage;
using endpoint::EndpointRetryDisposition;

// Lets the engine drive an endpoint whose work is done by Python objects. The definition checks a
// configuration; the factory names a preparation group and turns the input ports into a prepared
// endpoint, whose start yields the running one. The receivers made in prepare travel along this
// path, so that items still queued after finalization can be dropped and counted. A flag in the
// prepared and the running wrapper records that the closing calls were made, and their destructors
// act only when it is unset. Python errors are captured inside the callback scope and returned as
// failures, with messages cut to this limit.
constexpr std::size_t message_limit = 4096;
// Stands where a field's key would, because these errors concern the configuration as a whole: the
// exception does not say which entry it refused.
constexpr std::string_view configuration_key = "<configuration>";
constexpr std::string_view default_code = "python.endpoint_exception";

std::string limited(std::string_view text) { return std::string(util::truncate_utf8(text, message_limit)); }

// ---- failures

std::optional<EndpointFailureStage> stage_named(std::string_view text) {
    // These names are matched exactly. Any other text gives nullopt, and endpoint_failure then
    // keeps the stage of the operation that failed.
    constexpr std::array<std::pair<std::string_view, EndpointFailureStage>, 5> stages = {{
        {"prepare", EndpointFailureStage::Prepare},
        {"cancel-preparation", EndpointFailureStage::CancelPreparation},
        {"start", EndpointFailureStage::Start},
        {"request-stop", EndpointFailureStage::RequestStop},
        {"join-finalize", EndpointFailureStage::JoinFinalize},
    }};
    for (const auto& [name, stage] : stages) {
        if (name == text) return stage;
    }
    return std::nullopt;
}

// Two spellings mean that reconfiguration is required. Any other text, including a misspelling
// such as Retryable with a capital, means never, so an unknown word does not lead to a retry.
EndpointRetryDisposition retry_named(std::string_view text) {
    if (text == "retryable") return EndpointRetryDisposition::Retryable;
    if (text == "reconfiguration-required" || text == "retry-after-reconfiguration") {
        return EndpointRetryDisposition::ReconfigurationRequired;
    }
    return EndpointRetryDisposition::Never;
}

// The failure record of a captured exception.
EndpointFailure endpoint_failure(const CallbackError& error, EndpointFailureStage default_stage) {
    EndpointFailureStage stage = default_stage;
    if (auto named = error.text_attribute("stage")) {
        stage = stage_named(*named).value_or(default_stage);
    }
    // Stays empty when the exception has no retryability text, which is distinct from Never: the
    // failure then carries no choice made by the exception.
    std::optional<EndpointRetryDisposition> retry;
    if (auto named = error.text_attribute("retryability")) {
        retry = retry_named(*named);
    }
    std::string code(default_code);
    // A blank code counts as none, so the default code stays and the failure never has a blank
    // one.
    if (auto named = error.text_attribute("code"); named && !util::is_blank(*named)) {
        code = std::move(*named);
    }
    // A message attribute is used as it is; only the fallback, the exception's own display text,
    // goes through located. Both are cut to the limit on the next line.
    std::string message = error.text_attribute("message").value_or(error.located(error.display(), true));
    return EndpointFailure(stage, limited(message)).with_external_details(code, retry);
}

// The failure of the Python error pending in the interpreter.
EndpointFailure pending_failure(EndpointFailureStage default_stage) {
    return endpoint_failure(CallbackError::capture(), default_stage);
}

// The failure of an error the module made itself (a conversion that failed).
EndpointFailure made_failure(binding::PyError error, EndpointFailureStage default_stage) {
    // Puts the error into the interpreter first, so that capturing it takes the same path as an
    // exception raised by the endpoint's code.
    std::move(error).raise();
    return pending_failure(default_stage);
}

EndpointFailure shutting_down(EndpointFailureStage stage) {
    return EndpointFailure(stage, std::string(binding::python_shutting_down_text));
}

// ---- calls

// `object.name(*args)`, a new reference; null with the Python error pending.
template <class... Args>
PyRef call_method(PyObject* object, const char* name, Args... args) {
    PyRef method = PyRef::steal(PyObject_GetAttrString(object, name));
    // A missing method counts as a failed call, with the AttributeError left pending for the
    // caller to capture or drop.
    if (!method) return PyRef();
    // The null pointer ends the argument list, so no argument may itself be null: the call would
    // silently lose it and those after it. Callers check their arguments first.
    return PyRef::steal(PyObject_CallFunctionObjArgs(method.get(), static_cast<PyObject*>(args)..., nullptr));
}

// A call whose result and exception the protocol ignores.
template <class... Args>
void call_ignoring(PyObject* object, const char* name, Args... args) {
    if (!call_method(object, name, args...)) {
        // Capturing takes the error out of the interpreter; left pending, it would disturb the
        // next Python call in the same scope.
        static_cast<void>(CallbackError::capture());
    }
}

// The order is fixed: python_observations fills the fields of EndpointDriverObservations by
// position, so a swap here would report one counter as another.
constexpr std::array<const char*, 5> counter_names = {"frames_received_total", "frames_delivered_total",
                                                      "frames_dropped_total", "discontinuities_total",
                                                      "failures_total"};

// The five counters of `object`: from its `observations` (called when callable) when it has one,
// else from the object itself. A failure leaves the Python error pending.
binding::PyResult<EndpointDriverObservations> python_observations(PyObject* object) {
    PyRef source = PyRef::steal(PyObject_GetAttrString(object, "observations"));
    if (!source) {
        // Only a missing attribute leads to the fallback. Any other exception from reading
        // observations is a real failure and stays pending.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return binding::pending();
        PyErr_Clear();
        source = PyRef::borrow(object);
    } else if (PyCallable_Check(source.get())) {
        source = PyRef::steal(PyObject_CallNoArgs(source.get()));
        if (!source) return binding::pending();
    }
    std::array<std::uint64_t, 5> values{};
    for (std::size_t i = 0; i < counter_names.size(); ++i) {
        PyRef value = PyRef::steal(PyObject_GetAttrString(source.get(), counter_names[i]));
        if (!value) return binding::pending();
        auto converted = binding::to_uint<std::uint64_t>(value.get());
        // One bad counter fails the whole reading, so a partly filled set is never returned.
        if (!converted) return std::unexpected(std::move(converted.error()));
        values[i] = *converted;
    }
    return EndpointDriverObservations{values[0], values[1], values[2], values[3], values[4]};
}

// ---- the running and prepared drivers

// The receivers of an endpoint's inputs, shared with their Python objects.
using Receivers = std::vector<std::shared_ptr<ReceiverState>>;

// What the endpoint's code left in its inputs once it was finalized is dropped, counted on each
// input's route: an endpoint that leaves while items are queued loses them, and a route that must
// deliver then fails the stop. Run without the interpreter lock.
void drop_what_was_left(const Receivers& receivers) {
    for (const auto& receiver : receivers) static_cast<void>(drop_what_is_left(*receiver));
}

// Owns the running Python object and the receivers of its inputs until finalization. After
// join_and_finalize the destructor makes no further protocol calls.
class PythonRunningEndpoint final : public endpoint::RunningEndpointDriver {
public:
    PythonRunningEndpoint(HeldRef running, Receivers receivers)
        : running_(std::move(running)), receivers_(std::move(receivers)) {}

    ~PythonRunningEndpoint() override {
        if (finalized_) return;
        {
            // The inner block ends the scope before what is left gets dropped, because the drop
            // must run without the interpreter lock.
            CallbackScope scope;
            if (!scope) return;
            PyObject* abort = PyUnicode_FromString("abort");
            if (abort == nullptr) {
                static_cast<void>(CallbackError::capture());
            } else {
                call_ignoring(running_.get(), "request_shutdown", abort);
                Py_DECREF(abort);
            }
            call_ignoring(running_.get(), "join_and_finalize");
            // Released while the scope is still open, since giving up a Python reference needs the
            // interpreter lock.
            running_.reset();
        }
        drop_what_was_left(receivers_);
    }

    [[nodiscard]] EndpointDriverObservations observations() const override {
        CallbackScope scope;
        if (!scope) return {};
        auto read = python_observations(running_.get());
        // This reading has no way to report a failure, so an error is captured and discarded and
        // the counters come back as zeros.
        if (!read) {
            std::move(read.error()).raise();
            static_cast<void>(CallbackError::capture());
            return {};
        }
        return *read;
    }

    [[nodiscard]] endpoint::EndpointResult request_stop() override {
        return request_shutdown(endpoint::EndpointShutdownMode::Graceful);
    }

    [[nodiscard]] endpoint::EndpointResult request_shutdown(endpoint::EndpointShutdownMode mode) override {
        CallbackScope scope;
        if (!scope) return util::fail(shutting_down(EndpointFailureStage::RequestStop));
        // Only Abort becomes abort. Graceful, which request_stop passes on, reaches Python as
        // drain.
        PyRef text = PyRef::steal(PyUnicode_FromString(mode == endpoint::EndpointShutdownMode::Abort ? "abort" : "drain"));
        if (!text || !call_method(running_.get(), "request_shutdown", text.get())) {
            return util::fail(pending_failure(EndpointFailureStage::RequestStop));
        }
        return {};
    }

    [[nodiscard]] endpoint::EndpointFinalizationOutcome join_and_finalize() && override {
        // Set before the Python call, so that a finalization that raises is not attempted a second
        // time by the destructor.
        finalized_ = true;
        endpoint::EndpointFinalizationOutcome outcome = finalize_running();
        // Runs after finalize_running has returned and closed its scope, and also when
        // finalization failed, so leftover items are counted either way.
        drop_what_was_left(receivers_);
        return outcome;
    }

private:
    // The running object's own finalization and its counters.
    endpoint::EndpointFinalizationOutcome finalize_running() {
        CallbackScope scope;
        if (!scope) return {util::fail(shutting_down(EndpointFailureStage::JoinFinalize)), {}};
        PyRef result = call_method(running_.get(), "join_and_finalize");
        if (!result) return {util::fail(pending_failure(EndpointFailureStage::JoinFinalize)), {}};
        // The counters come from the object that join_and_finalize returned, not from the running
        // one. If it returns None, there are no observations and no frames_received_total on None
        // itself, so the result is a join-finalize failure.
        auto counters = python_observations(result.get());
        if (!counters) return {util::fail(made_failure(std::move(counters.error()), EndpointFailureStage::JoinFinalize)), {}};
        return {{}, *counters};
    }

    HeldRef running_;
    Receivers receivers_;
    bool finalized_ = false;
};

// Holds the prepared object until start or cancel_preparation settles it; dropped before either
// has done so, it cancels the preparation from its destructor.
class PythonPreparedEndpoint final : public endpoint::PreparedEndpointDriver {
public:
    PythonPreparedEndpoint(HeldRef prepared, Receivers receivers)
        : prepared_(std::move(prepared)), receivers_(std::move(receivers)) {}

    ~PythonPreparedEndpoint() override {
        if (finished_) return;
        CallbackScope scope;
        if (!scope) return;
        call_ignoring(prepared_.get(), "cancel_preparation");
        prepared_.reset();
    }

    [[nodiscard]] util::Result<std::unique_ptr<endpoint::RunningEndpointDriver>, EndpointFailure> start(
        const endpoint::EndpointStartGate& gate) && override {
        CallbackScope scope;
        if (!scope) return util::fail(shutting_down(EndpointFailureStage::Start));
        auto python_gate = python_start_gate(gate);
        std::optional<EndpointFailure> failure;
        PyRef running;
        if (!python_gate) {
            failure = made_failure(std::move(python_gate.error()), EndpointFailureStage::Start);
        } else if (running = call_method(prepared_.get(), "start", python_gate->get()); !running) {
            failure = pending_failure(EndpointFailureStage::Start);
        }
        // The failure was captured before this point, so an exception from cancel_preparation is
        // discarded and cannot replace the reason why the start failed.
        if (failure) {
            // A prepared object that did not start is cancelled now, in the same scope.
            call_ignoring(prepared_.get(), "cancel_preparation");
            // Keeps the destructor from cancelling the same preparation again.
            finished_ = true;
            return util::fail(std::move(*failure));
        }
        finished_ = true;
        // The reference and the receivers both move to the running endpoint, which from here on is
        // answerable for finalizing and for dropping what is left.
        return std::make_unique<PythonRunningEndpoint>(HeldRef::steal(running.release()), std::move(receivers_));
    }

    [[nodiscard]] endpoint::EndpointResult cancel_preparation() && override {
        CallbackScope scope;
        // Set even when the scope is refused or the call raises, so the cancellation is tried once
        // and its failure is reported here.
        finished_ = true;
        if (!scope) return util::fail(shutting_down(EndpointFailureStage::CancelPreparation));
        if (!call_method(prepared_.get(), "cancel_preparation")) {
            return util::fail(pending_failure(EndpointFailureStage::CancelPreparation));
        }
        return {};
    }

private:
    HeldRef prepared_;
    Receivers receivers_;
    bool finished_ = false;
};

}  // namespace

// ---- the definition and the factory

util::Result<void, graph::ConfigError> PythonEndpointDefinition::validate_config(const graph::NodeConfig& config) const {
    CallbackScope scope;
    if (!scope) {
        return util::fail(graph::ConfigError::invalid_value(std::string(configuration_key),
                                                            std::string(binding::python_shutting_down_text)));
    }
    auto dict = node_configuration(config);
    if (!dict) {
        std::move(dict.error()).raise();
        return util::fail(
            graph::ConfigError::invalid_value(std::string(configuration_key), limited(CallbackError::capture().display())));
    }
    // Only an exception refuses the configuration. The return value is not looked at, so a method
    // that returns False has accepted it.
    if (!call_method(factory_.get(), "validate_configuration", dict->get())) {
        const CallbackError error = CallbackError::capture();
        return util::fail(graph::ConfigError::invalid_value(std::string(configuration_key),
                                                            limited(error.located(error.display(), true))));
    }
    return {};
}

util::Result<endpoint::PreparationGroupKey, EndpointFailure> PythonEndpointFactory::preparation_group(
    graph::RouteId route, const endpoint::EndpointPrepareContext& context) const {
    CallbackScope scope;
    if (!scope) return util::fail(shutting_down(EndpointFailureStage::Prepare));
    auto dict = node_configuration(context.configuration);
    if (!dict) return util::fail(made_failure(std::move(dict.error()), EndpointFailureStage::Prepare));
    PyRef session_id = PyRef::steal(PyLong_FromUnsignedLongLong(context.session_id));
    if (!session_id) return util::fail(pending_failure(EndpointFailureStage::Prepare));
    PyRef group = call_method(factory_.get(), "preparation_group", session_id.get(), dict->get());
    if (!group) return util::fail(pending_failure(EndpointFailureStage::Prepare));
    // None means no shared name: the key is then made from the route itself. Any other result has
    // to convert to text.
    if (group.get() == Py_None) return endpoint::PreparationGroupKey::route(route);
    auto name = binding::to_string(group.get());
    if (!name) return util::fail(made_failure(std::move(name.error()), EndpointFailureStage::Prepare));
    // A blank name is an error of its own and is not treated like None. It asks for
    // reconfiguration, since the name comes from the factory's answer to this configuration.
    if (util::is_blank(*name)) {
        return util::fail(EndpointFailure(EndpointFailureStage::Prepare, "Endpoint preparation group cannot be empty")
                              .with_external_details("endpoint.invalid_preparation_group",
                                                     EndpointRetryDisposition::ReconfigurationRequired));
    }
    return endpoint::PreparationGroupKey::named(std::move(*name));
}

endpoint::PreparedDriverResult PythonEndpointFactory::prepare(std::vector<endpoint::EndpointPortInput> inputs) {
    // A port's place in port_names_. A name not listed there gets the length of the list, and so
    // sorts behind all listed ones.
    const auto port_index = [&](const endpoint::EndpointPortInput& input) {
        return std::ranges::find(port_names_, input.port_name) - port_names_.begin();
    };
    // Gives Python the inputs in declared order, whatever order they arrive in. With ports mic and
    // system, the inputs system, other, mic have places 1, 2, 0 and become mic, system, other.
    // Inputs with equal places keep their order. No Python is involved, so this happens before the
    // scope is entered.
    std::ranges::stable_sort(inputs, {}, port_index);
    CallbackScope scope;
    if (!scope) return util::fail(shutting_down(EndpointFailureStage::Prepare));
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(inputs.size())));
    if (!list) return util::fail(pending_failure(EndpointFailureStage::Prepare));
    Receivers receivers;
    receivers.reserve(inputs.size());
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        auto input = python_port_input(std::move(inputs[i]));
        if (!input) return util::fail(made_failure(std::move(input.error()), EndpointFailureStage::Prepare));
        // Taken before the next line, where release gives the object to the list and leaves input
        // empty. PyList_SetItem takes over the reference, so nothing here may release it again.
        receivers.push_back(port_input_receiver(input->get()));
        PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), input->release());
    }
    PyRef prepared = call_method(factory_.get(), "prepare", list.get());
    // With no prepared object there is nothing to cancel, so the failure is returned without
    // calling cancel_preparation.
    if (!prepared) return util::fail(pending_failure(EndpointFailureStage::Prepare));
    return std::make_unique<PythonPreparedEndpoint>(HeldRef::steal(prepared.release()), std::move(receivers));
}

}  // namespace tindervox::python::endpoint_authoring
