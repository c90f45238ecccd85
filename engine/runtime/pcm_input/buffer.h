// The host's side of pushed PCM input: the writer that lends out buffers of its own pool, takes
// them back filled and stamps each with its place in the stream, and the errors of doing so.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "engine/model/frame/audio_buffer_pool.h"
#include "engine/model/frame/output_generation.h"
#include "engine/runtime/pcm_input/config.h"
#include "engine/runtime/pcm_input/shared.h"
#include "engine/util/result.h"
#include "engine/util/variant_value.h"

namespace tindervox::session::extensions::audio_input {

namespace audio_input_buffer_error {
struct ForeignBuffer {
    friend bool operator==(const ForeignBuffer&, const ForeignBuffer&) = default;
};
struct NoSamples {
    friend bool operator==(const NoSamples&, const NoSamples&) = default;
};
struct NotDivisible {
    friend bool operator==(const NotDivisible&, const NotDivisible&) = default;
};
struct WrongSampleCount {
    std::uint64_t samples;
    std::uint64_t expected;
    friend bool operator==(const WrongSampleCount&, const WrongSampleCount&) = default;
};
struct CapacityRejected {
    frame::AudioBufferWriteError error;
    friend bool operator==(const CapacityRejected&, const CapacityRejected&) = default;
};
// A NaN or an infinity: the first one, by its index in the interleaved samples.
struct NonFinite {
    std::uint64_t index;
    float value;
    friend bool operator==(const NonFinite&, const NonFinite&) = default;
};
}  // namespace audio_input_buffer_error

// A buffer that cannot be sent as it is.
class AudioInputBufferError
    : public util::VariantValue<audio_input_buffer_error::ForeignBuffer, audio_input_buffer_error::NoSamples,
                                audio_input_buffer_error::NotDivisible, audio_input_buffer_error::WrongSampleCount,
                                audio_input_buffer_error::CapacityRejected, audio_input_buffer_error::NonFinite> {
public:
    using VariantValue::VariantValue;

    [[nodiscard]] std::string to_string() const;
};

namespace audio_input_write_error {
struct Full {
    friend bool operator==(const Full&, const Full&) = default;
};
struct Closed {
    friend bool operator==(const Closed&, const Closed&) = default;
};
struct Cancelled {
    friend bool operator==(const Cancelled&, const Cancelled&) = default;
};
struct Buffer {
    AudioInputBufferError error;
    friend bool operator==(const Buffer&, const Buffer&) = default;
};
}  // namespace audio_input_write_error

// Why a buffer could not be acquired or sent.
class AudioInputWriteError
    : public util::VariantValue<audio_input_write_error::Full, audio_input_write_error::Closed,
                                audio_input_write_error::Cancelled, audio_input_write_error::Buffer> {
public:
    using VariantValue::VariantValue;

    [[nodiscard]] std::string to_string() const;
};

namespace audio_output_write_error {
using audio_input_write_error::Buffer;
using audio_input_write_error::Cancelled;
using audio_input_write_error::Closed;
using audio_input_write_error::Full;
struct OutputCancelled {
    std::uint64_t generation;
    friend bool operator==(const OutputCancelled&, const OutputCancelled&) = default;
};
struct ForeignOutput {
    friend bool operator==(const ForeignOutput&, const ForeignOutput&) = default;
};
}  // namespace audio_output_write_error

// Why a buffer could not be sent for an output generation.
class AudioOutputWriteError
    : public util::VariantValue<audio_output_write_error::Full, audio_output_write_error::Closed,
                                audio_output_write_error::Cancelled, audio_output_write_error::OutputCancelled,
                                audio_output_write_error::ForeignOutput, audio_output_write_error::Buffer> {
public:
    using VariantValue::VariantValue;

    [[nodiscard]] std::string to_string() const;
};

// One buffer on loan to the host, taken from its input's pool with no valid samples. Move-only;
// dropping it returns the slot.
class AudioInputBuffer {
public:
    AudioInputBuffer(AudioInputBuffer&&) noexcept = default;
    AudioInputBuffer& operator=(AudioInputBuffer&&) noexcept = default;

