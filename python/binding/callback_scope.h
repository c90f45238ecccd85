// The scope in which an engine thread calls Python: the only place such a thread takes the
// interpreter lock, for one Python call and the conversions around it.
//
// Each engine thread gets one Python thread state on its first scope and keeps it until the
// thread ends, so a scope costs one lock acquisition and `threading.local` data set in one call is
// seen by the next. An ending thread hands its state to the next lock holder to clear; it never
// waits for the lock, so joining an engine thread never needs it.
//
// Rules for a bridge:
// - Enter the scope with no engine mutex held (debug builds assert that the thread holds no
//   `util::PoisonableMutex` guard), make the call and its conversions, and leave it before
//   returning to the engine. Python references that outlive the scope are `HeldRef`s.
// - A scope that did not enter (`!scope`) took no lock: the interpreter is shutting down (the
//   session worker's exit hook has run, or finalization began). Fail the call with
//   `python_shutting_down_text`; touch nothing Python.
// - After a failed call, `CallbackError::capture()` (callback_error.h) takes the exception.
//
// The scope is also the engine's host callback scope (engine/util/host_callback.h): the host's
// signals are unblocked for it, and a process forked inside it ends as the scope closes, 1 when an
// exception was taken in the scope (or is still set), else 0.
#pragma once

#include <string_view>

#include "engine/util/host_callback.h"
#include "python/binding/gil.h"
#include "python/binding/held_ref.h"

namespace tindervox::python::binding {

inline constexpr std::string_view python_shutting_down_text = "Python interpreter is shutting down";

namespace detail {
inline thread_local int session_callback_depth = 0;
// Set when an exception is taken (`CallbackError::capture`, `PyError::fetch`) on this thread.
inline thread_local bool exception_taken = false;
}  // namespace detail

// Whether the calling thread is inside a callback scope (an engine thread running Python code).
[[nodiscard]] inline bool in_session_callback() noexcept { return detail::session_callback_depth > 0; }

class [[nodiscard]] CallbackScope {
public:
    // Takes the lock unless the interpreter is shutting down, then drops what engine threads
    // released without it.
    CallbackScope() noexcept;
    ~CallbackScope();
    CallbackScope(const CallbackScope&) = delete;
    CallbackScope& operator=(const CallbackScope&) = delete;

    // False when the scope was refused (the lock is not held).
    [[nodiscard]] bool entered() const noexcept { return entered_; }
    explicit operator bool() const noexcept { return entered_; }

private:
    util::HostCallbackScope host_;
    PyGILState_STATE state_{};
    bool entered_ = false;
    bool previous_held_ = false;
    bool outer_exception_taken_ = false;
};

}  // namespace tindervox::python::binding
