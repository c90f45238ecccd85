// Callback scopes: the per-thread Python thread state and the lock taken around each call.
#include "python/binding/callback_scope.h"

#include <cassert>
#include <utility>

#include "engine/util/poisonable_mutex.h"

namespace tindervox::python::binding {

namespace {

// The thread state an engine thread keeps while it lives; created by its first scope.
struct KeptThreadState {
    PyThreadState* state = nullptr;
    KeptThreadState() = default;
    KeptThreadState(const KeptThreadState&) = delete;
    KeptThreadState& operator=(const KeptThreadState&) = delete;
    ~KeptThreadState() {
        if (state != nullptr) {
            detail::queue_thread_state(state);
        }
    }
};

thread_local KeptThreadState kept_thread_state;

}  // namespace

CallbackScope::CallbackScope() noexcept {
    assert(util::poisonable_guards_held() == 0 && "Python callback entered under an engine mutex");
    if (!python_available()) {
        return;
    }
    // A thread the interpreter has never seen gets a thread state from the first `Ensure`; a
    // second one, never released, keeps that state for the thread's life.
    const bool known = PyGILState_GetThisThreadState() != nullptr;
    state_ = PyGILState_Ensure();
    if (!known) {
        (void)PyGILState_Ensure();
        kept_thread_state.state = PyGILState_GetThisThreadState();
    }
    previous_held_ = detail::lock_held;
    detail::lock_held = true;
    entered_ = true;
    outer_exception_taken_ = std::exchange(detail::exception_taken, false);
    ++detail::session_callback_depth;
    drain_released();
}

CallbackScope::~CallbackScope() {
    if (!entered_) {
        return;
    }
    host_.end_forked_child(detail::exception_taken || PyErr_Occurred() != nullptr);
    detail::exception_taken = outer_exception_taken_;
    --detail::session_callback_depth;
    detail::lock_held = previous_held_;
    PyGILState_Release(state_);
}

}  // namespace tindervox::python::binding