    // The valid samples, writable in place.
    [[nodiscard]] std::span<float> samples_mut() noexcept { return slot_.samples_mut(); }
    [[nodiscard]] std::span<const float> samples() const noexcept { return slot_.samples(); }
    // Interleaved samples the buffer holds: channels × frame samples.
    [[nodiscard]] std::uint32_t capacity_samples() const noexcept { return slot_.capacity(); }

    // Realtime-safe. Copies the samples in and makes them the valid ones; more than the capacity
    // writes nothing.
    [[nodiscard]] util::Result<void, AudioInputBufferError> try_copy_from_slice(
        std::span<const float> samples) noexcept;

    // Marks the buffer as following a gap in the stream: its frame opens a new discontinuity
    // epoch.
    void set_discontinuity(bool discontinuity) noexcept { discontinuity_ = discontinuity; }
    [[nodiscard]] bool discontinuity() const noexcept { return discontinuity_; }

    [[nodiscard]] std::uint64_t writer_id() const noexcept { return writer_id_; }
    // The output generation the buffer was last offered for, if any.
    [[nodiscard]] const std::optional<AudioOutput>& output() const noexcept { return output_; }

private:
    friend class AudioInputWriter;
    AudioInputBuffer(frame::AudioBufferHandle slot, std::uint64_t writer_id, std::optional<AudioOutput> output,
                     bool discontinuity) noexcept
        : slot_(std::move(slot)), writer_id_(writer_id), output_(std::move(output)), discontinuity_(discontinuity) {}

    frame::AudioBufferHandle slot_;
    std::uint64_t writer_id_;
    std::optional<AudioOutput> output_;
    bool discontinuity_;
};

// A refused send: why, and the buffer back for the host to retry or drop.
struct AudioInputSendFailure {
    AudioInputWriteError error;
    AudioInputBuffer buffer;
};

// A refused send for an output: the buffer comes back except when the output was foreign or
// cancelled, which releases it.
struct AudioOutputSendFailure {
    AudioOutputWriteError error;
    std::optional<AudioInputBuffer> buffer;
};

struct AudioInputObservations {
    std::uint64_t capacity_frames = 0;
    // capacity + 1
    std::uint64_t buffer_slots = 0;
    // Free pool slots now.
    std::uint64_t available_buffers = 0;
    std::uint64_t accepted_total = 0;
    std::uint64_t full_total = 0;
    std::uint64_t invalid_total = 0;
    bool cancelled = false;
    // The writer was closed, or the driver closed the input.
    bool closed = false;

    friend bool operator==(const AudioInputObservations&, const AudioInputObservations&) = default;
};

// The producer end of one pushed PCM input, owned by one host thread. Nothing here blocks, and
// acquiring, filling and sending never allocate. Dropping it closes the input.
class AudioInputWriter {
public:
    AudioInputWriter(AudioInputWriter&&) noexcept = default;
    AudioInputWriter& operator=(AudioInputWriter&&) noexcept = default;
    AudioInputWriter(const AudioInputWriter&) = delete;
    AudioInputWriter& operator=(const AudioInputWriter&) = delete;

    // An empty buffer of the input's pool, or cancelled, then closed, then full (no free slot).
    [[nodiscard]] util::Result<AudioInputBuffer, AudioInputWriteError> try_acquire() noexcept;

    // Checks, in order: cancelled, closed, the buffer's owner, its samples (`check_samples`); then stamps the frame and offers it to the edge, which
    // may be full. The first frame takes the session clock; every later one is stamped from the
    // sample frames sent before it (the first stamp plus their time, rounded to the nanosecond),
    // however late it is sent, so stamps never drift from the audio where a frame's duration is no
    // whole number of nanoseconds. Each frame's duration reaches the next frame's stamp. A refusal
    // hands the buffer back.
    [[nodiscard]] util::Result<void, AudioInputSendFailure> try_send(AudioInputBuffer buffer) noexcept;

