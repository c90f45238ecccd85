// The interpreter lock as this module sees it: a per-thread record of whether the thread holds it,
// kept by the guards below and by every entry point, so debug builds can check each Python call.
#pragma once

#include <Python.h>

#include <cassert>
#include <chrono>

namespace tindervox::python::binding {

namespace detail {
inline thread_local bool lock_held = false;
}  // namespace detail

// Blocking waits with the lock released are cut in slices this long, so that Ctrl-C is seen
// between them: the lock is taken back and the signal handlers run.
inline constexpr std::chrono::milliseconds interrupt_wait_slice{50};

// Whether the calling thread is the one Python runs signal handlers on (the main thread). Only its
// waits need slices: on any other thread a look for Ctrl-C finds nothing, and a slice would only
// wake an idle waiter for nothing. Lock held.
[[nodiscard]] bool runs_signal_handlers();

// The end of the slice of a wait that begins now: `interrupt_wait_slice` ahead on the thread that
// runs signal handlers, none (time_point::max()) on any other. Lock held.
[[nodiscard]] std::chrono::steady_clock::time_point interrupt_slice_end();

[[nodiscard]] inline bool interpreter_lock_held() noexcept { return detail::lock_held; }

inline void assert_lock_held() noexcept { assert(detail::lock_held && "Python call without the interpreter lock"); }

// Marks the lock as held for a scope entered from the interpreter (it always holds it there).
class [[nodiscard]] HeldByCaller {
public:
    HeldByCaller() noexcept : previous_(detail::lock_held) { detail::lock_held = true; }
    ~HeldByCaller() { detail::lock_held = previous_; }
    HeldByCaller(const HeldByCaller&) = delete;
    HeldByCaller& operator=(const HeldByCaller&) = delete;

private:
    bool previous_;
};

// Releases the lock for engine work that may block; takes it back on leaving the scope.
class [[nodiscard]] ReleaseLock {
public:
    ReleaseLock() noexcept : previous_(detail::lock_held) {
        assert_lock_held();
        state_ = PyEval_SaveThread();
        detail::lock_held = false;
    }
    ~ReleaseLock() {
        PyEval_RestoreThread(state_);
        detail::lock_held = previous_;
    }
    ReleaseLock(const ReleaseLock&) = delete;
    ReleaseLock& operator=(const ReleaseLock&) = delete;

private:
    PyThreadState* state_;
    bool previous_;
};

// Takes the lock on any thread, including one the interpreter has never seen.
class [[nodiscard]] AcquireLock {
public:
    AcquireLock() noexcept : state_(PyGILState_Ensure()), previous_(detail::lock_held) { detail::lock_held = true; }
    ~AcquireLock() {
        detail::lock_held = previous_;
        PyGILState_Release(state_);
    }
    AcquireLock(const AcquireLock&) = delete;
    AcquireLock& operator=(const AcquireLock&) = delete;

private:
    PyGILState_STATE state_;
    bool previous_;
};

}  // namespace tindervox::python::binding
