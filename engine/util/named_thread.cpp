// NamedThread and the process-wide registry of running thread names.
#include "engine/util/named_thread.h"

#include <pthread.h>

#include <atomic>
#include <cstring>
#include <exception>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "engine/util/host_signals.h"
#include "engine/util/utf8.h"

// The leak checker's call for memory it is to scan for pointers like a live thread's stack: present
// only in a process that runs under it (whatever this library was built with), null otherwise.
extern "C" void __lsan_register_root_region(const void* begin, std::size_t size) __attribute__((weak));

namespace tindervox::util {

namespace {

struct Entry {
    std::string name;
    // The thread's stack, its thread-local storage included; known only under the leak checker.
    const void* stack = nullptr;
    std::size_t stack_bytes = 0;
};

struct Registry {
    std::mutex mutex;
    std::map<std::uint64_t, Entry> entries;  // keyed by spawn order
    std::uint64_t next_key = 0;
};

Registry& registry();

// Under the leak checker, a process forked while named threads run keeps what they hold reachable:
// the child has none of those threads, but their stacks are still mapped in it, so they are handed
// to the checker as roots. Without the checker, nothing of this runs.
void register_stacks_in_child() noexcept {
    Registry& r = registry();
    for (const auto& [key, entry] : r.entries) {
        if (entry.stack != nullptr) __lsan_register_root_region(entry.stack, entry.stack_bytes);
    }
    r.mutex.unlock();
}

// Never destroyed: a detached thread may remove its entry while the process is already exiting.
Registry& registry() {
    static Registry* const instance = [] {
        auto* created = new Registry;
        if (__lsan_register_root_region != nullptr) {
            // The registry is locked across the fork, so the child reads it whole.
            (void)pthread_atfork([] { registry().mutex.lock(); }, [] { registry().mutex.unlock(); },
                                 register_stacks_in_child);
        }
        return created;
    }();
    return *instance;
}

std::uint64_t register_name(const std::string& name) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    const std::uint64_t key = r.next_key++;
    r.entries.emplace(key, Entry{.name = name});
    return key;
}

// Records the calling thread's stack for a child forked while it runs, under the leak checker.
void note_stack(std::uint64_t key) noexcept {
    if (__lsan_register_root_region == nullptr) return;
    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) != 0) return;
    void* stack = nullptr;
    std::size_t bytes = 0;
    const bool known = pthread_attr_getstack(&attributes, &stack, &bytes) == 0;
    (void)pthread_attr_destroy(&attributes);
    if (!known) return;
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    if (auto found = r.entries.find(key); found != r.entries.end()) {
        found->second.stack = stack;
        found->second.stack_bytes = bytes;
    }
}

void unregister_name(std::uint64_t key) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.entries.erase(key);
}

// One live test scope: which spawns it touches and how.
struct InjectedFault {
    enum class Kind : std::uint8_t { SpawnRefused, Panic, StartDelay };
    Kind kind;
    std::string name;
    std::string text;
    // Matching spawns still to let through untouched.
    std::size_t spared = 0;
    // StartDelay only.
    std::chrono::nanoseconds delay{0};
};

// The live fault scopes; `active` lets spawns skip the lock while there are none.
struct SpawnFailures {
    std::mutex mutex;
    std::map<std::uint64_t, InjectedFault> scopes;  // key: creation order
    std::uint64_t next_key = 0;
    std::atomic<std::size_t> active{0};
};

SpawnFailures& spawn_failures() {
    static SpawnFailures* const instance = new SpawnFailures;
    return *instance;
}

std::uint64_t add_fault(InjectedFault fault) {
    SpawnFailures& f = spawn_failures();
    std::lock_guard lock(f.mutex);
    const std::uint64_t key = f.next_key++;
    f.scopes.emplace(key, std::move(fault));
    f.active.fetch_add(1, std::memory_order_release);
    return key;
}

void remove_fault(std::uint64_t key) {
    SpawnFailures& f = spawn_failures();
    std::lock_guard lock(f.mutex);
    f.scopes.erase(key);
    f.active.fetch_sub(1, std::memory_order_release);
}

// The fault the oldest matching scope puts on this spawn, if any.
std::optional<InjectedFault> injected_fault(const std::string& name) {
    SpawnFailures& f = spawn_failures();
    if (f.active.load(std::memory_order_acquire) == 0) return std::nullopt;
    std::lock_guard lock(f.mutex);
    for (auto& [key, scope] : f.scopes) {
        if (scope.name != name) continue;
        if (scope.spared > 0) {
            --scope.spared;
            return std::nullopt;
        }
        return scope;
    }
    return std::nullopt;
}

thread_local const std::string* current_name = nullptr;
// On a NamedThread: the signal mask of the host thread whose call started it, passed on from thread
// to thread. A host callback runs with it (host_callback.h).
thread_local sigset_t host_mask;
thread_local bool host_mask_known = false;

void set_os_thread_name(std::string_view name) {
    const std::string_view cut = truncate_utf8(name, kOsThreadNameBytes);
    char buffer[kOsThreadNameBytes + 1] = {};
    std::memcpy(buffer, cut.data(), cut.size());
    // Naming is cosmetic for debuggers and profilers; a refusal changes nothing for the body.
    (void)pthread_setname_np(pthread_self(), buffer);
}

}  // namespace

struct NamedThread::Shared {
    explicit Shared(std::string thread_name) : name(std::move(thread_name)) {}

