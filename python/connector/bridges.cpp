// The per-item and batch bridges between the engine's connector runtime and Python objects.
#include "python/connector/bridges.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "engine/connector/driver.h"
#include "engine/connector/worker.h"
#include "python/binding/callback_scope.h"
#include "python/binding/convert.h"
#include "python/binding/values.h"
#include "python/connector/gathering.h"
#include "python/connector/objects.h"
#include "python/connector/python_error.h"
#include "python/connector/resolve.h"
#include "python/connector/values.h"
#include "python/errors.h"
#include "python/signals/owned_envelope.h"
#include "python/signals/signal_objects.h"
#include "python/streams/audio_copy.h"
#include "python/streams/audio_frames.h"

namespace tindervox::python::pyconnector {

namespace {

namespace cfg = ::tindervox::connector::configuration;
namespace worker = ::tindervox::connector::worker;
namespace driver = ::tindervox::connector::worker::driver;
using binding::ErrorKind;
using binding::PyError;
using binding::PyRef;
using binding::PyResult;
using ::tindervox::connector::manifest::ConnectorManifest;
using ::tindervox::connector::observations::ConnectorShutdownMode;
using worker::ConnectorContext;
using Failure = util::Result<void, ConnectorError>;
using namespace std::chrono_literals;

// ---- calling Python ----

// The method names every bridge calls, interned once (the lock held).
struct MethodNames {
    // The fields must stay in the order of the initializer in names(), which is positional:
    // swapping two of them would make a bridge call the wrong Python method.
    PyObject* preparation_group;
    PyObject* prepare;
    PyObject* start;
    PyObject* deliver;
    PyObject* deliver_batch;
    PyObject* idle;
    PyObject* shutdown;
    PyObject* cancel_preparation;
    // An attribute that is read, not a method that is called; see idle_enabled().
    PyObject* idle_enabled;
};

// The first call builds the table and so needs the interpreter lock; later calls only read it. The
// references are never given back, so the names stay valid for the life of the process.
const MethodNames& names() {
    static const MethodNames made{
        PyUnicode_InternFromString("preparation_group"), PyUnicode_InternFromString("prepare"),
        PyUnicode_InternFromString("start"),             PyUnicode_InternFromString("deliver"),
        PyUnicode_InternFromString("deliver_batch"),     PyUnicode_InternFromString("idle"),
        PyUnicode_InternFromString("shutdown"),          PyUnicode_InternFromString("cancel_preparation"),
        PyUnicode_InternFromString("_tindervox_idle_enabled"),
    };
    return made;
}

// `object.name(args...)`: its result, or null with the exception pending.
template <class... Args>
PyRef call(PyObject* object, PyObject* name, Args... args) {
    // The arguments are borrowed and the list ends at the first null, so a null argument would
    // silently cut off those after it. Callers check each object before passing it.
    return PyRef::steal(PyObject_CallMethodObjArgs(object, name, args..., nullptr));
}

// True only for a Python bool True; a missing attribute or another type reads as false.
bool idle_enabled(PyObject* object) {
    // Whatever the lookup raises is cleared, so that a missing attribute does not leave an
    // exception pending for the next Python call.
    PyRef value = PyRef::steal(PyObject_GetAttr(object, names().idle_enabled));
    if (!value) {
        PyErr_Clear();
        return false;
    }
    // Compares identity, not truth: an attribute set to 1 or "yes" leaves idle calls off.
    return value.get() == Py_True;
}

// A group key from what `preparation_group` returned: None is the route's own key, a non-blank str
// names the group (kept untrimmed); a blank str is `blank`.
PyResult<::tindervox::endpoint::PreparationGroupKey> group_key(graph::RouteId route, PyObject* result,
                                                              PyError (*blank)()) {
    // With the result None the route gets a key of its own; " a " names the group " a " with its
    // spaces, while "" and "  " both end in blank(). The type is checked before the conversion so
    // that a wrong kind, such as an int, gets its own error.
    if (result == Py_None) return ::tindervox::endpoint::PreparationGroupKey::route(route);
    if (!PyUnicode_Check(result)) return std::unexpected(binding::wrong_kind("str or None", result));
    auto text = binding::to_string(result);
    if (!text) return std::unexpected(std::move(text.error()));
    // Only these six ASCII characters count as blank, and an empty text has no other character
    // either, so it is refused by the same test.
    if (text->find_first_not_of(" \t\n\v\f\r") == std::string::npos) return std::unexpected(blank());
    return ::tindervox::endpoint::PreparationGroupKey::named(std::move(*text));
}

// Shared by the two errors below, so that both bridges refuse a blank group with the same words
// and differ only in the error code.
constexpr std::string_view blank_group_message = "Connector preparation group cannot be empty";

// Used by the per-item bridge; the batch bridge passes plain_blank_group to ask_group instead.
PyError coded_blank_group() {
    return coded(ErrorKind::ValueError, "connector.invalid_preparation_group", blank_group_message);
}
PyError plain_blank_group() { return PyError(ErrorKind::ValueError, std::string(blank_group_message)); }

// Calls `preparation_group(dict)` on the factory with the configuration's value objects.
util::Result<::tindervox::endpoint::PreparationGroupKey, ConnectorError> ask_group(
    PyObject* factory, graph::RouteId route, const cfg::ResolvedConnectorConfiguration& configuration,
    PyError (*blank)()) {
    // The scope is declared before the Python references so that it is destroyed after them:
    // locals go in reverse order, and a PyRef may only be dropped with the lock held. The other
    // functions here that open a scope rely on the same order.
    binding::CallbackScope scope;
    if (!scope) return util::fail(shutting_down_error(ConnectorStage::Prepare));
    auto dict = configuration_dict(configuration);
    // A failure on the way, be it in building the dict, in the call or in reading the key, is
    // turned into a ConnectorError of the Prepare stage while the lock is still held.
    if (!dict) return util::fail(python_error(std::move(dict.error()), ConnectorStage::Prepare));
    PyRef result = call(factory, names().preparation_group, dict->get());
    if (!result) return util::fail(pending_python_error(ConnectorStage::Prepare));
    auto key = group_key(route, result.get(), blank);
    if (!key) return util::fail(python_error(std::move(key.error()), ConnectorStage::Prepare));
    return std::move(*key);
}

// A callback taking only the context (`start`, `idle`), or the mode and the context (`shutdown`).
Failure call_context_method(PyObject* object, PyObject* name, const ConnectorContext& context,
                            const ActiveFlag& active, ConnectorStage stage,
                            std::optional<ConnectorShutdownMode> mode = std::nullopt) {
    // Shared by both bridges for start, idle and shutdown. The object the method returns is
    // dropped unread; only a raised exception makes the call fail, and it is reported under the
    // given stage.
    binding::CallbackScope scope;
    if (!scope) return util::fail(shutting_down_error(stage));
    // The Python context is made anew for each call but gets the bridge's own flag, which the
    // bridge clears when it is cancelled or destroyed.
    auto made = python_context(context, active);
    if (!made) return util::fail(python_error(std::move(made.error()), stage));
    PyRef result;
    // With a mode the call is name(mode, context), without one it is name(context). The text
    // object must stay alive across the call, as the arguments are only borrowed.
    if (mode) {
        auto text = binding::to_python(shutdown_mode_text(*mode));
        if (!text) return util::fail(python_error(std::move(text.error()), stage));
        result = call(object, name, text->get(), made->get());
    } else {
        result = call(object, name, made->get());
    }
    if (!result) return util::fail(pending_python_error(stage));
    return {};
}

// Takes neither context nor mode. The callers clear their active flag after it, whether or not it
// succeeded.
Failure call_cancel_preparation(PyObject* object) {
    binding::CallbackScope scope;
    if (!scope) return util::fail(shutting_down_error(ConnectorStage::Prepare));
    PyRef result = call(object, names().cancel_preparation);
    if (!result) return util::fail(pending_python_error(ConnectorStage::Prepare));
    return {};
}

// ---- items ----

// An item's payload copied out of the engine, so that the lock is taken with no engine buffer held.
// A bridge keeps its copies from item to item: an audio copy keeps its sample storage, so once it
// has grown to the frame size, copying the next frame into it allocates nothing.
using Owned = std::variant<streams::OwnedAudioFrame, signals::OwnedSignalEnvelope>;

template <class Audio>
void copy_audio(Audio&& audio, std::uint64_t endpoint_id, std::optional<std::uint64_t> connector_id,
                std::uint64_t route_id, Owned& slot) {
    // A default-constructed slot already holds an audio frame, the first alternative, so a new
    // frame is made only when the slot last held a signal envelope. Emplacing on every call would
    // throw the sample storage away.
    auto* frame = std::get_if<streams::OwnedAudioFrame>(&slot);
    if (frame == nullptr) frame = &slot.emplace<streams::OwnedAudioFrame>();
    streams::refill_endpoint_audio_frame_for_route(std::forward<Audio>(audio), endpoint_id, connector_id, route_id,
                                                   *frame);
}

// The Python payload of a copied item (the lock held): an audio copy stays in its slot for reuse.
PyResult<PyRef> python_payload(Owned& slot) {
    // The frame is passed by reference and stays in the slot, which is what lets copy_audio refill
    // it.
    if (auto* frame = std::get_if<streams::OwnedAudioFrame>(&slot)) {
        return streams::python_audio_frame_keeping_samples(*frame);
    }
    // The envelope is moved out instead, so the slot holds a moved-from value afterwards and must
    // be filled again before the next use.
    return signals::python_signal_envelope(std::get<signals::OwnedSignalEnvelope>(std::move(slot)));
}

// ---- the per-item bridge ----

class PythonDriver final : public driver::ConnectorDriver {
public:
    // Releasing the PyRef into a HeldRef hands the reference over without touching its count. It
    // has to be a HeldRef because the engine may destroy the driver on a thread that does not hold
    // the lock.
    PythonDriver(PyRef object, bool idle_enabled, binding::HeldRefOwner owner)
        : object_(binding::HeldRef::steal(object.release(), owner)), idle_enabled_(idle_enabled) {}
    // The body runs before the members are destroyed, so the flag is already false when object_
    // gives up its reference.
    ~PythonDriver() override { active_->store(false, std::memory_order_release); }

