// GeneratedAudioBridge: carries the PCM audio an asynchronous operator emits back into the realtime
// plan. Its "tdv-generated-audio" thread drains the operator's output signal edge, copies each
// frame into the bridge's own pool and pushes it into the plan source channel of the re-entry
// stream's ingress node.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "engine/model/frame/audio_buffer_pool.h"
#include "engine/model/graph/signal_edge_stats.h"
#include "engine/model/graph/signal_envelope.h"
#include "engine/runtime/plan/source_channel.h"
#include "engine/runtime/typed/signal_edge.h"
#include "engine/util/named_thread.h"
#include "engine/util/progress_deadline.h"
#include "engine/util/result.h"

namespace tindervox::runtime::generated_audio {

inline constexpr std::string_view generated_audio_thread_name = "tdv-generated-audio";
inline constexpr std::size_t max_generated_audio_pool_slots = frame::POOL_MAX_SLOTS;
// Longest sleep of an idle worker between two looks at its edge and its cancel flag.
inline constexpr std::chrono::milliseconds generated_audio_idle_park{100};
// How long a bridge waits before it looks again for a free pool slot, or offers again a frame the
// full plan source ring refused.
inline constexpr std::chrono::milliseconds paced_retry{1};

// Who every frame of one bridge says it is. The session engine fixes these for the re-entry
// stream; sequence numbers, epochs, source generation and output generation come from each
// envelope instead.
struct GeneratedAudioFrameIdentity {
    std::uint64_t session_id = 0;
    std::uint64_t stem_id = 0;
    std::uint64_t stream_id = 0;
    std::uint64_t source_id = 0;
    // The process monotonic clock, which session and observed timestamps are read from.
    std::uint32_t clock_id = 1;
    // Re-entered audio needs no capture permission, so its epoch never moves; 1 matches what
    // captured stems start with.
    std::uint64_t permission_epoch = 1;

    bool operator==(const GeneratedAudioFrameIdentity&) const = default;
};

// Why a bridge did not start; the checks run in this order.
enum class GeneratedAudioBridgeStartError : std::uint8_t {
    ZeroSampleRateOrChannels,
    ZeroSamplesPerFrame,
    PoolSlotsOutOfRange,
    ThreadNotStarted,
};

[[nodiscard]] std::string_view to_string(GeneratedAudioBridgeStartError error) noexcept;

struct GeneratedAudioBridgeConfig {
    GeneratedAudioFrameIdentity identity;
    std::uint32_t sample_rate_hz = 0;
    std::uint8_t channels = 0;
    // Interleaved samples of one frame, all channels together.
    std::uint32_t samples_per_frame = 0;
    // 1 to max_generated_audio_pool_slots.
    std::size_t pool_slots = 0;
    // The frames form a stream of their own (an operator's audio output): each is placed right
    // after the one before it, so several frames answering one input never share a place and an
    // input answered with nothing leaves no hole. Only a discontinuity upstream (its epoch moved:
    // audio lost before the operator, a capture's gap among them) keeps its gap: the frame after it
    // goes to its envelope's stamp when that lies at least one sample later, skipping one sequence
    // number or as many as whole frames fit in the gap. Otherwise (a typed source's audio) each
    // frame keeps its envelope's sequence number and stamp.
    bool own_timeline = false;

    // A non-zero rate and channel count, then non-zero samples per frame, then pool slots in range.
    [[nodiscard]] util::Result<void, GeneratedAudioBridgeStartError> validate() const noexcept;
};

// A plain copy of a bridge's counters.
struct GeneratedAudioBridgeCounts {
    std::uint64_t envelopes_received_total = 0;
    std::uint64_t frames_offered_total = 0;
    std::uint64_t invalid_total = 0;
    std::uint64_t pool_exhausted_total = 0;
    std::uint64_t ingress_rejected_total = 0;
    std::uint64_t enqueued_total = 0;
    std::uint64_t cancellations_total = 0;

    bool operator==(const GeneratedAudioBridgeCounts&) const = default;
};

// Written only by the bridge's worker; any thread reads them.
struct GeneratedAudioBridgeCounters {
    // Envelopes taken from the signal edge.
    std::atomic<std::uint64_t> envelopes_received_total{0};
    // Frames built and offered to the plan source channel.
    std::atomic<std::uint64_t> frames_offered_total{0};
    // Envelopes that were not audio of the bridge's format or carried no lineage.
    std::atomic<std::uint64_t> invalid_total{0};
    // Envelopes dropped because every slot of the bridge pool was taken.
    std::atomic<std::uint64_t> pool_exhausted_total{0};
    // Frames the plan source channel refused (full or closed).
    std::atomic<std::uint64_t> ingress_rejected_total{0};
    // Frames the plan source channel accepted.
    std::atomic<std::uint64_t> enqueued_total{0};
    // Times the worker ended because it was cancelled.
    std::atomic<std::uint64_t> cancellations_total{0};

