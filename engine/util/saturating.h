// Saturating arithmetic and atomic helpers for counters that must never wrap.
#pragma once

#include <atomic>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <limits>
#include <type_traits>

namespace tindervox::util {

// A whole number of milliseconds as a duration, the longest one when it does not fit: an option
// of practically forever must not wrap into a negative wait.
[[nodiscard]] constexpr std::chrono::nanoseconds saturating_milliseconds(std::uint64_t ms) noexcept {
    constexpr auto max_ms = static_cast<std::uint64_t>(std::chrono::nanoseconds::max().count() / 1'000'000);
    if (ms > max_ms) return std::chrono::nanoseconds::max();
    return std::chrono::milliseconds(static_cast<std::int64_t>(ms));
}

template <std::unsigned_integral T>
[[nodiscard]] constexpr T saturating_add(T a, T b) noexcept {
    T r;
    return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<T>::max() : r;
}

template <std::unsigned_integral T>
[[nodiscard]] constexpr T saturating_sub(T a, T b) noexcept {
    return a > b ? static_cast<T>(a - b) : T{0};
}

template <std::unsigned_integral T>
[[nodiscard]] constexpr T saturating_mul(T a, T b) noexcept {
    T r;
    return __builtin_mul_overflow(a, b, &r) ? std::numeric_limits<T>::max() : r;
}

template <std::signed_integral T>
[[nodiscard]] constexpr T saturating_add(T a, T b) noexcept {
    T r;
    if (!__builtin_add_overflow(a, b, &r)) return r;
    return b > 0 ? std::numeric_limits<T>::max() : std::numeric_limits<T>::min();
}

template <std::signed_integral T>
[[nodiscard]] constexpr T saturating_mul(T a, T b) noexcept {
    T r;
    if (!__builtin_mul_overflow(a, b, &r)) return r;
    return ((a < 0) != (b < 0)) ? std::numeric_limits<T>::min() : std::numeric_limits<T>::max();
}

// Adds to an atomic counter (one by default), stopping at the maximum instead of wrapping.
template <std::unsigned_integral T>
T atomic_saturating_add(std::atomic<T>& counter, std::type_identity_t<T> delta = 1,
                        std::memory_order order = std::memory_order_relaxed) noexcept {
    T current = counter.load(std::memory_order_relaxed);
    T next;
    do {
        next = saturating_add(current, delta);
        if (next == current) return current;
    } while (!counter.compare_exchange_weak(current, next, order, std::memory_order_relaxed));
    return current;
}

// The same for a counter with one writing thread: a load and a store instead of a
// read-modify-write, which readers on other threads still see whole.
template <class T>
void single_writer_saturating_add(std::atomic<T>& counter, std::type_identity_t<T> delta = 1,
                                  std::memory_order order = std::memory_order_relaxed) noexcept {
    counter.store(saturating_add(counter.load(std::memory_order_relaxed), delta), order);
}

// Raises an atomic with one writing thread to at least `value`.
template <class T>
void single_writer_raise(std::atomic<T>& target, std::type_identity_t<T> value,
                         std::memory_order order = std::memory_order_relaxed) noexcept {
    if (value > target.load(std::memory_order_relaxed)) target.store(value, order);
}

// Raises an atomic to at least `value`; returns the value seen before.
template <class T>
T atomic_fetch_max(std::atomic<T>& target, T value,
                   std::memory_order order = std::memory_order_relaxed) noexcept {
    T current = target.load(std::memory_order_relaxed);
    while (current < value &&
           !target.compare_exchange_weak(current, value, order, std::memory_order_relaxed)) {
    }
    return current;
}

// Lowers an atomic to at most `value`; returns the value seen before.
template <class T>
T atomic_fetch_min(std::atomic<T>& target, T value,
                   std::memory_order order = std::memory_order_relaxed) noexcept {
    T current = target.load(std::memory_order_relaxed);
    while (value < current &&
           !target.compare_exchange_weak(current, value, order, std::memory_order_relaxed)) {
    }
    return current;
}

}  // namespace tindervox::util
