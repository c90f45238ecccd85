// The process-wide state behind the tdv_session_* functions: RUNTIME with its table of engines, and
// each engine's EngineRuntime with the session and audio-batch tables under its lock.
//
// Locks nest in one order: the engine-table lock (held only for a lookup, an insertion or a removal,
// never while an engine works), then one engine's lifecycle lock (held for a whole compile, start,
// stop or destroy, also while it waits for the engine's threads), then its engine lock (held only
// for short work on the tables, never while waiting for a thread that may call into an extension).
// A lookup hands out a shared reference, so a long operation on one engine never blocks the others.
// A destroyed engine lets go of its session, host and registrations before its destruction returns;
// the rest lives on until the last call in progress on it returns.
#pragma once

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "engine/abi/extension/registration.h"
#include "engine/abi/guard.h"
#include "engine/abi/handle_table.h"
#include "engine/abi/status.h"
#include "engine/model/session/compile/compiled_session.h"
#include "engine/model/session/declaration/session.h"
#include "engine/runtime/operators/async_runtime_host.h"
#include "engine/runtime/endpoint/polled_audio/receipt.h"
#include "engine/session_engine/control/session_start_cancellation.h"
#include "engine/session_engine/events/event_queue.h"
#include "engine/session_engine/running/running_session.h"
#include "engine/session_engine/session_engine_host.h"
#include "engine/util/poisonable_mutex.h"
#include "include/tindervox/session.h"

namespace tindervox::abi {

inline constexpr std::uint32_t engine_table_slots = 16;
inline constexpr std::uint64_t engine_table_epoch = 1;
// An engine holds one session.
inline constexpr std::uint32_t session_table_slots = 1;

// Scope ids of engines, the epochs of their session and batch tables. Starts at 2 so that no scope
// id ever equals the engine table's epoch 1.
extern std::atomic<std::uint64_t> NEXT_ENGINE_SCOPE_ID;
[[nodiscard]] std::uint64_t take_engine_scope_id() noexcept;

// The forms of the engine's one session.
struct SessionCreated {
    session::declaration::draft::Session draft;
};
struct SessionCompiled {
    session::compile::CompiledSession compiled;
};
// The stop result lives in the running session itself (`stop_outcome`), set by the first stop.
struct SessionRunning {
    session::lifecycle::running::RunningSession session;
    std::optional<session::lifecycle::events::SessionEventReceiver> events;
};
// A failed compile (no receiver) or start (the receiver its failure carried, if any). A start that
// a stop cancelled also ends here, marked so that a stop waiting for it reports success.
struct SessionFailed {
    std::optional<session::lifecycle::events::SessionEventReceiver> events;
    bool cancelled = false;
};
// Held in the slot while a start or a stop has the object out, working on it without the engine
// lock. Only a poll from one of the engine's own threads can see it, and answers INVALID_STATE.
struct SessionTaken {};
using SessionObject = std::variant<SessionTaken, SessionCreated, SessionCompiled, SessionRunning, SessionFailed>;

// Whether an ordered stop ended without a failure of any kind and with the runtime worker's outcome.
[[nodiscard]] bool stop_was_clean(const session::lifecycle::running::SessionStopOutcome& outcome) noexcept;

// What one engine keeps under its lock. Members are released in reverse order: taken batches
// first, then the session, then the host its threads were started from.
struct SessionRuntime {
    SessionRuntime(const TdvEngineConfig& config, std::uint64_t scope_id);

    TdvEngineConfig config;
    std::vector<extension::ExecutableExtensionRegistration> extensions;
    // Absent until the first session creation builds it.
    std::shared_ptr<session::lifecycle::SessionEngineHost> host;
    HandleTable<SessionObject> sessions;
    HandleTable<endpoint::polled_audio::PolledAudioBatchLease> audio_batches;
    // Set by the first session creation and never cleared: an engine has one session in its life.
    bool session_created = false;
    // Set by the engine's destruction, which has let go of the session, the host and the
    // registrations: a call that waited for the lock meanwhile finds the engine gone.
    bool destroyed = false;
};

class EngineRuntime {
public:
    EngineRuntime(std::uint64_t scope_id, const TdvEngineConfig& config);

    [[nodiscard]] std::uint64_t scope_id() const noexcept { return scope_id_; }

    // The cancellation flag of the engine's start: set by a stop or the engine's destruction, and
    // never cleared.
    void request_stop() const noexcept { stop_request_.cancel(); }
    [[nodiscard]] bool stop_requested() const noexcept { return stop_request_.is_cancelled(); }
    [[nodiscard]] const session::lifecycle::control::SessionStartCancellation& stop_request() const noexcept {
        return stop_request_;
    }

    // Read without the engine lock, so the state answers while a long start or stop runs.
    [[nodiscard]] std::atomic<std::uint32_t>& session_state() noexcept { return session_state_; }
    [[nodiscard]] std::atomic<bool>& session_present() noexcept { return session_present_; }

