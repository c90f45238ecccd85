// Starting and reaping a sidecar child with posix_spawn: the pipes are close-on-exec, the spawn
// closes every descriptor above 2 in the child, and waitpid runs exactly once per child.
#include "engine/runtime/sidecar/sidecar_child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "engine/runtime/sidecar/sidecar_host_error.h"

namespace tindervox::runtime::sidecar {

namespace {

// A pipe end that landed on 0, 1 or 2 (the host's own standard streams were closed) would be
// overwritten by the dup2 of another end in the child; move it above the standard streams.
util::Result<UniqueFd, std::string> above_stdio(UniqueFd fd) {
    if (fd.get() > STDERR_FILENO) return fd;
    const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (moved < 0) return util::fail(system_error_text(errno));
    return UniqueFd(moved);
}

util::Result<std::pair<UniqueFd, UniqueFd>, std::string> make_pipe() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return util::fail(system_error_text(errno));
    UniqueFd read_end(ends[0]);
    UniqueFd write_end(ends[1]);
    auto read_moved = above_stdio(std::move(read_end));
    if (!read_moved) return util::fail(std::move(read_moved.error()));
    auto write_moved = above_stdio(std::move(write_end));
    if (!write_moved) return util::fail(std::move(write_moved.error()));
    return std::pair{std::move(*read_moved), std::move(*write_moved)};
}

// posix_spawn's attribute and file-action objects, destroyed on every path.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    bool actions_ready = false;
    bool attributes_ready = false;

    SpawnSetup() = default;
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
    ~SpawnSetup() {
        if (actions_ready) posix_spawn_file_actions_destroy(&actions);
        if (attributes_ready) posix_spawnattr_destroy(&attributes);
    }

    // Returns 0 or an errno value.
    int prepare(int child_stdin, int child_stdout) {
        if (int rc = posix_spawn_file_actions_init(&actions); rc != 0) return rc;
        actions_ready = true;
        if (int rc = posix_spawn_file_actions_adddup2(&actions, child_stdin, STDIN_FILENO); rc != 0) {
            return rc;
        }
        if (int rc = posix_spawn_file_actions_adddup2(&actions, child_stdout, STDOUT_FILENO);
            rc != 0) {
            return rc;
        }
        if (int rc = posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null",
                                                      O_WRONLY, 0);
            rc != 0) {
            return rc;
        }
        // Descriptors some library opened without close-on-exec must not reach the child either.
        if (int rc = posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
            rc != 0) {
            return rc;
        }

        if (int rc = posix_spawnattr_init(&attributes); rc != 0) return rc;
        attributes_ready = true;
        sigset_t empty;
        sigemptyset(&empty);
        sigset_t pipe_only;
        sigemptyset(&pipe_only);
        sigaddset(&pipe_only, SIGPIPE);
        if (int rc = posix_spawnattr_setsigmask(&attributes, &empty); rc != 0) return rc;
        if (int rc = posix_spawnattr_setsigdefault(&attributes, &pipe_only); rc != 0) return rc;
        return posix_spawnattr_setflags(&attributes,
                                        POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }
};

}  // namespace

SidecarExitStatus SidecarExitStatus::from_wait_status(int status) noexcept {
    SidecarExitStatus result;
    if (WIFEXITED(status)) result.code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    return result;
}

std::string SidecarExitStatus::to_string() const {
    if (code) return fmt::format("exit code {}", *code);
    if (signal) return fmt::format("signal {}", *signal);
    return "unknown exit status";
}

util::Result<SidecarChildProcess, std::string> SidecarChildProcess::spawn(
    const std::string& program, const std::vector<std::string>& arguments) {
    auto stdin_pipe = make_pipe();
    if (!stdin_pipe) return util::fail(std::move(stdin_pipe.error()));
    auto stdout_pipe = make_pipe();
    if (!stdout_pipe) return util::fail(std::move(stdout_pipe.error()));
    auto& [child_stdin, host_stdin] = *stdin_pipe;
    auto& [host_stdout, child_stdout] = *stdout_pipe;

    SpawnSetup setup;
    if (int rc = setup.prepare(child_stdin.get(), child_stdout.get()); rc != 0) {
        return util::fail(system_error_text(rc));
    }

    std::vector<char*> argv;
    argv.reserve(arguments.size() + 2);
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    pid_t pid = -1;
    if (int rc = posix_spawnp(&pid, program.c_str(), &setup.actions, &setup.attributes, argv.data(),
                              environ);
        rc != 0) {
        return util::fail(system_error_text(rc));
    }
    SidecarChildProcess child(pid, std::move(host_stdin), std::move(host_stdout));

    const int flags = ::fcntl(child.stdin_.get(), F_GETFL);
    if (flags < 0 || ::fcntl(child.stdin_.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
        return util::fail(system_error_text(errno));
    }
    return child;
}

SidecarChildProcess::SidecarChildProcess(pid_t pid, UniqueFd stdin_fd, UniqueFd stdout_fd) noexcept
    : pid_(pid), stdin_(std::move(stdin_fd)), stdout_(std::move(stdout_fd)) {}

SidecarChildProcess::SidecarChildProcess(SidecarChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      exit_status_(std::exchange(other.exit_status_, std::nullopt)) {}

SidecarChildProcess::~SidecarChildProcess() {
    if (pid_ <= 0 || exit_status_) return;
    (void)kill();
    (void)wait();
}

util::Result<std::optional<SidecarExitStatus>, std::string> SidecarChildProcess::try_wait() {
    if (exit_status_) return exit_status_;
    int status = 0;
    for (;;) {
        const pid_t got = ::waitpid(pid_, &status, WNOHANG);
        if (got == pid_) {
            exit_status_ = SidecarExitStatus::from_wait_status(status);
            return exit_status_;
        }
        if (got == 0) return std::optional<SidecarExitStatus>();
        if (errno != EINTR) return util::fail(system_error_text(errno));
    }
}

util::Result<SidecarExitStatus, std::string> SidecarChildProcess::wait() {
    if (exit_status_) return *exit_status_;
    int status = 0;
    for (;;) {
        const pid_t got = ::waitpid(pid_, &status, 0);
        if (got == pid_) {
            exit_status_ = SidecarExitStatus::from_wait_status(status);
            return *exit_status_;
        }
        if (got < 0 && errno != EINTR) return util::fail(system_error_text(errno));
    }
}

util::Result<void, std::string> SidecarChildProcess::kill() {
    if (exit_status_) return util::fail(system_error_text(ESRCH));
    if (::kill(pid_, SIGKILL) != 0) return util::fail(system_error_text(errno));
    return {};
}

}  // namespace tindervox::runtime::sidecar
