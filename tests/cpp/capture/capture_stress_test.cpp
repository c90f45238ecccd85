// Concurrency: a backend reader thread sends frames while the session opens the gate and the
// runtime worker drains the owner, and several threads send runtime events while one receives.
// Every frame and event is accounted for exactly once (run under the thread sanitizer too).
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "capture_test_support.h"
#include "engine/capture/owner/capture_owner.h"

namespace tindervox::capture::capture_owner {
namespace {

using namespace std::chrono_literals;
using frame_stream::CapturedFrameSendResult;

// The receiving loop is bounded by time, not by a frame count, so the number of frames differs
// from run to run and the checks after it compare totals instead of fixed values.
constexpr auto kRunTime = 1500ms;

// What the reader thread did, read by the test after the join.
struct ReaderTally {
    // Counts send attempts, raised after try_send has returned and whatever it answered, so a
    // value of 100 means that 100 sends are complete.
    std::atomic<std::uint64_t> sent{0};
    std::atomic<std::uint64_t> pool_misses{0};
    // The reader's last store before it returns; reader_ended reads it with acquire to match the
    // release in run.
    std::atomic<bool> finished{false};
};

// A backend whose reader sends small frames as fast as the pool lets it until stopped.
class ThreadedActiveBackend final : public ActiveCaptureBackend {
public:
    ThreadedActiveBackend(CaptureDelivery delivery, std::shared_ptr<ReaderTally> tally)
        : observations_(std::make_shared<selection::CaptureBackendObservations>()), tally_(std::move(tally)) {
        // The thread starts in the constructor body, when stopping_ and the two shared pointers it
        // uses are already built. The frame sender moves into the lambda, so it belongs to the
        // reader thread and is destroyed when that thread ends.
        reader_ = std::thread([this, frames = std::move(delivery.frames)]() mutable { run(frames); });
    }
    // The reader works through this, and destroying a joinable std::thread terminates the process,
    // so it is joined here when stop_and_join was not called.
    ~ThreadedActiveBackend() override { stop(); }

    std::uint64_t source_id() const override { return kSourceId; }
    std::optional<CaptureNativeFormat> native_format() const override { return std::nullopt; }
    std::shared_ptr<const selection::CaptureBackendObservations> observation_handle() const override {
        return observations_;
    }
    selection::CaptureBackendObservationsSnapshot observations() const override { return observations_->snapshot(); }
    // Raises the flag without waiting; the reader may still finish the frame it is on, and
    // reader_ended tells when it is done.
    void begin_stop() override { stopping_.store(true, std::memory_order_release); }
    bool reader_ended() const override { return tally_->finished.load(std::memory_order_acquire); }
    // The snapshot is taken after the join, so it includes the reader's last increment. The test's
    // equality between this counter and sent relies on that order.
    util::Result<selection::CaptureBackendObservationsSnapshot, CaptureError> stop_and_join() && override {
        stop();
        return observations_->snapshot();
    }

    static constexpr std::uint64_t kSourceId = 21;

private:
    void run(frame_stream::CapturedFrameSender& sender) {
        auto pool = frame::AudioBufferPool::create(64, 32);
        const std::vector<float> samples(32, 0.25f);
        std::uint64_t sequence = 0;
        while (!stopping_.load(std::memory_order_acquire)) {
            // The sequence advances only once a frame has been made, so a pool miss leaves no gap
            // in the numbering. The timestamp is sequence + 1, which makes the first frame number
            // 0 at 1 ns.
            auto frame = test::make_frame(*pool, {0, kSourceId, sequence, sequence + 1, 48000, 1}, samples);
            if (!frame) {
                tally_->pool_misses.fetch_add(1);
                std::this_thread::yield();
                continue;
            }
            ++sequence;
            // Counted before the send and regardless of its result, so while the reader runs this
            // can be one ahead of sent; after the join they agree.
            selection::CaptureBackendObservations::increment(observations_->capture_frames_enqueued_total);
            // The result is dropped on purpose: the test takes delivered, dropped and discarded
            // frames from the delivery's own counters and holds their sum against sent.
            static_cast<void>(sender.try_send(std::move(*frame)));
            tally_->sent.fetch_add(1);
        }
        tally_->finished.store(true, std::memory_order_release);
    }

