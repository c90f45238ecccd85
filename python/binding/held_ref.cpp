// The release queue, the exit flag and the owners' lists of engine-held references.
#include "python/binding/held_ref.h"

#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tindervox::python::binding {

namespace {

std::atomic<HeldRefOwner> last_owner{0};
std::atomic<bool> exiting{false};

// What engine threads gave up without the lock. A plain mutex: it is held only to push or swap.
struct ReleaseQueue {
    std::mutex mutex;
    std::vector<PyObject*> objects;
    std::vector<PyThreadState*> thread_states;
};

ReleaseQueue& release_queue() {
    static auto* queue = new ReleaseQueue();  // never destroyed: threads may end after static teardown
    return *queue;
}

// Every recorded reference, listed by owner.
struct Owners {
    std::mutex mutex;
    std::unordered_map<HeldRefOwner, HeldRef::Slot*> heads;
};

Owners& owners() {
    static auto* all = new Owners();
    return *all;
}

void link(HeldRef::Slot& slot) {
    auto& all = owners();
    std::lock_guard lock(all.mutex);
    HeldRef::Slot*& head = all.heads[slot.owner];
    slot.next = head;
    if (head != nullptr) {
        head->previous = &slot;
    }
    head = &slot;
}

void unlink(HeldRef::Slot& slot) noexcept {
    auto& all = owners();
    std::lock_guard lock(all.mutex);
    if (slot.next != nullptr) {
        slot.next->previous = slot.previous;
    }
    if (slot.previous != nullptr) {
        slot.previous->next = slot.next;
    } else if (slot.next != nullptr) {
        all.heads[slot.owner] = slot.next;
    } else {
        all.heads.erase(slot.owner);
    }
}

}  // namespace

HeldRefOwner new_held_ref_owner() noexcept { return last_owner.fetch_add(1, std::memory_order_relaxed) + 1; }

void mark_python_exiting() noexcept { exiting.store(true, std::memory_order_release); }

bool python_exiting() noexcept { return exiting.load(std::memory_order_acquire); }

// The interpreter says it is no longer initialized from the moment it starts finalizing (after the
// `atexit` hooks); a thread taking the lock after that would be ended inside the interpreter.
bool python_available() noexcept { return !python_exiting() && Py_IsInitialized() != 0; }

namespace detail {

void reset_python_exiting() noexcept { exiting.store(false, std::memory_order_release); }

void queue_thread_state(PyThreadState* state) noexcept {
    if (!python_available()) {
        return;  // finalization deletes every thread state it still knows
    }
    auto& queue = release_queue();
    try {
        std::lock_guard lock(queue.mutex);
        queue.thread_states.push_back(state);
    } catch (...) {
        return;  // out of memory: the state is leaked
    }
    release_pending.store(true, std::memory_order_release);
}

void drain_released_slow() noexcept {
    assert_lock_held();
    if (!python_available()) {
        return;
    }
    std::vector<PyObject*> objects;
    std::vector<PyThreadState*> states;
    {
        auto& queue = release_queue();
        std::lock_guard lock(queue.mutex);
        release_pending.store(false, std::memory_order_relaxed);
        objects.swap(queue.objects);
        states.swap(queue.thread_states);
    }
    // Finalizers run below must not see (or lose) an exception the entry point is returning.
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    for (PyObject* object : objects) {
        Py_DECREF(object);
    }
    for (PyThreadState* state : states) {
        // Clearing drops the thread's `threading.local` data, which may run Python code. Deleting a
        // state from another thread is sound on 3.11, whose delete forgets the thread's own
        // `PyGILState` mapping only when it is this state.
        PyThreadState_Clear(state);
        PyThreadState_Delete(state);
    }
    PyErr_Restore(type, value, traceback);
}

}  // namespace detail

void release_reference(PyObject* object) noexcept {
    if (object == nullptr) {
        return;
    }
    // Dropping may run any Python code (a `__del__`), which must not run under an engine mutex.
    if (interpreter_lock_held() && util::poisonable_guards_held() == 0) {
        Py_DECREF(object);
        return;
    }
    if (!python_available()) {
        return;  // leaked: the interpreter is going away
    }
    auto& queue = release_queue();
    try {
        std::lock_guard lock(queue.mutex);
        queue.objects.push_back(object);
    } catch (...) {
        return;  // out of memory: leaked
    }
    detail::release_pending.store(true, std::memory_order_release);
}

HeldRef HeldRef::steal(PyObject* object, HeldRefOwner owner) {
    if (object == nullptr) {
        return {};
    }
    auto slot = std::make_unique<Slot>();
    slot->object = object;
    slot->owner = owner;
    if (owner != 0) {
        link(*slot);
    }
    return HeldRef(std::move(slot));
}

HeldRef HeldRef::borrow(PyObject* object, HeldRefOwner owner) {
    if (object != nullptr) {
        assert_lock_held();
        Py_INCREF(object);
    }
    return steal(object, owner);
}

HeldRef& HeldRef::operator=(HeldRef&& other) noexcept {
    if (this != &other) {
        reset();
        slot_ = std::move(other.slot_);
    }
    return *this;
}

void HeldRef::reset() noexcept {
    if (!slot_) {
        return;
    }
    std::unique_ptr<Slot> slot = std::move(slot_);
    if (slot->owner != 0) {
        unlink(*slot);
    }
    release_reference(slot->object);
}

int visit_held_refs(HeldRefOwner owner, visitproc visit, void* arg) noexcept {
    if (owner == 0) {
        return 0;
    }
    auto& all = owners();
    std::lock_guard lock(all.mutex);
    auto found = all.heads.find(owner);
    for (HeldRef::Slot* slot = found == all.heads.end() ? nullptr : found->second; slot != nullptr;
         slot = slot->next) {
        if (const int stop = visit(slot->object, arg); stop != 0) {
            return stop;
        }
    }
    return 0;
}

}  // namespace tindervox::python::binding
