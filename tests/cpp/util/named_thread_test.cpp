// NamedThread: the name registry and the OS name, panic outcomes, detach, and the joining safety
// net.
#include "engine/util/named_thread.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "engine/util/channel.h"
#include "engine/util/spsc_ring.h"

namespace tindervox::util {
namespace {

using namespace std::chrono_literals;

// Compares whole names, so "tdv-refused" is not found through an entry such as "tdv-refused-not".
bool is_live(const std::string& name) {
    const auto names = live_thread_names();
    return std::find(names.begin(), names.end(), name) != names.end();
}

// Polls for a condition that the thread under test makes true on its own; fails after a generous
// time instead of hanging.
template <class F>
bool eventually(F condition) {
    // The condition is asked before the clock, so one that already holds returns without a sleep,
    // and it is asked at least once.
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= give_up) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// What a thread finds out about itself. Both names are read on the thread under test and sent back
// as one message, since current_thread_name and pthread_self answer for the calling thread.
struct Seen {
    std::optional<std::string> registry_name;
    std::string os_name;
};

// The label becomes part of the test's name, where GoogleTest wants letters, digits and
// underscores; the thread names hold hyphens and non-ASCII bytes, so they can't serve for that.
struct NameCase {
    const char* label;
    std::string name;
    std::string os_name;
};

class NamedThreadNames : public ::testing::TestWithParam<NameCase> {};

TEST_P(NamedThreadNames, RegistryKeepsFullNameAndOsGetsFifteenBytes) {
    const NameCase& c = GetParam();
    // Two one-shot channels hold the thread at a known point: it reports through the first, then
    // blocks on the second until the test releases it. The registry checks in between therefore
    // can't race with the thread's end.
    auto [seen_tx, seen_rx] = make_oneshot<Seen>();
    auto [release_tx, release_rx] = make_oneshot<bool>();
    auto thread = NamedThread::spawn(
        c.name, [seen_tx = std::move(seen_tx), release_rx = std::move(release_rx)]() mutable {
            // Linux limits a thread name to 16 bytes with its terminating NUL, which leaves 15 for
            // text. The buffer is larger, so a shortened name comes from the spawn and not from
            // this read.
            std::array<char, 64> buffer{};
            pthread_getname_np(pthread_self(), buffer.data(), buffer.size());
            (void)std::move(seen_tx).send(Seen{current_thread_name(), buffer.data()});
            (void)release_rx.recv();
        });
    ASSERT_TRUE(thread.has_value()) << thread.error();
    EXPECT_EQ(thread->name(), c.name);
    // Checked before the thread has reported anything: the name must be registered by the time
    // spawn returns, not at some later point when the body gets to run.
    EXPECT_TRUE(is_live(c.name));

    auto seen = seen_rx.recv();
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(seen->registry_name, c.name);
    EXPECT_EQ(seen->os_name, c.os_name);
    EXPECT_TRUE(is_live(c.name));

    (void)std::move(release_tx).send(true);
    EXPECT_TRUE(thread->join().has_value());
    EXPECT_TRUE(thread->is_finished());
    EXPECT_FALSE(is_live(c.name));
}

INSTANTIATE_TEST_SUITE_P(
    Names, NamedThreadNames,
    ::testing::Values(
        NameCase{"short", "tdv-short", "tdv-short"},
        NameCase{"exactly_fifteen", "tdv-fifteen-byt", "tdv-fifteen-byt"},
        NameCase{"long_ascii", "tindervox-session-recorder-12", "tindervox-sessi"},
        // "é" is two bytes: 13 + 2 fits exactly; 14 + 2 would split it, so it is left out.
        NameCase{"two_byte_fits", "tdv-recorder-\xC3\xA9", "tdv-recorder-\xC3\xA9"},
        NameCase{"two_byte_split", "tdv-recorder-x\xC3\xA9z", "tdv-recorder-x"},
        // A four-byte character starting at byte 13 cannot fit at all.
        NameCase{"four_byte_split", "tdv-recorder-\xF0\x9F\x8E\xA4-mic", "tdv-recorder-"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(NamedThread, CurrentThreadNameIsEmptyOutsideNamedThreads) {
    EXPECT_EQ(current_thread_name(), std::nullopt);
    // Starts with a value so that the nullopt seen after the join proves that the plain thread
    // wrote it.
    std::optional<std::string> in_plain_thread = "unset";
    std::thread plain([&] { in_plain_thread = current_thread_name(); });
    plain.join();
    EXPECT_EQ(in_plain_thread, std::nullopt);
}

// The body is a plain function pointer, which the captureless lambdas below convert to. A panic of
// nullopt means that the body returns normally; otherwise it is the exact message join must
// report.
struct PanicCase {
    const char* label;
    void (*body)();
    std::optional<std::string> panic;
};

class NamedThreadOutcome : public ::testing::TestWithParam<PanicCase> {};

TEST_P(NamedThreadOutcome, JoinReportsHowTheBodyEnded) {
    const PanicCase& c = GetParam();
    const std::string name = std::string("tdv-outcome-") + c.label;
    auto thread = NamedThread::spawn(name, c.body);
    ASSERT_TRUE(thread.has_value());
    const auto outcome = thread->join();
    if (c.panic) {
        ASSERT_FALSE(outcome.has_value());
        EXPECT_EQ(outcome.error().message, *c.panic);
    } else {
        EXPECT_TRUE(outcome.has_value()) << outcome.error().message;
    }
    // Joining again repeats the outcome instead of inventing a new one.
    EXPECT_EQ(thread->join().has_value(), outcome.has_value());
    EXPECT_FALSE(thread->joinable());
    EXPECT_FALSE(is_live(name));
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, NamedThreadOutcome,
    ::testing::Values(PanicCase{"returns", [] {}, std::nullopt},
                      PanicCase{"throws_std", [] { throw std::runtime_error("stem writer broke"); },
                                "stem writer broke"},
                      PanicCase{"throws_other", [] { throw 42; }, "unknown exception"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(NamedThread, RefusesEmptyBody) {
    auto thread = NamedThread::spawn("tdv-empty", nullptr);
    ASSERT_FALSE(thread.has_value());
    EXPECT_EQ(thread.error(), "thread body is empty");
    EXPECT_FALSE(is_live("tdv-empty"));
}

// The body blocks until the release is sent, so the thread is certainly alive for the checks after
// detach. Replacing the handle before sending the release also shows that destroying a detached
// handle doesn't wait: if it did, the test would hang, because the send comes after it.
TEST(NamedThread, DetachedThreadStillLeavesRegistry) {
    auto [release_tx, release_rx] = make_oneshot<bool>();
    auto thread = NamedThread::spawn("tdv-detached-worker",
                                     [release_rx = std::move(release_rx)]() mutable {
                                         (void)release_rx.recv();
                                     });
    ASSERT_TRUE(thread.has_value());
    thread->detach();
    EXPECT_FALSE(thread->joinable());
    EXPECT_TRUE(is_live("tdv-detached-worker"));
    const auto join = thread->join();
    ASSERT_FALSE(join.has_value());
    EXPECT_EQ(join.error().message, "thread was detached");

    // The handle goes away first; the thread must not depend on it.
    thread = std::unexpected(std::string("gone"));
    (void)std::move(release_tx).send(true);
    // A detached thread can't be joined, so its leaving the registry has to be polled for.
    EXPECT_TRUE(eventually([] { return !is_live("tdv-detached-worker"); }));
}

TEST(NamedThread, DestructorJoinsRunningThread) {
    // Declared outside the inner block, so it outlives the thread that writes it. The body's sleep
    // makes it likely that the destructor meets a thread still running; without a join there, the
    // flag could still be false after the block.
    std::atomic<bool> finished{false};
    {
        auto thread = NamedThread::spawn("tdv-joined-on-drop", [&finished] {
            std::this_thread::sleep_for(20ms);
            finished.store(true);
        });
        ASSERT_TRUE(thread.has_value());
    }
    EXPECT_TRUE(finished.load());
    EXPECT_FALSE(is_live("tdv-joined-on-drop"));
}

// Assigning over a handle must wait for the thread it held, or that thread would run on with
// nobody to join it. The flag is checked right after the assignment, with no explicit join of the
// first thread. It is declared before both handles, so it also outlives them if an assertion
// returns early.
TEST(NamedThread, MoveAssignmentJoinsTheReplacedThread) {
    std::atomic<bool> first_finished{false};
    auto first = NamedThread::spawn("tdv-first", [&first_finished] {
        std::this_thread::sleep_for(20ms);
        first_finished.store(true);
    });
    auto second = NamedThread::spawn("tdv-second", [] {});
    ASSERT_TRUE(first.has_value() && second.has_value());
    *first = std::move(*second);
    EXPECT_TRUE(first_finished.load());
    EXPECT_EQ(first->name(), "tdv-second");
    EXPECT_TRUE(first->join().has_value());
    EXPECT_FALSE(second->join().has_value());  // moved from
}

// What the body owns is released when the body ends, before anyone joins, so the peers of its
// handles learn at once that this side is gone.
TEST(NamedThread, BodyCapturesAreReleasedWhenTheBodyEnds) {
    auto [tx, rx] = make_spsc_ring<int>(4);
    auto thread = NamedThread::spawn("tdv-ring-producer", [tx = std::move(tx)]() mutable {
        (void)tx.try_push(1);
    });
    ASSERT_TRUE(thread.has_value());
    // Waits for the end without joining, so the ring check that follows shows a release made by
    // the body's end and not by join.
    EXPECT_TRUE(eventually([&] { return thread->is_finished(); }));
    EXPECT_TRUE(rx.producer_gone());
    // The item pushed before the producer went away is still delivered; Ended comes once the ring
    // is drained.
    EXPECT_EQ(rx.pop_or_end().item, 1);
    EXPECT_EQ(rx.pop_or_end().status, PopStatus::Ended);
    EXPECT_TRUE(thread->join().has_value());
}

// Two scopes name the same thread, and the one created first decides the error. The refused spawn
// must leave the registry as it was. The second name starts with the refused one, so a match by
// prefix would wrongly refuse it too. Once the block has ended both scopes, the same name spawns
// again.
TEST(NamedThread, ASpawnFailureScopeRefusesOnlyItsNameAndOnlyWhileItLives) {
    const auto before = live_thread_names();
    {
        ScopedThreadSpawnFailure outer("tdv-refused", "Resource temporarily unavailable");
        ScopedThreadSpawnFailure inner("tdv-refused", "a later scope");
        auto refused = NamedThread::spawn("tdv-refused", [] {});
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error(), "Resource temporarily unavailable");
        EXPECT_EQ(live_thread_names(), before);

        std::atomic<bool> ran{false};
        auto other = NamedThread::spawn("tdv-refused-not", [&ran] { ran = true; });
        ASSERT_TRUE(other.has_value());
        EXPECT_TRUE(other->join().has_value());
        EXPECT_TRUE(ran.load());
    }
    auto allowed = NamedThread::spawn("tdv-refused", [] {});
    ASSERT_TRUE(allowed.has_value());
    EXPECT_TRUE(allowed->join().has_value());
}

TEST(NamedThread, ASpawnFailureScopeCanSpareTheFirstSpawns) {
    // The third argument is how many spawns of this name succeed first. With 2, indexes 0 and 1
    // get a thread while 2 and 3 are refused, so the failure lasts beyond the first refusal.
    ScopedThreadSpawnFailure third("tdv-third", "no more threads", 2);
    std::vector<std::expected<NamedThread, std::string>> spawned;
    for (int i = 0; i < 4; ++i) spawned.push_back(NamedThread::spawn("tdv-third", [] {}));
    EXPECT_TRUE(spawned[0].has_value());
    EXPECT_TRUE(spawned[1].has_value());
    ASSERT_FALSE(spawned[2].has_value());
    EXPECT_EQ(spawned[2].error(), "no more threads");
    EXPECT_FALSE(spawned[3].has_value());
}

// Unlike a refused spawn, this one succeeds, and the failure shows up in join as if the body had
// thrown.
TEST(NamedThread, APanicScopeEndsTheThreadBeforeItsBodyAndReleasesWhatTheBodyHeld) {
    const auto before = live_thread_names();
    auto held = std::make_shared<int>(7);
    std::atomic<bool> ran{false};
    {
        ScopedThreadPanic panic("tdv-panicking", "injected");
        // Capturing held by value makes the body a second owner of the int. The count of 1 after
        // the join thus proves that the closure was destroyed although it never ran.
        auto thread = NamedThread::spawn("tdv-panicking", [&ran, held] { ran = *held == 7; });
        ASSERT_TRUE(thread.has_value());
        const auto joined = thread->join();
        ASSERT_FALSE(joined.has_value());
        EXPECT_EQ(joined.error().message, "injected");
    }
    EXPECT_FALSE(ran.load());
    EXPECT_EQ(held.use_count(), 1);
    EXPECT_EQ(live_thread_names(), before);
}

}  // namespace
}  // namespace tindervox::util