    Failure start(const ConnectorContext& context) override {
        // The name is read before call_context_method takes the lock. The table exists by then,
        // because a driver is only made by prepare(), which reads names() under the lock first;
        // idle, shutdown and cancel_preparation depend on this too.
        return call_context_method(object_.get(), names().start, context, active_, ConnectorStage::Startup);
    }

    // Runs in two phases: the payload is copied into owned_ without the lock, then the scope takes
    // the lock and deliver_locked builds the Python objects and calls deliver. Taking the lock
    // first would make Python threads wait for the copying.
    util::Result<driver::ConnectorDeliveryOutcome, ConnectorError> deliver(driver::ConnectorDeliveryItem item,
                                                                         const ConnectorContext& context) override {
        const driver::ConnectorInputDescriptor& input = item.input();
        // The item is copied out of the engine before the lock is taken.
        std::visit(
            [&](auto&& payload) {
                // Frames go through copy_audio, which reuses the slot's storage. The other kind of
                // payload is a signal envelope behind a pointer, and assigning its copy replaces
                // whatever the slot held, including an audio frame and its samples.
                if constexpr (std::is_same_v<std::decay_t<decltype(payload)>, runtime::plan::PlanEdgeFrame>) {
                    copy_audio(std::move(payload), input.endpoint_id.value(), input.connector_id,
                               input.route_id.value(), owned_);
                } else {
                    owned_ = signals::copy_envelope(*payload);
                }
            },
            std::move(item).into_payload());
        binding::CallbackScope scope;
        // On refusal the copy just stays in owned_, to be overwritten by the next item.
        if (!scope) return util::fail(shutting_down_error(ConnectorStage::Delivery));
        return deliver_locked(input, context);
    }

