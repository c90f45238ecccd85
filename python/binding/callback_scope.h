// The scope in which an engine thread runs Python code: it takes the interpreter lock (on a thread
// the interpreter may never have seen) and marks the thread as running a session callback, so code
// reached from the callback can tell it is on an engine thread.
#pragma once

#include "python/binding/gil.h"

namespace tindervox::python::binding {

namespace detail {
inline thread_local int session_callback_depth = 0;
}  // namespace detail

[[nodiscard]] inline bool in_session_callback() noexcept { return detail::session_callback_depth > 0; }

class [[nodiscard]] CallbackScope {
public:
    CallbackScope() noexcept { ++detail::session_callback_depth; }
    ~CallbackScope() { --detail::session_callback_depth; }
    CallbackScope(const CallbackScope&) = delete;
    CallbackScope& operator=(const CallbackScope&) = delete;

private:
    AcquireLock lock_;
};

}  // namespace tindervox::python::binding
