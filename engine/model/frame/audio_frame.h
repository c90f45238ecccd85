// AudioFrame: one interleaved PCM frame in a pooled slot, with its format and identity; the shared
// form is the same frame read-only, fanned out to several consumers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "engine/model/frame/audio_buffer_pool.h"
#include "engine/util/result.h"

namespace tindervox::frame {

// Silence that a source made for a gap in its audio (samples that never reached it), beginning
// `offset` sample frames into the frame that tells it and lasting `sample_frames`: the frame's own
// samples from there on are that silence, and what of it lies past the frame's end is the frame's
// writer's to make, right after the frame.
struct FrameGap {
    std::uint32_t offset = 0;
    std::uint32_t sample_frames = 0;

    bool operator==(const FrameGap&) const = default;
};

// The separate gaps one frame can tell; more within one frame join the last one.
inline constexpr std::size_t max_frame_gaps = 4;

// A frame's format and identity, in the order the frame is built from them, and the gaps in its
// source's audio that it tells: the sample frames of silence that stand for one right before it
// (none in a frame of its own; the frame's writer makes them), and those that begin in it.
struct AudioFrameInfo {
    std::uint64_t stream_id = 0;
    std::uint64_t source_id = 0;
    std::uint64_t sequence_number = 0;
    std::uint64_t timestamp_ns = 0;
    std::uint32_t sample_rate_hz = 0;
    std::uint8_t channels = 0;
    std::uint8_t gap_count = 0;
    std::uint32_t gap_before = 0;
    std::array<FrameGap, max_frame_gaps> gaps{};

    bool operator==(const AudioFrameInfo&) const = default;

    [[nodiscard]] std::span<const FrameGap> frame_gaps() const noexcept { return {gaps.data(), gap_count}; }
    // The silence its gaps leave to follow the frame's `sample_frames` (0: none runs past its end).
    [[nodiscard]] std::uint64_t gap_after(std::uint64_t sample_frames) const noexcept {
        if (gap_count == 0) return 0;
        const FrameGap& last = gaps[gap_count - 1];
        const std::uint64_t end = std::uint64_t{last.offset} + last.sample_frames;
        return end > sample_frames ? end - sample_frames : 0;
    }
};

struct AudioFrameBuildError {
    struct ZeroSampleRate {
        bool operator==(const ZeroSampleRate&) const = default;
    };
    struct ZeroChannels {
        bool operator==(const ZeroChannels&) const = default;
    };
    struct SamplesNotDivisible {
        std::uint32_t sample_count;
        std::uint8_t channels;
        bool operator==(const SamplesNotDivisible&) const = default;
    };

    std::variant<ZeroSampleRate, ZeroChannels, SamplesNotDivisible> value;

    bool operator==(const AudioFrameBuildError&) const = default;
    [[nodiscard]] std::string to_string() const;
};

namespace detail {

// What the exclusive and the shared frame have in common; `Handle` is the kind of hold on the slot.
template <class Handle>
class AudioFrameBody {
public:
    [[nodiscard]] const Handle& buffer() const noexcept { return buffer_; }
    [[nodiscard]] const AudioFrameInfo& info() const noexcept { return info_; }
    [[nodiscard]] std::uint64_t stream_id() const noexcept { return info_.stream_id; }
    [[nodiscard]] std::uint64_t source_id() const noexcept { return info_.source_id; }
    [[nodiscard]] std::uint64_t sequence_number() const noexcept { return info_.sequence_number; }
    [[nodiscard]] std::uint64_t timestamp_ns() const noexcept { return info_.timestamp_ns; }
    [[nodiscard]] std::uint32_t sample_rate_hz() const noexcept { return info_.sample_rate_hz; }
    [[nodiscard]] std::uint8_t channels() const noexcept { return info_.channels; }
    // Interleaved; always a whole number of channel groups.
    [[nodiscard]] std::span<const float> samples() const noexcept { return buffer_.samples(); }
    [[nodiscard]] std::uint32_t sample_count() const noexcept { return buffer_.sample_count(); }

protected:
    AudioFrameBody(Handle buffer, const AudioFrameInfo& info) noexcept
        : buffer_(std::move(buffer)), info_(info) {}

    Handle buffer_;
    AudioFrameInfo info_;
};

}  // namespace detail

class SharedAudioFrame;

// Exclusive and move-only, like its buffer; dropping it returns the slot.
class AudioFrame : public detail::AudioFrameBody<AudioBufferHandle> {
public:
    // Realtime-safe. Refuses a zero sample rate, then zero channels, then a sample count that is
    // not a multiple of the channel count; a refused buffer goes back to its pool.
    [[nodiscard]] static util::Result<AudioFrame, AudioFrameBuildError> try_new(
        const AudioFrameInfo& info, AudioBufferHandle buffer) noexcept;

    // Realtime-safe. The same frame as its first shared holder; none (and the slot released) when
    // the slot already has shared holders.
    [[nodiscard]] std::optional<SharedAudioFrame> freeze() && noexcept;

    // Realtime-safe. An exclusive copy in `target`, as SharedAudioFrame::copy_to_pool makes it.
    [[nodiscard]] std::optional<AudioFrame> copy_to_pool(AudioBufferPool& target) const noexcept;

private:
    friend class SharedAudioFrame;
    // The copy both frame forms make: `samples` and `info` into a slot of `target`.
    [[nodiscard]] static std::optional<AudioFrame> copy_into(AudioBufferPool& target, std::span<const float> samples,
                                                             const AudioFrameInfo& info) noexcept;
    using AudioFrameBody::AudioFrameBody;
};

// Read-only; each copy is one more holder of the slot.
class SharedAudioFrame : public detail::AudioFrameBody<SharedAudioBufferHandle> {
public:
    // Realtime-safe. An exclusive copy in `target`, with the same samples, format and identity;
    // none when `target` has no free slot (counted there as a failed acquisition) or its slots are
    // too small for these samples (the slot taken is returned).
    [[nodiscard]] std::optional<AudioFrame> copy_to_pool(AudioBufferPool& target) const noexcept {
        return AudioFrame::copy_into(target, samples(), info_);
    }
    [[nodiscard]] std::optional<AudioFrame> copy_to_pool(
        const std::shared_ptr<AudioBufferPool>& target) const noexcept {
        return copy_to_pool(*target);
    }

private:
    friend class AudioFrame;
    using AudioFrameBody::AudioFrameBody;
};

}  // namespace tindervox::frame

template <>
struct fmt::formatter<tindervox::frame::AudioFrameBuildError>
    : tindervox::util::DisplayFormatter<tindervox::frame::AudioFrameBuildError> {};