    Failure idle(const ConnectorContext& context) override {
        // Returns before a scope is opened, so an object that did not ask for idle calls costs no
        // turn at the lock.
        if (!idle_enabled_) return {};
        return call_context_method(object_.get(), names().idle, context, active_, ConnectorStage::Delivery);
    }

    Failure shutdown(ConnectorShutdownMode mode, const ConnectorContext& context) override {
        return call_context_method(object_.get(), names().shutdown, context, active_, ConnectorStage::Shutdown, mode);
    }

    Failure cancel_preparation() override {
        // Python is called while the flag is still true, and the flag is cleared afterwards even
        // if the call failed. The result is kept aside so that the failure still reaches the
        // caller.
        Failure result = call_cancel_preparation(object_.get());
        active_->store(false, std::memory_order_release);
        return result;
    }

private:
    // A Python failure comes back as an error value; a refused outcome text is the engine's own.
    util::Result<driver::ConnectorDeliveryOutcome, ConnectorError> deliver_locked(
        const driver::ConnectorInputDescriptor& input, const ConnectorContext& context) {
        // There are two layers of failure. If deliver raises ValueError, the outer one holds it
        // and it is converted here; if deliver returns "sent", the inner one already holds a
        // finished ConnectorError and passes through unchanged.
        auto outcome = call_deliver(input, context);
        if (!outcome) return util::fail(python_error(std::move(outcome.error()), ConnectorStage::Delivery));
        return std::move(*outcome);
    }

