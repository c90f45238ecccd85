// Small shared helpers: poisoning, FNV-1a, saturating arithmetic, and the allocation counter.
#include "engine/util/fnv.h"
#include "engine/util/poisonable_mutex.h"
#include "engine/util/result.h"
#include "engine/util/saturating.h"
#include "support/alloc_counter.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <thread>

namespace tindervox::util {
namespace {

// The guard is destroyed by stack unwinding, which is what sets the poison. The throw stays inside
// a try within the thread, because an exception that leaves a thread's function ends the process
// through std::terminate. The join comes before the check, so the poisoning has happened by then.
// The flag outlasts later lockers until clear_poison.
TEST(PoisonableMutex, UnwindingGuardPoisonsAndLaterLockersSeeIt) {
    PoisonableMutex m;
    { auto g = m.lock(); EXPECT_FALSE(g.poisoned()); }
    EXPECT_FALSE(m.is_poisoned());
    std::thread([&] {
        try {
            auto g = m.lock();
            throw std::runtime_error("mid-update");
        } catch (const std::runtime_error&) {
        }
    }).join();
    EXPECT_TRUE(m.is_poisoned());
    { auto g = m.lock(); EXPECT_TRUE(g.poisoned()); }
    m.clear_poison();
    EXPECT_FALSE(m.is_poisoned());
}

TEST(PoisonableMutex, GuardTakenDuringUnwindingOfAnotherErrorDoesNotPoison) {
    PoisonableMutex m;
    // The destructor runs while the exception from the try block is in flight, so this guard is
    // both taken and released during unwinding. std::uncaught_exceptions() is 1 at both points. A
    // guard that merely asked whether an exception is in flight would poison the mutex here,
    // although nothing failed while the lock was held.
    struct Cleanup {
        PoisonableMutex& m;
        ~Cleanup() { auto g = m.lock(); }
    };
    try {
        Cleanup c{m};
        throw std::runtime_error("unrelated");
    } catch (const std::runtime_error&) {
    }
    EXPECT_FALSE(m.is_poisoned());
}

// Reference FNV-1a written out bit by bit, independent of the library.
std::uint64_t reference_fnv(const std::string& s) {
    std::uint64_t h = 14695981039346656037ULL;
    // Unsigned bytes matter: a plain char may be signed, and a byte of 0x80 or above would then
    // sign-extend and flip the upper bits of the hash.
    for (unsigned char c : s) {
        h ^= c;
        h *= 1099511628211ULL;
    }
    return h;
}

TEST(Fnv1a64, KnownValuesAndIncrementalForm) {
    EXPECT_EQ(fnv1a64(""), 0xcbf29ce484222325ULL);
    EXPECT_EQ(fnv1a64("a"), 0xaf63dc4c8601ec8cULL);
    EXPECT_EQ(fnv1a64("foobar"), 0x85944171f73967e8ULL);
    // The explicit length of 17 (5 + 1 + 10 + 1) keeps both NUL bytes; built from the bare
    // literal, the string would stop after "macos".
    const std::string mixed = std::string("macos\0system-mix\0", 17) + "key";
    EXPECT_EQ(fnv1a64(mixed), reference_fnv(mixed));
    Fnv1a64 inc;
    inc.update("foo");
    inc.update("bar");
    EXPECT_EQ(inc.value(), fnv1a64("foobar"));
    static_assert(fnv1a64("") == fnv1a64_offset_basis);
}

TEST(Saturating, ClampsInsteadOfWrapping) {
    constexpr auto max64 = std::numeric_limits<std::uint64_t>::max();
    // Plain unsigned addition would wrap to 3 here.
    EXPECT_EQ(saturating_add<std::uint64_t>(max64 - 1, 5), max64);
    EXPECT_EQ(saturating_add<std::uint64_t>(1, 2), 3u);
    EXPECT_EQ(saturating_sub<std::uint32_t>(2, 5), 0u);
    EXPECT_EQ(saturating_mul<std::uint64_t>(max64 / 2, 3), max64);
    EXPECT_EQ(saturating_add<std::int64_t>(std::numeric_limits<std::int64_t>::min(), -1),
              std::numeric_limits<std::int64_t>::min());
    // The exact product is -2^64, below the lowest value of -2^63, so the clamp goes to the
    // minimum although one factor is positive.
    EXPECT_EQ(saturating_mul<std::int64_t>(-(1LL << 62), 4), std::numeric_limits<std::int64_t>::min());

    std::atomic<std::uint64_t> c{max64 - 2};
    // Two steps of room are left and ten are added; wrapping would store 7.
    atomic_saturating_add<std::uint64_t>(c, 10);
    EXPECT_EQ(c.load(), max64);
    std::atomic<std::uint64_t> m{5};
    EXPECT_EQ(atomic_fetch_max<std::uint64_t>(m, 3), 5u);
    EXPECT_EQ(m.load(), 5u);
    atomic_fetch_max<std::uint64_t>(m, 9);
    EXPECT_EQ(m.load(), 9u);
    atomic_fetch_min<std::uint64_t>(m, 4);
    EXPECT_EQ(m.load(), 4u);
}

}  // namespace
enum class DemoError { a, b };
std::string_view to_string(DemoError e) {
    // There is no default case; a value outside the enumerators falls through to the empty view.
    // The returned views point at string literals, so they outlive the call.
    switch (e) {
        case DemoError::a: return "first failure";
        case DemoError::b: return "second failure";
    }
    return {};
}
}  // namespace tindervox::util

// A specialization of fmt::formatter has to stand in a scope that encloses fmt, so tindervox::util
// is closed before it and reopened after it. It must also come before the first fmt::format of a
// DemoError.
template <>
struct fmt::formatter<tindervox::util::DemoError> : tindervox::util::DisplayFormatter<tindervox::util::DemoError> {};

namespace tindervox::util {
namespace {

TEST(Result, ErrorsFormatAsTheirDisplayText) {
    Result<int, DemoError> r = fail(DemoError::b);
    ASSERT_FALSE(r);
    EXPECT_EQ(fmt::format("Session start failed: {}", r.error()), "Session start failed: second failure");
}

TEST(AllocationScope, CountsThisThreadsAllocationsOnly) {
    test::AllocationScope scope;
    EXPECT_EQ(scope.allocations(), 0u);
    auto p = std::make_unique<int>(1);
    std::thread([] { auto q = std::make_unique<int>(2); }).join();
    // A lower bound, because starting the std::thread may itself allocate on this thread.
    EXPECT_GE(scope.allocations(), 1u);
    const auto before = scope.allocations();
    int x = *p + 1;
    (void)x;
    EXPECT_EQ(scope.allocations(), before);
}

}  // namespace
}  // namespace tindervox::util
