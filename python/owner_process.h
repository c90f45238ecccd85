// The process a session's objects belong to. A child forked from it inherits the objects but none
// of the session's threads, whose locks and queues it may find held by threads it does not have:
// there, every object that reaches the engine refuses at once, before it touches a lock or a queue,
// while reads of its plain values (ids, labels) still answer.
//
// The check is one atomic load: a fork handler (pthread_atfork) raises the process's fork
// generation in every child as it is forked, and an object compares the generation it was made in
// with the current one.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "python/errors.h"

namespace tindervox::python {

namespace detail {
// 0 in the process that loaded the module, one more in each child forked since (from a parent
// that had made an owner by then).
extern std::atomic<std::uint64_t> fork_generation;
// Registers the fork handler once; false when the system refused it.
[[nodiscard]] bool watch_forks() noexcept;
}  // namespace detail

class OwnerProcess {
public:
    OwnerProcess() noexcept : pid_check_(!detail::watch_forks()) {}

    [[nodiscard]] bool forked() const noexcept {
        return detail::fork_generation.load(std::memory_order_relaxed) != generation_ ||
               (pid_check_ && ::getpid() != pid_);
    }

    // RuntimeError "[session.forked_process] ...", naming the owner.
    [[nodiscard]] PyError refusal() const {
        return coded(ErrorKind::RuntimeError, "session.forked_process",
                     "RunningSession cannot be used in a forked process: this session belongs to process " +
                         std::to_string(pid_));
    }

    // Nothing in the owner; the refusal in a forked child.
    [[nodiscard]] PyResult<void> check() const {
        if (forked()) return std::unexpected(refusal());
        return {};
    }

private:
    // Without the fork handler (the system refused it), every check asks for the process id.
    bool pid_check_;
    std::uint64_t generation_ = detail::fork_generation.load(std::memory_order_relaxed);
    pid_t pid_ = ::getpid();
};

}  // namespace tindervox::python