    PyResult<util::Result<driver::ConnectorDeliveryOutcome, ConnectorError>> call_deliver(
        const driver::ConnectorInputDescriptor& input, const ConnectorContext& context) {
        auto descriptor = python_input_descriptor(input);
        if (!descriptor) return std::unexpected(std::move(descriptor.error()));
        // Index 0 is the audio frame, so this test depends on the order of the alternatives in
        // Owned.
        const bool audio = owned_.index() == 0;
        auto payload = python_payload(owned_);
        if (!payload) return std::unexpected(std::move(payload.error()));
        auto item = python_item(audio, std::move(*descriptor), std::move(*payload));
        if (!item) return std::unexpected(std::move(item.error()));
        auto made = python_context(context, active_);
        if (!made) return std::unexpected(std::move(made.error()));
        PyRef result = call(object_.get(), names().deliver, item->get(), made->get());
        if (!result) return binding::pending();
        // A deliver method that returns nothing counts as having delivered the item.
        if (result.get() == Py_None) return driver::ConnectorDeliveryOutcome::Delivered;
        // A result of another type, True for instance, is treated like a Python exception and goes
        // to the outer layer, unlike a str with an unknown text.
        if (!PyUnicode_Check(result.get())) return std::unexpected(binding::wrong_kind("str or None", result.get()));
        Py_ssize_t size = 0;
        const char* text = PyUnicode_AsUTF8AndSize(result.get(), &size);
        const std::string_view outcome = text == nullptr ? std::string_view() : std::string_view(text, size);
        // A str with a lone surrogate has no UTF-8 form. The exception is cleared and the empty
        // outcome falls through to the same error as an unknown text.
        if (text == nullptr) PyErr_Clear();
        if (outcome == "delivered") return driver::ConnectorDeliveryOutcome::Delivered;
        if (outcome == "dropped") return driver::ConnectorDeliveryOutcome::Dropped;
        // The inner type is written out so that the error lands in the inner layer; there
        // deliver_locked leaves it alone.
        return util::Result<driver::ConnectorDeliveryOutcome, ConnectorError>(
            util::fail(fixed_error("python.invalid_delivery_outcome", ConnectorStage::Delivery,
                                   "Python Connector deliver() must return 'delivered', 'dropped', or None")));
    }

    // Owned by the driver and recorded for the owner, so that visit_held_refs can report it to the
    // garbage collector.
    binding::HeldRef object_;
    // The item being delivered, kept between calls for its sample storage.
    Owned owned_;
    ActiveFlag active_ = new_active_flag();
    bool idle_enabled_;
};

class PythonDriverFactory final : public driver::ConnectorDriverFactory {
public:
    // The owner id is also stored by itself, because each driver made by prepare() records its
    // object for the same owner.
    PythonDriverFactory(PyRef factory, binding::HeldRefOwner owner)
        : factory_(binding::HeldRef::steal(factory.release(), owner)), owner_(owner) {}

    util::Result<::tindervox::endpoint::PreparationGroupKey, ConnectorError> preparation_group(
        graph::RouteId route, const cfg::ResolvedConnectorConfiguration& configuration) const override {
        return ask_group(factory_.get(), route, configuration, coded_blank_group);
    }

    driver::ConnectorDriverResult prepare(std::vector<driver::ConnectorInputDescriptor> inputs) override {
        binding::CallbackScope scope;
        if (!scope) return util::fail(shutting_down_error(ConnectorStage::Prepare));
        auto object = prepare_locked(inputs);
        if (!object) return util::fail(python_error(std::move(object.error()), ConnectorStage::Prepare));
        // Read once, while the lock is held and before the object is moved into the driver.
        // Changing the attribute after prepare has no effect on this driver.
        const bool idle = idle_enabled(object->get());
        return std::make_unique<PythonDriver>(std::move(*object), idle, owner_);
    }

private:
    PyResult<PyRef> prepare_locked(const std::vector<driver::ConnectorInputDescriptor>& inputs) {
        // The new list has empty slots that the loop fills in order. If a descriptor fails
        // halfway, dropping the list releases those already stored and skips the empty ones.
        PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(inputs.size())));
        if (!list) return binding::pending();
        for (std::size_t i = 0; i < inputs.size(); ++i) {
            auto descriptor = python_input_descriptor(inputs[i]);
            if (!descriptor) return std::unexpected(std::move(descriptor.error()));
            // PyList_SetItem takes the reference over, hence release() rather than get(), which
            // would leave two owners of one reference.
            PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), descriptor->release());
        }
        PyRef object = call(factory_.get(), names().prepare, list.get());
        if (!object) return binding::pending();
        return object;
    }

    binding::HeldRef factory_;
    binding::HeldRefOwner owner_;
};

// ---- the batch bridge ----

struct WorkerInput {
    // None until items arrive. gather() hands it to epoch_changed together with the epoch of each
    // item it takes from this input.
    std::optional<std::uint64_t> last_epoch;
    ::tindervox::endpoint::EndpointReceiver receiver;
    // Made once in prepare() and shared by all items from this input; the same object is also in
    // the list given to the Python prepare method.
    binding::HeldRef descriptor;
    // The ids are kept as plain numbers so that deliver() can copy audio without touching the
    // Python descriptor, which would need the lock.
    std::uint64_t endpoint_id = 0;
    std::optional<std::uint64_t> connector_id;
    std::uint64_t route_id = 0;
};

struct PendingItem {
    // What the engine handed over, not yet copied. The order of the alternatives matters, as
    // deliver() picks them by position: 0 is audio, 1 is a signal.
    std::variant<runtime::plan::PlanEdgeReceipt, graph::SharedSignalEnvelope> payload;
    // The position in inputs_, which leads back to the ids and the descriptor of the item. It
    // stays valid because inputs_ does not change after construction.
    std::size_t input;
};

