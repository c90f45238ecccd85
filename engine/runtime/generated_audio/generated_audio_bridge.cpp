// The generated-audio bridge: configuration checks, the per-envelope forwarding and the worker
// thread that drains an operator's audio output into the realtime plan.
#include "engine/runtime/generated_audio/generated_audio_bridge.h"

#include <algorithm>
#include <limits>
#include <thread>

#include <string>
#include <utility>

#include "engine/model/frame/audio_frame.h"
#include "engine/model/frame/lineaged_audio_frame.h"
#include "engine/runtime/typed/wakeup_slot.h"
#include "engine/util/parker.h"
#include "engine/util/sample_time.h"
#include "engine/util/saturating.h"
#include "engine/util/spsc_ring.h"

namespace tindervox::runtime::generated_audio {

namespace {

constexpr auto kRelaxed = std::memory_order_relaxed;

void count(std::atomic<std::uint64_t>& counter) noexcept { counter.fetch_add(1, kRelaxed); }

}  // namespace

std::string_view to_string(GeneratedAudioBridgeStartError error) noexcept {
    switch (error) {
        case GeneratedAudioBridgeStartError::ZeroSampleRateOrChannels:
            return "generated-audio bridge sample rate and channel count must be non-zero";
        case GeneratedAudioBridgeStartError::ZeroSamplesPerFrame:
            return "generated-audio bridge samples per frame must be non-zero";
        case GeneratedAudioBridgeStartError::PoolSlotsOutOfRange:
            return "generated-audio bridge pool slots must be between 1 and 64";
        case GeneratedAudioBridgeStartError::ThreadNotStarted:
            return "generated-audio bridge worker thread could not start";
    }
    return "unknown generated-audio bridge start error";
}

util::Result<void, GeneratedAudioBridgeStartError> GeneratedAudioBridgeConfig::validate() const noexcept {
    if (sample_rate_hz == 0 || channels == 0) {
        return util::fail(GeneratedAudioBridgeStartError::ZeroSampleRateOrChannels);
    }
    if (samples_per_frame == 0) return util::fail(GeneratedAudioBridgeStartError::ZeroSamplesPerFrame);
    if (pool_slots == 0 || pool_slots > max_generated_audio_pool_slots) {
        return util::fail(GeneratedAudioBridgeStartError::PoolSlotsOutOfRange);
    }
    return {};
}

GeneratedAudioBridgeCounts GeneratedAudioBridgeCounters::snapshot() const noexcept {
    return GeneratedAudioBridgeCounts{
        .envelopes_received_total = envelopes_received_total.load(kRelaxed),
        .frames_offered_total = frames_offered_total.load(kRelaxed),
        .invalid_total = invalid_total.load(kRelaxed),
        .pool_exhausted_total = pool_exhausted_total.load(kRelaxed),
        .ingress_rejected_total = ingress_rejected_total.load(kRelaxed),
        .enqueued_total = enqueued_total.load(kRelaxed),
        .cancellations_total = cancellations_total.load(kRelaxed),
    };
}

// --- GeneratedAudioForwarder ---

util::Result<GeneratedAudioForwarder, GeneratedAudioBridgeStartError> GeneratedAudioForwarder::create(
    plan::PlanSourceSender sender, const GeneratedAudioBridgeConfig& config) {
    if (auto valid = config.validate(); !valid) return util::fail(valid.error());
    auto pool = frame::AudioBufferPool::create(config.pool_slots, config.samples_per_frame);
    return GeneratedAudioForwarder(std::move(sender), std::move(pool), config);
}

GeneratedAudioForwarder::GeneratedAudioForwarder(plan::PlanSourceSender sender,
                                                 std::shared_ptr<frame::AudioBufferPool> pool,
                                                 const GeneratedAudioBridgeConfig& config) noexcept
    : sender_(std::move(sender)),
      pool_(std::move(pool)),
      pool_lease_(pool_->lease()),
      counters_(std::make_shared<GeneratedAudioBridgeCounters>()),
      identity_(config.identity),
      sample_rate_hz_(config.sample_rate_hz),
      channels_(config.channels),
      samples_per_frame_(config.samples_per_frame),
      frame_duration_ns_(util::time_of_samples(config.samples_per_frame / config.channels, config.sample_rate_hz)),
      own_timeline_(config.own_timeline) {}

GeneratedAudioForwarder::Placement GeneratedAudioForwarder::place(std::uint64_t sequence_number,
                                                                  std::uint64_t timestamp_ns,
                                                                  std::uint64_t discontinuity_epoch) noexcept {
    Placement placed{sequence_number, timestamp_ns, discontinuity_epoch};
    if (!own_timeline_) return placed;
    // The frame that begins the timeline, or begins it anew after a gap, is placed by its own stamp.
    bool begins = true;
    if (next_placement_) {
        const Placement next = *next_placement_;
        placed = {next.sequence_number, next.timestamp_ns, discontinuity_epoch};
        begins = false;
        // Across a discontinuity upstream (audio lost on the way here, a capture's gap included)
        // the gap keeps its length, down to a single sample: the frame goes to its stamp, and the
        // sequence numbers it skips, one at least, tell the recording to fill the gap with
        // silence. A stamp later by less than rounds to one sample leaves no gap.
        if (discontinuity_epoch != next.discontinuity_epoch) {
            const std::uint64_t late_ns = timestamp_ns > next.timestamp_ns ? timestamp_ns - next.timestamp_ns : 0;
            if (util::samples_in_time(late_ns, sample_rate_hz_) > 0) {
                const std::uint64_t whole_frames = frame_duration_ns_ == 0 ? 0 : late_ns / frame_duration_ns_;
                const std::uint64_t skipped = std::max<std::uint64_t>(1, whole_frames);
                placed = {util::saturating_add(next.sequence_number, skipped), timestamp_ns, discontinuity_epoch};
                begins = true;
            }
        }
    }
    if (begins) timeline_origin_ = placed;
    // The next frame goes where the samples placed since the timeline began end, so durations that
    // are no whole number of nanoseconds never add up to a drift.
    const std::uint64_t frames = placed.sequence_number - timeline_origin_.sequence_number + 1;
    const std::uint64_t next_ns =
        util::time_after_samples(timeline_origin_.timestamp_ns,
                                 util::saturating_mul(frames, std::uint64_t{samples_per_frame_ / channels_}),
                                 sample_rate_hz_)
            .value_or(std::numeric_limits<std::uint64_t>::max());
    next_placement_ =
        Placement{util::saturating_add(placed.sequence_number, std::uint64_t{1}), next_ns, discontinuity_epoch};
    return placed;
}

void GeneratedAudioForwarder::forward(graph::SharedSignalEnvelope envelope) noexcept {
    GeneratedAudioBridgeCounters& counters = *counters_;
    count(counters.envelopes_received_total);

    // The envelope's payload is read-only to everyone, and copying it out needs no more than that.
    const graph::SignalEnvelope& signal = *envelope;
    const frame::SharedLineagedAudioFrame* audio = signal.payload.as_audio();
    if (audio == nullptr || !signal.lineage || audio->frame().sample_rate_hz() != sample_rate_hz_ ||
        audio->frame().channels() != channels_ || audio->frame().sample_count() != samples_per_frame_) {
        count(counters.invalid_total);
        return;
    }

    // The pool's slots are frames still in the plan: a paced bridge waits for the plan to let one go.
    std::optional<frame::AudioBufferHandle> slot = pool_->acquire();
    while (!slot && paced()) {
        std::this_thread::sleep_for(paced_retry);
        slot = pool_->acquire();
    }
    if (!slot) {
        count(counters.pool_exhausted_total);
        return;
    }
    if (!slot->try_copy_from_slice(audio->frame().samples())) {
        count(counters.invalid_total);
        return;
    }

    // One value stamps both the frame and its lineage, so the two always agree on the timestamp.
    const graph::SignalTiming& timing = signal.timing;
    const graph::SignalLineage& upstream = *signal.lineage;
    const Placement placed = place(
        upstream.sequence_number(),
        timing.observed_timestamp_ns().value_or(timing.source_timestamp_ns().value_or(timing.session_timestamp_ns())),
        upstream.discontinuity_epoch());
    const frame::FrameLineage lineage{
        .session_id = identity_.session_id,
        .source_id = identity_.source_id,
        .stem_id = identity_.stem_id,
        .sequence_number = placed.sequence_number,
        .timestamp_ns = placed.timestamp_ns,
        .duration_ns = frame_duration_ns_,
        .discontinuity_epoch = upstream.discontinuity_epoch(),
        .permission_epoch = identity_.permission_epoch,
        .clock_id = identity_.clock_id,
        .source_generation = upstream.source_generation(),
    };
    const frame::AudioFrameInfo info{
        .stream_id = identity_.stream_id,
        .source_id = lineage.source_id,
        .sequence_number = lineage.sequence_number,
        .timestamp_ns = lineage.timestamp_ns,
        .sample_rate_hz = sample_rate_hz_,
        .channels = channels_,
    };
    auto built = frame::AudioFrame::try_new(info, std::move(*slot));
    if (!built) {
        count(counters.invalid_total);
        return;
    }
    auto lineaged = frame::LineagedAudioFrame::try_new(std::move(*built), lineage, audio->output_generation());
    if (!lineaged) {
        count(counters.invalid_total);
        return;
    }

    count(counters.frames_offered_total);
    auto sent = sender_.try_send(std::move(*lineaged));
    // A paced bridge hands on everything: it waits for the plan to make room rather than drop.
    while (!sent && sent.error().reason == plan::PlanSourceRefusal::Full && paced()) {
        std::this_thread::sleep_for(paced_retry);
        sent = sender_.try_send(std::move(sent.error().frame));
    }
    if (sent) {
        count(counters.enqueued_total);
    } else {
        // The refused frame was dropped with the error, which returned its slot to the pool.
        count(counters.ingress_rejected_total);
    }
}

// --- GeneratedAudioBridge ---

struct GeneratedAudioBridge::Control {
    std::atomic<bool> cancel{false};
    // Set by the worker as its last act, so that a finish can wait for it with a deadline.
    std::atomic<bool> ended{false};
    // The worker's parker, so that a cancel does not wait out an idle park.
    typed::WakeupSlot worker_wakeup;
};

namespace {

// The worker's whole life. It ends when cancelled (counted) or when the operator side has gone and
// the edge is empty (not counted); its captures (receiver, forwarder with the plan source sender
// and the pool share) are released as the thread ends.
void run_bridge(GeneratedAudioBridge::EnvelopeReceiver& receiver, GeneratedAudioForwarder& forwarder,
                GeneratedAudioBridge::Control& control) {
    const std::shared_ptr<util::Parker>& parker = typed::current_thread_parker();
    receiver.register_current_thread();
    control.worker_wakeup.register_parker(parker);
    while (!control.cancel.load()) {
        util::PopResult<graph::SharedSignalEnvelope> next = receiver.recv_or_end();
        if (next.item) {
            forwarder.forward(std::move(*next.item));
            continue;
        }
        if (next.status == util::PopStatus::Ended) return;
        // Woken early by the edge's producer or by a cancel.
        (void)parker->park_for(generated_audio_idle_park);
    }
    count(forwarder.counters()->cancellations_total);
}

}  // namespace

util::Result<GeneratedAudioBridge, GeneratedAudioBridgeStartError> GeneratedAudioBridge::spawn(
    EnvelopeReceiver receiver, plan::PlanSourceSender sender, const GeneratedAudioBridgeConfig& config) {
    plan::PlanSourceObservationHandle ring = sender.observations();
    auto forwarder = GeneratedAudioForwarder::create(std::move(sender), config);
    if (!forwarder) return util::fail(forwarder.error());
    auto control = std::make_shared<Control>();
    std::shared_ptr<const GeneratedAudioBridgeCounters> counters = forwarder->counters();
    std::shared_ptr<const graph::SignalEdgeStats> edge_stats = receiver.stats();
    // A refused spawn destroys the body, and with it the receiver and the sender.
    auto worker = util::NamedThread::spawn(
        std::string(generated_audio_thread_name),
        [receiver = std::move(receiver), forwarder = std::move(*forwarder), control]() mutable {
            forwarder.pace_until(&control->cancel);
            run_bridge(receiver, forwarder, *control);
            control->ended.store(true, std::memory_order_release);
        });
    if (!worker) return util::fail(GeneratedAudioBridgeStartError::ThreadNotStarted);
    return GeneratedAudioBridge(std::move(control), std::move(counters), std::move(edge_stats), std::move(ring),
                                config, std::move(*worker));
}

GeneratedAudioBridge::GeneratedAudioBridge(std::shared_ptr<Control> control,
                                           std::shared_ptr<const GeneratedAudioBridgeCounters> counters,
                                           std::shared_ptr<const graph::SignalEdgeStats> edge_stats,
                                           plan::PlanSourceObservationHandle ring,
                                           const GeneratedAudioBridgeConfig& config, util::NamedThread worker) noexcept
    : control_(std::move(control)),
      counters_(std::move(counters)),
      edge_stats_(std::move(edge_stats)),
      ring_(std::move(ring)),
      identity_(config.identity),
      pool_slots_(config.pool_slots),
      samples_per_frame_(config.samples_per_frame),
      worker_(std::move(worker)) {}

GeneratedAudioBridge::GeneratedAudioBridge(GeneratedAudioBridge&& other) noexcept
    : control_(std::move(other.control_)),
      counters_(std::move(other.counters_)),
      edge_stats_(std::move(other.edge_stats_)),
      ring_(other.ring_),
      identity_(other.identity_),
      pool_slots_(other.pool_slots_),
      samples_per_frame_(other.samples_per_frame_),
      worker_(std::exchange(other.worker_, std::nullopt)) {}

GeneratedAudioBridge& GeneratedAudioBridge::operator=(GeneratedAudioBridge&& other) noexcept {
    if (this != &other) {
        cancel();
        join();
        control_ = std::move(other.control_);
        counters_ = std::move(other.counters_);
        edge_stats_ = std::move(other.edge_stats_);
        ring_ = other.ring_;
        identity_ = other.identity_;
        pool_slots_ = other.pool_slots_;
        samples_per_frame_ = other.samples_per_frame_;
        worker_ = std::exchange(other.worker_, std::nullopt);
    }
    return *this;
}

GeneratedAudioBridge::~GeneratedAudioBridge() {
    cancel();
    join();
}

void GeneratedAudioBridge::cancel() noexcept {
    if (!worker_) return;
    control_->cancel.store(true);
    // A worker that has not registered its parker yet reads the flag before it first parks; at
    // worst it sleeps out one idle park.
    control_->worker_wakeup.wake();
}

void GeneratedAudioBridge::join() noexcept {
    if (!worker_) return;
    // A panic of the worker ends it like any other return; its counters stay as they were.
    (void)worker_->join();
    worker_.reset();
}

GeneratedAudioBridgeObservation GeneratedAudioBridge::cancel_and_join() && noexcept {
    cancel();
    join();
    return observe();
}

GeneratedAudioBridgeObservation GeneratedAudioBridge::finish_and_join(util::ProgressDeadline* drain) && noexcept {
    // The operator side's hang-up wakes the worker only through the edge's registration, which
    // another thread may hold; a look through the bridge's own slot spares the worker the rest
    // of its idle park either way.
    if (worker_) {
        control_->worker_wakeup.wake();
        // Without a drain the join waits for however long the bridge takes. A stop that gave up on
        // a slow stage elsewhere still lets this one hand on what it holds while it moves.
        const bool ended = drain == nullptr || drain->wait_until_then_rest(
                                                   [&] { return control_->ended.load(std::memory_order_acquire); },
                                                   [&] { return counters_->enqueued_total.load(std::memory_order_relaxed); });
        if (!ended) cancel();
    }
    join();
    return observe();
}

GeneratedAudioBridgeObservation GeneratedAudioBridge::observe() const noexcept {
    const graph::SignalEdgeStats& edge = *edge_stats_;
    return GeneratedAudioBridgeObservation{
        .queue =
            GeneratedAudioQueueCounts{
                .capacity_signals = edge.capacity_signals,
                .max_payload_bytes = edge.max_payload_bytes,
                .depth_signals = edge.depth_signals.load(kRelaxed),
                .peak_depth_signals = edge.peak_depth_signals.load(kRelaxed),
                .enqueued_total = edge.enqueued_total.load(kRelaxed),
                .received_total = edge.received_total.load(kRelaxed),
                .dropped_total = edge.dropped_total.load(kRelaxed),
            },
        .counts = counters_->snapshot(),
        .pool_slots = pool_slots_,
        .samples_per_frame = samples_per_frame_,
        .identity = identity_,
        .joined = !worker_.has_value(),
    };
}

}  // namespace tindervox::runtime::generated_audio
