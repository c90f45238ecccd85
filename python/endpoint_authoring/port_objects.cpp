// The objects a Python endpoint reads its inputs through. A receiver owns the consumer end of its
// edge behind a mutex of its own, since any Python thread may call it: each call takes the mutex
// only to take an item and copy it out, then builds the Python objects with the mutex released, so
// a collection or finalizer that runs during an allocation never finds the mutex held.
#include "python/endpoint_authoring/port_objects.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>

#include "engine/util/poisonable_mutex.h"
#include "python/binding/types.h"
#include "python/binding/values.h"
#include "python/endpoint_authoring/manifest.h"
#include "python/endpoint_authoring/node_configuration.h"
#include "python/errors.h"
#include "python/graph/contract.h"
#include "python/graph/route.h"
#include "python/owner_process.h"
#include "python/signals/owned_envelope.h"
#include "python/signals/signal_objects.h"
#include "python/streams/audio_copy.h"
#include "python/streams/audio_frames.h"

namespace tindervox::python::endpoint_authoring {

namespace {

using binding::PyRef;
using binding::computed;

// Indexes registered_types, type_names and type_defs alike, so a new type needs its entry at the
// same position in each list.
enum TypeIndex : std::size_t { GateType, ContextType, ReceiverType, ItemType, PortInputType, TypeCount };
std::array<PyTypeObject*, TypeCount> registered_types{};
constexpr std::array<const char*, TypeCount> type_names = {"EndpointStartGate", "EndpointPrepareContext",
                                                           "EndpointReceiver", "EndpointItem", "EndpointPortInput"};

// The index and T must belong together. Nothing ties them at compile time: passing ContextType
// with a Gate would compile and put the wrong value inside the Python object.
template <class T>
PyResult<PyRef> make(TypeIndex index, T value) {
    auto type = binding::kept_type(registered_types[index], type_names[index]);
    if (!type) {
        return std::unexpected(std::move(type.error()));
    }
    return binding::make_instance(*type, std::move(value));
}

// ---- EndpointStartGate

struct Gate {
    // Holds the gate itself and not its state at creation, so each read of `is_open` asks the gate
    // again.
    endpoint::EndpointStartGate gate;
};

PyResult<PyRef> gate_is_open(const Gate& gate) { return binding::to_python(gate.gate.is_open()); }

PyGetSetDef gate_getters[] = {
    {"is_open", computed<Gate, gate_is_open>, nullptr, nullptr, nullptr},
    binding::end_of_getters,
};

// ---- EndpointPrepareContext

struct Context {
    // A flat copy of the engine's context. The optional identifiers stay empty where the origin
    // has none, which keeps a missing ID distinct from an ID of 0.
    std::uint64_t session_id = 0;
    std::uint64_t endpoint_id = 0;
    std::optional<std::uint64_t> connector_id;
    std::uint64_t route_id = 0;
    // A view and not a copy, so the text that origin_kind_text returns has to outlive this
    // context.
    std::string_view origin_kind;
    std::optional<std::uint64_t> source_id;
    std::optional<std::uint64_t> stream_id;
    std::optional<std::uint64_t> stem_id;
    std::uint64_t session_timeline_origin_ns = 0;
    // Sensitive values stay in their wiped storage; each read hands out plain texts in a new dict.
    graph::NodeConfig configuration;
};

// Consumes the engine's context, but only the configuration is moved out; the origin stays intact
// for the case distinction below.
Context make_context(endpoint::EndpointPrepareContext&& context) {
    Context out;
    out.session_id = context.session_id;
    out.endpoint_id = context.endpoint_id.value();
    out.connector_id = context.connector_id;
    out.route_id = context.route_id.value();
    out.origin_kind = endpoint::origin_kind_text(context.origin);
    out.session_timeline_origin_ns = context.session_timeline_origin_ns;
    out.configuration = std::move(context.configuration);
    // A source origin fills source and stream, plus the stem if it names one; a stem origin fills
    // only the stem. Source 4 with stream 9 and no stem gives source_id 4, stream_id 9 and an
    // empty stem_id.
    if (const auto* source = std::get_if<endpoint::EndpointOriginSource>(&context.origin)) {
        out.source_id = source->source_id;
        out.stream_id = source->stream_id;
        if (source->stem_id) out.stem_id = source->stem_id->value();
    } else if (const auto* stem = std::get_if<endpoint::EndpointOriginStem>(&context.origin)) {
        out.stem_id = stem->stem_id.value();
    }
    return out;
}

PyResult<PyRef> context_origin_kind(const Context& context) { return binding::to_python(context.origin_kind); }
PyResult<PyRef> context_configuration(const Context& context) { return node_configuration(context.configuration); }

PyGetSetDef context_getters[] = {
    binding::read_only<&Context::session_id>("session_id"),
    binding::read_only<&Context::endpoint_id>("endpoint_id"),
    binding::read_only<&Context::connector_id>("connector_id"),
    binding::read_only<&Context::route_id>("route_id"),
    {"origin_kind", computed<Context, context_origin_kind>, nullptr, nullptr, nullptr},
    binding::read_only<&Context::source_id>("source_id"),
    binding::read_only<&Context::stream_id>("stream_id"),
    binding::read_only<&Context::stem_id>("stem_id"),
    binding::read_only<&Context::session_timeline_origin_ns>("session_timeline_origin_ns"),
    {"configuration", computed<Context, context_configuration>, nullptr, nullptr, nullptr},
    binding::end_of_getters,
};

// ---- EndpointReceiver

}  // namespace

// Outside the unnamed namespace because port_input_receiver and drop_what_is_left pass it to the
// driver. Once constructed, `receiver` may be touched only with `mutex` held; the Python methods
// also check `owner` first.
struct ReceiverState {
    OwnerProcess owner;
    util::PoisonableMutex mutex;
    endpoint::EndpointReceiver receiver;

