// A scriptable sidecar for the host tests: speaks the wire protocol on its standard input and
// output and misbehaves in the ways named by its first argument. Its source ends in .cc so that
// the runtime test executable, which globs *.cpp, does not pick up its main().
#include <dirent.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/runtime/sidecar/sidecar_protocol.h"

namespace {

using tindervox::runtime::sidecar::SidecarLimits;
using tindervox::runtime::sidecar::SidecarMessage;
using Kind = tindervox::runtime::sidecar::SidecarMessageKind;

constexpr SidecarLimits kLimits{1024, 1024, 1024, 32u * 1024 * 1024};

bool read_exact(std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        const ssize_t got = ::read(STDIN_FILENO, data, size);
        if (got > 0) {
            data += got;
            size -= static_cast<std::size_t>(got);
        } else if (got == 0 || errno != EINTR) {
            return false;
        }
    }
    return true;
}

void write_exact(const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        const ssize_t put = ::write(STDOUT_FILENO, data, size);
        if (put > 0) {
            data += put;
            size -= static_cast<std::size_t>(put);
        } else if (errno != EINTR) {
            std::_Exit(70);
        }
    }
}

// The next message, or nothing at the end of input (or on a frame this child cannot decode).
std::optional<SidecarMessage> receive() {
    std::uint8_t prefix[4];
    if (!read_exact(prefix, sizeof(prefix))) return std::nullopt;
    const std::uint32_t length = prefix[0] | (prefix[1] << 8) | (prefix[2] << 16) |
                                 (static_cast<std::uint32_t>(prefix[3]) << 24);
    std::vector<std::uint8_t> body(length);
    if (!read_exact(body.data(), body.size())) return std::nullopt;
    auto message = SidecarMessage::decode(body, kLimits);
    if (!message) return std::nullopt;
    return std::move(*message);
}

void send(const SidecarMessage& message) {
    auto body = message.encode(kLimits);
    if (!body) std::_Exit(71);
    const auto length = static_cast<std::uint32_t>(body->size());
    const std::uint8_t prefix[4] = {static_cast<std::uint8_t>(length),
                                    static_cast<std::uint8_t>(length >> 8),
                                    static_cast<std::uint8_t>(length >> 16),
                                    static_cast<std::uint8_t>(length >> 24)};
    write_exact(prefix, sizeof(prefix));
    write_exact(body->data(), body->size());
}

std::vector<std::uint8_t> bytes_of(std::string_view text) {
    return std::vector<std::uint8_t>(text.begin(), text.end());
}

void send_kind(Kind kind, std::string_view payload = {}) {
    SidecarMessage message;
    message.signal_id = "test.sidecar.child.v1";
    message.payload = bytes_of(payload);
    message.kind = kind;
    send(message);
}

// Waits for one message of `kind`; anything else (or the end of input) ends the child.
SidecarMessage expect(Kind kind) {
    auto message = receive();
    if (!message || message->kind != kind) std::_Exit(72);
    return std::move(*message);
}

// Hello, Manifest, Configure, Ready; returns the configuration.
std::vector<std::uint8_t> handshake(std::string_view manifest) {
    expect(Kind::Hello);
    send_kind(Kind::Hello);
    send_kind(Kind::Manifest, manifest);
    auto configure = expect(Kind::Configure);
    send_kind(Kind::Ready);
    return std::move(configure.payload);
}

// Echoes every Signal (the signal id "config" is answered with the configuration instead), sends
// `observations` Observation messages and one Error before each echo, and answers Close or Cancel
// with Closed, then exits with `close_status`.
[[noreturn]] void serve(const std::vector<std::uint8_t>& configuration, int observations, int close_status = 0) {
    while (auto message = receive()) {
        if (message->kind == Kind::Close || message->kind == Kind::Cancel) {
            if (observations > 0) send_kind(Kind::Observation, "closing");
            send_kind(Kind::Closed);
            std::exit(close_status);
        }
        if (message->kind != Kind::Signal) continue;
        if (observations > 0) {
            for (int i = 0; i < observations; ++i) send_kind(Kind::Observation, "busy");
            send_kind(Kind::Error, "not really");
        }
        if (message->signal_id == "config") message->payload = configuration;
        send(*message);
    }
    std::exit(0);
}

