// AsyncRuntimeHost: the one thread that runs a session's asynchronous operators on a
// single-threaded executor, and the bounded hand-off through which synchronous code runs one
// operation there and waits for its result.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "engine/runtime/operators/race.h"
#include "engine/util/channel.h"
#include "engine/util/named_thread.h"
#include "engine/util/parker.h"
#include "engine/util/result.h"

namespace tindervox::runtime::operators {

// The thread name the session engine gives its operator host.
inline constexpr std::string_view kSessionOperatorsThreadName = "tindervox-session-operators";

// How long dropping a host (without `shutdown`) waits for its thread before leaving it to end on
// its own.
inline constexpr std::chrono::milliseconds kHostDropJoinTimeout{5000};

class AsyncRuntimeHostError {
public:
    struct StartFailed {
        std::string message;
        friend bool operator==(const StartFailed&, const StartFailed&) = default;
    };
    struct StoppedBeforeResult {
        friend bool operator==(const StoppedBeforeResult&, const StoppedBeforeResult&) = default;
    };
    struct ShutdownPanicked {
        friend bool operator==(const ShutdownPanicked&, const ShutdownPanicked&) = default;
    };
    struct TimedOut {
        std::uint64_t timeout_ms;
        friend bool operator==(const TimedOut&, const TimedOut&) = default;
    };
    using Value = std::variant<StartFailed, StoppedBeforeResult, ShutdownPanicked, TimedOut>;

    AsyncRuntimeHostError(StartFailed error) : value_(std::move(error)) {}
    AsyncRuntimeHostError(StoppedBeforeResult error) : value_(error) {}
    AsyncRuntimeHostError(ShutdownPanicked error) : value_(error) {}
    AsyncRuntimeHostError(TimedOut error) : value_(error) {}

    // The timed-out error for a caller's timeout, in whole milliseconds.
    [[nodiscard]] static AsyncRuntimeHostError timed_out(std::chrono::nanoseconds timeout) noexcept;

    [[nodiscard]] const Value& value() const noexcept { return value_; }
    [[nodiscard]] std::string to_string() const;

    friend bool operator==(const AsyncRuntimeHostError&, const AsyncRuntimeHostError&) = default;

private:
    Value value_;
};

// `timeout` + 100 ms, saturating at the largest duration: how long `execute` waits for its task.
[[nodiscard]] std::chrono::nanoseconds execute_wait_budget(std::chrono::nanoseconds timeout) noexcept;

namespace detail {

struct ExecutorTimerExpired {};

template <class R>
using ExecuteOutcome = std::variant<R, ExecutorTimerExpired>;

// The task of one `execute`: the operation raced against the executor timer. An operation that
// throws ends only this task; its sender is dropped unsent so the caller sees the channel closed.
template <class R>
asio::awaitable<void> run_executed_operation(asio::awaitable<R> operation, std::chrono::nanoseconds timeout,
                                             util::OneShotSender<ExecuteOutcome<R>> reply) {
    try {
        RaceResult<R> raced =
            co_await race_call(std::move(operation), util::steady_deadline_after(timeout), nullptr);
        if (raced.value) {
            (void)std::move(reply).send(ExecuteOutcome<R>(std::in_place_index<0>, std::move(*raced.value)));
        } else {
            (void)std::move(reply).send(ExecuteOutcome<R>(std::in_place_index<1>));
        }
    } catch (...) {
    }
}

}  // namespace detail

// Where hosts leave the threads their shutdown gave up on, for an owner that must know when those
// threads have ended: whoever handed out the operators' code (a native host freeing what an
// extension uses) waits for them here. Shared by the hosts that leave threads and that owner; a
// native endpoint leaves here the worker whose call a stop gave up on too.
class AbandonedHostThreads {
public:
    AbandonedHostThreads() = default;
    AbandonedHostThreads(const AbandonedHostThreads&) = delete;
    AbandonedHostThreads& operator=(const AbandonedHostThreads&) = delete;
    // Threads nobody waited for are let go, as a host without a keeper lets them go.
    ~AbandonedHostThreads();

