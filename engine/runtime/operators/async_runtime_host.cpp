// The operator host's thread body, its start-up handshake and its bounded shutdown.
#include "engine/runtime/operators/async_runtime_host.h"

#include <exception>

#include <asio/executor_work_guard.hpp>
#include <fmt/format.h>

#include "engine/util/saturating.h"

namespace tindervox::runtime::operators {

namespace {

using Readiness = util::Result<std::weak_ptr<asio::io_context>, std::string>;

constexpr std::chrono::nanoseconds kCallerWaitMargin = std::chrono::milliseconds(100);

void run_host_thread(util::OneShotSender<Readiness> readiness, util::OneShotSender<std::monostate> finished) {
    std::shared_ptr<asio::io_context> context;
    try {
        context = std::make_shared<asio::io_context>(1);
    } catch (const std::exception& e) {
        (void)std::move(readiness).send(util::fail(std::string(e.what())));
        return;
    }
    {
        auto work = asio::make_work_guard(*context);
        if (!std::move(readiness).send(Readiness(context))) return;
        context->run();
    }
    // The last owner of the executor: tasks still pending are destroyed here, on this thread, with
    // whatever they own (nodes, fan-outs, reply senders).
    context.reset();
    // `finished` closes as the body returns.
    (void)finished;
}

}  // namespace

AsyncRuntimeHostError AsyncRuntimeHostError::timed_out(std::chrono::nanoseconds timeout) noexcept {
    const auto count = timeout.count();
    return TimedOut{count <= 0 ? 0 : static_cast<std::uint64_t>(count) / 1'000'000};
}

std::string AsyncRuntimeHostError::to_string() const {
    struct Visitor {
        std::string operator()(const StartFailed& e) const {
            return fmt::format("failed to start owned async runtime: {}", e.message);
        }
        std::string operator()(const StoppedBeforeResult&) const {
            return "owned async runtime stopped before returning a lifecycle result";
        }
        std::string operator()(const ShutdownPanicked&) const {
            return "owned async runtime thread panicked during shutdown";
        }
        std::string operator()(const TimedOut& e) const {
            return fmt::format("owned async runtime did not return within {} ms", e.timeout_ms);
        }
    };
    return std::visit(Visitor{}, value_);
}

std::chrono::nanoseconds execute_wait_budget(std::chrono::nanoseconds timeout) noexcept {
    return std::chrono::nanoseconds(util::saturating_add(timeout.count(), kCallerWaitMargin.count()));
}

AbandonedHostThreads::~AbandonedHostThreads() {
    for (util::NamedThread& thread : threads_) thread.detach();
}

void AbandonedHostThreads::keep(util::NamedThread thread) {
    std::lock_guard lock(mutex_);
    threads_.push_back(std::move(thread));
}

void AbandonedHostThreads::join_all() {
    std::vector<util::NamedThread> taken;
    {
        std::lock_guard lock(mutex_);
        taken.swap(threads_);
    }
    // Each thread has ended already or ends soon after the call it is inside; how it ended was
    // reported by the shutdown that gave up on it.
    for (util::NamedThread& thread : taken) (void)thread.join();
}

util::Result<AsyncRuntimeHost, AsyncRuntimeHostError> AsyncRuntimeHost::create(
    std::string thread_name, std::shared_ptr<AbandonedHostThreads> abandoned) {
    auto [ready_tx, ready_rx] = util::make_oneshot<Readiness>();
    auto [finished_tx, finished_rx] = util::make_oneshot<std::monostate>();
    auto thread = util::NamedThread::spawn(
        std::move(thread_name),
        [ready = std::move(ready_tx), finished = std::move(finished_tx)]() mutable {
            run_host_thread(std::move(ready), std::move(finished));
        });
    if (!thread) return util::fail(AsyncRuntimeHostError::StartFailed{thread.error()});
    auto report = ready_rx.recv();
    if (!report) {
        (void)thread->join();
        return util::fail(AsyncRuntimeHostError::StoppedBeforeResult{});
    }
    if (!*report) {
        (void)thread->join();
        return util::fail(AsyncRuntimeHostError::StartFailed{std::move(report->error())});
    }
    return AsyncRuntimeHost(std::move(**report), std::move(finished_rx), std::move(*thread), std::move(abandoned));
}

AsyncRuntimeHost::~AsyncRuntimeHost() { (void)stop_and_join(kHostDropJoinTimeout); }

util::Result<void, AsyncRuntimeHostError> AsyncRuntimeHost::shutdown(std::chrono::nanoseconds join_timeout) && {
    return stop_and_join(join_timeout);
}

util::Result<void, AsyncRuntimeHostError> AsyncRuntimeHost::stop_and_join(std::chrono::nanoseconds join_timeout) {
    if (!thread_ || !thread_->joinable()) return {};
    if (std::shared_ptr<asio::io_context> context = context_.lock()) context->stop();
    context_.reset();
    auto finished = finished_->recv_timeout(join_timeout);
    finished_.reset();
    if (finished || finished.error() == util::RecvTimeoutError::Disconnected) {
        auto joined = thread_->join();
        thread_.reset();
        if (!joined) return util::fail(AsyncRuntimeHostError::ShutdownPanicked{});
        return {};
    }
    // Still inside a call that cannot be interrupted. The thread holds the executor and its tasks
    // itself, so nothing it can reach is freed with this host.
    if (abandoned_) {
        abandoned_->keep(std::move(*thread_));
    } else {
        thread_->detach();
    }
    thread_.reset();
    return util::fail(AsyncRuntimeHostError::timed_out(join_timeout));
}

}  // namespace tindervox::runtime::operators
