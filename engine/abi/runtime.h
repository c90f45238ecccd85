// The process-wide state behind the tdv_session_* functions: RUNTIME with its table of engines, and
// each engine's EngineRuntime with the session and audio-batch tables under its lock.
//
// Locks nest in one order: the engine-table lock (held only for a lookup, an insertion or a removal,
// never while an engine works), then one engine's lock (held for whole operations). A lookup hands
// out a shared reference, so a long operation on one engine never blocks the others, and a destroyed
// engine lives on until the last call in progress on it returns.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>
#include <variant>

#include "engine/abi/guard.h"
#include "engine/abi/handle_table.h"
#include "engine/abi/status.h"
#include "engine/model/session/declaration/session.h"
#include "engine/runtime/endpoint/polled_audio/receipt.h"
#include "engine/util/poisonable_mutex.h"
#include "include/tindervox/session.h"

namespace tindervox::abi {

inline constexpr std::uint32_t engine_table_slots = 16;
inline constexpr std::uint64_t engine_table_epoch = 1;

// Scope ids of engines, the epochs of their session and batch tables. Starts at 2 so that no scope
// id ever equals the engine table's epoch 1.
extern std::atomic<std::uint64_t> NEXT_ENGINE_SCOPE_ID;
[[nodiscard]] std::uint64_t take_engine_scope_id() noexcept;

// The forms of the engine's one session.
struct SessionCreated {
    session::declaration::draft::Session draft;
};
struct SessionFailed {};
// Held in the slot while an operation has the object out; no other call ever sees it.
struct SessionTaken {};
using SessionObject = std::variant<SessionTaken, SessionCreated, SessionFailed>;

// What one engine keeps under its lock.
struct SessionRuntime {
    SessionRuntime(const TdvEngineConfig& config, std::uint64_t scope_id);

    TdvEngineConfig config;
    HandleTable<SessionObject> sessions;
    HandleTable<endpoint::polled_audio::PolledAudioBatchLease> audio_batches;
    // Set by the first session creation and never cleared: an engine has one session in its life.
    bool session_created = false;
};

class EngineRuntime {
public:
    EngineRuntime(std::uint64_t scope_id, const TdvEngineConfig& config);

    [[nodiscard]] std::uint64_t scope_id() const noexcept { return scope_id_; }

    // The cancellation flag of the engine's start: set by a stop or the engine's destruction, and
    // never cleared.
    void request_stop() noexcept { stop_request_->store(true, std::memory_order_release); }
    [[nodiscard]] const std::shared_ptr<std::atomic<bool>>& stop_request() const noexcept { return stop_request_; }

    // Read without the engine lock, so the state answers while a long start or stop holds it.
    [[nodiscard]] std::atomic<std::uint32_t>& session_state() noexcept { return session_state_; }
    [[nodiscard]] std::atomic<bool>& session_present() noexcept { return session_present_; }

    // Runs `operation` on the session runtime under the engine lock; OPERATION_FAILED when an
    // earlier operation left the lock poisoned.
    template <class Operation>
    [[nodiscard]] std::invoke_result_t<Operation, SessionRuntime&> locked(Operation&& operation) {
        auto guard = lock_.lock();
        if (guard.poisoned()) return util::fail(ErrorKind::OperationFailed);
        fault_point();
        return std::forward<Operation>(operation)(runtime_);
    }

private:
    std::uint64_t scope_id_;
    std::shared_ptr<std::atomic<bool>> stop_request_;
    util::PoisonableMutex lock_;
    SessionRuntime runtime_;
    std::atomic<std::uint32_t> session_state_{TDV_SESSION_STATE_CREATED};
    std::atomic<bool> session_present_{false};
};

class RuntimeState {
public:
    RuntimeState();

    // HANDLE_TABLE_FULL with 16 live engines (the engine is then dropped); OPERATION_FAILED when the
    // table lock is poisoned.
    [[nodiscard]] AbiResult<TdvHandle> insert_engine(std::shared_ptr<EngineRuntime> engine);
    [[nodiscard]] AbiResult<std::shared_ptr<EngineRuntime>> engine(const TdvHandle& handle);
    // The engine leaves the table at once; its handles are stale from here on.
    [[nodiscard]] AbiResult<std::shared_ptr<EngineRuntime>> remove_engine(const TdvHandle& handle);

    // Looks the engine up, then runs `operation` under its lock.
    template <class Operation>
    [[nodiscard]] std::invoke_result_t<Operation, SessionRuntime&> with_engine(const TdvHandle& handle,
                                                                               Operation&& operation) {
        auto found = engine(handle);
        if (!found) return util::fail(found.error());
        return (*found)->locked(std::forward<Operation>(operation));
    }

private:
    util::PoisonableMutex engines_lock_;
    HandleTable<std::shared_ptr<EngineRuntime>> engines_;
};

// RUNTIME: the process-wide state, created by the first call that needs it (once, also when first
// calls race).
struct LazyRuntimeState {
    RuntimeState* operator->() const;
    RuntimeState& operator*() const { return *operator->(); }
};
inline constexpr LazyRuntimeState RUNTIME{};

namespace testing {
// How many times this process created the RuntimeState.
[[nodiscard]] std::uint64_t runtime_creations() noexcept;
}  // namespace testing

}  // namespace tindervox::abi
