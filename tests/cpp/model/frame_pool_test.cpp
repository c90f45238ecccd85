// AudioBufferPool and its handles: mask states, lowest-slot reuse, writes, freeze and shared
// holders, layout and zero allocation (the multithreaded stress is in frame_pool_stress_test.cpp).
#include "engine/model/frame/audio_buffer_pool.h"
#include "support/alloc_counter.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

namespace tindervox::frame {
namespace {

TEST(AudioBufferPool, StartsWithExactlyItsSlotsFree) {
    const struct {
        std::size_t slot_count;
        std::uint64_t mask;
    } cases[] = {
        {1, 0b1},
        {3, 0b111},
        {63, 0x7fff'ffff'ffff'ffffULL},
        {64, 0xffff'ffff'ffff'ffffULL},
    };
    for (const auto& c : cases) {
        const auto pool = AudioBufferPool::create(c.slot_count, 16);
        EXPECT_EQ(pool->free_mask(), c.mask) << c.slot_count;
        EXPECT_EQ(pool->slot_count(), c.slot_count);
        EXPECT_EQ(pool->slot_size(), 16u);
        EXPECT_EQ(pool->failed_acquires(), 0u);
    }
}

TEST(AudioBufferPool, RefusesSizesOutsideItsPreconditions) {
    EXPECT_THROW((void)AudioBufferPool::create(0, 16), std::invalid_argument);
    EXPECT_THROW((void)AudioBufferPool::create(65, 16), std::invalid_argument);
    EXPECT_THROW((void)AudioBufferPool::create(4, 0), std::invalid_argument);
}

TEST(AudioBufferPool, The65thAcquireFindsNoSlotAndIsCounted) {
    const auto pool = AudioBufferPool::create(64, 4);
    std::vector<AudioBufferHandle> held;
    for (std::uint32_t i = 0; i < 64; ++i) {
        auto handle = pool->acquire();
        ASSERT_TRUE(handle);
        EXPECT_EQ(handle->slot_index(), i);
        EXPECT_EQ(handle->sample_count(), 4u);
        held.push_back(std::move(*handle));
    }
    EXPECT_EQ(pool->free_mask(), 0u);
    EXPECT_FALSE(pool->acquire());
    EXPECT_EQ(pool->failed_acquires(), 1u);
    EXPECT_FALSE(pool->acquire());
    EXPECT_EQ(pool->failed_acquires(), 2u);

    held.clear();
    EXPECT_EQ(pool->free_mask(), ~std::uint64_t{0});
}

TEST(AudioBufferPool, ReusesTheLowestFreeSlot) {
    const auto pool = AudioBufferPool::create(4, 8);
    auto a = pool->acquire();
    auto b = pool->acquire();
    auto c = pool->acquire();
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(pool->free_mask(), 0b1000u);

    b.reset();
    EXPECT_EQ(pool->free_mask(), 0b1010u);
    auto again = pool->acquire();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->slot_index(), 1u);
    EXPECT_EQ(pool->free_mask(), 0b1000u);
}

TEST(AudioBufferPool, MovedHandlesReleaseTheirSlotOnce) {
    const auto pool = AudioBufferPool::create(2, 8);
    auto first = pool->acquire();
    auto second = pool->acquire();
    ASSERT_TRUE(first && second);

    AudioBufferHandle moved = std::move(*first);
    first.reset();  // the moved-from handle must not free slot 0
    EXPECT_EQ(pool->free_mask(), 0u);

    moved = std::move(*second);  // gives up slot 0, takes slot 1
    EXPECT_EQ(pool->free_mask(), 0b01u);
    EXPECT_EQ(moved.slot_index(), 1u);
    second.reset();
    EXPECT_EQ(pool->free_mask(), 0b01u);
}

TEST(AudioBufferPool, HandlesKeepThePoolAlive) {
    auto pool = AudioBufferPool::create(2, 8);
    std::weak_ptr<AudioBufferPool> watch = pool;
    auto handle = pool->acquire();
    pool.reset();
    ASSERT_FALSE(watch.expired());
    EXPECT_EQ(handle->capacity(), 8u);
    handle.reset();
    EXPECT_TRUE(watch.expired());
}

// Whatever keeps the pool alive, the pool's owner count moves only when it must: a pool of up to 62
// slots takes its one share of itself on the first acquire after it was wholly free (or when
// leased) and gives it up when wholly free again (and not leased); a larger pool takes one share
// per held slot.
TEST(AudioBufferPool, TakesSharesOfItselfOnlyAsItsHoldsRequire) {
    struct Case {
        std::size_t slots;
        long with_two_held;  // owner count with the creator's share and two slots held
    };
    for (const Case c : {Case{4, 2}, Case{62, 2}, Case{63, 3}, Case{64, 3}}) {
        SCOPED_TRACE(c.slots);
        auto pool = AudioBufferPool::create(c.slots, 8);
        const std::weak_ptr<AudioBufferPool> watch = pool;
        auto first = pool->acquire();
        auto second = pool->acquire();
        EXPECT_EQ(watch.use_count(), c.with_two_held);
        EXPECT_EQ(first->pool(), pool);
        first.reset();
        second.reset();
        EXPECT_EQ(watch.use_count(), 1);
        // The last holder ends the pool once its owners are gone, whichever slot it holds.
        auto kept = pool->acquire();
        pool.reset();
        ASSERT_FALSE(watch.expired());
        kept.reset();
        EXPECT_TRUE(watch.expired());
    }
}

TEST(AudioBufferPool, ALeaseKeepsThePoolAliveAndItsShareStill) {
    auto pool = AudioBufferPool::create(4, 8);
    const std::weak_ptr<AudioBufferPool> watch = pool;
    AudioBufferPool* const raw = pool.get();
    AudioBufferPool::Lease lease = pool->lease();
    ASSERT_TRUE(lease.held());
    EXPECT_FALSE(pool->lease().held()) << "one lease at a time";
    EXPECT_EQ(watch.use_count(), 2);
    for (int i = 0; i < 3; ++i) {
        auto handle = pool->acquire();
        EXPECT_EQ(watch.use_count(), 2);
    }
    EXPECT_EQ(pool->free_mask(), 0b1111U);

    // The lease alone keeps the pool; then a held slot alone keeps it.
    pool.reset();
    ASSERT_FALSE(watch.expired());
    auto handle = raw->acquire();
    lease.reset();
    ASSERT_FALSE(watch.expired());
    EXPECT_EQ(handle->capacity(), 8u);
    handle.reset();
    EXPECT_TRUE(watch.expired());

    // A lease given back on a wholly free pool ends it when it was the last hold.
    auto second = AudioBufferPool::create(2, 8);
    const std::weak_ptr<AudioBufferPool> second_watch = second;
    AudioBufferPool::Lease second_lease = second->lease();
    second.reset();
    ASSERT_FALSE(second_watch.expired());
    second_lease.reset();
    EXPECT_TRUE(second_watch.expired());

    // Pools without spare bits give no lease.
    EXPECT_FALSE(AudioBufferPool::create(63, 8)->lease().held());
}

TEST(AudioBufferHandle, CopiesSlicesUpToItsCapacity) {
    const auto pool = AudioBufferPool::create(1, 4);
    auto handle = pool->acquire();
    ASSERT_TRUE(handle);

    const std::vector<float> exact = {1.0f, 2.0f, 3.0f, 4.0f};
    ASSERT_TRUE(handle->try_copy_from_slice(exact));
    EXPECT_EQ(handle->sample_count(), 4u);
    EXPECT_EQ(std::vector<float>(handle->samples().begin(), handle->samples().end()), exact);

    const std::vector<float> two = {7.0f, 8.0f};
    ASSERT_TRUE(handle->try_copy_from_slice(two));
    EXPECT_EQ(std::vector<float>(handle->samples().begin(), handle->samples().end()), two);

    const std::vector<float> too_many = {9.0f, 9.0f, 9.0f, 9.0f, 9.0f};
    const auto refused = handle->try_copy_from_slice(too_many);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), (AudioBufferWriteError{5, 4}));
    EXPECT_EQ(refused.error().to_string(), "audio buffer write of 5 samples exceeds capacity 4");
    EXPECT_EQ(fmt::format("{}", refused.error()), "audio buffer write of 5 samples exceeds capacity 4");
    // Nothing was written and the count is unchanged.
    EXPECT_EQ(std::vector<float>(handle->samples().begin(), handle->samples().end()), two);
    EXPECT_EQ(handle->samples().data()[2], 3.0f);
}

TEST(AudioBufferPool, FreshSlotsReadAsSilence) {
    const auto pool = AudioBufferPool::create(2, 5);
    auto handle = pool->acquire();
    ASSERT_TRUE(handle);
    for (float s : handle->samples()) EXPECT_EQ(s, 0.0f);
}

TEST(AudioBufferPool, SlotsAreCacheLinePaddedInOneBlock) {
    // 17 floats need two lines of samples after the slot's own line.
    const auto pool = AudioBufferPool::create(3, 17);
    std::vector<AudioBufferHandle> held;
    for (int i = 0; i < 3; ++i) held.push_back(std::move(*pool->acquire()));
    const auto address = [&](int i) {
        return reinterpret_cast<std::uintptr_t>(held[i].samples().data());
    };
    EXPECT_EQ(address(0) % 64, 0u);
    EXPECT_EQ(address(1) - address(0), 3u * 64);
    EXPECT_EQ(address(2) - address(1), 3u * 64);
}

TEST(SharedAudioBufferHandle, SlotIsFreedOnlyByTheLastHolder) {
    const auto pool = AudioBufferPool::create(2, 4);
    auto handle = pool->acquire();
    ASSERT_TRUE(handle);
    const std::vector<float> data = {0.5f, -0.5f};
    ASSERT_TRUE(handle->try_copy_from_slice(data));

    auto frozen = std::move(*handle).freeze();
    handle.reset();
    ASSERT_TRUE(frozen);
    EXPECT_EQ(pool->share_count(0), 1u);
    EXPECT_EQ(pool->free_mask(), 0b10u);

    auto copy1 = std::optional<SharedAudioBufferHandle>(*frozen);
    auto copy2 = std::optional<SharedAudioBufferHandle>(*copy1);
    EXPECT_EQ(pool->share_count(0), 3u);
    EXPECT_EQ(copy2->sample_count(), 2u);
    EXPECT_EQ(copy2->samples()[1], -0.5f);

    frozen.reset();
    EXPECT_EQ(pool->share_count(0), 2u);
    EXPECT_EQ(pool->free_mask(), 0b10u);
    copy2.reset();
    EXPECT_EQ(pool->free_mask(), 0b10u);
    copy1.reset();
    EXPECT_EQ(pool->share_count(0), 0u);
    EXPECT_EQ(pool->free_mask(), 0b11u);
}

TEST(SharedAudioBufferHandle, AssignmentMovesSharesBetweenSlots) {
    const auto pool = AudioBufferPool::create(2, 4);
    auto a = std::move(*pool->acquire()).freeze();
    auto b = std::move(*pool->acquire()).freeze();
    ASSERT_TRUE(a && b);

    *a = *b;  // slot 0 loses its only holder, slot 1 gains one
    EXPECT_EQ(pool->free_mask(), 0b01u);
    EXPECT_EQ(pool->share_count(1), 2u);

    *a = *a;  // self-assignment changes nothing
    EXPECT_EQ(pool->share_count(1), 2u);

    SharedAudioBufferHandle same = *b;
    *a = same;  // re-assigning a share of the same slot keeps the count balanced
    EXPECT_EQ(pool->share_count(1), 3u);

    *b = std::move(same);
    EXPECT_EQ(pool->share_count(1), 2u);
    a.reset();
    b.reset();
    EXPECT_EQ(pool->free_mask(), 0b11u);
}

TEST(AudioBufferPool, AcquireReleaseFreezeAndShareNeverAllocate) {
    const auto pool = AudioBufferPool::create(4, 32);
    const std::vector<float> data(32, 0.25f);
    // Warm up: the first use of anything lazily initialised happens outside the scope.
    { auto warm = pool->acquire(); }

    test::AllocationScope scope;
    for (int round = 0; round < 100; ++round) {
        auto a = pool->acquire();
        auto b = pool->acquire();
        ASSERT_TRUE(a && b);
        ASSERT_TRUE(a->try_copy_from_slice(data));
        auto shared = std::move(*a).freeze();
        ASSERT_TRUE(shared);
        SharedAudioBufferHandle copy = *shared;
        shared.reset();
        b.reset();
        ASSERT_EQ(copy.samples()[31], 0.25f);
    }
    EXPECT_EQ(scope.allocations(), 0u);
    EXPECT_EQ(pool->free_mask(), 0b1111u);
}

}  // namespace
}  // namespace tindervox::frame
