// The fork handler behind OwnerProcess.
#include "python/owner_process.h"

#include <pthread.h>

namespace tindervox::python::detail {

std::atomic<std::uint64_t> fork_generation{0};

namespace {

// Runs in the child, on the one thread it has, before fork returns there.
void raise_fork_generation() noexcept { fork_generation.fetch_add(1, std::memory_order_relaxed); }

}  // namespace

bool watch_forks() noexcept {
    static const bool watching = ::pthread_atfork(nullptr, nullptr, raise_fork_generation) == 0;
    return watching;
}

}  // namespace tindervox::python::detail
