// PoisonableMutex: a mutex that remembers when a holder unwound by exception while holding it, so
// later lockers can tell that the state it guards may be half-updated and report it.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

namespace tindervox::util {

namespace detail {
// Guards this thread holds, so code that must never run under an engine mutex (a call into Python,
// the release of a Python object) can tell.
inline thread_local int poisonable_guards_held = 0;
}  // namespace detail

// How many `PoisonableMutex` guards the calling thread holds.
[[nodiscard]] inline int poisonable_guards_held() noexcept { return detail::poisonable_guards_held; }

class PoisonableMutex {
public:
    class [[nodiscard]] Guard {
    public:
        explicit Guard(PoisonableMutex& mutex)
            : mutex_(&mutex), lock_(mutex.mutex_), exceptions_at_lock_(std::uncaught_exceptions()) {
            count_held();
        }
        Guard(Guard&& other) noexcept = default;
        Guard& operator=(Guard&&) = delete;
        ~Guard() {
            if (!lock_.owns_lock()) {
                return;
            }
            if (std::uncaught_exceptions() > exceptions_at_lock_) {
                mutex_->poisoned_.store(true, std::memory_order_release);
            }
            --detail::poisonable_guards_held;
        }
        // Whether the mutex was already poisoned when this guard took it.
        [[nodiscard]] bool poisoned() const noexcept { return mutex_->is_poisoned(); }

    private:
        friend class PoisonableMutex;
        Guard(PoisonableMutex& mutex, std::unique_lock<std::mutex> lock)
            : mutex_(&mutex), lock_(std::move(lock)), exceptions_at_lock_(std::uncaught_exceptions()) {
            count_held();
        }
        static void count_held() noexcept { ++detail::poisonable_guards_held; }

        PoisonableMutex* mutex_;
        std::unique_lock<std::mutex> lock_;
        int exceptions_at_lock_;
    };

    [[nodiscard]] Guard lock() { return Guard(*this); }
    // None while another thread holds it.
    [[nodiscard]] std::optional<Guard> try_lock() {
        std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
        if (!lock.owns_lock()) {
            return std::nullopt;
        }
        return Guard(*this, std::move(lock));
    }
    [[nodiscard]] bool is_poisoned() const noexcept { return poisoned_.load(std::memory_order_acquire); }
    void clear_poison() noexcept { poisoned_.store(false, std::memory_order_release); }

private:
    std::mutex mutex_;
    std::atomic<bool> poisoned_{false};
};

}  // namespace tindervox::util
