// The process-wide runtime under concurrent use: racing first calls create it once, and engines
// created, checked and destroyed from many threads at once keep the table consistent.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <set>
#include <thread>
#include <tuple>
#include <vector>

#include "engine/abi/runtime.h"
#include "include/tindervox/session.h"

namespace {

namespace abi = tindervox::abi;

// Fields not named here stay zero from the braces, and creation is still expected to accept the
// configuration.
TdvEngineConfig stress_engine_config() {
    TdvEngineConfig config{};
    config.header = {sizeof(TdvEngineConfig), 1, 1};
    config.polled_audio_lease_capacity = 4;
    return config;
}

// Holds every thread until all are ready, so that the first calls really race.
void release_together(std::atomic<int>& ready, int count) {
    // The count must equal the number of threads calling, or they spin forever. The counter is
    // never reset, so each test brings its own.
    ready.fetch_add(1);
    while (ready.load() < count) std::this_thread::yield();
}

TEST(AbiRuntimeStress, ConcurrentFirstCallsCreateTheRuntimeOnce) {
    // The creation count belongs to the process, so an engine created by an earlier test in the
    // same run would stop this one here.
    ASSERT_EQ(abi::testing::runtime_creations(), 0U) << "this test needs a process of its own";
    constexpr int threads = 24;
    const TdvEngineConfig config = stress_engine_config();
    std::atomic<int> ready{0};
    // Sized before any thread starts and never resized: each worker writes only its own element,
    // so no lock is needed, and the main thread reads them after the joins.
    std::vector<TdvHandle> handles(threads);
    std::vector<TdvSessionStatus> statuses(threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            release_together(ready, threads);
            statuses[t] = tdv_session_engine_create(&config, &handles[t]);
        });
    }
    for (auto& worker : workers) worker.join();
    EXPECT_EQ(abi::testing::runtime_creations(), 1U);

    std::set<std::uint32_t> indices;
    int created = 0;
    for (int t = 0; t < threads; ++t) {
        if (statuses[t] == TDV_STATUS_OK) {
            ++created;
            EXPECT_TRUE(indices.insert(handles[t].index).second) << "slot " << handles[t].index << " given twice";
            EXPECT_EQ(handles[t].epoch, 1U);
        } else {
            EXPECT_EQ(statuses[t], TDV_STATUS_HANDLE_TABLE_FULL);
        }
    }
    // No engine is destroyed before the joins, so the split is exact: of 24 calls, 16 fill the
    // table and the other 8 are told it is full.
    EXPECT_EQ(created, 16);
    for (int t = 0; t < threads; ++t) {
        if (statuses[t] == TDV_STATUS_OK) {
            EXPECT_EQ(tdv_session_engine_destroy(handles[t]), TDV_STATUS_OK);
        }
    }
}

TEST(AbiRuntimeStress, EnginesChurnedFromManyThreadsKeepTheTableConsistent) {
    constexpr int threads = 8;
    constexpr int rounds = 300;
    const TdvEngineConfig config = stress_engine_config();
    std::atomic<int> ready{0};
    // Workers only count surprises, and the total is checked once after the joins.
    std::atomic<int> unexpected{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&] {
            release_together(ready, threads);
            for (int round = 0; round < rounds; ++round) {
                TdvHandle engine{};
                const TdvSessionStatus created = tdv_session_engine_create(&config, &engine);
                // A full table is tolerated: the round ends with no engine to check or destroy.
                if (created == TDV_STATUS_HANDLE_TABLE_FULL) continue;
                if (created != TDV_STATUS_OK) {
                    ++unexpected;
                    continue;
                }
                std::uint32_t live = 0;
                // Only this thread destroys its own engine, so it stays live until then.
                if (tdv_session_engine_is_live(&live, engine) != TDV_STATUS_OK || live != 1) ++unexpected;
                if (tdv_session_engine_destroy(engine) != TDV_STATUS_OK) ++unexpected;
                // Another thread may already have reused the slot, but reuse raises its
                // generation, so the old handle must still read as stale.
                if (tdv_session_engine_is_live(&live, engine) != TDV_STATUS_STALE_HANDLE) ++unexpected;
            }
        });
    }
    for (auto& worker : workers) worker.join();
    EXPECT_EQ(unexpected.load(), 0);

    // Every slot is free again.
    std::vector<TdvHandle> all(16);
    // All 16 are held together before the first is destroyed, so even one slot leaked by the churn
    // would make a creation fail.
    for (auto& handle : all) EXPECT_EQ(tdv_session_engine_create(&config, &handle), TDV_STATUS_OK);
    for (const auto& handle : all) EXPECT_EQ(tdv_session_engine_destroy(handle), TDV_STATUS_OK);
}

}  // namespace