    explicit ReceiverState(endpoint::EndpointReceiver&& taken) : receiver(std::move(taken)) {}
};

namespace {

struct Receiver {
    // Copies of the context's identifiers, which take_item attaches to each audio frame. Signal
    // envelopes are copied without them.
    std::optional<std::uint64_t> connector_id;
    std::uint64_t endpoint_id = 0;
    std::uint64_t route_id = 0;
    // Shared with the endpoint's driver, which empties it once the endpoint is finalized.
    std::shared_ptr<ReceiverState> state;
};

// An item taken from the edge, owned, ready to become Python objects.
using OwnedItem = std::variant<std::monostate, streams::OwnedAudioFrame, signals::OwnedSignalEnvelope>;

// As receiver_try_recv builds it, exactly one of `audio` and `signal` is set and `kind` names
// which. `kind` points at a string literal, so nothing has to free it.
struct Item {
    const char* kind = "audio";
    PyRef audio;
    PyRef signal;
};

// Raised by try_recv on a poisoned mutex. The other methods do not raise it: is_abandoned answers
// true and the report methods do nothing.
PyError receiver_unavailable() { return invalid_endpoint("Endpoint receiver is unavailable"); }

// The receiver's state; refused in a forked child.
PyResult<ReceiverState*> owned_state(PyObject* self) {
    ReceiverState& state = *binding::value_of<Receiver>(self).state;
    // Comes before any lock: a fork can copy the mutex while another thread holds it, and in the
    // child no thread would be left to unlock it.
    if (auto owned = state.owner.check(); !owned) return std::unexpected(std::move(owned.error()));
    return &state;
}

// An empty variant means that nothing was waiting, which is not an error; the error result is kept
// for a poisoned mutex.
PyResult<OwnedItem> take_item(Receiver& receiver) {
    // Declared before the receipt and the envelope, so both are destroyed before the mutex is
    // released. Taking an item, copying it and letting go of the engine's side form one locked
    // step.
    auto guard = receiver.state->mutex.lock();
    if (guard.poisoned()) {
        return std::unexpected(receiver_unavailable());
    }
    // Whatever is not an audio receiver is treated as a signal receiver below, where std::get
    // would throw for any third kind.
    if (auto* audio = std::get_if<runtime::plan::EndpointAudioReceiver>(&receiver.state->receiver)) {
        auto receipt = audio->try_recv();
        if (!receipt) return OwnedItem();
        return OwnedItem(streams::owned_endpoint_audio_frame_for_route(std::move(*receipt), receiver.endpoint_id,
                                                                       receiver.connector_id, receiver.route_id));
    }
    auto envelope = std::get<endpoint::EndpointSignalReceiver>(receiver.state->receiver).recv();
    if (!envelope) return OwnedItem();
    // Copies the envelope while the lock is still held, so the caller works on data of its own.
    return OwnedItem(signals::copy_envelope(**envelope));
}

// The alternative held by the result decides the outcome: a frame becomes an "audio" item, an
// envelope a "signal" item, and the empty variant None. The item has already left the edge, so if
// building its Python object fails, the caller gets the error in its place.
PyObject* receiver_try_recv(PyObject* self, PyObject*) {
    return binding::entry_object([&]() -> PyResult<PyRef> {
        // Only the check counts here; take_item reaches the state through the Receiver.
        if (auto state = owned_state(self); !state) return std::unexpected(std::move(state.error()));
        auto owned = take_item(binding::value_of<Receiver>(self));
        if (!owned) return std::unexpected(std::move(owned.error()));
        if (auto* frame = std::get_if<streams::OwnedAudioFrame>(&*owned)) {
            auto audio = streams::python_audio_frame(std::move(*frame));
            if (!audio) return std::unexpected(std::move(audio.error()));
            return make(ItemType, Item{"audio", std::move(*audio), PyRef()});
        }
        if (auto* envelope = std::get_if<signals::OwnedSignalEnvelope>(&*owned)) {
            auto signal = signals::python_signal_envelope(std::move(*envelope));
            if (!signal) return std::unexpected(std::move(signal.error()));
            return make(ItemType, Item{"signal", PyRef(), std::move(*signal)});
        }
        return PyRef::borrow(Py_None);
    });
}

PyObject* receiver_is_abandoned(PyObject* self, PyObject*) {
    return binding::entry_object([&]() -> PyResult<PyRef> {
        auto owned = owned_state(self);
        if (!owned) return std::unexpected(std::move(owned.error()));
        ReceiverState& state = **owned;
        auto guard = state.mutex.lock();
        // Poisoned counts as abandoned, so a worker that loops until abandonment stops instead of
        // polling a receiver that can no longer deliver. The `||` also keeps a poisoned receiver
        // from being visited.
        const bool abandoned =
            guard.poisoned() || std::visit([](const auto& receiver) { return receiver.is_abandoned(); }, state.receiver);
        return binding::to_python(abandoned);
    });
}

// Reports on an audio edge's telemetry; a signal input has none to report to.
template <void (runtime::plan::EndpointAudioReceiver::*Report)() noexcept>
PyObject* receiver_report(PyObject* self, PyObject*) {
    // The report to make is a template argument, so mark_discontinuity and mark_worker_failure
    // share this body and differ only in their table entries.
    return binding::entry_object([&]() -> PyResult<PyRef> {
        auto owned = owned_state(self);
        if (!owned) return std::unexpected(std::move(owned.error()));
        ReceiverState& state = **owned;
        auto guard = state.mutex.lock();
        // A signal input and a poisoned mutex both fall through to None, so a worker can report
        // from its failure path without having to handle another exception.
        if (auto* audio = std::get_if<runtime::plan::EndpointAudioReceiver>(&state.receiver);
            audio != nullptr && !guard.poisoned()) {
            (audio->*Report)();
        }
        return PyRef::borrow(Py_None);
    });
}

// CPython walks this table until it meets a null name, so the last entry has to stay last.
PyMethodDef receiver_methods[] = {
    {"try_recv", receiver_try_recv, METH_NOARGS, "try_recv($self)\n--\n\n"},
    {"is_abandoned", receiver_is_abandoned, METH_NOARGS, "is_abandoned($self)\n--\n\n"},
    {"mark_discontinuity", receiver_report<&runtime::plan::EndpointAudioReceiver::report_discontinuity>, METH_NOARGS,
     "mark_discontinuity($self)\n--\n\n"},
    {"mark_worker_failure", receiver_report<&runtime::plan::EndpointAudioReceiver::report_worker_failure>, METH_NOARGS,
     "mark_worker_failure($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// ---- EndpointItem

PyResult<PyRef> item_kind(const Item& item) { return binding::to_python(std::string_view(item.kind)); }
// An unset PyRef is null and cannot be returned as an object, so it becomes None. A set one is
// copied, which leaves the item its own reference.
PyResult<PyRef> object_or_none(const PyRef& object) { return object ? PyRef(object) : PyRef::borrow(Py_None); }
PyResult<PyRef> item_audio(const Item& item) { return object_or_none(item.audio); }
PyResult<PyRef> item_signal(const Item& item) { return object_or_none(item.signal); }

PyGetSetDef item_getters[] = {
    {"kind", computed<Item, item_kind>, nullptr, nullptr, nullptr},
    {"audio", computed<Item, item_audio>, nullptr, nullptr, nullptr},
    {"signal", computed<Item, item_signal>, nullptr, nullptr, nullptr},
    binding::end_of_getters,
};

// ---- EndpointPortInput

struct PortInput {
    // The objects are built once in python_port_input and kept here, so a getter converts nothing
    // anew. `receiver` has to hold an EndpointReceiver, since port_input_receiver reads it as one.
    std::string port_name;
    PyRef signal;
    PyRef media;
    PyRef route_settings;
    PyRef context;
    PyRef receiver;
};

PyGetSetDef port_input_getters[] = {
    binding::read_only<&PortInput::port_name>("port_name"),
    binding::read_only<&PortInput::signal>("signal"),
    binding::read_only<&PortInput::media>("media"),
    binding::read_only<&PortInput::route_settings>("route_settings"),
    binding::read_only<&PortInput::context>("context"),
    binding::read_only<&PortInput::receiver>("receiver"),
    binding::end_of_getters,
};

// Every endpoint object can be referred to weakly.
template <class T>
constexpr binding::TypeDef value_type(const char* spec_name, PyGetSetDef* getters, PyMethodDef* methods = nullptr) {
    return binding::value_type<T>(spec_name, getters, methods, true);
}

// Listed in TypeIndex order. An entry out of place would be registered under another type's slot,
// and `make` would then create objects of the wrong type.
const binding::TypeDef type_defs[TypeCount] = {
    value_type<Gate>("tindervox._native.EndpointStartGate", gate_getters),
    value_type<Context>("tindervox._native.EndpointPrepareContext", context_getters),
    value_type<Receiver>("tindervox._native.EndpointReceiver", nullptr, receiver_methods),
    value_type<Item>("tindervox._native.EndpointItem", item_getters),
    value_type<PortInput>("tindervox._native.EndpointPortInput", port_input_getters),
};

}  // namespace

// Consumes the input in two stages: the descriptive fields are converted first, then the rest is
// split into context and receiver. Any failure returns at once and releases what was built so far.
PyResult<PyRef> python_port_input(endpoint::EndpointPortInput&& input) {
    PortInput port;
    port.port_name = std::move(input.port_name);
    auto signal = pygraph::python_signal_spec(input.signal);
    if (!signal) return std::unexpected(std::move(signal.error()));
    port.signal = std::move(*signal);
    auto media = pygraph::python_media_caps(input.media);
    if (!media) return std::unexpected(std::move(media.error()));
    port.media = std::move(*media);
    auto settings = pygraph::python_route_settings(input.route_settings);
    if (!settings) return std::unexpected(std::move(settings.error()));
    port.route_settings = std::move(*settings);

    // Gives up `input` as a whole, so the reads of its signal, media and route settings must stay
    // above.
    auto parts = std::move(input).into_parts();
    Context context = make_context(std::move(parts.context));
    // Takes the identifiers while `context` is still whole, before it is moved into its Python
    // object. From here the shared state owns the engine's receiver, which is released with it if
    // a later step fails.
    Receiver receiver{context.connector_id, context.endpoint_id, context.route_id,
                      std::make_shared<ReceiverState>(std::move(parts.receiver))};
    auto python_context = make(ContextType, std::move(context));
    if (!python_context) return std::unexpected(std::move(python_context.error()));
    port.context = std::move(*python_context);
    auto python_receiver = make(ReceiverType, std::move(receiver));
    if (!python_receiver) return std::unexpected(std::move(python_receiver.error()));
    port.receiver = std::move(*python_receiver);
    return make(PortInputType, std::move(port));
}

// Goes from the port input to its receiver object and on to the shared state, so it must be given
// an object made by python_port_input. The returned pointer shares ownership and keeps the state
// alive after Python has dropped both objects.
std::shared_ptr<ReceiverState> port_input_receiver(PyObject* port_input) {
    return binding::value_of<Receiver>(binding::value_of<PortInput>(port_input).receiver.get()).state;
}

// Works through the same mutex as try_recv, so it cannot run in the middle of a take. A poisoned
// receiver is left untouched and gives 0 instead of an error.
std::uint64_t drop_what_is_left(ReceiverState& receiver) {
    auto guard = receiver.mutex.lock();
    if (guard.poisoned()) return 0;
    return std::visit([](auto& taken) { return taken.drop_queued(); }, receiver.receiver);
}

PyResult<PyRef> python_start_gate(const endpoint::EndpointStartGate& gate) { return make(GateType, Gate{gate}); }

PyResult<void> register_port_types(PyObject* module) {
    for (std::size_t i = 0; i < TypeCount; ++i) {
        // Stops at the first failure and undoes nothing: if the entry at index 2 fails, the gate
        // and context types have been added and the last two are never attempted.
        if (auto added = binding::add_type(module, type_defs[i], registered_types[i]); !added) {
            return added;
        }
    }
    return {};
}

namespace testing {

void poison_receiver(PyObject* receiver) {
    try {
        // The guard has to live inside the `try`: the throw then unwinds through it while it holds
        // the mutex, which is what marks the mutex as poisoned. Locked outside, it would be
        // released normally after the catch.
        auto guard = binding::value_of<Receiver>(receiver).state->mutex.lock();
        throw std::runtime_error("receiver holder failed");
    } catch (const std::runtime_error&) {
    }
}

}  // namespace testing

}  // namespace tindervox::python::endpoint_authoring