    void keep(util::NamedThread thread);
    // Waits, however long it takes, for every thread kept so far.
    void join_all();

private:
    std::mutex mutex_;
    std::vector<util::NamedThread> threads_;
};

// Move-only. Its thread owns the executor and, through it, every task still pending; the host only
// observes the executor, so a thread left behind by a shutdown that timed out can end on its own
// after the session is gone. Once told to stop, no operator takes a further item (each is closed),
// so a thread left behind ends soon after the call it is inside returns.
class AsyncRuntimeHost {
public:
    // Starts the thread and waits until its executor is running (or failed). A thread that a
    // shutdown gives up on goes to `abandoned` when given, and is detached otherwise.
    [[nodiscard]] static util::Result<AsyncRuntimeHost, AsyncRuntimeHostError> create(
        std::string thread_name, std::shared_ptr<AbandonedHostThreads> abandoned = nullptr);

    AsyncRuntimeHost(AsyncRuntimeHost&&) noexcept = default;
    AsyncRuntimeHost& operator=(AsyncRuntimeHost&&) = delete;
    AsyncRuntimeHost(const AsyncRuntimeHost&) = delete;
    AsyncRuntimeHost& operator=(const AsyncRuntimeHost&) = delete;
    // Shuts down like `shutdown(kHostDropJoinTimeout)` and discards the outcome.
    ~AsyncRuntimeHost();

    // Runs `operation` on the host thread under an executor timer of `timeout` and blocks the
    // caller for at most `timeout` + 100 ms. Returns the operation's own result unchanged, the
    // timed-out error, or stopped-before-result when the task ended without a result (it threw,
    // or the executor is gone). A task that outlives the wait keeps running; its result is
    // discarded. Never call it from the host thread itself.
    template <class R>
    [[nodiscard]] util::Result<R, AsyncRuntimeHostError> execute(std::chrono::nanoseconds timeout,
                                                                 asio::awaitable<R> operation) {
        auto [reply, result] = util::make_oneshot<detail::ExecuteOutcome<R>>();
        {
            std::shared_ptr<asio::io_context> context = context_.lock();
            if (!context) return util::fail(AsyncRuntimeHostError::StoppedBeforeResult{});
            asio::co_spawn(*context, detail::run_executed_operation(std::move(operation), timeout, std::move(reply)),
                           asio::detached);
        }
        auto outcome = result.recv_timeout(execute_wait_budget(timeout));
        if (!outcome) {
            if (outcome.error() == util::RecvTimeoutError::Timeout) {
                return util::fail(AsyncRuntimeHostError::timed_out(timeout));
            }
            return util::fail(AsyncRuntimeHostError::StoppedBeforeResult{});
        }
        if (outcome->index() == 1) return util::fail(AsyncRuntimeHostError::timed_out(timeout));
        return std::get<0>(std::move(*outcome));
    }

    // Stops the executor and waits up to `join_timeout` for the thread. Success, shutdown-panicked
    // when the thread ended by an escaped exception, or timed-out when it is still busy (typically
    // inside a synchronous operator call that cannot be interrupted): the thread is then left to
    // end on its own, holding everything it can still touch.
    [[nodiscard]] util::Result<void, AsyncRuntimeHostError> shutdown(std::chrono::nanoseconds join_timeout) &&;

private:
    AsyncRuntimeHost(std::weak_ptr<asio::io_context> context, util::OneShotReceiver<std::monostate> finished,
                     util::NamedThread thread, std::shared_ptr<AbandonedHostThreads> abandoned)
        : context_(std::move(context)),
          finished_(std::move(finished)),
          thread_(std::move(thread)),
          abandoned_(std::move(abandoned)) {}

    util::Result<void, AsyncRuntimeHostError> stop_and_join(std::chrono::nanoseconds join_timeout);

    // Stopping the executor through this is the shutdown signal; it expires once the thread has
    // dropped the executor.
    std::weak_ptr<asio::io_context> context_;
    // Closes when the thread body has finished with the executor.
    std::optional<util::OneShotReceiver<std::monostate>> finished_;
    std::optional<util::NamedThread> thread_;
    std::shared_ptr<AbandonedHostThreads> abandoned_;
};

}  // namespace tindervox::runtime::operators

template <>
struct fmt::formatter<tindervox::runtime::operators::AsyncRuntimeHostError>
    : tindervox::util::DisplayFormatter<tindervox::runtime::operators::AsyncRuntimeHostError> {};
