// The sidecar's child process: started with its standard input and output on fresh pipes and its
// standard error on the null device, inheriting nothing but descriptors 0 to 2, leading a process
// group of its own and bound to the life of the thread that started it, and waited for exactly once.
#pragma once

#include <sys/types.h>

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/runtime/sidecar/unique_fd.h"
#include "engine/util/result.h"

namespace tindervox::runtime::sidecar {

// How a child ended: its exit code, or the signal that ended it; neither when the system reaped
// the child itself (the application ignores SIGCHLD), so that nobody can know.
struct SidecarExitStatus {
    std::optional<int> code;
    std::optional<int> signal;

    [[nodiscard]] static SidecarExitStatus from_wait_status(int status) noexcept;
    [[nodiscard]] bool success() const noexcept { return code == 0; }
    [[nodiscard]] bool known() const noexcept { return code.has_value() || signal.has_value(); }
    // "exit code 0", "signal 9", "unknown exit status".
    [[nodiscard]] std::string to_string() const;
    friend bool operator==(const SidecarExitStatus&, const SidecarExitStatus&) = default;
};

// Errors are the system's text for the failed call.
//
// Threads: `try_wait`, `wait` and `kill` may be called from any thread; each collects or signals the
// child under one lock, so that a kill never reaches a process id that was already given back.
class SidecarChildProcess {
public:
    // Called once, under the child's lock, on the thread that collected the child.
    using CollectedHook = std::function<void(const SidecarExitStatus&)>;

    // Starts `program` (looked up in PATH when it has no '/') with `arguments`. The child gets an
    // empty signal mask and SIGPIPE at its default action, whatever the caller had; it leads a new
    // process group (its own pid), so a terminal's interrupt aimed at the caller's group misses it
    // and a kill can end everything it started; and it is killed when the calling thread ends
    // (Linux), so call this from a thread that outlives the child. The host's end of the child's
    // standard input is non-blocking so that a stop can interrupt a write to a child that does not
    // read.
    [[nodiscard]] static util::Result<SidecarChildProcess, std::string> spawn(
        const std::string& program, const std::vector<std::string>& arguments);

    SidecarChildProcess(SidecarChildProcess&& other) noexcept;
    SidecarChildProcess& operator=(SidecarChildProcess&&) = delete;
    SidecarChildProcess(const SidecarChildProcess&) = delete;
    SidecarChildProcess& operator=(const SidecarChildProcess&) = delete;
    // Safety net: a child still not waited for is killed and waited for, so none is left behind
    // as a zombie.
    ~SidecarChildProcess();

    [[nodiscard]] pid_t pid() const noexcept { return pid_; }
    // Readable once the child has exited (a pidfd); -1 where the system has none.
    [[nodiscard]] int exit_fd() const noexcept { return exit_fd_.get(); }

    // The host's ends of the pipes; each can be taken once. `stdin_fd` only looks.
    [[nodiscard]] UniqueFd take_stdin() noexcept { return std::move(stdin_); }
    [[nodiscard]] UniqueFd take_stdout() noexcept { return std::move(stdout_); }
    [[nodiscard]] int stdin_fd() const noexcept { return stdin_.get(); }

    // Set before the child is shared with another thread.
    void on_collected(CollectedHook hook) { collected_hook_ = std::move(hook); }

    // Collecting a child that has exited first kills whatever is left of its process group, then
    // reaps it: nothing the sidecar started outlives it.
    // The exit status when the child has ended (it is then collected), nothing while it runs.
    [[nodiscard]] util::Result<std::optional<SidecarExitStatus>, std::string> try_wait();
    // Blocks until the child has ended, then collects it.
    [[nodiscard]] util::Result<SidecarExitStatus, std::string> wait();
    // SIGKILL to the child's whole process group. Refused once the child has been collected,
    // since its id may then name another process.
    [[nodiscard]] util::Result<void, std::string> kill();

private:
    SidecarChildProcess(pid_t pid, UniqueFd stdin_fd, UniqueFd stdout_fd, UniqueFd exit_fd) noexcept;

    // With the lock held and the child exited but not yet reaped.
    util::Result<SidecarExitStatus, std::string> collect_exited();
    // With the lock held: the system reaped the child itself; its status is unknown.
    SidecarExitStatus reaped_by_the_system();
    // With the lock held: SIGKILL to the process group the child leads (led, once `reaped`). 0 or
    // the errno.
    int kill_group(bool reaped) noexcept;
    util::Result<std::optional<SidecarExitStatus>, std::string> wait_locked(bool block);

    pid_t pid_ = -1;
    UniqueFd stdin_;
    UniqueFd stdout_;
    UniqueFd exit_fd_;
    CollectedHook collected_hook_;
    std::mutex mutex_;
    std::optional<SidecarExitStatus> exit_status_;
};

}  // namespace tindervox::runtime::sidecar