class PythonConnectorWorker final : public worker::ConnectorWorker {
public:
    PythonConnectorWorker(std::vector<WorkerInput> inputs, PyRef object, std::size_t maximum_batch_items,
                          bool idle_enabled, binding::HeldRefOwner owner)
        : inputs_(std::move(inputs)),
          object_(binding::HeldRef::steal(object.release(), owner)),
          maximum_batch_items_(maximum_batch_items),
          idle_enabled_(idle_enabled) {}

    ~PythonConnectorWorker() override { active_->store(false, std::memory_order_release); }

    // Calls start once, then gathers and delivers batches until it is told to stop, and calls
    // shutdown last. A failure from start, idle or deliver ends the run at once and is returned
    // without calling shutdown.
    Failure run(ConnectorContext context) override {
        if (auto started = call_context_method(object_.get(), names().start, context, active_, ConnectorStage::Startup);
            !started) {
            return started;
        }
        std::vector<PendingItem> batch;
        batch.reserve(maximum_batch_items_);
        // Only capacity is set aside here; deliver() creates the slots when a batch first needs
        // them.
        owned_.reserve(maximum_batch_items_);
        while (!context.is_abort_requested()) {
            // Also lets go of the signal envelopes of the previous round, which deliver() copied
            // but did not move out of the batch.
            batch.clear();
            gather(context, batch);
            if (batch.empty()) {
                // Tested only when nothing was gathered, so a drain still delivers what is queued.
                // An abort is tested by the loop condition instead and leaves after the current
                // round.
                if (context.shutdown_mode() == ConnectorShutdownMode::Drain) break;
                if (idle_enabled_) {
                    // Called in each empty round, with the short wait below between rounds, so an
                    // idle method may run very often.
                    if (auto idled = call_context_method(object_.get(), names().idle, context, active_,
                                                         ConnectorStage::Delivery);
                        !idled) {
                        return idled;
                    }
                }
                (void)context.wait_for_stop(1ms);
                continue;
            }
            // Counted before the call into Python. If delivery fails, these items stay counted as
            // received but as neither delivered nor dropped; otherwise 5 received could become 3
            // delivered and 2 dropped.
            context.record_frame_received(batch.size());
            auto counts = deliver(batch, context);
            if (!counts) return util::fail(std::move(counts.error()));
            context.record_frame_delivered(counts->delivered);
            context.record_frame_dropped(counts->dropped);
        }
        // Whatever is not Drain is reported as Abort, so Python is given one of two texts even
        // when the loop ended on an abort request alone.
        const ConnectorShutdownMode mode = context.shutdown_mode() == ConnectorShutdownMode::Drain
                                               ? ConnectorShutdownMode::Drain
                                               : ConnectorShutdownMode::Abort;
        return call_context_method(object_.get(), names().shutdown, context, active_, ConnectorStage::Shutdown, mode);
    }

    Failure cancel_preparation() override {
        Failure result = call_cancel_preparation(object_.get());
        active_->store(false, std::memory_order_release);
        return result;
    }

private:
    // The lambda takes at most one item from the input it is given and returns none if there is
    // none. Choosing the input and stopping at the batch limit is left to gather_batch.
    void gather(const ConnectorContext& context, std::vector<PendingItem>& batch) {
        gather_batch<WorkerInput, PendingItem>(
            inputs_, maximum_batch_items_, batch, [&](WorkerInput& input, std::size_t index) -> std::optional<PendingItem> {
                std::optional<PendingItem> item;
                std::optional<std::uint64_t> epoch;
                if (auto* audio = std::get_if<runtime::plan::EndpointAudioReceiver>(&input.receiver)) {
                    if (auto receipt = audio->try_recv()) {
                        // The epoch must be read before the next line, which moves the receipt
                        // into the item.
                        epoch = receipt->frame.lineage().discontinuity_epoch;
                        item.emplace(PendingItem{std::move(*receipt), index});
                    }
                } else if (auto* signal = std::get_if<::tindervox::endpoint::EndpointSignalReceiver>(&input.receiver)) {
                    if (auto envelope = signal->recv()) {
                        // A signal may come without a lineage; its epoch is then none, and
                        // epoch_changed is still asked.
                        if ((*envelope)->lineage) epoch = (*envelope)->lineage->discontinuity_epoch();
                        item.emplace(PendingItem{std::move(*envelope), index});
                    }
                }
                // Skipped for an empty input, so that a round without an item is not compared with
                // the last epoch.
                if (item && epoch_changed(input.last_epoch, epoch)) context.record_discontinuity(1);
                return item;
            });
    }

