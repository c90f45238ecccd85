// BoundedChannel and OneShot: hand-back of unsent items, full/empty versus disconnected, timeouts
// and blocking wake-ups (the many-sender order check is in channel_stress_test.cpp).
#include "engine/util/channel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>

#include "engine/util/result.h"

namespace tindervox::util {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Checked at compile time: an error type that stops meeting the concept breaks the build of this
// test rather than a run.
static_assert(DisplayableError<TrySendError<int>>);
static_assert(DisplayableError<SendError<int>>);
static_assert(DisplayableError<SendTimeoutError<int>>);
static_assert(DisplayableError<RecvError>);
static_assert(DisplayableError<RecvTimeoutError>);
static_assert(DisplayableError<TryRecvError>);

TEST(BoundedChannel, RefusesZeroCapacity) {
    EXPECT_THROW((void)make_bounded_channel<int>(0), std::invalid_argument);
}

// The items are move-only, so a failed send can only give the caller its value back by moving it
// into the error. Each attempt uses a different number, which shows that the item returned is the
// one just offered and not one already queued.
TEST(BoundedChannel, FullAndDisconnectedHandTheItemBack) {
    auto [tx, rx] = make_bounded_channel<std::unique_ptr<int>>(2);
    EXPECT_EQ(tx.capacity(), 2u);
    ASSERT_TRUE(tx.try_send(std::make_unique<int>(1)).has_value());
    ASSERT_TRUE(tx.try_send(std::make_unique<int>(2)).has_value());

    auto full = tx.try_send(std::make_unique<int>(3));
    ASSERT_FALSE(full.has_value());
    EXPECT_EQ(full.error().kind, TrySendErrorKind::Full);
    EXPECT_EQ(*full.error().item, 3);

    // Nothing drains the queue, so the wait runs its full 20 ms and ends in Timeout.
    auto timed_out = tx.send_timeout(std::make_unique<int>(4), 20ms);
    ASSERT_FALSE(timed_out.has_value());
    EXPECT_EQ(timed_out.error().kind, SendTimeoutErrorKind::Timeout);
    EXPECT_EQ(*timed_out.error().item, 4);

    { auto dropped = std::move(rx); }
    // Moving `rx` into a local of the inner block destroys the receiver at the closing brace. The
    // queue was full with 1 and 2 at that moment, yet the answer must now be Disconnected and not
    // Full.
    auto gone = tx.try_send(std::make_unique<int>(5));
    ASSERT_FALSE(gone.has_value());
    EXPECT_EQ(gone.error().kind, TrySendErrorKind::Disconnected);
    EXPECT_EQ(*gone.error().item, 5);
    EXPECT_NE(display(gone.error()), display(full.error()));

    // This send has no time limit, so it would hang here if it waited for space without noticing
    // that the receiver is gone.
    auto blocking = tx.send(std::make_unique<int>(6));
    ASSERT_FALSE(blocking.has_value());
    EXPECT_EQ(*blocking.error().item, 6);

    // The 10 s are only an upper bound; the expected error is Disconnected, not Timeout.
    auto timed = tx.send_timeout(std::make_unique<int>(7), 10s);
    ASSERT_FALSE(timed.has_value());
    EXPECT_EQ(timed.error().kind, SendTimeoutErrorKind::Disconnected);
    EXPECT_EQ(*timed.error().item, 7);
}

// Each of the three receive calls takes one queued item after the last sender is gone, and each
// then reports Disconnected once the queue is empty.
TEST(BoundedChannel, QueuedItemsArriveBeforeDisconnected) {
    auto [tx, rx] = make_bounded_channel<int>(4);
    EXPECT_EQ(rx.try_recv().error(), TryRecvError::Empty);
    // Capacity 4 leaves room for all three items, so these sends cannot block the only thread.
    for (int i = 1; i <= 3; ++i) ASSERT_TRUE(tx.send(int{i}).has_value());
    { auto dropped = std::move(tx); }
    EXPECT_EQ(rx.try_recv(), 1);
    EXPECT_EQ(rx.recv(), 2);
    EXPECT_EQ(rx.recv_timeout(10s), 3);
    EXPECT_EQ(rx.try_recv().error(), TryRecvError::Disconnected);
    EXPECT_EQ(rx.recv().error(), RecvError::Disconnected);
    EXPECT_EQ(rx.recv_timeout(10s).error(), RecvTimeoutError::Disconnected);
}

// Three handles share the channel: `tx`, `copy` and `assigned`. They are dropped one at a time,
// and the receiver must see Empty until the third is gone.
TEST(BoundedChannel, DisconnectsOnlyWhenEverySenderIsGone) {
    auto [tx, rx] = make_bounded_channel<int>(4);
    // The optional lets this copy be destroyed at a chosen point with reset().
    std::optional<Sender<int>> copy = tx;
    Sender<int> assigned = *copy;
    { auto dropped = std::move(tx); }
    EXPECT_EQ(rx.try_recv().error(), TryRecvError::Empty);
    ASSERT_TRUE(copy->try_send(1).has_value());
    copy.reset();
    // The item outlives the sender that queued it. The Empty that follows shows that `assigned`
    // still keeps the channel open.
    EXPECT_EQ(rx.try_recv(), 1);
    EXPECT_EQ(rx.try_recv().error(), TryRecvError::Empty);
    // Compilers may warn about a direct `assigned = assigned`; the reference avoids that.
    const Sender<int>& alias = assigned;
    assigned = alias;  // self-assignment keeps the count right
    // Empty here shows that the self-assignment did not lose the last sender; the Disconnected
    // below shows that it did not add one either.
    EXPECT_EQ(rx.try_recv().error(), TryRecvError::Empty);
    { auto dropped = std::move(assigned); }
    EXPECT_EQ(rx.try_recv().error(), TryRecvError::Disconnected);
}

TEST(BoundedChannel, RecvTimeoutTimesOut) {
    auto [tx, rx] = make_bounded_channel<int>(1);
    const auto start = Clock::now();
    EXPECT_EQ(rx.recv_timeout(50ms).error(), RecvTimeoutError::Timeout);
    // Only the lower bound is checked, since a busy machine may wake the thread much later.
    EXPECT_GE(Clock::now() - start, 50ms);
    // A zero timeout acts as a poll, and reports Timeout because `tx` is still alive.
    EXPECT_EQ(rx.recv_timeout(0ms).error(), RecvTimeoutError::Timeout);
    // Still usable afterwards.
    ASSERT_TRUE(tx.try_send(9).has_value());
    EXPECT_EQ(rx.recv_timeout(0ms), 9);
}

TEST(BoundedChannel, DroppingReceiverDestroysQueuedItems) {
    auto [tx, rx] = make_bounded_channel<std::shared_ptr<int>>(4);
    auto shared = std::make_shared<int>(0);
    ASSERT_TRUE(tx.try_send(shared).has_value());
    ASSERT_TRUE(tx.try_send(shared).has_value());
    // One reference held here plus two queued copies makes 3.
    EXPECT_EQ(shared.use_count(), 3);
    { auto dropped = std::move(rx); }
    // `tx` still exists at this point, so the queued copies must be destroyed when the receiver
    // goes, not when the whole channel does.
    EXPECT_EQ(shared.use_count(), 1);
}

TEST(BoundedChannel, BlockedSendResumesWhenSpaceFrees) {
    auto [tx, rx] = make_bounded_channel<int>(1);
    ASSERT_TRUE(tx.try_send(1).has_value());
    // The queue is full, so this send waits until 1 is taken. If the thread starts late it finds
    // space at once; both orders deliver 1 and then 2.
    std::thread sender([tx = tx]() mutable { EXPECT_TRUE(tx.send(2).has_value()); });
    EXPECT_EQ(rx.recv(), 1);
    EXPECT_EQ(rx.recv(), 2);
    sender.join();
}

// The one slot stays occupied and nobody receives, so the blocked send can end only through the
// receiver's departure.
TEST(BoundedChannel, BlockedSendFailsWhenReceiverLeaves) {
    auto [tx, rx] = make_bounded_channel<int>(1);
    ASSERT_TRUE(tx.try_send(1).has_value());
    std::thread receiver_owner([rx = std::move(rx)]() mutable {
        // Let the send block first, most of the time; either order must end the same way.
        std::this_thread::sleep_for(20ms);
        auto dropped = std::move(rx);
    });
    auto blocked = tx.send(2);
    ASSERT_FALSE(blocked.has_value());
    EXPECT_EQ(blocked.error().item, 2);
    receiver_owner.join();
}

// The only sender is moved into the thread, so its end must wake the receiver waiting on an empty
// channel.
TEST(BoundedChannel, BlockedRecvEndsWhenLastSenderLeaves) {
    auto [tx, rx] = make_bounded_channel<int>(1);
    std::thread sender_owner([tx = std::move(tx)]() mutable {
        std::this_thread::sleep_for(20ms);
        auto dropped = std::move(tx);
    });
    EXPECT_EQ(rx.recv().error(), RecvError::Disconnected);
    sender_owner.join();
}

TEST(OneShot, DeliversOneValueThenDisconnects) {
    auto [tx, rx] = make_oneshot<std::unique_ptr<int>>();
    EXPECT_EQ(rx.try_recv().error(), TryRecvError::Empty);
    // send() is called on an rvalue: sending uses up the sender, which is why the receiver finds
    // Disconnected after taking the value.
    ASSERT_TRUE(std::move(tx).send(std::make_unique<int>(5)).has_value());
    auto value = rx.try_recv();
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(**value, 5);
    EXPECT_EQ(rx.try_recv().error(), TryRecvError::Disconnected);
    EXPECT_EQ(rx.recv().error(), RecvError::Disconnected);
}

TEST(OneShot, UnsentSenderDisconnects) {
    auto [tx, rx] = make_oneshot<int>();
    { auto dropped = std::move(tx); }
    // With no value ever sent, the blocking receive has to return an error instead of waiting
    // forever.
    EXPECT_EQ(rx.recv().error(), RecvError::Disconnected);
    EXPECT_EQ(rx.recv_timeout(10s).error(), RecvTimeoutError::Disconnected);
}

TEST(OneShot, SendToGoneReceiverHandsValueBack) {
    auto [tx, rx] = make_oneshot<std::unique_ptr<int>>();
    { auto dropped = std::move(rx); }
    auto sent = std::move(tx).send(std::make_unique<int>(8));
    ASSERT_FALSE(sent.has_value());
    // The error is the value itself, without the `item` member that the bounded channel's errors
    // carry.
    EXPECT_EQ(*sent.error(), 8);
    // The sender is spent: a second send hands back too.
    auto again = std::move(tx).send(std::make_unique<int>(9));
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(*again.error(), 9);
}

TEST(OneShot, DroppingReceiverDestroysUnreceivedValue) {
    auto [tx, rx] = make_oneshot<std::shared_ptr<int>>();
    auto shared = std::make_shared<int>(0);
    ASSERT_TRUE(std::move(tx).send(shared).has_value());
    // One reference held here and one waiting in the channel.
    EXPECT_EQ(shared.use_count(), 2);
    { auto dropped = std::move(rx); }
    EXPECT_EQ(shared.use_count(), 1);
}

TEST(OneShot, RecvTimeoutTimesOutThenReceives) {
    auto [tx, rx] = make_oneshot<int>();
    const auto start = Clock::now();
    EXPECT_EQ(rx.recv_timeout(50ms).error(), RecvTimeoutError::Timeout);
    EXPECT_GE(Clock::now() - start, 50ms);
    // The sender leaves only after the receiver has timed out once, so the value's arrival shows
    // that a timeout does not close the channel.
    std::thread sender([tx = std::move(tx)]() mutable { (void)std::move(tx).send(3); });
    EXPECT_EQ(rx.recv(), 3);
    sender.join();
}

}  // namespace
}  // namespace tindervox::util