    [[nodiscard]] GeneratedAudioBridgeCounts snapshot() const noexcept;
};

// A plain copy of the operator output edge's counters.
struct GeneratedAudioQueueCounts {
    std::uint64_t capacity_signals = 0;
    std::uint64_t max_payload_bytes = 0;
    std::uint64_t depth_signals = 0;
    std::uint64_t peak_depth_signals = 0;
    std::uint64_t enqueued_total = 0;
    std::uint64_t received_total = 0;
    std::uint64_t dropped_total = 0;

    bool operator==(const GeneratedAudioQueueCounts&) const = default;
};

// What the session's audio re-entry metrics report of one bridge.
struct GeneratedAudioBridgeObservation {
    GeneratedAudioQueueCounts queue;
    GeneratedAudioBridgeCounts counts;
    std::size_t pool_slots = 0;
    std::uint32_t samples_per_frame = 0;
    GeneratedAudioFrameIdentity identity;
    // The worker has ended and was joined; the counts are final.
    bool joined = false;
};

// The bridge's work on one envelope: checks, copy into the bridge pool, frame build and hand-off
// to the plan. The bridge's worker owns one; it is its own type so that the per-envelope path can
// be driven and measured without the thread.
class GeneratedAudioForwarder {
public:
    // Validates the configuration and allocates the pool. On failure the sender is dropped.
    [[nodiscard]] static util::Result<GeneratedAudioForwarder, GeneratedAudioBridgeStartError> create(
        plan::PlanSourceSender sender, const GeneratedAudioBridgeConfig& config);

    GeneratedAudioForwarder(GeneratedAudioForwarder&&) noexcept = default;
    GeneratedAudioForwarder& operator=(GeneratedAudioForwarder&&) noexcept = default;

    // The producer thread of the plan source channel only; no allocation, no lock. Counts the
    // envelope as received and then exactly one of: invalid, pool exhausted, or offered (and then
    // enqueued or ingress rejected). The samples are read through the shared reference, so an
    // envelope that other consumers of the operator's output still hold is copied like any other.
    // The envelope's reference is released before this returns. A paced forwarder (one given a
    // cancel flag) waits, looking again every `paced_retry`, for a free pool slot and for room in
    // the plan source ring instead of dropping, until the flag is set or the ring is closed; an
    // unpaced one drops at once.
    void forward(graph::SharedSignalEnvelope envelope) noexcept;

    // Paces the forwarder until `cancel` is set; the flag outlives the forwarder.
    void pace_until(const std::atomic<bool>* cancel) noexcept { cancel_ = cancel; }

    [[nodiscard]] const std::shared_ptr<GeneratedAudioBridgeCounters>& counters() const noexcept {
        return counters_;
    }
    [[nodiscard]] const std::shared_ptr<frame::AudioBufferPool>& pool() const noexcept { return pool_; }
    // The time of samples per frame / channels sample frames at the sample rate (util/sample_time.h).
    [[nodiscard]] std::uint64_t frame_duration_ns() const noexcept { return frame_duration_ns_; }

private:
    struct Placement {
        std::uint64_t sequence_number;
        std::uint64_t timestamp_ns;
        // The upstream discontinuity epoch of the frame placed last.
        std::uint64_t discontinuity_epoch;
    };

    // The sequence number and stamp of the next frame, given its envelope's stamp and lineage.
    [[nodiscard]] Placement place(std::uint64_t sequence_number, std::uint64_t timestamp_ns,
                                  std::uint64_t discontinuity_epoch) noexcept;

    GeneratedAudioForwarder(plan::PlanSourceSender sender, std::shared_ptr<frame::AudioBufferPool> pool,
                            const GeneratedAudioBridgeConfig& config) noexcept;

    plan::PlanSourceSender sender_;
    std::shared_ptr<frame::AudioBufferPool> pool_;
    // The forwarder takes a slot for every frame: leased, the pool's owner count stays still meanwhile.
    frame::AudioBufferPool::Lease pool_lease_;
    std::shared_ptr<GeneratedAudioBridgeCounters> counters_;
    GeneratedAudioFrameIdentity identity_;
    std::uint32_t sample_rate_hz_;
    std::uint8_t channels_;
    std::uint32_t samples_per_frame_;
    std::uint64_t frame_duration_ns_;
    bool own_timeline_;
    // Where the next frame of an own timeline goes; none before the first.
    std::optional<Placement> next_placement_;
    // The frame the own timeline began with, or began anew with after a gap.
    Placement timeline_origin_{};
    // Set on a paced forwarder.
    const std::atomic<bool>* cancel_ = nullptr;