    // Copies the batch out of the engine without the lock, then makes the items and calls Python.
    util::Result<BatchCounts, ConnectorError> deliver(std::vector<PendingItem>& batch, const ConnectorContext& context) {
        // The slots are kept from batch to batch (never shrunk), each reused at its position.
        std::vector<Owned>& owned = owned_;
        // Grows only: after a batch of 8, a batch of 3 uses slots 0 to 2 and the other five keep
        // their storage. Slots past the batch size hold old items and must not be read.
        if (owned.size() < batch.size()) owned.resize(batch.size());
        for (std::size_t i = 0; i < batch.size(); ++i) {
            PendingItem& pending = batch[i];
            const WorkerInput& input = inputs_[pending.input];
            if (auto* receipt = std::get_if<0>(&pending.payload)) {
                // The receipt is moved into the copy, leaving only its shell in the batch, while
                // the payload's index and input remain usable for deliver_locked.
                copy_audio(std::move(*receipt), input.endpoint_id, input.connector_id, input.route_id, owned[i]);
            } else {
                owned[i] = signals::copy_envelope(*std::get<1>(pending.payload));
            }
        }
        // Opened after the whole batch is copied, so the lock is taken once per batch and not once
        // per item.
        binding::CallbackScope scope;
        if (!scope) return util::fail(shutting_down_error(ConnectorStage::Delivery));
        auto counts = deliver_locked(batch, owned, context);
        // Only Python exceptions are converted here. A refused outcome from count_outcomes sits in
        // the inner result and is returned as it is.
        if (!counts) return util::fail(python_error(std::move(counts.error()), ConnectorStage::Delivery));
        return std::move(*counts);
    }

    PyResult<util::Result<BatchCounts, ConnectorError>> deliver_locked(const std::vector<PendingItem>& batch,
                                                                       std::vector<Owned>& owned,
                                                                       const ConnectorContext& context) {
        // Slot i, list entry i and batch item i belong together, which is also the order in which
        // Python must return its outcomes.
        PyRef items = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(batch.size())));
        if (!items) return binding::pending();
        for (std::size_t i = 0; i < batch.size(); ++i) {
            const bool audio = owned[i].index() == 0;
            auto payload = python_payload(owned[i]);
            if (!payload) return std::unexpected(std::move(payload.error()));
            // The input keeps its own reference to the descriptor for later batches, so each item
            // gets an added one. Stealing here would free the descriptor while the input still
            // points to it.
            auto item = python_item(audio, PyRef::borrow(inputs_[batch[i].input].descriptor.get()), std::move(*payload));
            if (!item) return std::unexpected(std::move(item.error()));
            PyList_SetItem(items.get(), static_cast<Py_ssize_t>(i), item->release());
        }
        auto made = python_context(context, active_);
        if (!made) return std::unexpected(std::move(made.error()));
        PyRef result = call(object_.get(), names().deliver_batch, items.get(), made->get());
        if (!result) return binding::pending();
        // Counted before returning to deliver(), because the result is a Python object and may
        // only be read while the lock is held.
        return count_outcomes(result.get(), batch.size());
    }

    std::vector<WorkerInput> inputs_;
    // Filled by deliver() at the positions of the batch. It is a member rather than a local so
    // that the sample storage lasts from one batch to the next.
    std::vector<Owned> owned_;
    binding::HeldRef object_;
    ActiveFlag active_ = new_active_flag();
    std::size_t maximum_batch_items_;
    bool idle_enabled_;
};

class PythonConnectorFactory final : public worker::ConnectorFactory {
public:
    // The manifest is needed for as long as the factory lives: both preparation_group and prepare
    // resolve configurations against it.
    PythonConnectorFactory(ConnectorManifest manifest, PyRef factory, std::size_t maximum_batch_items,
                           binding::HeldRefOwner owner)
        : manifest_(std::move(manifest)),
          factory_(binding::HeldRef::steal(factory.release(), owner)),
          maximum_batch_items_(maximum_batch_items),
          owner_(owner) {}

    util::Result<::tindervox::endpoint::PreparationGroupKey, ConnectorError> preparation_group(
        graph::RouteId route, const graph::NodeConfig& node_config) const override {
        // Resolved before ask_group opens its scope, so a configuration that is refused never
        // reaches Python.
        auto resolved = resolve_configuration(manifest_, node_config);
        if (!resolved) return util::fail(std::move(resolved.error()));
        return ask_group(factory_.get(), route, *resolved, plain_blank_group);
    }

