// Sending and receiving on one plan edge: drop accounting, stale-generation skipping, continuity
// checks and latency histograms.
#include "engine/runtime/plan/plan_edge.h"

#include <thread>

#include "engine/model/timing/monotonic_clock.h"
#include "engine/util/sample_time.h"
#include "engine/util/saturating.h"

namespace tindervox::runtime::plan {

namespace {

// Largest distance from the expected timestamp that still counts as continuous: clocks that round
// a frame's duration to whole microseconds must not raise a discontinuity on every frame.
constexpr std::uint64_t kTimestampTolerance_ns = 1000;

// The per-frame counters are written by one side only: the sender's by the producer thread, the
// receiver's by the consumer thread. The discontinuity and failure counters may also be raised by a
// report from any thread, so they keep a read-modify-write (they change rarely).
void count(std::atomic<std::uint64_t>& counter) noexcept { single_writer_add(counter); }
void count_shared(std::atomic<std::uint64_t>& counter) noexcept {
    counter.fetch_add(1, std::memory_order_relaxed);
}

bool is_stale(const PlanEdgeFrame& frame) noexcept {
    const auto& generation = frame.output_generation();
    return generation && !generation->is_active();
}

}  // namespace

std::pair<EdgeSender, PlanEdgeReceiver> make_plan_edge(PlanEdgeTarget target,
                                                       std::uint32_t capacity_frames) {
    auto [producer, consumer] = util::make_spsc_ring<QueuedPlanEdgeFrame>(capacity_frames);
    auto closing = std::make_shared<EdgeClosing>();
    auto telemetry = std::make_shared<EdgeTelemetry>(capacity_frames);
    EdgeSender sender(std::move(producer), closing, telemetry);
    PlanEdgeReceiver receiver(std::move(target), std::move(consumer), std::move(closing), std::move(telemetry));
    return {std::move(sender), std::move(receiver)};
}

// --- EdgeSender ---

template <class... FrameArgs>
bool EdgeSender::place(std::uint64_t enqueue_ns, FrameArgs&&... frame_args) noexcept {
    EdgeTelemetry& t = *telemetry_;
    util::SendInFlight& sending = closing_->sending;
    if (!sending.begin(closing_->receiver_gone)) {
        count(t.frames_dropped_total);
        count(t.receiver_unavailable_drops_total);
        return false;
    }
    const bool placed = ring_.try_emplace(enqueue_ns, std::forward<FrameArgs>(frame_args)...);
    if (placed) {
        count(t.frames_enqueued_total);
        single_writer_raise(t.queue_peak_frames, t.depth());
    }
    sending.end();
    if (!placed) {
        count(t.frames_dropped_total);
        count(t.queue_full_drops_total);
        count(t.overruns_total);
        return false;
    }
    // The mark of the send went up, sequentially consistent, before the frame was placed: a
    // consumer that announced its sleep later sees the mark or the frame, one that announced it
    // earlier is seen here. Nobody asleep costs this one load.
    closing_->consumer.unpark_if_parked();
    return true;
}

EdgeSender& EdgeSender::operator=(EdgeSender&& other) noexcept {
    if (this != &other) {
        let_go();
        ring_ = std::move(other.ring_);
        closing_ = std::move(other.closing_);
        telemetry_ = std::move(other.telemetry_);
    }
    return *this;
}

EdgeSender::~EdgeSender() { let_go(); }

void EdgeSender::let_go() noexcept {
    // A moved-from sender owns nothing.
    if (!closing_) return;
    { const util::SpscProducer<QueuedPlanEdgeFrame> closed = std::move(ring_); }
    closing_->consumer.unpark();
    closing_.reset();
}

bool EdgeSender::send(frame::LineagedAudioFrame&& frame, std::uint64_t enqueue_ns) noexcept {
    if (place(enqueue_ns, std::in_place_index<0>, std::move(frame))) return true;
    const frame::LineagedAudioFrame dropped = std::move(frame);
    return false;
}

bool EdgeSender::send(const frame::SharedLineagedAudioFrame& frame, std::uint64_t enqueue_ns) noexcept {
    return place(enqueue_ns, std::in_place_index<1>, frame);
}

bool EdgeSender::send(frame::SharedLineagedAudioFrame&& frame, std::uint64_t enqueue_ns) noexcept {
    if (place(enqueue_ns, std::in_place_index<1>, std::move(frame))) return true;
    const frame::SharedLineagedAudioFrame dropped = std::move(frame);
    return false;
}

bool EdgeSender::send(PlanEdgeFrame&& frame, std::uint64_t enqueue_ns) noexcept {
    if (place(enqueue_ns, std::move(frame))) return true;
    const PlanEdgeFrame dropped = std::move(frame);
    return false;
}

bool EdgeSender::send_copy(frame::AudioFrame&& copy, frame::LineagedAudioFrame::CopiedIdentity of,
                           std::uint64_t enqueue_ns) noexcept {
    if (place(enqueue_ns, std::in_place_index<0>, std::move(copy), of)) {
        return true;
    }
    const frame::AudioFrame dropped = std::move(copy);
    return false;
}

bool EdgeSender::is_full() const noexcept { return ring_.size_approx() >= ring_.capacity(); }

// --- PlanEdgeReceiver ---

PlanEdgeReceiver& PlanEdgeReceiver::operator=(PlanEdgeReceiver&& other) noexcept {
    if (this != &other) {
        close();
        target_ = std::move(other.target_);
        continuity_ = other.continuity_;
        duration_ = other.duration_;
        ring_ = std::move(other.ring_);
        closing_ = std::move(other.closing_);
        telemetry_ = std::move(other.telemetry_);
    }
    return *this;
}

PlanEdgeReceiver::~PlanEdgeReceiver() { close(); }

void PlanEdgeReceiver::close() noexcept {
    // A moved-from receiver owns nothing.
    if (!telemetry_) return;
    // Close before draining, so that sends from here on drop as receiver-unavailable, and wait out
    // a send that found the edge open, so that the sweep finds its frame.
    closing_->receiver_gone.store(true, std::memory_order_seq_cst);
    closing_->sending.wait_out();
    // Each frame is released in its slot: nothing is moved out only to be dropped.
    while (ring_.front() != nullptr) {
        ring_.drop_front();
        count(telemetry_->shutdown_discarded_total);
    }
    telemetry_.reset();
    closing_.reset();
}

std::uint64_t PlanEdgeReceiver::drop_queued() noexcept {
    std::uint64_t dropped = 0;
    while (next_fresh() != nullptr) {
        ring_.drop_front();
        count(telemetry_->shutdown_discarded_total);
        // The producer's counter: it has let go of the edge by the time a reader ends.
        count_shared(telemetry_->frames_dropped_total);
        ++dropped;
    }
    return dropped;
}

QueuedPlanEdgeFrame* PlanEdgeReceiver::next_fresh() noexcept {
    QueuedPlanEdgeFrame* queued = ring_.front();
    while (queued && is_stale(queued->frame)) {
        observe_continuity(queued->frame);
        ring_.drop_front();
        count(telemetry_->stale_frames_total);
        queued = ring_.front();
    }
    return queued;
}

// Lives across the return of a delivered frame: its destructor runs once the frame has moved out
// of its ring slot into the result. The slot is given back before the frame counts as taken, so
// that the depth the counters give never shows the producer room the ring does not have yet.
class PlanEdgeReceiver::Delivered {
public:
    Delivered(PlanEdgeReceiver& receiver, const Delivery& delivery) noexcept
        : receiver_(receiver), delivery_(delivery) {}
    Delivered(const Delivered&) = delete;
    Delivered& operator=(const Delivered&) = delete;
    ~Delivered() {
        receiver_.ring_.drop_front();
        count(receiver_.telemetry_->frames_delivered_total);
        receiver_.record_latencies(delivery_);
    }

private:
    PlanEdgeReceiver& receiver_;
    Delivery delivery_;
};

template <class Out, class ReceiveTime, class Make>
std::optional<Out> PlanEdgeReceiver::receive(ReceiveTime receive_time, Make make) noexcept {
    QueuedPlanEdgeFrame* queued = next_fresh();
    if (!queued) return std::nullopt;
    const std::uint64_t receive_ns = receive_time();
    observe_continuity(queued->frame);
    const Delivered delivered(*this, Delivery{.enqueue_ns = queued->enqueue_ns,
                                              .receive_ns = receive_ns,
                                              .timestamp_ns = queued->frame.info().timestamp_ns,
                                              .clock_id = queued->frame.lineage().clock_id});
    // Built straight in the caller's result, so the frame moves once.
    return make(*queued, receive_ns);
}

std::optional<PlanEdgeReceipt> PlanEdgeReceiver::try_recv_receipt() noexcept {
    return receive<PlanEdgeReceipt>(
        [] { return timing::monotonic_timestamp_ns(); },
        [](QueuedPlanEdgeFrame& queued, std::uint64_t receive_ns) {
            return std::optional<PlanEdgeReceipt>(std::in_place, std::move(queued.frame), queued.enqueue_ns,
                                                  receive_ns);
        });
}

std::optional<PlanEdgeFrame> PlanEdgeReceiver::recv_at(std::uint64_t receive_ns) noexcept {
    return receive<PlanEdgeFrame>([receive_ns] { return receive_ns; },
                                  [](QueuedPlanEdgeFrame& queued, std::uint64_t) {
                                      return std::optional<PlanEdgeFrame>(std::in_place, std::move(queued.frame));
                                  });
}

void PlanEdgeReceiver::wait_for_frame(std::chrono::nanoseconds timeout) noexcept {
    EdgeClosing& closing = *closing_;
    bool send_under_way = false;
    (void)closing.consumer.park_for_unless(timeout, [&] {
        // A send that marked itself before the announcement may have looked for a sleeper too
        // early to see it: its frame is as good as here.
        send_under_way = closing.sending.under_way();
        return send_under_way || ring_.front() != nullptr || ring_.producer_gone();
    });
    // The send ends within a few hundred nanoseconds unless its thread was descheduled.
    if (send_under_way) std::this_thread::yield();
}

util::PopResult<PlanEdgeReceipt> PlanEdgeReceiver::try_recv_receipt_or_end() noexcept {
    const bool producer_gone = is_abandoned();
    std::optional<PlanEdgeReceipt> receipt = try_recv_receipt();
    if (receipt) return {util::PopStatus::Item, std::move(receipt)};
    return {producer_gone ? util::PopStatus::Ended : util::PopStatus::Empty, std::nullopt};
}

void PlanEdgeReceiver::report_discontinuity() noexcept {
    count_shared(telemetry_->discontinuities_total);
    count_shared(telemetry_->manually_reported_discontinuities_total);
}

void PlanEdgeReceiver::report_worker_failure() noexcept {
    count_shared(telemetry_->worker_failures_total);
}

void PlanEdgeReceiver::observe_continuity(const PlanEdgeFrame& frame) noexcept {
    const frame::FrameLineage& lineage = frame.lineage();
    EdgeTelemetry& t = *telemetry_;
    if (continuity_) {
        const Continuity& previous = *continuity_;
        const auto discontinuity = [&t](std::atomic<std::uint64_t>& kind) {
            count_shared(kind);
            count_shared(t.discontinuities_total);
        };
        if (lineage.source_id != previous.source_id) {
            discontinuity(t.source_identity_discontinuities_total);
        } else {
            if (lineage.sequence_number != previous.expected_sequence) {
                discontinuity(t.sequence_discontinuities_total);
            }
            const std::uint64_t distance = lineage.timestamp_ns > previous.expected_timestamp_ns
                                               ? lineage.timestamp_ns - previous.expected_timestamp_ns
                                               : previous.expected_timestamp_ns - lineage.timestamp_ns;
            if (distance > kTimestampTolerance_ns) discontinuity(t.timestamp_discontinuities_total);
            if (lineage.discontinuity_epoch != previous.lineage_epoch) {
                discontinuity(t.lineage_epoch_discontinuities_total);
            }
        }
    }
    continuity_ = Continuity{
        .lineage_epoch = lineage.discontinuity_epoch,
        .source_id = lineage.source_id,
        .expected_sequence = util::saturating_add(lineage.sequence_number, std::uint64_t{1}),
        .expected_timestamp_ns = util::saturating_add(lineage.timestamp_ns, frame_duration_ns(frame)),
    };
}

// The time of samples / channels sample frames at the frame's rate, with 0 channels taken as 1 and
// 0 for a zero rate.
std::uint64_t PlanEdgeReceiver::frame_duration_ns(const PlanEdgeFrame& frame) noexcept {
    const frame::AudioFrameInfo& info = frame.info();
    const std::uint32_t samples = frame.sample_count();
    DurationCache& cached = duration_;
    if (samples == cached.sample_count && info.sample_rate_hz == cached.sample_rate_hz &&
        info.channels == cached.channels) {
        return cached.duration_ns;
    }
    const std::uint64_t channels = info.channels == 0 ? 1 : info.channels;
    const std::uint64_t duration = util::time_of_samples(samples / channels, info.sample_rate_hz);
    cached = DurationCache{.sample_count = samples, .sample_rate_hz = info.sample_rate_hz,
                           .channels = info.channels, .duration_ns = duration};
    return duration;
}

void PlanEdgeReceiver::record_latencies(const Delivery& delivery) noexcept {
    EdgeTelemetry& t = *telemetry_;
    const std::uint64_t enqueue_ns = delivery.enqueue_ns;
    const std::uint64_t receive_ns = delivery.receive_ns;
    if (receive_ns < enqueue_ns) {
        count(t.enqueue_to_receive_invalid_order_total);
    } else {
        t.enqueue_to_receive.record(receive_ns - enqueue_ns);
        single_writer_raise(t.enqueue_to_receive_max_ns, receive_ns - enqueue_ns);
    }
    const std::uint64_t timestamp_ns = delivery.timestamp_ns;
    // Only the process monotonic clock can be compared with the receive time.
    if (timestamp_ns == 0 || delivery.clock_id != 1) {
        count(t.source_timestamp_to_receive_missing_total);
    } else if (receive_ns < timestamp_ns) {
        count(t.source_timestamp_to_receive_future_total);
    } else {
        t.source_timestamp_to_receive.record(receive_ns - timestamp_ns);
        single_writer_raise(t.source_timestamp_to_receive_max_ns, receive_ns - timestamp_ns);
    }
}

}  // namespace tindervox::runtime::plan
