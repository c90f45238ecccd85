// NamedThread: a worker thread that carries its full name in a process-wide registry, hands the OS
// the first 15 bytes, and turns an exception escaping its body into a panic outcome.
#pragma once

#include <signal.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tindervox::util {

// An exception that escaped a thread body: its what() text, or "unknown exception".
struct ThreadPanic {
    std::string message;

    [[nodiscard]] std::string to_string() const { return message; }
};

// Longest thread name the OS keeps (Linux: 16 bytes with the terminator).
inline constexpr std::size_t kOsThreadNameBytes = 15;

// Owned by the thread that spawned it (or whoever it was moved to); every method is called from the
// owner's side, never from the thread itself, except name().
class NamedThread {
public:
    // Starts `body` on a new thread called `name`. The name is in live_thread_names() before this
    // returns and leaves it when the body has ended. Fails with the system's text when the thread
    // cannot be created, and refuses an empty body. The body may own move-only handles; what it
    // captured is destroyed on the thread when the body ends.
    [[nodiscard]] static std::expected<NamedThread, std::string> spawn(
        std::string name, std::move_only_function<void()> body);

    NamedThread(NamedThread&& other) noexcept = default;
    // Joins the thread this one held first (its outcome is discarded), like the destructor.
    NamedThread& operator=(NamedThread&& other) noexcept;
    NamedThread(const NamedThread&) = delete;
    NamedThread& operator=(const NamedThread&) = delete;

    // Safety net: joins a thread that was neither joined nor detached, discarding a panic.
    ~NamedThread();

    // Waits for the body to end: success, or the panic that ended it. Joining again returns the
    // same outcome; joining a detached thread (or a moved-from handle) fails with a ThreadPanic
    // that says so, since its outcome is unknown.
    [[nodiscard]] std::expected<void, ThreadPanic> join();

    // Whether the body has ended (its registry entry is gone by then).
    [[nodiscard]] bool is_finished() const noexcept;

    // Whether join() would wait for a thread: not joined, detached or moved from.
    [[nodiscard]] bool joinable() const noexcept { return thread_.joinable(); }

    // Lets the thread end on its own; it keeps what it shares with this handle alive itself and
    // still removes its registry entry when the body ends.
    void detach();

    [[nodiscard]] const std::string& name() const noexcept;

private:
    struct Shared;
    explicit NamedThread(std::shared_ptr<Shared> shared);
    // The thread's whole life: name, body, panic capture, release, deregistration.
    static void run(Shared& shared, std::move_only_function<void()>& body);
    void join_quietly() noexcept;

    std::shared_ptr<Shared> shared_;
    std::thread thread_;
    bool detached_ = false;
};

// A test hook: while one lives, NamedThread::spawn of a thread named exactly `name` fails with
// `text`, as if the system had refused to create it; nothing is started or registered. The first
// `spared` such spawns go through untouched, so a test can refuse the third of three threads of one
// name. Scopes may overlap (the oldest matching one decides) and hold for spawns on every thread.
class ScopedThreadSpawnFailure {
public:
    ScopedThreadSpawnFailure(std::string name, std::string text, std::size_t spared = 0);
    ~ScopedThreadSpawnFailure();
    ScopedThreadSpawnFailure(const ScopedThreadSpawnFailure&) = delete;
    ScopedThreadSpawnFailure& operator=(const ScopedThreadSpawnFailure&) = delete;

private:
    std::uint64_t key_;
};

// A test hook: while one lives, a thread named exactly `name` is spawned as usual but ends at once
// with the panic `text` instead of running its body (the body is released on the thread, as after a
// panic). Shares the rules of ScopedThreadSpawnFailure.
class ScopedThreadPanic {
public:
    ScopedThreadPanic(std::string name, std::string text);
    ~ScopedThreadPanic();
    ScopedThreadPanic(const ScopedThreadPanic&) = delete;
    ScopedThreadPanic& operator=(const ScopedThreadPanic&) = delete;

private:
    std::uint64_t key_;
};

// A test hook: while one lives, a thread named exactly `name` is spawned as usual but waits `delay`
// before it begins its body, as a thread that a busy system gets round to running late would.
// Shares the rules of ScopedThreadSpawnFailure.
class ScopedThreadStartDelay {
public:
    ScopedThreadStartDelay(std::string name, std::chrono::nanoseconds delay);
    ~ScopedThreadStartDelay();
    ScopedThreadStartDelay(const ScopedThreadStartDelay&) = delete;
    ScopedThreadStartDelay& operator=(const ScopedThreadStartDelay&) = delete;

private:
    std::uint64_t key_;
};

// Full names of the NamedThreads whose bodies are running, in spawn order.
[[nodiscard]] std::vector<std::string> live_thread_names();

// The full name when called on a NamedThread's body, otherwise nothing.
[[nodiscard]] std::optional<std::string> current_thread_name();

// On a NamedThread, the signal mask of the host thread whose call started it: a thread spawned by a
// host's thread records that thread's mask as it is spawned, and one spawned by a NamedThread takes
// its spawner's. Null on a host's own thread.
[[nodiscard]] const sigset_t* host_signal_mask() noexcept;

// Whether the calling thread runs a NamedThread's body (a thread the engine started).
[[nodiscard]] bool on_named_thread() noexcept;

}  // namespace tindervox::util