    // Works in three steps: resolve the configurations without the lock, build a descriptor and a
    // worker input for each port under it, then call the Python prepare method with the list. No
    // worker exists until that call has succeeded.
    worker::ConnectorWorkerResult prepare(std::vector<::tindervox::endpoint::EndpointPortInput> inputs) override {
        // Configurations are resolved before the lock is taken; a refusal discards the group.
        std::vector<driver::ConnectorInputDescriptor> descriptors;
        descriptors.reserve(inputs.size());
        for (auto& input : inputs) {
            auto resolved = resolve_configuration(manifest_, input.context.configuration);
            if (!resolved) return util::fail(std::move(resolved.error()));
            // The fields are copied, not moved, because inputs is used again below to take out the
            // receivers. Only the resolved configuration, made just above, is moved.
            descriptors.push_back(driver::ConnectorInputDescriptor{
                .endpoint_id = input.context.endpoint_id,
                .connector_id = input.context.connector_id,
                .route_id = input.context.route_id,
                .port_name = input.port_name,
                .signal = input.signal,
                .media = input.media,
                .route_settings = input.route_settings,
                .configuration = std::move(*resolved),
            });
        }
        binding::CallbackScope scope;
        if (!scope) return util::fail(shutting_down_error(ConnectorStage::Prepare));
        std::vector<WorkerInput> worker_inputs;
        worker_inputs.reserve(inputs.size());
        PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(inputs.size())));
        if (!list) return util::fail(pending_python_error(ConnectorStage::Prepare));
        for (std::size_t i = 0; i < inputs.size(); ++i) {
            auto descriptor = python_input_descriptor(descriptors[i]);
            if (!descriptor) return util::fail(python_error(std::move(descriptor.error()), ConnectorStage::Prepare));
            // The descriptor needs two owners. Copying the PyRef adds a reference for the list to
            // take over, and the original one goes to the worker input below.
            PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), PyRef(*descriptor).release());
            ::tindervox::endpoint::EndpointPortInputParts parts = std::move(inputs[i]).into_parts();
            worker_inputs.push_back(WorkerInput{
                .last_epoch = std::nullopt,
                .receiver = std::move(parts.receiver),
                .descriptor = binding::HeldRef::steal(descriptor->release(), owner_),
                .endpoint_id = descriptors[i].endpoint_id.value(),
                .connector_id = descriptors[i].connector_id,
                .route_id = descriptors[i].route_id.value(),
            });
        }
        PyRef object = call(factory_.get(), names().prepare, list.get());
        // The receivers have already been moved into worker_inputs, so a failure here destroys
        // them with it; the inputs cannot be prepared a second time.
        if (!object) return util::fail(pending_python_error(ConnectorStage::Prepare));
        // Must come before the object is moved into the worker, and needs the lock that the scope
        // still holds.
        const bool idle = idle_enabled(object.get());
        return std::make_unique<PythonConnectorWorker>(std::move(worker_inputs), std::move(object),
                                                       maximum_batch_items_, idle, owner_);
    }

private:
    ConnectorManifest manifest_;
    binding::HeldRef factory_;
    std::size_t maximum_batch_items_;
    binding::HeldRefOwner owner_;
};

// Used for a result of the wrong shape, a list entry that is not a str and an unknown text. A
// wrong number of entries has its own error in count_outcomes.
ConnectorError invalid_batch_outcome() {
    return fixed_error("python.invalid_batch_outcome", ConnectorStage::Delivery,
                       "Python Connector deliver_batch() must return None, one outcome, or one outcome per item");
}

// "delivered" or "dropped" as a str; none for anything else.
std::optional<bool> dropped_outcome(PyObject* object) {
    // The optional tells whether the outcome was understood and the bool whether the item was
    // dropped. "delivered" therefore gives a present false, and callers must test for presence
    // before they look at the value.
    if (!PyUnicode_Check(object)) return std::nullopt;
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(object, &size);
    // A str that cannot be encoded as UTF-8 is treated as an unknown text, with the exception
    // cleared so that it does not surface in a later call.
    if (text == nullptr) {
        PyErr_Clear();
        return std::nullopt;
    }
    const std::string_view outcome(text, static_cast<std::size_t>(size));
    if (outcome == "delivered") return false;
    if (outcome == "dropped") return true;
    return std::nullopt;
}

}  // namespace

// Needs the lock, and returns counts that add up to items whenever it succeeds. It leaves no
// Python exception pending for a refused text; the refusal is a ConnectorError.
util::Result<BatchCounts, ConnectorError> count_outcomes(PyObject* result, std::size_t items) {
    if (result == Py_None) return BatchCounts{items, 0};
    if (PyUnicode_Check(result)) {
        // One str stands for the whole batch: with 4 items, "dropped" gives 0 delivered and 4
        // dropped.
        const auto dropped = dropped_outcome(result);
        if (!dropped) return util::fail(invalid_batch_outcome());
        return *dropped ? BatchCounts{0, items} : BatchCounts{items, 0};
    }
    const bool list = PyList_Check(result);
    // Only lists and tuples are accepted. A generator or another iterable is refused, since its
    // length is not known without running Python code.
    if (!list && !PyTuple_Check(result)) return util::fail(invalid_batch_outcome());
    const Py_ssize_t size = list ? PyList_Size(result) : PyTuple_Size(result);
    // Both calls return borrowed references, so nothing has to be released; the list or tuple
    // keeps its elements alive.
    auto element = [&](Py_ssize_t i) { return list ? PyList_GetItem(result, i) : PyTuple_GetItem(result, i); };
    // Types are checked before the count, so for 3 items the result ["delivered", 1] is reported
    // as an invalid outcome and not as a wrong number of them.
    for (Py_ssize_t i = 0; i < size; ++i) {
        if (!PyUnicode_Check(element(i))) return util::fail(invalid_batch_outcome());
    }
    // The count is checked before the texts are read, so an empty list for a batch of 2 ends here,
    // and so does ["sent"].
    if (static_cast<std::size_t>(size) != items) {
        return util::fail(fixed_error("python.invalid_batch_outcome_count", ConnectorStage::Delivery,
                                      "Python Connector deliver_batch() returned the wrong number of outcomes"));
    }
    BatchCounts counts;
    for (Py_ssize_t i = 0; i < size; ++i) {
        const auto dropped = dropped_outcome(element(i));
        if (!dropped) return util::fail(invalid_batch_outcome());
        // The conditional picks the counter to increment: "delivered", "dropped", "delivered" ends
        // at 2 delivered and 1 dropped.
        ++(*dropped ? counts.dropped : counts.delivered);
    }
    return counts;
}

