// PoisonableMutex: a mutex that remembers when a holder unwound by exception while holding it, so
// later lockers can tell that the state it guards may be half-updated and report it.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>

namespace tindervox::util {

class PoisonableMutex {
public:
    class [[nodiscard]] Guard {
    public:
        explicit Guard(PoisonableMutex& mutex)
            : mutex_(&mutex), lock_(mutex.mutex_), exceptions_at_lock_(std::uncaught_exceptions()) {}
        Guard(Guard&& other) noexcept = default;
        Guard& operator=(Guard&&) = delete;
        ~Guard() {
            if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_at_lock_) {
                mutex_->poisoned_.store(true, std::memory_order_release);
            }
        }
        // Whether the mutex was already poisoned when this guard took it.
        [[nodiscard]] bool poisoned() const noexcept { return mutex_->is_poisoned(); }

    private:
        PoisonableMutex* mutex_;
        std::unique_lock<std::mutex> lock_;
        int exceptions_at_lock_;
    };

    [[nodiscard]] Guard lock() { return Guard(*this); }
    [[nodiscard]] bool is_poisoned() const noexcept { return poisoned_.load(std::memory_order_acquire); }
    void clear_poison() noexcept { poisoned_.store(false, std::memory_order_release); }

private:
    std::mutex mutex_;
    std::atomic<bool> poisoned_{false};
};

}  // namespace tindervox::util