    const std::string name;
    std::uint64_t registry_key = 0;
    // Written by the thread before `finished` is set; read by the owner after join.
    std::optional<std::string> panic;
    std::atomic<bool> finished{false};
};

std::expected<NamedThread, std::string> NamedThread::spawn(
    std::string name, std::move_only_function<void()> body) {
    if (!body) return std::unexpected(std::string("thread body is empty"));
    if (auto fault = injected_fault(name)) {
        switch (fault->kind) {
            case InjectedFault::Kind::SpawnRefused: return std::unexpected(std::move(fault->text));
            case InjectedFault::Kind::Panic:
                body = [text = std::move(fault->text), body = std::move(body)]() mutable {
                    body = nullptr;
                    throw std::runtime_error(text);
                };
                break;
            case InjectedFault::Kind::StartDelay:
                body = [delay = fault->delay, body = std::move(body)]() mutable {
                    std::this_thread::sleep_for(delay);
                    body();
                };
                break;
        }
    }
    auto shared = std::make_shared<Shared>(std::move(name));
    shared->registry_key = register_name(shared->name);
    NamedThread thread(shared);
    // Read once here, so that a callback pays nothing to learn it.
    sigset_t mask;
    if (const sigset_t* inherited = host_signal_mask()) {
        mask = *inherited;
    } else {
        (void)pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    }
    try {
        const ScopedHostSignalsBlocked blocked;
        thread.thread_ = std::thread([shared, mask, body = std::move(body)]() mutable {
            host_mask = mask;
            host_mask_known = true;
            run(*shared, body);
        });
    } catch (const std::exception& e) {
        unregister_name(shared->registry_key);
        thread.shared_.reset();
        return std::unexpected(std::string(e.what()));
    }
    return thread;
}

void NamedThread::run(Shared& shared, std::move_only_function<void()>& body) {
    set_os_thread_name(shared.name);
    note_stack(shared.registry_key);
    current_name = &shared.name;
    try {
        body();
    } catch (const std::exception& e) {
        shared.panic = e.what();
    } catch (...) {
        shared.panic = "unknown exception";
    }
    // What the body captured is released as the thread ends, not when its owner gets round to
    // joining: handles it held (ring ends, senders) then tell their peers at once.
    body = nullptr;
    current_name = nullptr;
    unregister_name(shared.registry_key);
    shared.finished.store(true, std::memory_order_release);
}

NamedThread::NamedThread(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

NamedThread& NamedThread::operator=(NamedThread&& other) noexcept {
    if (this != &other) {
        join_quietly();
        shared_ = std::move(other.shared_);
        thread_ = std::move(other.thread_);
        detached_ = other.detached_;
    }
    return *this;
}

NamedThread::~NamedThread() { join_quietly(); }

void NamedThread::join_quietly() noexcept {
    if (!thread_.joinable()) return;
    // A body that ends up destroying its own handle cannot wait for itself.
    if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();
    } else {
        thread_.join();
    }
}

std::expected<void, ThreadPanic> NamedThread::join() {
    if (!shared_) return std::unexpected(ThreadPanic{"thread handle is empty"});
    if (detached_) return std::unexpected(ThreadPanic{"thread was detached"});
    if (thread_.joinable()) {
        if (thread_.get_id() == std::this_thread::get_id()) {
            return std::unexpected(ThreadPanic{"a thread cannot join itself"});
        }
        thread_.join();
    }
    if (shared_->panic) return std::unexpected(ThreadPanic{*shared_->panic});
    return {};
}

bool NamedThread::is_finished() const noexcept {
    return shared_ && shared_->finished.load(std::memory_order_acquire);
}

void NamedThread::detach() {
    if (!thread_.joinable()) return;
    thread_.detach();
    detached_ = true;
}

const std::string& NamedThread::name() const noexcept {
    static const std::string empty;
    return shared_ ? shared_->name : empty;
}

ScopedThreadSpawnFailure::ScopedThreadSpawnFailure(std::string name, std::string text, std::size_t spared)
    : key_(add_fault({InjectedFault::Kind::SpawnRefused, std::move(name), std::move(text), spared, {}})) {}

ScopedThreadSpawnFailure::~ScopedThreadSpawnFailure() { remove_fault(key_); }

ScopedThreadPanic::ScopedThreadPanic(std::string name, std::string text)
    : key_(add_fault({InjectedFault::Kind::Panic, std::move(name), std::move(text), 0, {}})) {}

ScopedThreadPanic::~ScopedThreadPanic() { remove_fault(key_); }

ScopedThreadStartDelay::ScopedThreadStartDelay(std::string name, std::chrono::nanoseconds delay)
    : key_(add_fault({InjectedFault::Kind::StartDelay, std::move(name), {}, 0, delay})) {}

ScopedThreadStartDelay::~ScopedThreadStartDelay() { remove_fault(key_); }

std::vector<std::string> live_thread_names() {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    std::vector<std::string> names;
    names.reserve(r.entries.size());
    for (const auto& [key, entry] : r.entries) names.push_back(entry.name);
    return names;
}

std::optional<std::string> current_thread_name() {
    if (current_name == nullptr) return std::nullopt;
    return *current_name;
}

const sigset_t* host_signal_mask() noexcept { return host_mask_known ? &host_mask : nullptr; }

bool on_named_thread() noexcept { return current_name != nullptr; }

}  // namespace tindervox::util
