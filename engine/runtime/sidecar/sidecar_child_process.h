// The sidecar's child process: started with its standard input and output on fresh pipes and its
// standard error on the null device, inheriting nothing but descriptors 0 to 2, and waited for
// exactly once.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "engine/runtime/sidecar/unique_fd.h"
#include "engine/util/result.h"

namespace tindervox::runtime::sidecar {

// How a child ended: its exit code, or the signal that ended it.
struct SidecarExitStatus {
    std::optional<int> code;
    std::optional<int> signal;

    [[nodiscard]] static SidecarExitStatus from_wait_status(int status) noexcept;
    [[nodiscard]] bool success() const noexcept { return code == 0; }
    // "exit code 0", "signal 9".
    [[nodiscard]] std::string to_string() const;
    friend bool operator==(const SidecarExitStatus&, const SidecarExitStatus&) = default;
};

// Errors are the system's text for the failed call.
class SidecarChildProcess {
public:
    // Starts `program` (looked up in PATH when it has no '/') with `arguments`. The child gets an
    // empty signal mask and SIGPIPE at its default action, whatever the caller had. The host's
    // end of the child's standard input is non-blocking so that a stop can interrupt a write to a
    // child that does not read.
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

    // The host's ends of the pipes; each can be taken once.
    [[nodiscard]] UniqueFd take_stdin() noexcept { return std::move(stdin_); }
    [[nodiscard]] UniqueFd take_stdout() noexcept { return std::move(stdout_); }

    // The exit status when the child has ended (it is then waited for), nothing while it runs.
    [[nodiscard]] util::Result<std::optional<SidecarExitStatus>, std::string> try_wait();
    // Blocks until the child has ended.
    [[nodiscard]] util::Result<SidecarExitStatus, std::string> wait();
    // SIGKILL. Refused once the child has been waited for, since its id may then name another
    // process.
    [[nodiscard]] util::Result<void, std::string> kill();

private:
    SidecarChildProcess(pid_t pid, UniqueFd stdin_fd, UniqueFd stdout_fd) noexcept;

    pid_t pid_ = -1;
    UniqueFd stdin_;
    UniqueFd stdout_;
    std::optional<SidecarExitStatus> exit_status_;
};

}  // namespace tindervox::runtime::sidecar