    [[nodiscard]] bool paced() const noexcept {
        return cancel_ != nullptr && !cancel_->load(std::memory_order_acquire);
    }
};

// One running bridge. Move-only; every method is called from its owner's thread. Releasing a
// bridge that was neither cancelled nor finished cancels and joins it.
class GeneratedAudioBridge {
public:
    using EnvelopeReceiver = typed::SignalEdgeReceiver<graph::SharedSignalEnvelope>;

    // Validates the configuration, creates the pool, and starts the worker thread on the edge.
    // On failure the receiver and the sender are dropped and nothing keeps running.
    [[nodiscard]] static util::Result<GeneratedAudioBridge, GeneratedAudioBridgeStartError> spawn(
        EnvelopeReceiver receiver, plan::PlanSourceSender sender, const GeneratedAudioBridgeConfig& config);

    GeneratedAudioBridge(GeneratedAudioBridge&& other) noexcept;
    // Cancels and joins the bridge this one held first.
    GeneratedAudioBridge& operator=(GeneratedAudioBridge&& other) noexcept;
    GeneratedAudioBridge(const GeneratedAudioBridge&) = delete;
    GeneratedAudioBridge& operator=(const GeneratedAudioBridge&) = delete;
    ~GeneratedAudioBridge();

    // Sets the cancel flag, wakes the worker and joins it; the worker stops at its next look at
    // the flag even while the operator keeps the edge open. Returns the final observation. A
    // worker that panicked is joined like any other.
    [[nodiscard]] GeneratedAudioBridgeObservation cancel_and_join() && noexcept;
    // Wakes the worker and joins it without cancelling: returns once the operator side has
    // dropped its edge sender and the worker has forwarded everything queued, waiting for room
    // while the plan source ring is full and open. Each frame the worker hands on counts as
    // progress towards `drain`; once `drain` has passed (the stop gave up, here or on a slow
    // stage elsewhere) the worker gets a quiet limit as long of its own, and one still at it when
    // that passes too is cancelled (none: no limit). Returns the final observation.
    [[nodiscard]] GeneratedAudioBridgeObservation finish_and_join(util::ProgressDeadline* drain = nullptr) && noexcept;

    // Live while the worker runs, final once it was joined. Not on a moved-from bridge.
    [[nodiscard]] GeneratedAudioBridgeObservation observe() const noexcept;

    [[nodiscard]] const std::shared_ptr<const GeneratedAudioBridgeCounters>& counters() const noexcept {
        return counters_;
    }
    [[nodiscard]] const std::shared_ptr<const graph::SignalEdgeStats>& edge_stats() const noexcept {
        return edge_stats_;
    }
    // The plan source ring the bridge feeds, whose counters outlive the bridge: what the plan's
    // runner discarded from it at the end is counted there.
    [[nodiscard]] const plan::PlanSourceObservationHandle& plan_ring() const noexcept { return ring_; }

    // Shared by the bridge and its worker.
    struct Control;

private:
    GeneratedAudioBridge(std::shared_ptr<Control> control, std::shared_ptr<const GeneratedAudioBridgeCounters> counters,
                         std::shared_ptr<const graph::SignalEdgeStats> edge_stats,
                         plan::PlanSourceObservationHandle ring, const GeneratedAudioBridgeConfig& config,
                         util::NamedThread worker) noexcept;

    void cancel() noexcept;
    void join() noexcept;

    std::shared_ptr<Control> control_;
    std::shared_ptr<const GeneratedAudioBridgeCounters> counters_;
    std::shared_ptr<const graph::SignalEdgeStats> edge_stats_;
    plan::PlanSourceObservationHandle ring_;
    GeneratedAudioFrameIdentity identity_;
    std::size_t pool_slots_ = 0;
    std::uint32_t samples_per_frame_ = 0;
    std::optional<util::NamedThread> worker_;
};

}  // namespace tindervox::runtime::generated_audio

template <>
struct fmt::formatter<tindervox::runtime::generated_audio::GeneratedAudioBridgeStartError>
    : tindervox::util::DisplayFormatter<tindervox::runtime::generated_audio::GeneratedAudioBridgeStartError> {};
