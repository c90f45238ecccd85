// Starting and reaping a sidecar child with fork and exec: the pipes are close-on-exec, the child
// lets no descriptor above 2 through the exec, and waitpid runs exactly once per child.
#include "engine/runtime/sidecar/sidecar_child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/close_range.h>
#include <sys/prctl.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string_view>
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

// What the forked child needs, all made before the fork: after it the child may only make
// async-signal-safe calls, so it allocates nothing.
struct ExecPlan {
    // The paths to try in order: the program itself when it names a directory, else one per PATH
    // entry, as execvp would.
    std::vector<std::string> candidates;
    std::vector<char*> argv;
    pid_t parent_pid = -1;
    int child_stdin = -1;
    int child_stdout = -1;
    // Where the child reports the errno of a failed start; close-on-exec, so a start that reaches
    // the program closes it silently.
    int report = -1;
    // Where to stop marking descriptors when the system cannot mark them all at once.
    int descriptor_limit = 0;
};

std::vector<std::string> exec_candidates(const std::string& program) {
    if (program.find('/') != std::string::npos) return {program};
    const char* path = std::getenv("PATH");
    const std::string_view entries = path != nullptr ? path : "/bin:/usr/bin";
    std::vector<std::string> candidates;
    std::size_t begin = 0;
    for (;;) {
        const std::size_t end = std::min(entries.find(':', begin), entries.size());
        const std::string_view directory = entries.substr(begin, end - begin);
        candidates.push_back(directory.empty() ? program : fmt::format("{}/{}", directory, program));
        if (end == entries.size()) break;
        begin = end + 1;
    }
    return candidates;
}

// Binds the calling (forked) child to the life of the thread that forked it: on Linux the kernel
// sends it SIGKILL when that thread ends, the process's death included. The runtime layer cannot
// reach the platform interface, so the one Linux call lives here; other systems have no per-child
// equivalent and rely on the host's reaping. False when the parent had already gone before the
// binding took hold. Async-signal-safe.
bool bind_to_parent_life(pid_t parent_pid) noexcept {
#ifdef __linux__
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) return false;
#endif
    return ::getppid() == parent_pid;
}

[[noreturn]] void report_and_exit(int report, int error) noexcept {
    (void)!::write(report, &error, sizeof(error));
    ::_exit(127);
}

// The forked child: its own process group, bound to its parent, default SIGPIPE and an empty
// signal mask, the pipes on 0 and 1, the null device on 2, nothing else inherited, then the program.
[[noreturn]] void exec_child(const ExecPlan& plan) noexcept {
    if (::setpgid(0, 0) != 0) report_and_exit(plan.report, errno);
    if (!bind_to_parent_life(plan.parent_pid)) ::_exit(127);

    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    if (::sigaction(SIGPIPE, &default_action, nullptr) != 0) report_and_exit(plan.report, errno);
    sigset_t empty;
    sigemptyset(&empty);
    if (::sigprocmask(SIG_SETMASK, &empty, nullptr) != 0) report_and_exit(plan.report, errno);

    if (::dup2(plan.child_stdin, STDIN_FILENO) < 0 || ::dup2(plan.child_stdout, STDOUT_FILENO) < 0) {
        report_and_exit(plan.report, errno);
    }
    const int null_device = ::open("/dev/null", O_WRONLY);
    if (null_device < 0) report_and_exit(plan.report, errno);
    if (null_device != STDERR_FILENO) {
        if (::dup2(null_device, STDERR_FILENO) < 0) report_and_exit(plan.report, errno);
        ::close(null_device);
    }
    // Descriptors some library opened without close-on-exec must not reach the program either;
    // marking them keeps the report descriptor usable until the exec.
    if (::close_range(STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
        for (int fd = STDERR_FILENO + 1; fd < plan.descriptor_limit; ++fd) (void)::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }

    int error = ENOENT;
    bool denied = false;
    for (const std::string& candidate : plan.candidates) {
        ::execve(candidate.c_str(), plan.argv.data(), environ);
        error = errno;
        if (error == EACCES) {
            denied = true;
        } else if (error != ENOENT && error != ENOTDIR) {
            break;
        }
    }
    report_and_exit(plan.report, denied && (error == ENOENT || error == ENOTDIR) ? EACCES : error);
}

// pidfd_send_signal's flag for the process group of the pidfd's process (Linux 6.9); older
// headers lack it.
constexpr unsigned kPidfdSignalProcessGroup = 1U << 2;

// A pidfd of the child: readable once it has exited. -1 where the system has none.
int open_exit_fd(pid_t pid) noexcept {
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    return -1;
#endif
}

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

    auto report_pipe = make_pipe();
    if (!report_pipe) return util::fail(std::move(report_pipe.error()));
    auto& [report_read, report_write] = *report_pipe;

    ExecPlan plan;
    plan.candidates = exec_candidates(program);
    plan.argv.reserve(arguments.size() + 2);
    plan.argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& argument : arguments) plan.argv.push_back(const_cast<char*>(argument.c_str()));
    plan.argv.push_back(nullptr);
    plan.parent_pid = ::getpid();
    plan.child_stdin = child_stdin.get();
    plan.child_stdout = child_stdout.get();
    plan.report = report_write.get();
    plan.descriptor_limit = static_cast<int>(std::clamp(::sysconf(_SC_OPEN_MAX), 1024L, 65536L));

    const pid_t pid = ::fork();
    if (pid < 0) return util::fail(system_error_text(errno));
    if (pid == 0) exec_child(plan);

    // The child does the same first thing; whichever runs first, the group exists before anyone
    // can signal it. Refused with EACCES once the child has started the program, by which time
    // it has made the group itself.
    (void)::setpgid(pid, pid);
    report_write.reset();
    int error = 0;
    ssize_t got = 0;
    do {
        got = ::read(report_read.get(), &error, sizeof(error));
    } while (got < 0 && errno == EINTR);
    if (got == static_cast<ssize_t>(sizeof(error))) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return util::fail(system_error_text(error));
    }

    SidecarChildProcess child(pid, std::move(host_stdin), std::move(host_stdout), UniqueFd(open_exit_fd(pid)));

    const int flags = ::fcntl(child.stdin_.get(), F_GETFL);
    if (flags < 0 || ::fcntl(child.stdin_.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
        return util::fail(system_error_text(errno));
    }
    return child;
}

