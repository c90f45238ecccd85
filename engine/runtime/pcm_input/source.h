// The session's side of pushed PCM input: the source factory that reserves inputs and keeps them
// until the session starts, and the driver that turns each pushed frame into a signal envelope on
// the typed-source thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "engine/model/graph/ids.h"
#include "engine/model/graph/node_error.h"
#include "engine/runtime/pcm_input/buffer.h"
#include "engine/runtime/pcm_input/config.h"
#include "engine/runtime/pcm_input/shared.h"
#include "engine/model/contract/source/source_contract.h"
#include "engine/model/contract/source/source_manifest.h"
#include "engine/util/result.h"

namespace tindervox::session::extensions::audio_input {

// How long the driver parks while its edge is empty; a sent frame wakes it sooner.
inline constexpr std::chrono::milliseconds driver_idle_park_ms{2};

// What the session keeps of a reserved input until its driver is prepared.
struct PendingAudioInput {
    AudioInputEdgeReceiver receiver;
    std::shared_ptr<AudioInputSharedState> state;
};

// A reserved input: the host's writer and the session's pending half.
struct AudioInputReservation {
    AudioInputWriter writer;
    PendingAudioInput pending;
};

// The pending inputs of one factory by source instance, shared with its drivers.
struct PendingAudioInputs {
    std::mutex mutex;
    std::map<graph::SourceInstanceId, PendingAudioInput> inputs;
};

// The source factory of "io.tindervox.source.pcm.v1" for one session: every input it reserves has
// its rate, channels and frame size. bind, cancel and the drivers' prepare may run on any thread.
class AudioInputFactory final : public source::SourceFactory {
    struct PrivateTag {
        explicit PrivateTag() = default;
    };

public:
    // The factory and its manifest: one PCM output "audio" at the configuration's rate, layout and
    // frame size, run on a blocking worker that may allocate.
    [[nodiscard]] static util::Result<std::shared_ptr<AudioInputFactory>, AudioInputError> create(
        const AudioInputConfig& config);

    AudioInputFactory(PrivateTag, const AudioInputConfig& config, source::SourceManifest manifest);

    // A new input with its own edge (of the configuration's capacity, which may differ from the
    // factory's) and pool. Refuses another rate, channel count or frame size, and fails once the
    // process has handed out every writer id.
    [[nodiscard]] util::Result<AudioInputReservation, AudioInputError> reserve(const AudioInputConfig& config) const;
    // Files the pending half under the instance (releasing one filed there before) and returns the
    // writer.
    [[nodiscard]] AudioInputWriter bind(graph::SourceInstanceId instance, AudioInputReservation reservation);
    // Releases the pending half of the instance, if any: its writer then reports closed.
    void cancel(graph::SourceInstanceId instance);

    [[nodiscard]] const source::SourceManifest& manifest() const override { return manifest_; }
    // Accepts only an empty configuration.
    [[nodiscard]] util::Result<void, graph::ConfigError> validate_config(
        const source::SourceConfig& config) const override;
    [[nodiscard]] util::Result<std::unique_ptr<source::SourceDriver>, std::string> create(
        const source::SourceConfig& config) const override;

    [[nodiscard]] std::uint32_t sample_rate_hz() const noexcept { return sample_rate_hz_; }
    [[nodiscard]] std::uint8_t channels() const noexcept { return channels_; }
    [[nodiscard]] std::uint64_t frame_samples() const noexcept { return frame_samples_; }

private:
    std::uint32_t sample_rate_hz_;
    std::uint8_t channels_;
    std::uint64_t frame_samples_;
    source::SourceManifest manifest_;
    std::shared_ptr<PendingAudioInputs> pending_;
};

// One input's driver, run by its typed-source thread.
class AudioInputDriver final : public source::SourceDriver {
public:
    AudioInputDriver(std::shared_ptr<PendingAudioInputs> pending, std::uint32_t sample_rate_hz,
                     std::uint8_t channels) noexcept;

    // Takes the pending input filed under the session's source id; needs a session context.
    [[nodiscard]] util::Result<void, std::string> prepare(const source::SourcePrepareContext& context) override;
    // Keeps the session's cancellation, so that a close before any `next` still knows it, and
    // registers the thread for wake-ups; without a `start`, the first `next` does both.
    void start(const source::SourceCancellation& cancellation) override;
    // The next pushed frame as an envelope on "audio"; the end of the source once the writer is
    // gone and everything it sent was taken, or as soon as the cancellation is seen (which marks
    // the input cancelled). Once asked to finish, the input is marked cancelled so that the host's
    // further sends fail, what is queued is still emitted, and the source ends at the first empty
    // look. Parks up to 2 ms at a time while the edge is empty. Frames of output
    // generations superseded since they were sent are discarded and counted; the next frame then
    // opens a new discontinuity epoch, since the stream has a gap.
    [[nodiscard]] util::Result<source::SourceNext, std::string> next(
        const source::SourceCancellation& cancellation) override;
    // Drops the frames still queued and says how many; sends already refused as cancelled add none.
    [[nodiscard]] std::uint64_t discard_accepted() override;
    // Marks the input closed, so that the host's further sends fail as closed; or, once the session
    // cancelled the driver or asked it to finish (even before any `next`), as cancelled.
    [[nodiscard]] util::Result<void, std::string> close() override;

private:
    void keep(const source::SourceCancellation& cancellation);
    [[nodiscard]] util::Result<source::SourceNext, std::string> emit(AudioInputEdgeItem item);

    std::shared_ptr<PendingAudioInputs> pending_;
    std::uint32_t sample_rate_hz_;
    std::uint8_t channels_;
    // Set together by prepare.
    std::optional<AudioInputEdgeReceiver> receiver_;
    std::shared_ptr<AudioInputSharedState> state_;
    source::SourceSessionContext session_;
    // The session's cancellation, kept from `start` or the first `next`, when the thread also
    // registers for wake-ups.
    std::optional<source::SourceCancellation> cancellation_;
    // Discontinuity epochs opened here for discarded frames, added to the writer's epochs.
    std::uint64_t epoch_offset_ = 0;
    bool gap_pending_ = false;
    // Added to every timestamp, fixed by the first frame emitted: a writer stamps its first frame
    // when it sends it, which may be before the session began, and the frames after it follow by
    // their durations. Moving the whole stream by one amount puts the first frame at the session's
    // origin and keeps every later frame right after its predecessor.
    std::optional<std::uint64_t> timeline_shift_ns_;
};

}  // namespace tindervox::session::extensions::audio_input