    // The handle of the engine's one session, set once; none before the first creation.
    [[nodiscard]] std::optional<TdvHandle> published_session() const noexcept;
    // False when a handle was published already.
    [[nodiscard]] bool publish_session(const TdvHandle& handle) noexcept;

    // Whether the calling thread is one of this engine's own at this moment: it holds one of the
    // engine's locks, or it is inside a callback of one of the engine's registrations (on the
    // thread of a start, a stop or a registration, or on a worker thread of the running session).
    // Lifecycle calls from such a thread are refused before they change anything, since each would
    // wait for the thread that makes it; its polls never wait for a start or a stop.
    [[nodiscard]] bool own_thread() const noexcept;

    // Where the engine's operator hosts leave the threads their shutdown gave up on, and its native
    // endpoints the workers whose call a stop gave up on; the engine's destruction waits for them.
    [[nodiscard]] const std::shared_ptr<runtime::operators::AbandonedHostThreads>& abandoned_host_threads()
        const noexcept {
        return abandoned_host_threads_;
    }

    // Runs `operation` on the session runtime under the engine lock; OPERATION_FAILED when an
    // earlier operation left the lock poisoned, INVALID_STATE at once when this thread holds it,
    // STALE_HANDLE once the engine was destroyed. `operation` must not wait for another thread.
    template <class Operation>
    [[nodiscard]] std::invoke_result_t<Operation, SessionRuntime&> locked(Operation&& operation) {
        if (holds(lock_)) return util::fail(ErrorKind::InvalidState);
        auto guard = lock_.lock();
        if (guard.poisoned()) return util::fail(ErrorKind::OperationFailed);
        if (runtime_.destroyed) return util::fail(ErrorKind::StaleHandle);
        const HeldMark mark(&lock_);
        fault_point();
        return std::forward<Operation>(operation)(runtime_);
    }

    // Runs `operation` as the engine's one compile, start, stop or destroy at a time, under the
    // lifecycle lock: OPERATION_FAILED when an earlier operation left it poisoned. `operation` takes
    // the engine lock only for its short steps. INVALID_STATE at once when this thread holds it.
    template <class Operation>
    [[nodiscard]] std::invoke_result_t<Operation> in_lifecycle(Operation&& operation) {
        if (holds(lifecycle_lock_)) return util::fail(ErrorKind::InvalidState);
        auto guard = lifecycle_lock_.lock();
        if (guard.poisoned()) return util::fail(ErrorKind::OperationFailed);
        const HeldMark mark(&lifecycle_lock_);
        return std::forward<Operation>(operation)();
    }

    // Runs a poll under the engine lock. From any other thread it first waits for a start or a stop
    // in progress; from one of the engine's own it never does, since the start or the stop may be
    // waiting for that very thread: it finds the session taken instead.
    template <class Operation>
    [[nodiscard]] std::invoke_result_t<Operation, SessionRuntime&> polled(Operation&& operation) {
        if (own_thread()) return locked(std::forward<Operation>(operation));
        return in_lifecycle([&] { return locked(std::forward<Operation>(operation)); });
    }

private:
    // A thread's chain of the engine locks it holds, innermost first; lives on the holder's stack.
    struct HeldMark {
        explicit HeldMark(const util::PoisonableMutex* lock) noexcept;
        ~HeldMark();
        HeldMark(const HeldMark&) = delete;
        HeldMark& operator=(const HeldMark&) = delete;

        const util::PoisonableMutex* lock;
        const HeldMark* outer;
    };

    [[nodiscard]] static bool holds(const util::PoisonableMutex& lock) noexcept;

    std::uint64_t scope_id_;
    std::shared_ptr<runtime::operators::AbandonedHostThreads> abandoned_host_threads_;
    session::lifecycle::control::SessionStartCancellation stop_request_;
    util::PoisonableMutex lifecycle_lock_;
    util::PoisonableMutex lock_;
    SessionRuntime runtime_;
    std::atomic<std::uint32_t> session_state_{TDV_SESSION_STATE_CREATED};
    std::atomic<bool> session_present_{false};
    std::atomic<bool> session_published_{false};
    TdvHandle published_session_{};
};

class RuntimeState {
public:
    RuntimeState();
    // In a forked process the engine table is left as it is, in place: destroying an engine would
    // wait for threads that only the parent has, and what the table holds stays reachable from this
    // state, so a leak checker at the child's exit finds none of it lost. Nothing is made there.
    ~RuntimeState();
    RuntimeState(const RuntimeState&) = delete;
    RuntimeState& operator=(const RuntimeState&) = delete;

    // HANDLE_TABLE_FULL with 16 live engines (the engine is then dropped); OPERATION_FAILED when the
    // table lock is poisoned.
    [[nodiscard]] AbiResult<TdvHandle> insert_engine(std::shared_ptr<EngineRuntime> engine);
    [[nodiscard]] AbiResult<std::shared_ptr<EngineRuntime>> engine(const TdvHandle& handle);
    // The engine leaves the table at once; its handles are stale from here on.
    [[nodiscard]] AbiResult<std::shared_ptr<EngineRuntime>> remove_engine(const TdvHandle& handle);