    // May run twice, from stop_and_join and then from the destructor; after the first join the
    // thread is no longer joinable and the second call only sets the flag again.
    void stop() {
        stopping_.store(true, std::memory_order_release);
        if (reader_.joinable()) reader_.join();
    }

    std::shared_ptr<selection::CaptureBackendObservations> observations_;
    std::shared_ptr<ReaderTally> tally_;
    std::atomic<bool> stopping_{false};
    std::thread reader_;
};

class ThreadedPreparedBackend final : public PreparedCaptureBackend {
public:
    explicit ThreadedPreparedBackend(std::shared_ptr<ReaderTally> tally) : tally_(std::move(tally)) {}
    util::Result<std::unique_ptr<ActiveCaptureBackend>, CaptureError> open(CaptureDelivery delivery) && override {
        // Opening the backend starts its reader at once, which is how frames come to be sent while
        // the start gate is still closed.
        return std::make_unique<ThreadedActiveBackend>(std::move(delivery), tally_);
    }

private:
    std::shared_ptr<ReaderTally> tally_;
};

class ThreadedBackend final : public CallbackCaptureBackend {
public:
    explicit ThreadedBackend(std::shared_ptr<ReaderTally> tally) : tally_(std::move(tally)) {}
    util::Result<std::unique_ptr<PreparedCaptureBackend>, CaptureError> prepare(selection::CaptureMode) const override {
        return std::make_unique<ThreadedPreparedBackend>(tally_);
    }

private:
    std::shared_ptr<ReaderTally> tally_;
};

// Opens the capture behind a closed gate, lets frames pile up against it, opens the gate, receives
// for kRunTime and stops. Since the reader outpaces nothing in a predictable way, the test then
// checks that each send landed in exactly one of three counters: delivered, dropped as newest, or
// discarded before the start.
TEST(CaptureStress, EveryFrameSentIsDeliveredDroppedOrDiscarded) {
    auto tally = std::make_shared<ReaderTally>();
    const ThreadedBackend backend(tally);
    auto [opener, gate] = frame_stream::capture_delivery_start_gate();
    auto prepared = prepare_capture_with_start_gate(
        backend, CaptureRequest{selection::CaptureMode::SystemMix{}, 1, 1, 16, 4, timeline::CaptureTimeline::initialize_monotonic_timestamp_domain()}, std::move(gate));
    ASSERT_TRUE(prepared.has_value());
    auto opened = std::move(*prepared).open_with_continuity(1, 0);
    ASSERT_TRUE(opened.has_value());
    CaptureOwner owner = std::move(*opened);

    // Some frames meet the closed gate first.
    while (tally->sent.load() < 100) std::this_thread::yield();
    opener.open();

    std::uint64_t received = 0;
    std::uint64_t last_sequence = 0;
    const auto deadline = std::chrono::steady_clock::now() + kRunTime;
    while (std::chrono::steady_clock::now() < deadline) {
        auto next = owner.try_next_lineaged_frame();
        ASSERT_TRUE(next.has_value());
        // The outer result reports a failure of the capture; the inner optional is empty when no
        // frame is ready yet, and the loop just polls again until the deadline.
        if (!next->has_value()) continue;
        const std::uint64_t sequence = (*next)->lineage().sequence_number;
        // The first frame has no predecessor to compare with. Later ones must be strictly greater
        // but not consecutive, because frames dropped on a full ring leave gaps.
        if (received > 0) {
            ASSERT_GT(sequence, last_sequence) << "frames arrive in order";
        }
        last_sequence = sequence;
        ++received;
    }
    // Taken before the stop, as stop_and_join consumes the owner and the reader can deliver more
    // frames until it has been joined.
    const frame_stream::CaptureDeliverySnapshot before_stop = owner.observation_receipt().delivery();
    auto outcome = std::move(owner).stop_and_join();
    ASSERT_TRUE(outcome.has_value());
    ASSERT_TRUE(tally->finished.load());

    const frame_stream::CaptureDeliverySnapshot& delivery = outcome->delivery;
    // Read after the reader was joined, so it no longer changes.
    const std::uint64_t sent = tally->sent.load();
    EXPECT_EQ(delivery.frame_stream_delivered_frames_total + delivery.frame_stream_dropped_newest_frames_total +
                  delivery.frames_discarded_before_start_total,
              sent);
    EXPECT_EQ(outcome->backend.capture_frames_enqueued_total, sent);
    EXPECT_GE(delivery.frames_discarded_before_start_total, 100u);
    EXPECT_GT(received, 0u);
    EXPECT_LE(received, delivery.frame_stream_delivered_frames_total);
    // The 16 is the one passed in the CaptureRequest. With 5000 frames delivered before the stop,
    // for instance, at least 4984 must have been received.
    EXPECT_GE(received + 16, before_stop.frame_stream_delivered_frames_total) << "at most a ring's worth unread";
}

TEST(CaptureStress, EventsFromSeveralThreadsAreEachReceivedOrCountedAsDropped) {
    constexpr int kThreads = 3;
    constexpr int kEventsPerThread = 2000;
    auto [sender, receiver] = events::make_source_runtime_event_queue(8);
    std::atomic<std::uint64_t> sent{0};
    std::atomic<std::uint64_t> full{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // Each thread owns a copy of the sender, destroyed when the thread ends, while the
        // counters are captured by reference and must outlive the threads.
        threads.emplace_back([&, copy = sender]() mutable {
            for (int i = 0; i < kEventsPerThread; ++i) {
                // The code's length runs from 100 to 149 characters, so events differ in size and
                // the byte depth returns to zero only if each event gives back what it added.
                events::SourceRuntimeEvent event{.kind = 1,
                                                 .source_generation = 1,
                                                 .code = std::string(100 + i % 50, 'x'),
                                                 .operation = events::process_tap_reader_operation,
                                                 .source = {"system:mix", identity::SourceKind::SystemMix,
                                                            identity::Platform::Macos}};
                switch (copy.try_send(std::move(event))) {
                    case events::SourceRuntimeEventSendResult::Sent: sent.fetch_add(1); break;
                    case events::SourceRuntimeEventSendResult::Full: full.fetch_add(1); break;
                    default: ADD_FAILURE() << "unexpected send result";
                }
            }
        });
    }
    { auto done = std::move(sender); }
    std::uint64_t received = 0;
    while (true) {
        auto event = receiver.try_recv();
        if (event) {
            ++received;
            continue;
        }
        // Disconnected ends the loop once the threads' senders are gone too; any other error means
        // empty for now, so the loop yields and tries again.
        if (event.error() == util::TryRecvError::Disconnected) break;
        std::this_thread::yield();
    }
    for (auto& thread : threads) thread.join();

    const auto state = receiver.state()->snapshot();
    // Three threads with 2000 events each make 6000 attempts, each answered Sent or Full.
    EXPECT_EQ(sent.load() + full.load(), std::uint64_t{kThreads} * kEventsPerThread);
    EXPECT_EQ(received, sent.load());
    EXPECT_EQ(state.runtime_events_enqueued_total, sent.load());
    EXPECT_EQ(state.runtime_events_dropped_total, full.load());
    EXPECT_EQ(state.runtime_event_depth_count, 0u);
    EXPECT_EQ(state.runtime_event_depth_owned_bytes, 0u);
    EXPECT_LE(state.runtime_event_peak_depth_owned_bytes, state.runtime_event_maximum_buffered_owned_bytes);
}

}  // namespace
}  // namespace tindervox::capture::capture_owner
