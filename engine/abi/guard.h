// The trap every exported body runs in: no exception crosses into the C caller. Thread
// cancellation's forced unwind is let through (a cancelled thread must unwind); any other exception
// becomes the function's panic answer. A PoisonableMutex held while the exception unwound stays
// poisoned, so later operations that need it report OPERATION_FAILED instead of trusting
// half-updated state.
#pragma once

#include <cxxabi.h>

#include <cstdint>
#include <utility>

#include "engine/abi/status.h"
#include "engine/util/host_callback.h"
#include "include/tindervox/conventions.h"

namespace tindervox::abi {

// The forced unwind carries no C++ object, so binding the handler's reference is a null binding
// the undefined-behaviour checker would stop at; the handler only rethrows.
#define TDV_FORCED_UNWIND_HANDLER __attribute__((no_sanitize("null")))

// For the tdv_session_* and tdv_extension_* functions: the body's kind becomes its code, a trapped
// exception becomes INTERNAL_PANIC.
template <class Body>
[[nodiscard]] TDV_FORCED_UNWIND_HANDLER TdvSessionStatus guard_status(Body&& body) {
    try {
        return status_of(std::forward<Body>(body)());
    } catch (const ::abi::__forced_unwind&) {
        throw;
    } catch (...) {
        return TDV_STATUS_INTERNAL_PANIC;
    }
}

// For the codec-style functions, which answer a trapped exception with a plain value.
template <class T, class Body>
[[nodiscard]] TDV_FORCED_UNWIND_HANDLER T guard_value(T on_panic, Body&& body) {
    try {
        return std::forward<Body>(body)();
    } catch (const ::abi::__forced_unwind&) {
        throw;
    } catch (...) {
        return on_panic;
    }
}

// For calls into an extension: runs `call` into `result`, inside a host callback scope (a process
// the call forked ends as it returns); false when it unwound (a thread cancellation still unwinds).
template <class Call>
TDV_FORCED_UNWIND_HANDLER bool call_guarded(Call&& call, std::uint64_t& result) {
    const util::HostCallbackScope scope;
    bool returned = false;
    try {
        result = std::forward<Call>(call)();
        returned = true;
    } catch (const ::abi::__forced_unwind&) {
        throw;
    } catch (...) {
    }
    scope.end_forked_child(!returned || static_cast<std::uint32_t>(result) != 0);
    return returned;
}

template <class Body>
TDV_FORCED_UNWIND_HANDLER void guard_void(Body&& body) {
    try {
        std::forward<Body>(body)();
    } catch (const ::abi::__forced_unwind&) {
        throw;
    } catch (...) {
    }
}

// Throws once after testing::arm_internal_fault; operations call it where a fault must be
// observable (inside the engine lock).
void fault_point();

namespace testing {
// The next fault_point throws. Never exported: tests link the layer itself.
void arm_internal_fault() noexcept;
}  // namespace testing

}  // namespace tindervox::abi
