// Starts the Python relay stand-in (tests/relay_standin/relay_standin.py) under /usr/bin/python3
// for one test, reads the port it prints, reads its JSON report, and stops it at the end.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/scratch_directory.h"

extern char** environ;

namespace tindervox_relay::testing {

struct StandInOptions {
    std::string mode = "normal";
    std::string host = "127.0.0.1";
    bool tls = false;
    // The name or IP in the server certificate; the listening host when empty.
    std::string cert_host{};
    bool expired = false;
    std::optional<std::string> expected_token{};
    std::string error_code{};
    std::string error_message{};
    // Further options as the stand-in's command line writes them ("--spray-ms", "500").
    std::vector<std::string> extra_args{};
};

class StandIn {
public:
    explicit StandIn(const StandInOptions& options) : dir_("tdv-relay-standin") {
        std::vector<std::string> args{"/usr/bin/python3", TDV_RELAY_STANDIN, "--mode", options.mode, "--host",
                                      options.host, "--report", report_path()};
        if (options.tls) {
            args.insert(args.end(), {"--tls-dir", dir_.path().string()});
            if (!options.cert_host.empty()) args.insert(args.end(), {"--cert-host", options.cert_host});
            if (options.expired) args.emplace_back("--expired");
        }
        if (options.expected_token) args.insert(args.end(), {"--expected-token", *options.expected_token});
        if (!options.error_code.empty()) args.insert(args.end(), {"--error-code", options.error_code});
        if (!options.error_message.empty()) args.insert(args.end(), {"--error-message", options.error_message});
        args.insert(args.end(), options.extra_args.begin(), options.extra_args.end());

        int pipe_fds[2];
        if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const int spawned = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(pipe_fds[1]);
        if (spawned != 0) {
            ::close(pipe_fds[0]);
            throw std::runtime_error("cannot start the relay stand-in");
        }
        // The stand-in prints its port once its interpreter has loaded the WebRTC stack: a second
        // or two on an idle machine, tens of seconds on a busy one. The limit only tells a slow
        // start from one that will never come.
        std::string line;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            pollfd entry{pipe_fds[0], POLLIN, 0};
            if (::poll(&entry, 1, 100) <= 0) continue;
            char c = 0;
            if (::read(pipe_fds[0], &c, 1) != 1) break;
            line += c;
        }
        ::close(pipe_fds[0]);
        if (line.find('\n') != std::string::npos) port_ = static_cast<std::uint16_t>(std::stoi(line));
    }
    StandIn(const StandIn&) = delete;
    StandIn& operator=(const StandIn&) = delete;
    ~StandIn() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            // A frozen stand-in takes the signal once it runs again.
            ::kill(pid_, SIGCONT);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }

    // False when the stand-in could not listen (for instance on ::1 where IPv6 is off).
    [[nodiscard]] bool started() const noexcept { return port_ != 0; }
    [[nodiscard]] std::uint16_t port() const noexcept { return port_; }
    // Stops the whole process (SIGSTOP), as a relay that hangs: its sockets stay open and take
    // what is sent, and nothing answers.
    void freeze() const {
        if (pid_ > 0) ::kill(pid_, SIGSTOP);
    }
    void thaw() const {
        if (pid_ > 0) ::kill(pid_, SIGCONT);
    }
    [[nodiscard]] std::string ca_path() const { return (dir_.path() / "ca.pem").string(); }

    [[nodiscard]] nlohmann::json report() const {
        std::ifstream in(report_path());
        std::stringstream text;
        text << in.rdbuf();
        return nlohmann::json::parse(text.str());
    }

    // The report once `condition` holds for it, or the last one read after `timeout` (a limit for
    // a report that will never come: on a busy machine the stand-in can take seconds to write it).
    template <class Condition>
    nlohmann::json report_when(Condition condition, std::chrono::milliseconds timeout = std::chrono::seconds(60)) const {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            auto current = report();
            if (condition(current) || std::chrono::steady_clock::now() >= deadline) return current;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

private:
    [[nodiscard]] std::string report_path() const { return (dir_.path() / "report.json").string(); }

    tindervox::test::ScratchDirectory dir_;
    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
};

}  // namespace tindervox_relay::testing