std::shared_ptr<driver::ConnectorDriverFactory> python_driver_factory(PyRef factory, binding::HeldRefOwner owner) {
    return std::make_shared<PythonDriverFactory>(std::move(factory), owner);
}

std::shared_ptr<worker::ConnectorFactory> python_connector_factory(ConnectorManifest manifest, PyRef factory,
                                                                   std::size_t maximum_batch_items,
                                                                   binding::HeldRefOwner owner) {
    return std::make_shared<PythonConnectorFactory>(std::move(manifest), std::move(factory), maximum_batch_items,
                                                    owner);
}

// Wraps the Python factory in the per-item bridge. A manifest or factory the engine does not
// accept gives an invalid-connector error, while a refusal by the session gives a ValueError with
// its own code.
PyResult<::tindervox::connector::RegisteredConnector> register_connector(const tindervox::Session& session,
                                                                         ConnectorManifest manifest, PyRef factory,
                                                                         binding::HeldRefOwner owner) {
    auto connector =
        ::tindervox::connector::Connector::with_driver(std::move(manifest), python_driver_factory(std::move(factory), owner));
    if (!connector) return std::unexpected(invalid_connector(connector.error().to_string()));
    auto registered = ::tindervox::connector::register_connector(session, std::move(*connector));
    if (!registered) {
        return std::unexpected(
            coded(ErrorKind::ValueError, "connector.registration_failed", registered.error().to_string()));
    }
    return std::move(*registered);
}

PyResult<void> check_batch_limit(std::uint64_t maximum_batch_items) {
    // Both ends are allowed: 1 and maximum_batch_limit pass. With 0 a batch could not hold an
    // item.
    if (maximum_batch_items == 0 || maximum_batch_items > maximum_batch_limit) {
        return std::unexpected(invalid_connector(
            fmt::format("maximum_batch_items must be between 1 and {}", maximum_batch_limit)));
    }
    return {};
}

PyResult<::tindervox::connector::RegisteredConnector> register_worker_connector(const tindervox::Session& session,
                                                                                ConnectorManifest manifest,
                                                                                PyRef factory,
                                                                                std::uint64_t maximum_batch_items,
                                                                                binding::HeldRefOwner owner) {
    // Checked first, so a bad limit is refused before the bridge is built and before the value is
    // narrowed to std::size_t.
    if (auto checked = check_batch_limit(maximum_batch_items); !checked) return std::unexpected(std::move(checked.error()));
    // The manifest is copied into the bridge, which resolves configurations with it, and is moved
    // into the connector only on the next line. The two lines cannot trade places.
    auto bridge = python_connector_factory(manifest, std::move(factory), static_cast<std::size_t>(maximum_batch_items), owner);
    auto connector = ::tindervox::connector::Connector::create(std::move(manifest), std::move(bridge));
    if (!connector) return std::unexpected(invalid_connector(connector.error().to_string()));
    auto registered = ::tindervox::connector::register_connector(session, std::move(*connector));
    if (!registered) {
        return std::unexpected(
            coded(ErrorKind::RuntimeError, "connector.registration_failed", registered.error().to_string()));
    }
    return std::move(*registered);
}

PyResult<::tindervox::session::declaration::draft::EndpointHandle> declare_connector(
    const ::tindervox::connector::RegisteredConnector& registered, const tindervox::Session& session,
    cfg::ConnectorConfiguration configuration, std::optional<graph::RouteSettings> route_settings) {
    // The configuration and the route settings are moved in, so they are used up even if the
    // declaration fails; the failure becomes a ValueError carrying the engine's text.
    auto endpoint = registered.declare(session, std::move(configuration), std::move(route_settings));
    if (!endpoint) {
        return std::unexpected(
            coded(ErrorKind::ValueError, "connector.declaration_failed", endpoint.error().to_string()));
    }
    return std::move(*endpoint);
}

}  // namespace tindervox::python::pyconnector