    // Looks the engine up, then runs the poll `operation` under its lock (`EngineRuntime::polled`).
    template <class Operation>
    [[nodiscard]] std::invoke_result_t<Operation, SessionRuntime&> with_engine(const TdvHandle& handle,
                                                                               Operation&& operation) {
        auto found = engine(handle);
        if (!found) return util::fail(found.error());
        return (*found)->polled(std::forward<Operation>(operation));
    }

    // Appends a built registration to the engine's list. The registration comes back on every
    // refusal, so the caller lets go of it (destroy, then release) outside the engine lock.
    [[nodiscard]] AbiResult<void> register_executable_extension(
        const TdvHandle& engine, std::optional<extension::ExecutableExtensionRegistration>& registration);

    // The engine's one session as a source, an operator and an endpoint of its registrations.
    struct ExecutableExtensionPipeline {
        std::string source_id;
        std::string source_output;
        std::string operator_id;
        std::string operator_input;
        std::string operator_output;
        std::string endpoint_id;
        std::string endpoint_input;
    };
    [[nodiscard]] AbiResult<TdvHandle> create_executable_extension_session(const TdvHandle& engine,
                                                                           const ExecutableExtensionPipeline& pipeline);
    // The session capturing the named application and the default microphone into polled audio.
    [[nodiscard]] AbiResult<TdvHandle> create_app_mic_session(const TdvHandle& engine, const std::string& application);

    // Whether this is a process forked from the one that made the state: the engines, their locks
    // and their threads belong to that process, so every call answers FOREIGN_EPOCH at once rather
    // than wait on a lock that a thread the child does not have may hold.
    [[nodiscard]] bool inherited() const noexcept { return ::getpid() != owner_process_; }

private:
    using EngineTable = HandleTable<std::shared_ptr<EngineRuntime>>;
    // The engine table, whose end the state decides: destroyed in the process that made it, left in
    // place in a forked child.
    union InheritableEngines {
        InheritableEngines() : table(engine_table_slots, TDV_HANDLE_TAG_ENGINE, engine_table_epoch) {}
        ~InheritableEngines() {}
        InheritableEngines(const InheritableEngines&) = delete;
        InheritableEngines& operator=(const InheritableEngines&) = delete;

        EngineTable table;
    };

    const pid_t owner_process_ = ::getpid();
    util::PoisonableMutex engines_lock_;
    InheritableEngines engines_;
};

using ExecutableExtensionPipeline = RuntimeState::ExecutableExtensionPipeline;

// RUNTIME: the process-wide state, created by the first call that needs it (once, also when first
// calls race).
struct LazyRuntimeState {
    RuntimeState* operator->() const;
    RuntimeState& operator*() const { return *operator->(); }
};
inline constexpr LazyRuntimeState RUNTIME{};

// The first step of every call that takes or makes an engine: in a forked child it answers
// FOREIGN_EPOCH before the call reads or copies any argument (under some sanitizer runtimes the
// child's first allocation may wait for ever on a lock one of the parent's threads held at the
// fork), so no argument, however wrong, gets another answer there.
[[nodiscard]] AbiResult<void> refuse_in_forked_child();

// The session operations behind the exported functions.
[[nodiscard]] AbiResult<void> compile_session(const TdvHandle& engine, const TdvHandle& session);
// OK, or CLOSED when a stop ended the start, or the failure.
[[nodiscard]] AbiResult<void> start_session(const TdvHandle& engine, const TdvHandle& session);
[[nodiscard]] AbiResult<void> stop_session(const TdvHandle& engine, const TdvHandle& session);
[[nodiscard]] AbiResult<void> destroy_session(const TdvHandle& engine, const TdvHandle& session);
[[nodiscard]] AbiResult<std::uint32_t> session_state(const TdvHandle& engine, const TdvHandle& session);
// Returns once no thread of the engine is inside an extension callback or will enter one, and every
// registration has been released.
[[nodiscard]] AbiResult<void> destroy_engine(const TdvHandle& engine);

// `create_executable_extension_session` on RUNTIME.
[[nodiscard]] AbiResult<TdvHandle> create_executable_extension_session(const TdvHandle& engine,
                                                                       const ExecutableExtensionPipeline& pipeline);

namespace testing {
// How many times this process created the RuntimeState.
[[nodiscard]] std::uint64_t runtime_creations() noexcept;

// While one lives, every start runs `hook` once its transaction has committed, after the last
// point at which a stop could still cancel it and before it looks for a stop (the start still holds
// the lifecycle lock and has the session out). Scopes do not nest.
class ScopedStartCommitHook {
public:
    explicit ScopedStartCommitHook(std::function<void()> hook);
    ~ScopedStartCommitHook();
    ScopedStartCommitHook(const ScopedStartCommitHook&) = delete;
    ScopedStartCommitHook& operator=(const ScopedStartCommitHook&) = delete;
};
}  // namespace testing

}  // namespace tindervox::abi
