// A real child process that sleeps under a name of its own until the test lets it go, for tests of
// what the platform reads about real processes (start times, names).
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>
#include <thread>
#include <utility>

namespace tindervox::platform::test {

class ChildProcess {
public:
    // `name` must be at most 15 bytes, the most a Linux process name holds. Returns once the child
    // carries the name (or after a generous timeout, leaving pid() to fail the test's checks).
    explicit ChildProcess(const char* name) {
        pid_ = fork();
        if (pid_ == 0) {
            // Only async-signal-safe calls between fork and exit.
            prctl(PR_SET_NAME, name);
            for (;;) pause();
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (pid_ > 0 && current_name() != name && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess() {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }

    [[nodiscard]] std::int32_t pid() const { return pid_; }

private:
    std::string current_name() const {
        std::ifstream comm("/proc/" + std::to_string(pid_) + "/comm");
        std::string line;
        std::getline(comm, line);
        return line;
    }

    pid_t pid_ = -1;
};

}  // namespace tindervox::platform::test
