// The guard around exported bodies, the engine runtime's lock poisoning, and the handle tables'
// edges that the C conformance test cannot reach from outside.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>

#include "engine/abi/guard.h"
#include "engine/abi/handle_table.h"
#include "engine/abi/runtime.h"
#include "include/tindervox/session.h"

namespace {

namespace abi = tindervox::abi;
using abi::AbiResult;
using abi::ErrorKind;

TdvEngineConfig engine_config(std::uint32_t lease_capacity = 4) {
    TdvEngineConfig config{};
    config.header = {sizeof(TdvEngineConfig), 1, 1};
    config.source_queue_capacity_frames = 32;
    config.capture_frame_capacity_frames = 32;
    config.capture_runtime_event_capacity = 8;
    config.runtime_work_budget_frames = 64;
    config.runtime_idle_poll_interval_ms = 1;
    config.runtime_ready_timeout_ms = 1000;
    config.session_event_capacity = 32;
    config.polled_audio_queue_capacity_frames = 32;
    config.polled_audio_batch_capacity_frames = 8;
    config.polled_audio_lease_capacity = lease_capacity;
    return config;
}

TdvHandle create_engine(const TdvEngineConfig& config = engine_config()) {
    TdvHandle handle{};
    EXPECT_EQ(tdv_session_engine_create(&config, &handle), TDV_STATUS_OK);
    return handle;
}

// An engine operation through the same frame as the exported ones.
TdvSessionStatus engine_operation(const TdvHandle& engine, bool throw_inside = false) {
    return abi::guard_status([&] {
        return abi::RUNTIME->with_engine(engine, [&](abi::SessionRuntime&) -> AbiResult<void> {
            if (throw_inside) throw std::bad_alloc();
            return {};
        });
    });
}

TEST(AbiGuard, FaultInsideAnEngineOperationPoisonsOnlyThatEngine) {
    const TdvHandle faulty = create_engine();
    const TdvHandle healthy = create_engine();

    abi::testing::arm_internal_fault();
    EXPECT_EQ(engine_operation(faulty), TDV_STATUS_INTERNAL_PANIC);
    // The engine lock was held when the fault unwound: everything after it on this engine fails.
    EXPECT_EQ(engine_operation(faulty), TDV_STATUS_OPERATION_FAILED);
    EXPECT_EQ(engine_operation(faulty), TDV_STATUS_OPERATION_FAILED);
    // The engine table and the other engine are untouched.
    EXPECT_EQ(engine_operation(healthy), TDV_STATUS_OK);
    std::uint32_t live = 0;
    EXPECT_EQ(tdv_session_engine_is_live(&live, faulty), TDV_STATUS_OK);
    EXPECT_EQ(live, 1U);

    // Destroying it still removes it, and reports the poisoned lock.
    EXPECT_EQ(tdv_session_engine_destroy(faulty), TDV_STATUS_OPERATION_FAILED);
    EXPECT_EQ(tdv_session_engine_is_live(&live, faulty), TDV_STATUS_STALE_HANDLE);
    EXPECT_EQ(tdv_session_engine_destroy(healthy), TDV_STATUS_OK);
}

TEST(AbiGuard, ExceptionThrownByTheOperationItselfIsTrappedToo) {
    const TdvHandle engine = create_engine();
    EXPECT_EQ(engine_operation(engine, /*throw_inside=*/true), TDV_STATUS_INTERNAL_PANIC);
    EXPECT_EQ(engine_operation(engine), TDV_STATUS_OPERATION_FAILED);
    EXPECT_EQ(tdv_session_engine_destroy(engine), TDV_STATUS_OPERATION_FAILED);
}

TEST(AbiGuard, CodecStyleBodiesAnswerWithTheirPanicValue) {
    EXPECT_EQ(abi::guard_value<std::int32_t>(-5, []() -> std::int32_t { throw std::runtime_error("x"); }), -5);
    EXPECT_EQ(abi::guard_value<void*>(nullptr, []() -> void* { throw 7; }), nullptr);
    EXPECT_NO_THROW(abi::guard_void([] { throw std::logic_error("swallowed"); }));
}

// Thread cancellation unwinds with a forced unwind, which must pass through the guard: swallowing it
// would make the C library abort the process.
TEST(AbiGuard, ThreadExitUnwindsThroughTheGuard) {
    static std::atomic<bool> returned_from_guard{false};
    static std::atomic<bool> status_after_exit{false};
    pthread_t thread;
    ASSERT_EQ(pthread_create(
                  &thread, nullptr,
                  [](void*) -> void* {
                      const auto status = abi::guard_status([]() -> AbiResult<void> {
                          pthread_exit(nullptr);
                          return {};
                      });
                      returned_from_guard = true;
                      status_after_exit = status == TDV_STATUS_INTERNAL_PANIC;
                      return nullptr;
                  },
                  nullptr),
              0);
    ASSERT_EQ(pthread_join(thread, nullptr), 0);
    EXPECT_FALSE(returned_from_guard.load());
    EXPECT_FALSE(status_after_exit.load());
}

TEST(AbiHandleTable, SlotsAreMadeOnlyAsInsertionsReachThem) {
    // As large as a caller's configuration may ask, at no cost until used.
    abi::HandleTable<int> table(std::numeric_limits<std::uint32_t>::max(), 3, 9);
    auto first = table.insert(10);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->index, 0U);
    // A slot no insertion reached is empty at generation 1: stale, like any empty slot.
    EXPECT_EQ(table.lookup({3, 4'000'000'000U, 1, 9}).error(), ErrorKind::StaleHandle);
    EXPECT_EQ(table.lookup({3, 7, 2, 9}).error(), ErrorKind::StaleHandle);
    EXPECT_EQ(table.lookup({3, std::numeric_limits<std::uint32_t>::max(), 1, 9}).error(), ErrorKind::InvalidHandle);
    EXPECT_EQ(**table.lookup(*first), 10);

    const TdvHandle engine = create_engine(engine_config(std::numeric_limits<std::uint32_t>::max()));
    EXPECT_EQ(tdv_session_engine_destroy(engine), TDV_STATUS_OK);
}

TEST(AbiHandleTable, LookupChecksInOrderAndRemovalMakesHandlesStale) {
    abi::HandleTable<int> table(2, 2, 5);
    const TdvHandle a = *table.insert(1);
    const TdvHandle b = *table.insert(2);
    EXPECT_EQ(table.insert(3).error(), ErrorKind::HandleTableFull);

    struct Case {
        TdvHandle handle;
        ErrorKind expected;
    };
    const Case cases[] = {
        {{0, 0, 1, 5}, ErrorKind::InvalidHandle},
        {{1, 0, 1, 5}, ErrorKind::InvalidHandle},
        {{2, 0, 1, 6}, ErrorKind::ForeignEpoch},
        // Tag before epoch, epoch before index.
        {{1, 9, 1, 6}, ErrorKind::InvalidHandle},
        {{2, 9, 1, 6}, ErrorKind::ForeignEpoch},
        {{2, 2, 1, 5}, ErrorKind::InvalidHandle},
        {{2, 0, 2, 5}, ErrorKind::StaleHandle},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(table.lookup(c.handle).error(), c.expected) << c.handle.tag << "/" << c.handle.index;
    }

    EXPECT_EQ(*table.remove(a), 1);
    EXPECT_EQ(table.lookup(a).error(), ErrorKind::StaleHandle);
    EXPECT_EQ(table.remove(a).error(), ErrorKind::StaleHandle);
    const TdvHandle again = *table.insert(4);
    EXPECT_EQ(again.index, 0U);
    EXPECT_EQ(again.generation, 2U);
    EXPECT_EQ(**table.lookup(b), 2);
}

TEST(AbiHandleTable, FullTableDestroysTheObjectItWasGiven) {
    abi::HandleTable<std::shared_ptr<int>> table(1, 1, 1);
    ASSERT_TRUE(table.insert(std::make_shared<int>(1)));
    auto refused = std::make_shared<int>(2);
    std::weak_ptr<int> watch = refused;
    EXPECT_EQ(table.insert(std::move(refused)).error(), ErrorKind::HandleTableFull);
    EXPECT_TRUE(watch.expired());
}

TEST(AbiRuntime, ScopeIdsAreDistinctAndNeverBelowTwo) {
    const std::uint64_t saved = abi::NEXT_ENGINE_SCOPE_ID.load();
    abi::NEXT_ENGINE_SCOPE_ID = 0;
    EXPECT_EQ(abi::take_engine_scope_id(), 2U);
    EXPECT_EQ(abi::take_engine_scope_id(), 2U);
    EXPECT_EQ(abi::take_engine_scope_id(), 2U);
    EXPECT_EQ(abi::take_engine_scope_id(), 3U);
    abi::NEXT_ENGINE_SCOPE_ID = saved;

    const TdvHandle first = create_engine();
    const TdvHandle second = create_engine();
    const auto first_engine = abi::RUNTIME->engine(first);
    const auto second_engine = abi::RUNTIME->engine(second);
    ASSERT_TRUE(first_engine && second_engine);
    EXPECT_GE((*first_engine)->scope_id(), 2U);
    EXPECT_NE((*first_engine)->scope_id(), (*second_engine)->scope_id());

    // Destroying sets the stop request before anything else, and the engine lives on for the
    // reference still held here.
    EXPECT_EQ(tdv_session_engine_destroy(first), TDV_STATUS_OK);
    EXPECT_TRUE((*first_engine)->stop_requested());
    EXPECT_FALSE((*second_engine)->stop_requested());
    EXPECT_EQ(tdv_session_engine_destroy(second), TDV_STATUS_OK);
}

}  // namespace