SidecarChildProcess::SidecarChildProcess(pid_t pid, UniqueFd stdin_fd, UniqueFd stdout_fd,
                                         UniqueFd exit_fd) noexcept
    : pid_(pid), stdin_(std::move(stdin_fd)), stdout_(std::move(stdout_fd)), exit_fd_(std::move(exit_fd)) {}

SidecarChildProcess::SidecarChildProcess(SidecarChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      exit_fd_(std::move(other.exit_fd_)),
      collected_hook_(std::move(other.collected_hook_)),
      exit_status_(std::exchange(other.exit_status_, std::nullopt)) {}

SidecarChildProcess::~SidecarChildProcess() {
    if (pid_ <= 0 || exit_status_) return;
    (void)kill();
    (void)wait();
}

int SidecarChildProcess::kill_group(bool reaped) noexcept {
    // Through the pidfd where the system can: it names the group the child led even after the
    // system reaped the child (an application that ignores SIGCHLD), and never a group that
    // another process leads under a reused id.
#ifdef SYS_pidfd_send_signal
    if (exit_fd_.get() >= 0) {
        if (::syscall(SYS_pidfd_send_signal, exit_fd_.get(), SIGKILL, nullptr, kPidfdSignalProcessGroup) == 0) {
            return 0;
        }
        if (errno != EINVAL && errno != ENOSYS) return errno;
    }
#endif
    // By the process id: while the child is not reaped its group id cannot be given to anyone
    // else, so this reaches only what the child started. Once reaped, nothing is sent.
    if (reaped) return ESRCH;
    return ::kill(-pid_, SIGKILL) == 0 ? 0 : errno;
}

util::Result<SidecarExitStatus, std::string> SidecarChildProcess::collect_exited() {
    (void)kill_group(false);
    int status = 0;
    for (;;) {
        const pid_t got = ::waitpid(pid_, &status, 0);
        if (got == pid_) break;
        if (got < 0 && errno == ECHILD) return reaped_by_the_system();
        if (got < 0 && errno != EINTR) return util::fail(system_error_text(errno));
    }
    exit_status_ = SidecarExitStatus::from_wait_status(status);
    if (collected_hook_) collected_hook_(*exit_status_);
    return *exit_status_;
}

SidecarExitStatus SidecarChildProcess::reaped_by_the_system() {
    // The child is ours and was never waited for, so it can only have been reaped by the system
    // (SIGCHLD ignored): it has exited, how is unknown. What it started in its group goes all the
    // same, where the system can name that group without the process id, which may already name
    // another process.
    (void)kill_group(true);
    exit_status_ = SidecarExitStatus{};
    if (collected_hook_) collected_hook_(*exit_status_);
    return *exit_status_;
}

util::Result<std::optional<SidecarExitStatus>, std::string> SidecarChildProcess::wait_locked(bool block) {
    if (exit_status_) return exit_status_;
    siginfo_t info{};
    const int options = WEXITED | WNOWAIT | (block ? 0 : WNOHANG);
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, options) != 0) {
        if (errno == ECHILD) return std::optional<SidecarExitStatus>(reaped_by_the_system());
        if (errno != EINTR) return util::fail(system_error_text(errno));
    }
    if (info.si_pid == 0) return std::optional<SidecarExitStatus>();
    auto status = collect_exited();
    if (!status) return util::fail(std::move(status.error()));
    return std::optional<SidecarExitStatus>(*status);
}

util::Result<std::optional<SidecarExitStatus>, std::string> SidecarChildProcess::try_wait() {
    std::lock_guard lock(mutex_);
    return wait_locked(false);
}

util::Result<SidecarExitStatus, std::string> SidecarChildProcess::wait() {
    std::lock_guard lock(mutex_);
    auto status = wait_locked(true);
    if (!status) return util::fail(std::move(status.error()));
    return **status;
}

util::Result<void, std::string> SidecarChildProcess::kill() {
    std::lock_guard lock(mutex_);
    if (exit_status_) return util::fail(system_error_text(ESRCH));
    const int group_error = kill_group(false);
    if (group_error == 0) return {};
    // The group is made before the spawn returns; the child alone is only a fallback.
    if (::kill(pid_, SIGKILL) == 0) return {};
    return util::fail(system_error_text(group_error));
}

}  // namespace tindervox::runtime::sidecar
