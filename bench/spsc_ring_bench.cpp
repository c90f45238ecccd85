// Cross-thread transfer rate of SpscRing, printed beside a packaged SPSC queue measured in the same
// run: one producer thread pushes numbered uint64 items, the benchmark thread pops and checks them.
#include <benchmark/benchmark.h>
#include <readerwriterqueue/readerwriterqueue.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <thread>

#include "engine/util/spsc_ring.h"

namespace {

using tindervox::util::SpscRing;

constexpr std::uint64_t kItems = 1 << 20;
// The peer rounds its size up to a power of two and keeps one slot spare, so 1023 gives both queues
// exactly the same usable capacity.
constexpr std::size_t kCapacity = 1023;
constexpr double kMinSeconds = 0.2;

// Both queues wait the same way: spin briefly, then yield, so that on a shared machine where the two
// threads land on one core the waiting side gives its time slice away instead of burning it.
class Backoff {
public:
    void wait() {
        if (++spins_ < kSpinsBeforeYield) {
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#endif
            return;
        }
        spins_ = 0;
        std::this_thread::yield();
    }

private:
    static constexpr int kSpinsBeforeYield = 64;
    int spins_ = 0;
};

struct RingQueue {
    SpscRing<std::uint64_t> ring{kCapacity};

    bool push(std::uint64_t value) { return ring.try_push(std::uint64_t{value}); }
    bool pop(std::uint64_t& value) {
        std::optional<std::uint64_t> item = ring.try_pop();
        if (!item) return false;
        value = *item;
        return true;
    }
};

struct PeerQueue {
    moodycamel::ReaderWriterQueue<std::uint64_t> queue{kCapacity};

    // try_enqueue never grows the queue, so both sides work within a fixed capacity.
    bool push(std::uint64_t value) { return queue.try_enqueue(value); }
    bool pop(std::uint64_t& value) { return queue.try_dequeue(value); }
};

// Seconds to move kItems through a fresh queue, or nothing when an item arrived out of order.
template <class Queue>
std::optional<double> transfer_seconds() {
    Queue queue;
    const auto start = std::chrono::steady_clock::now();
    std::thread producer([&queue] {
        Backoff backoff;
        for (std::uint64_t i = 0; i < kItems; ++i) {
            while (!queue.push(i)) backoff.wait();
        }
    });
    bool in_order = true;
    Backoff backoff;
    for (std::uint64_t expected = 0; expected < kItems; ++expected) {
        std::uint64_t value = 0;
        while (!queue.pop(value)) backoff.wait();
        in_order = in_order && value == expected;
    }
    const auto end = std::chrono::steady_clock::now();
    producer.join();
    if (!in_order) return std::nullopt;
    return std::chrono::duration<double>(end - start).count();
}

void BM_SpscRingTransfer(benchmark::State& state) {
    double ring_seconds = 0;
    double peer_seconds = 0;
    for (auto _ : state) {
        const auto peer = transfer_seconds<PeerQueue>();
        const auto ring = transfer_seconds<RingQueue>();
        if (!ring || !peer) {
            state.SkipWithError("items arrived out of order");
            return;
        }
        state.SetIterationTime(*ring);
        ring_seconds += *ring;
        peer_seconds += *peer;
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kItems));
    const double items = static_cast<double>(state.iterations() * kItems);
    state.counters["peer_items_per_second"] = items / peer_seconds;
    // Above 1: the ring moves items faster than the peer did in the same run.
    state.counters["ratio_vs_peer"] = peer_seconds / ring_seconds;
}

void BM_ReaderWriterQueueTransfer(benchmark::State& state) {
    for (auto _ : state) {
        const auto peer = transfer_seconds<PeerQueue>();
        if (!peer) {
            state.SkipWithError("items arrived out of order");
            return;
        }
        state.SetIterationTime(*peer);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kItems));
}

BENCHMARK(BM_SpscRingTransfer)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(kMinSeconds);
BENCHMARK(BM_ReaderWriterQueueTransfer)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(kMinSeconds);

}  // namespace
