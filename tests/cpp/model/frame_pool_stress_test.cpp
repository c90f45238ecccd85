// AudioBufferPool across threads: exclusive and shared holders acquire and release at once, and
// the pool must end with every slot free and no slot ever handed out twice.
#include "engine/model/frame/audio_buffer_pool.h"
#include "engine/util/spsc_ring.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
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

}  // namespace
}  // namespace tindervox::frame