    // Whether `samples` make one frame of this input: a non-zero count of whole channel groups,
    // exactly one frame, and every sample finite (a NaN or an infinity would be mixed, encoded and
    // recorded as if it were sound). A refusal counts as an invalid write. A host can ask before it
    // acquires a buffer, so that a frame it must mend is named as such whatever the input's state.
    [[nodiscard]] util::Result<void, AudioInputBufferError> check_samples(std::span<const float> samples) noexcept;

    // A new current output generation, which supersedes every earlier one; none once the
    // generation counter is exhausted.
    [[nodiscard]] std::optional<AudioOutput> begin_output_generation() noexcept;

    // Sends the buffer as part of `output`. An output of another input (counted invalid) or a
    // superseded one (counted as a cancelled output write) releases the buffer; the refusals of
    // try_send hand it back.
    [[nodiscard]] util::Result<void, AudioOutputSendFailure> try_send_for_output(const AudioOutput& output,
                                                                                 AudioInputBuffer buffer) noexcept;

    [[nodiscard]] AudioInputObservations observations() const noexcept;
    [[nodiscard]] std::uint64_t cancelled_output_writes_total() const noexcept;
    [[nodiscard]] std::uint64_t discarded_output_frames_total() const noexcept;

    // Releases the edge's sending end: the driver ends once it has taken what was sent, and later
    // acquisitions and sends fail as closed.
    void close() noexcept { sender_.reset(); }
    // Whether `close` ended the input, rather than its session letting go of it.
    [[nodiscard]] bool closed_by_host() const noexcept { return !sender_; }

    [[nodiscard]] const AudioInputConfig& config() const noexcept { return config_; }
    [[nodiscard]] std::uint64_t id() const noexcept { return writer_id_; }

private:
    friend class AudioInputFactory;
    AudioInputWriter(std::shared_ptr<frame::AudioBufferPool> pool, std::shared_ptr<AudioInputSharedState> state,
                     std::shared_ptr<frame::OutputGenerationCounter> generations, std::uint64_t writer_id,
                     const AudioInputConfig& config, AudioInputEdgeSender sender) noexcept;

    // The sender is gone, the driver closed, or the receiving end is gone.
    [[nodiscard]] bool is_closed() const noexcept;

    // The first sent frame's stamp, and the sample frames (per channel) sent since it.
    std::optional<std::uint64_t> first_timestamp_ns_;
    std::uint64_t sent_sample_frames_ = 0;
    std::shared_ptr<frame::AudioBufferPool> pool_;
    // The writer takes a slot for every frame: leased, the pool's owner count stays still meanwhile.
    frame::AudioBufferPool::Lease pool_lease_;
    std::shared_ptr<AudioInputSharedState> state_;
    std::shared_ptr<frame::OutputGenerationCounter> generations_;
    std::uint64_t writer_id_;
    AudioInputConfig config_;
    std::uint64_t next_sequence_number_ = 0;
    std::uint64_t discontinuity_epoch_ = 0;
    std::optional<AudioInputEdgeSender> sender_;
};

// The host's name for its writer.
using AudioInput = AudioInputWriter;

}  // namespace tindervox::session::extensions::audio_input

template <>
struct fmt::formatter<tindervox::session::extensions::audio_input::AudioInputBufferError>
    : tindervox::util::DisplayFormatter<tindervox::session::extensions::audio_input::AudioInputBufferError> {};
template <>
struct fmt::formatter<tindervox::session::extensions::audio_input::AudioInputWriteError>
    : tindervox::util::DisplayFormatter<tindervox::session::extensions::audio_input::AudioInputWriteError> {};
template <>
struct fmt::formatter<tindervox::session::extensions::audio_input::AudioOutputWriteError>
    : tindervox::util::DisplayFormatter<tindervox::session::extensions::audio_input::AudioOutputWriteError> {};
