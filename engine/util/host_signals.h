// The asynchronous signals a host expects to receive on its own threads. Every thread the engine
// starts is born with them blocked, so the kernel hands a process-directed Ctrl-C, SIGTERM or
// SIGCHLD to a thread of the host (Python's main thread, say), never to an engine thread that would
// leave the host's handler waiting. A thread started while a ScopedHostSignalsBlocked lives inherits
// the blocked set from its first instruction; the starting thread gets its own mask back after.
// Header-only, so the simulated audio host's library can use it without linking the engine.
#pragma once

#include <pthread.h>
#include <signal.h>

namespace tindervox::util {

// SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGCHLD, SIGUSR1, SIGUSR2, SIGALRM and SIGWINCH.
[[nodiscard]] inline sigset_t host_signal_set() noexcept {
    sigset_t set;
    sigemptyset(&set);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGCHLD, SIGUSR1, SIGUSR2, SIGALRM,
                             SIGWINCH}) {
        sigaddset(&set, signal);
    }
    return set;
}

// Blocks the host's signals on the calling thread for its lifetime; wrap every thread start in one.
class ScopedHostSignalsBlocked {
public:
    ScopedHostSignalsBlocked() noexcept {
        const sigset_t set = host_signal_set();
        restore_ = pthread_sigmask(SIG_BLOCK, &set, &previous_) == 0;
    }
    ~ScopedHostSignalsBlocked() {
        if (restore_) (void)pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }
    ScopedHostSignalsBlocked(const ScopedHostSignalsBlocked&) = delete;
    ScopedHostSignalsBlocked& operator=(const ScopedHostSignalsBlocked&) = delete;

private:
    sigset_t previous_{};
    bool restore_ = false;
};

}  // namespace tindervox::util
