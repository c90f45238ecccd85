// Accumulating, cutting, stamping and pooling captured samples.
#include "engine/capture/normalizer/frame_normalizer.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "engine/model/frame/audio_frame.h"
#include "engine/util/sample_time.h"
#include "engine/util/saturating.h"

namespace tindervox::capture::frame_normalizer {

CaptureFrameNormalizer::CaptureFrameNormalizer(std::uint64_t frame_length, std::uint8_t channels,
                                               std::uint32_t sample_rate_hz)
    : accumulator_(static_cast<std::size_t>(util::saturating_mul<std::uint64_t>(frame_length, channels)), 0.0f),
      frame_length_(frame_length),
      channels_(channels),
      sample_rate_hz_(sample_rate_hz) {}

bool CaptureFrameNormalizer::push(std::span<const float> samples, std::uint64_t timestamp_ns,
                                  const CaptureFrameDelivery& delivery) noexcept {
    return push_stamped(samples, timestamp_ns,
                        FrameStamp{delivery.sequence_number, delivery.pool, delivery.observations, 0,
                                   delivery.source_id, delivery.channels, delivery.sample_rate_hz, delivery.sender});
}

CaptureFrameNormalizer::FrameStamp CaptureFrameNormalizer::microphone_stamp(
    const MicrophoneFrameDelivery& delivery) noexcept {
    return FrameStamp{delivery.sequence_number, delivery.pool,      delivery.observations,
                      delivery.source_id,       delivery.source_id, microphone_frame_channels,
                      microphone_frame_sample_rate_hz, delivery.sender};
}

bool CaptureFrameNormalizer::push_microphone(std::span<const float> samples, std::uint64_t timestamp_ns,
                                             const MicrophoneFrameDelivery& delivery,
                                             std::optional<std::uint64_t> device_frames) noexcept {
    if (!push_stamped(samples, timestamp_ns, microphone_stamp(delivery))) return false;
    if (!last_chunk_ns_ && device_position_ == 0) first_chunk_ns_ = std::max<std::uint64_t>(timestamp_ns, 1);
    last_chunk_ns_ = std::max<std::uint64_t>(timestamp_ns, 1);
    last_chunk_frames_ = device_frames.value_or(samples.size() / channels_);
    device_position_ = util::saturating_add(device_position_, last_chunk_frames_);
    placed_ = util::saturating_add<std::uint64_t>(placed_, samples.size() / channels_);
    return true;
}

void CaptureFrameNormalizer::reset() noexcept {
    fill_ = 0;
    pending_timestamp_ns_.reset();
    last_chunk_ns_.reset();
    device_position_ = 0;
    placed_ = 0;
    gap_count_ = 0;
    gap_before_ = 0;
}

std::uint64_t CaptureFrameNormalizer::grid_ns(std::uint64_t sample_frames) const noexcept {
    return util::time_after_samples(anchor_ns_, sample_frames, sample_rate_hz_)
        .value_or(std::numeric_limits<std::uint64_t>::max());
}

std::uint64_t CaptureFrameNormalizer::slots_touched(std::uint64_t sample_frames) const noexcept {
    if (sample_frames == 0 || frame_length_ == 0 || channels_ == 0) return 0;
    const std::uint64_t into = fill_ / channels_;
    const std::uint64_t end = util::saturating_add(into, sample_frames);
    return end / frame_length_ + (end % frame_length_ != 0 ? 1 : 0);
}

void CaptureFrameNormalizer::fill_silence(std::uint64_t sample_frames, const FrameStamp& stamp) noexcept {
    const std::size_t room = (accumulator_.size() - fill_) / channels_;
    const std::size_t frames = static_cast<std::size_t>(std::min<std::uint64_t>(sample_frames, room));
    std::fill_n(accumulator_.begin() + static_cast<std::ptrdiff_t>(fill_), frames * channels_, 0.0f);
    fill_ += frames * channels_;
    if (fill_ < accumulator_.size()) return;
    emit(pending_timestamp_ns_.value_or(anchor_ns_), stamp);
    pending_timestamp_ns_.reset();
    fill_ = 0;
    samples_since_anchor_ = util::saturating_add(samples_since_anchor_, frame_length_);
}

void CaptureFrameNormalizer::bridge_gap_microphone(std::uint64_t timestamp_ns,
                                                   const MicrophoneFrameDelivery& delivery) noexcept {
    const std::uint32_t device_rate = delivery.device_sample_rate_hz;
    if (!last_chunk_ns_ || channels_ == 0 || sample_rate_hz_ == 0 || device_rate == 0 || accumulator_.empty()) return;
    // Measured between the two chunks alone, in the device's samples at the device's own rate (its
    // samples over its instants since the first chunk, when that lies within a thousandth of its
    // nominal rate, as any device's clock does): a device whose clock runs off the session's shows
    // no gap where none is, and a gap exactly its samples, however long it has run.
    const std::uint64_t last_ns = *last_chunk_ns_;
    const std::uint64_t before_last = device_position_ - last_chunk_frames_;
    __int128 frames_per = device_rate;
    __int128 per_ns = util::ns_per_second;
    if (before_last > 0 && last_ns > first_chunk_ns_) {
        const __int128 elapsed = last_ns - first_chunk_ns_;
        const __int128 nominal = elapsed * device_rate;
        const __int128 told = static_cast<__int128>(before_last) * util::ns_per_second;
        if ((told > nominal ? told - nominal : nominal - told) * 1000 <= nominal) {
            frames_per = before_last;
            per_ns = elapsed;
        }
    }
    const __int128 scaled =
        (static_cast<__int128>(std::max<std::uint64_t>(timestamp_ns, 1)) - static_cast<__int128>(last_ns)) * frames_per -
        static_cast<__int128>(last_chunk_frames_) * per_ns;
    if (scaled <= per_ns / 2) return;
    const auto lost = static_cast<std::uint64_t>(
        std::min<__int128>((scaled + per_ns / 2) / per_ns, std::numeric_limits<std::uint32_t>::max()));
    // The next gap is measured from where this one ends, should the chunk after it never come.
    last_chunk_ns_ = std::max<std::uint64_t>(timestamp_ns, 1);
    last_chunk_frames_ = 0;
    // Where the device's next sample lies among the 48 kHz samples, to the nearest one: the silence
    // reaches it from what was placed, so that a resampled device's samples stay at their place
    // however many gaps it had.
    device_position_ = util::saturating_add(device_position_, lost);
    const auto due = static_cast<std::uint64_t>(std::min<unsigned __int128>(
        (static_cast<unsigned __int128>(device_position_) * sample_rate_hz_ + device_rate / 2) / device_rate,
        std::numeric_limits<std::uint64_t>::max()));
    if (due <= placed_) return;
    const std::uint64_t missing = std::min<std::uint64_t>(due - placed_, std::numeric_limits<std::uint32_t>::max());
    placed_ += missing;
    const std::uint64_t held = fill_ / channels_;
    if (held == 0) {
        gap_before_ = static_cast<std::uint32_t>(
            std::min<std::uint64_t>(gap_before_ + missing, std::numeric_limits<std::uint32_t>::max()));
        return;
    }
    if (gap_count_ < gaps_.size()) {
        gaps_[gap_count_++] = frame::FrameGap{static_cast<std::uint32_t>(held), static_cast<std::uint32_t>(missing)};
    } else {
        // One frame tells only so many gaps apart: the last one reaches over the rest.
        frame::FrameGap& last = gaps_.back();
        last.sample_frames = static_cast<std::uint32_t>(
            std::min<std::uint64_t>(held + missing - last.offset, std::numeric_limits<std::uint32_t>::max()));
    }
    fill_silence(missing, microphone_stamp(delivery));
}

void CaptureFrameNormalizer::finish_microphone(const MicrophoneFrameDelivery& delivery) noexcept {
    if (fill_ == 0 || channels_ == 0) return;
    fill_silence(accumulator_.size() / channels_, microphone_stamp(delivery));
}

bool CaptureFrameNormalizer::push_stamped(std::span<const float> samples, std::uint64_t timestamp_ns,
                                          const FrameStamp& stamp) noexcept {
    if (sample_rate_hz_ == 0 || channels_ == 0 || accumulator_.empty() || samples.size() % channels_ != 0) {
        return false;
    }
    if (timestamp_ns == 0) timestamp_ns = 1;
    if (fill_ == 0) {
        pending_timestamp_ns_ = timestamp_ns;
        anchor_ns_ = timestamp_ns;
        samples_since_anchor_ = 0;
    }

    while (!samples.empty()) {
        const std::size_t take = std::min(accumulator_.size() - fill_, samples.size());
        std::copy_n(samples.begin(), take, accumulator_.begin() + static_cast<std::ptrdiff_t>(fill_));
        fill_ += take;
        samples = samples.subspan(take);
        if (fill_ < accumulator_.size()) break;

        const std::uint64_t frame_timestamp_ns = pending_timestamp_ns_.value_or(timestamp_ns);
        pending_timestamp_ns_.reset();
        emit(frame_timestamp_ns, stamp);
        fill_ = 0;
        samples_since_anchor_ = util::saturating_add(samples_since_anchor_, frame_length_);
        // Counted from the stamp the run of frames began with, so durations that are no whole
        // number of nanoseconds never add up to a drift.
        if (!samples.empty()) pending_timestamp_ns_ = grid_ns(samples_since_anchor_);
    }
    return true;
}

void CaptureFrameNormalizer::emit(std::uint64_t timestamp_ns, const FrameStamp& stamp) noexcept {
    using Observations = selection::CaptureBackendObservations;
    // The number is used up even when the frame is dropped, so a drop shows as a gap; so are the
    // gaps it told, which the drop then stands for.
    const std::uint8_t gap_count = std::exchange(gap_count_, 0);
    const std::uint32_t gap_before = std::exchange(gap_before_, 0);
    const std::uint64_t sequence_number = stamp.sequence_number;
    stamp.sequence_number = util::saturating_add<std::uint64_t>(sequence_number, 1);

    Observations::increment(stamp.observations.capture_frames_made_total);
    const auto unmade = [&](std::atomic<std::uint64_t>& why) {
        Observations::increment(why);
        Observations::increment(stamp.observations.capture_frames_unmade_total);
    };
    std::optional<frame::AudioBufferHandle> slot = stamp.pool.acquire();
    if (!slot) return unmade(stamp.observations.capture_pool_exhausted_total);
    if (slot->capacity() < accumulator_.size() || !slot->try_copy_from_slice(accumulator_)) {
        return unmade(stamp.observations.capture_oversized_buffer_total);
    }
    const frame::AudioFrameInfo info{
        .stream_id = stamp.stream_id,
        .source_id = stamp.source_id,
        .sequence_number = sequence_number,
        .timestamp_ns = timestamp_ns,
        .sample_rate_hz = stamp.sample_rate_hz,
        .channels = stamp.channels,
        .gap_count = gap_count,
        .gap_before = gap_before,
        .gaps = gaps_,
    };
    auto frame = frame::AudioFrame::try_new(info, std::move(*slot));
    if (!frame) {
        // Stamped with a format its samples do not fit; the slot went back with the refusal.
        return unmade(stamp.observations.capture_invalid_buffer_total);
    }
    Observations::increment(stamp.observations.capture_frames_enqueued_total);
    // A full ring or a closed gate is counted by the sender.
    static_cast<void>(stamp.sender.try_send(std::move(*frame)));
}

}  // namespace tindervox::capture::frame_normalizer
