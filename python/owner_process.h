// The process a session's objects belong to. A child forked from it inherits the objects but none
// of the session's threads, whose locks and queues it may find held by threads it does not have:
// there, every object that reaches the engine refuses at once, before it touches a lock or a queue,
// while reads of its plain values (ids, labels) still answer.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <string>

#include "python/errors.h"

namespace tindervox::python {

class OwnerProcess {
public:
    [[nodiscard]] bool forked() const noexcept { return ::getpid() != pid_; }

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
    pid_t pid_ = ::getpid();
};

}  // namespace tindervox::python
