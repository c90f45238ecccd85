// AudioBufferPool across threads: exclusive and shared holders acquire and release at once, and
// the pool must end with every slot free and no slot ever handed out twice.
#include "engine/model/frame/audio_buffer_pool.h"
#include "engine/util/spsc_ring.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace tindervox::frame {
namespace {

// Producers fill slots with a value of their own and check it survives (a slot handed out twice
// would be overwritten by the other holder), then share them with a consumer thread that checks
// them again, so that exclusive releases, shared releases and acquires all race. Another thread
// churns exclusive handles meanwhile.
TEST(AudioBufferPool, StressOfManyHoldersEndsWithEveryBitFree) {
    constexpr std::size_t kSlots = 6;
    constexpr std::uint32_t kSamples = 16;
    constexpr int kRounds = 20000;
    const auto pool = AudioBufferPool::create(kSlots, kSamples);

    std::atomic<bool> failed{false};
    const auto fill_and_check = [&](AudioBufferHandle& handle, float value) {
        const std::vector<float> data(kSamples, value);
        if (!handle.try_copy_from_slice(data)) failed = true;
        for (float s : handle.samples()) {
            if (s != value) failed = true;
        }
    };

    std::vector<std::thread> threads;
    for (int producer = 0; producer < 2; ++producer) {
        auto [tx, rx] = util::make_spsc_ring<SharedAudioBufferHandle>(4);
        threads.emplace_back([&, producer, tx = std::move(tx)]() mutable {
            for (int round = 0; round < kRounds; ++round) {
                auto handle = pool->acquire();
                if (!handle) {
                    std::this_thread::yield();
                    continue;
                }
                const float value = static_cast<float>(producer * kRounds + round);
                fill_and_check(*handle, value);
                auto shared = std::move(*handle).freeze();
                if (!shared) {
                    failed = true;
                    continue;
                }
                SharedAudioBufferHandle kept = *shared;
                // A full ring hands the share back; dropping it here is one more release path.
                (void)tx.try_push(std::move(*shared));
                if (kept.samples()[0] != value) failed = true;
            }
        });
        threads.emplace_back([&, rx = std::move(rx)]() mutable {
            for (;;) {
                auto popped = rx.pop_or_end();
                if (popped.status == util::PopStatus::Ended) return;
                if (popped.status == util::PopStatus::Empty) {
                    std::this_thread::yield();
                    continue;
                }
                const auto samples = popped.item->samples();
                for (float s : samples) {
                    if (s != samples[0]) failed = true;
                }
            }
        });
    }
    threads.emplace_back([&] {
        for (int round = 0; round < kRounds; ++round) {
            if (auto handle = pool->acquire()) fill_and_check(*handle, -1.0f - round);
        }
    });
    for (auto& t : threads) t.join();

    EXPECT_FALSE(failed);
    EXPECT_EQ(pool->free_mask(), (std::uint64_t{1} << kSlots) - 1);
    for (std::uint32_t slot = 0; slot < kSlots; ++slot) EXPECT_EQ(pool->share_count(slot), 0u);
}

// The pool's life across threads: each thread is an owner that drops its share of the pool at a
// moment of its own, takes slots and hands some to a consumer thread that frees them later, and
// one thread takes and gives back the lease meanwhile. Whichever of them lets go last (an owner, a
// slot's release or the lease's end) ends the pool, exactly once and only then: the sanitizers see
// a use after the end or a race on the pool's own share, and the watch sees a pool that never ends.
TEST(AudioBufferPoolStress, OwnersHoldersAndTheLeaseEndThePoolOnceWhoeverGoesLast) {
    constexpr int kPools = 300;
    constexpr int kRounds = 200;
    for (int round = 0; round < kPools; ++round) {
        auto pool = AudioBufferPool::create(round % 2 == 0 ? 4 : 62, 8);
        const std::weak_ptr<AudioBufferPool> watch = pool;
        std::atomic<bool> failed{false};
        auto [tx, rx] = util::make_spsc_ring<AudioBufferHandle>(8);
        // Held across the owner's drop, so that this thread may still reach the pool by address.
        std::optional<AudioBufferHandle> kept = pool->acquire();
        ASSERT_TRUE(kept);
        std::vector<std::thread> threads;
        threads.emplace_back([&, owner = pool, tx = std::move(tx), kept = std::move(kept)]() mutable {
            AudioBufferPool* const raw = owner.get();
            for (int i = 0; i < kRounds; ++i) {
                if (i == round % kRounds) owner.reset();
                if (auto handle = raw->acquire()) {
                    if (!tx.try_push(std::move(*handle))) handle.reset();
                }
            }
            // This slot may be the pool's last hold.
            kept.reset();
        });
        threads.emplace_back([rx = std::move(rx)]() mutable {
            for (;;) {
                auto popped = rx.pop_or_end();
                if (popped.status == util::PopStatus::Ended) return;
                if (popped.status == util::PopStatus::Empty) std::this_thread::yield();
            }
        });
        threads.emplace_back([&, owner = pool]() mutable {
            AudioBufferPool::Lease lease;
            for (int i = 0; i < kRounds; ++i) {
                if (!lease.held()) lease = owner->lease();
                if (owner->lease().held()) failed = true;  // one lease at a time
                if (auto handle = owner->acquire()) {
                    if (i % 3 == 0) lease.reset();
                }
            }
            // The lease may outlive this owner: it keeps the pool by itself.
            owner.reset();
        });
        pool.reset();
        for (auto& t : threads) t.join();
        EXPECT_FALSE(failed);
        EXPECT_TRUE(watch.expired()) << "round " << round;
    }
}

// A pool that goes wholly free again and again while other threads take a first slot: the thread
// giving up the last hold and a new first holder must never touch the pool's own share at once.
TEST(AudioBufferPoolStress, TheLastReleaseAndTheNextFirstAcquireNeverRace) {
    constexpr int kRounds = 20000;
    auto pool = AudioBufferPool::create(2, 8);
    const std::weak_ptr<AudioBufferPool> watch = pool;
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([owner = pool]() mutable {
            for (int i = 0; i < kRounds; ++i) {
                // Taken and at once given back: the slot may be the pool's only hold.
                (void)owner->acquire();
            }
        });
    }
    pool.reset();
    for (auto& t : threads) t.join();
    EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace tindervox::frame
