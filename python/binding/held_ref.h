// References to Python objects that the engine keeps and may drop on its own threads, and the
// queue through which everything an engine thread gives up reaches the interpreter.
//
// Lock rules: a `HeldRef` may be released on any thread. With the interpreter lock held (the
// thread is inside an entry point, a `dealloc` or a `CallbackScope`) and no engine mutex
// (`util::PoisonableMutex`) held, the reference is dropped at once; otherwise the object is queued and dropped by the next thread that holds the lock at a
// safe point: the end of every entry point, the start of every callback scope and the `dealloc` of
// the module's types. Nothing here ever waits for the lock. Once the session worker's exit hook has
// run (or the interpreter is finalizing), queued objects are leaked rather than released.
//
// Each reference may be recorded for an owner (a session draft, by `HeldRefOwner` id) so that the
// owner's `tp_traverse` can show the collector what the engine keeps for it.
#pragma once

#include <Python.h>

#include <atomic>
#include <cstdint>
#include <memory>

#include "engine/util/poisonable_mutex.h"
#include "python/binding/gil.h"

namespace tindervox::python::binding {

// Names the owner a reference was recorded for; 0 records none. Ids are never reused.
using HeldRefOwner = std::uint64_t;
[[nodiscard]] HeldRefOwner new_held_ref_owner() noexcept;

// The process-wide flag set at the end of the session worker's exit hook: from then on engine
// threads no longer take the interpreter lock, and released references are leaked.
void mark_python_exiting() noexcept;
[[nodiscard]] bool python_exiting() noexcept;
// Whether an engine thread may still take the lock: not after the exit hook, not while finalizing.
[[nodiscard]] bool python_available() noexcept;

namespace detail {
inline std::atomic<bool> release_pending{false};
void drain_released_slow() noexcept;
// Hands a thread state of a thread that ended to the next lock holder, who clears and deletes it.
void queue_thread_state(PyThreadState* state) noexcept;
// Clears the exit flag again (tests of the refusal only).
void reset_python_exiting() noexcept;
}  // namespace detail

// Drops what was released without the lock (or under an engine mutex). The lock must be held;
// under an engine mutex nothing is dropped (releasing may run Python code).
inline void drain_released() noexcept {
    if (detail::release_pending.load(std::memory_order_acquire) && util::poisonable_guards_held() == 0) {
        detail::drain_released_slow();
    }
}

// Drops one reference to `object` now when this thread holds the lock and no engine mutex, else
// queues it.
void release_reference(PyObject* object) noexcept;

class HeldRef {
public:
    HeldRef() noexcept = default;
    // Takes over a new reference (null stays null), recording it for `owner`.
    [[nodiscard]] static HeldRef steal(PyObject* object, HeldRefOwner owner = 0);
    // Adds a reference to a borrowed one; the lock must be held.
    [[nodiscard]] static HeldRef borrow(PyObject* object, HeldRefOwner owner = 0);

    HeldRef(HeldRef&& other) noexcept = default;
    HeldRef& operator=(HeldRef&& other) noexcept;
    HeldRef(const HeldRef&) = delete;
    HeldRef& operator=(const HeldRef&) = delete;
    ~HeldRef() { reset(); }

    // Safe on any thread, with or without the lock (see the rules above).
    void reset() noexcept;
    // The object, borrowed; use it only with the lock held.
    [[nodiscard]] PyObject* get() const noexcept { return slot_ ? slot_->object : nullptr; }
    [[nodiscard]] HeldRefOwner owner() const noexcept { return slot_ ? slot_->owner : 0; }
    explicit operator bool() const noexcept { return get() != nullptr; }

    struct Slot {
        PyObject* object = nullptr;
        HeldRefOwner owner = 0;
        Slot* previous = nullptr;
        Slot* next = nullptr;
    };

private:
    explicit HeldRef(std::unique_ptr<Slot> slot) noexcept : slot_(std::move(slot)) {}
    // Heap-held so that the owner's list keeps a stable address while the reference moves.
    std::unique_ptr<Slot> slot_;
};

// Visits every live reference recorded for `owner` (for a `tp_traverse`); the lock must be held.
[[nodiscard]] int visit_held_refs(HeldRefOwner owner, visitproc visit, void* arg) noexcept;

}  // namespace tindervox::python::binding
