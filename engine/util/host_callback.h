// The scope of every call the engine makes into its host's code (a Python or C callback). On a
// thread the engine started (the host's own threads are left as they are):
// - The call runs with the signal mask of the host thread that started the session (recorded as the
//   start spawned the engine's threads, named_thread.h), set whole: what the host blocked stays
//   blocked, what it left open may be delivered to this thread during the call (and run the host's
//   handler here), and a program the callback starts (fork and exec, posix_spawn, system, or
//   Python's subprocess, which may use vfork) begins with the host's mask. The thread's own mask,
//   with the host's signals blocked (host_signals.h), comes back when the call returns.
// - A process the callback forked ends as soon as the call returns to the engine in it: its copy of
//   the engine has none of the parent's other threads and shares the parent's descriptors and
//   queues, so it must touch neither. It exits at once, 0 or, for a call that failed, 1.
#pragma once

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include "engine/util/named_thread.h"

namespace tindervox::util {

class [[nodiscard]] HostCallbackScope {
public:
    HostCallbackScope() noexcept {
        const sigset_t* host = host_signal_mask();
        if (host == nullptr) return;
        process_ = ::getpid();
        restore_ = pthread_sigmask(SIG_SETMASK, host, &previous_) == 0;
    }
    ~HostCallbackScope() {
        if (restore_) (void)pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }
    HostCallbackScope(const HostCallbackScope&) = delete;
    HostCallbackScope& operator=(const HostCallbackScope&) = delete;

    // Call as the callback has returned: in a process it forked, never returns.
    void end_forked_child(bool failed) const noexcept {
        if (process_ != 0 && ::getpid() != process_) ::_exit(failed ? 1 : 0);
    }

private:
    pid_t process_ = 0;
    sigset_t previous_{};
    bool restore_ = false;
};

}  // namespace tindervox::util