// What the child inherited: its open descriptors, SIGPIPE's action, its signal mask and where its
// standard error goes.
std::string inheritance_report() {
    std::string fds;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        const int own = ::dirfd(dir);
        std::vector<int> open_fds;
        while (dirent* entry = ::readdir(dir)) {
            if (entry->d_name[0] == '.') continue;
            const int fd = std::atoi(entry->d_name);
            if (fd != own) open_fds.push_back(fd);
        }
        ::closedir(dir);
        std::sort(open_fds.begin(), open_fds.end());
        for (const int fd : open_fds) fds += (fds.empty() ? "" : ",") + std::to_string(fd);
    }
    struct sigaction action {};
    ::sigaction(SIGPIPE, nullptr, &action);
    sigset_t mask;
    ::sigprocmask(SIG_BLOCK, nullptr, &mask);
    bool mask_empty = true;
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sigismember(&mask, sig) == 1) mask_empty = false;
    }
    char target[256] = {};
    const ssize_t n = ::readlink("/proc/self/fd/2", target, sizeof(target) - 1);
    return "fds=" + fds + ";sigpipe=" + (action.sa_handler == SIG_DFL ? "default" : "changed") +
           ";mask=" + (mask_empty ? "empty" : "blocked") +
           ";stderr=" + std::string(target, n > 0 ? static_cast<std::size_t>(n) : 0);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string_view mode = argc > 1 ? argv[1] : "echo";
    if (mode == "echo") serve(handshake("echo-manifest"), 0);
    if (mode == "exit-status") serve(handshake("exit-status-manifest"), 0, argc > 2 ? std::atoi(argv[2]) : 1);
    if (mode == "chatty") serve(handshake("chatty-manifest"), argc > 2 ? std::atoi(argv[2]) : 10);
    if (mode == "inherit") {
        const auto report = inheritance_report();
        serve(handshake(report), 0);
    }
    if (mode == "manifest-first") {
        send_kind(Kind::Manifest);
        while (receive()) {
        }
        return 0;
    }
    if (mode == "exit-in-handshake") {
        // Reads Hello, then ends without an answer: exits with `argv[2]`, or aborts ("abort").
        expect(Kind::Hello);
        if (argc > 2 && std::string_view(argv[2]) == "abort") std::abort();
        return argc > 2 ? std::atoi(argv[2]) : 1;
    }
    if (mode == "error-in-handshake") {
        // Answers Hello, then sends an Error carrying `argv[2]` in place of its Manifest.
        expect(Kind::Hello);
        send_kind(Kind::Hello);
        send_kind(Kind::Error, argc > 2 ? argv[2] : "error");
        while (receive()) {
        }
        return 0;
    }
    if (mode == "closes-input-after-hello") {
        // Reads Hello and closes its input before it answers, so the Configure that follows finds
        // nobody to read it; then waits to be killed.
        expect(Kind::Hello);
        ::close(STDIN_FILENO);
        send_kind(Kind::Hello);
        send_kind(Kind::Manifest, "closes-input-manifest");
        for (;;) ::pause();
    }
    if (mode == "silent") {
        while (receive()) {
        }
        return 0;
    }
    if (mode == "deaf") {
        handshake("deaf-manifest");
        for (;;) ::pause();
    }
    if (mode == "exit-mid-read") {
        // Takes the first bytes of the next frame and leaves the rest in the pipe.
        handshake("exit-manifest");
        std::uint8_t prefix[4];
        (void)read_exact(prefix, sizeof(prefix));
        return 3;
    }
    if (mode == "grandchild" || mode == "grandchild-deaf" || mode == "grandchild-exit") {
        // The grandchild keeps the standard streams open long after this child has gone. This
        // child then answers Close, never answers, or exits at once after the handshake.
        const pid_t grandchild = ::fork();
        if (grandchild == 0) {
            ::sleep(60);
            std::_Exit(0);
        }
        auto configuration = handshake(std::to_string(grandchild));
        if (mode == "grandchild-exit") return 0;
        if (mode == "grandchild-deaf") {
            for (;;) ::pause();
        }
        serve(configuration, 0);
    }
    if (mode == "slow-hello") {
        // Waits before it answers the handshake, so a start is still spawning it for a while.
        ::usleep(static_cast<useconds_t>((argc > 2 ? std::atoi(argv[2]) : 300) * 1000));
        serve(handshake("slow-manifest"), 0);
    }
    if (mode == "slow-steps") {
        // Answers each step of the handshake `argv[2]` ms late.
        const auto late = static_cast<useconds_t>((argc > 2 ? std::atoi(argv[2]) : 1000) * 1000);
        expect(Kind::Hello);
        ::usleep(late);
        send_kind(Kind::Hello);
        ::usleep(late);
        send_kind(Kind::Manifest, "slow-steps-manifest");
        auto configure = expect(Kind::Configure);
        ::usleep(late);
        send_kind(Kind::Ready);
        serve(configure.payload, 0);
    }
    if (mode == "flood-then-exit" || mode == "flood-then-exit-setsid") {
        // A grandchild (in this child's group, or in a session of its own) floods the output with
        // Observation messages for up to 30 s while this child exits with 0 soon after Ready.
        handshake("flood-manifest");
        const pid_t grandchild = ::fork();
        if (grandchild == 0) {
            if (mode == "flood-then-exit-setsid") (void)::setsid();
            const std::time_t until = std::time(nullptr) + 30;
            while (std::time(nullptr) < until) send_kind(Kind::Observation, "flood");
            std::_Exit(0);
        }
        ::usleep(50'000);
        return 0;
    }
    if (mode == "late-closed") {
        // Answers Close `argv[2]` ms late, then lingers `argv[3]` ms before it exits.
        handshake("late-closed-manifest");
        while (auto message = receive()) {
            if (message->kind != Kind::Close && message->kind != Kind::Cancel) continue;
            ::usleep(static_cast<useconds_t>((argc > 2 ? std::atoi(argv[2]) : 500) * 1000));
            send_kind(Kind::Closed);
            ::usleep(static_cast<useconds_t>((argc > 3 ? std::atoi(argv[3]) : 5000) * 1000));
            return 0;
        }
        return 0;
    }
    if (mode == "stray-then-exit") {
        // After the first signal: four unsolicited Hello messages, then the end of output.
        handshake("stray-manifest");
        expect(Kind::Signal);
        for (int i = 0; i < 4; ++i) send_kind(Kind::Hello);
        return 0;
    }
    std::fprintf(stderr, "unknown mode\n");
    return 64;
}
