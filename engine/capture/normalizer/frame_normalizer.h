// CaptureFrameNormalizer: cuts the interleaved f32 buffers a device or tap delivers, whatever their
// length, into frames of exactly the session's frame duration, stamps them and hands them to the
// capture's frame sender. It lives on one backend reader thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "engine/capture/frame_stream/captured_frame_stream.h"
#include "engine/capture/selection/backend_observations.h"
#include "engine/model/frame/audio_buffer_pool.h"
#include "engine/model/frame/audio_frame.h"

namespace tindervox::capture::frame_normalizer {

// Where the frames of one reader go. Everything is the reader's; the normalizer only borrows it.
struct CaptureFrameDelivery {
    // The reader's sequence counter: each emitted frame, delivered or dropped, takes the next number.
    std::uint64_t& sequence_number;
    frame::AudioBufferPool& pool;
    selection::CaptureBackendObservations& observations;
    std::uint64_t source_id;
    // Stamped on the frames.
    std::uint8_t channels;
    std::uint32_t sample_rate_hz;
    frame_stream::CapturedFrameSender& sender;
};

// The microphone reader's delivery: its frames are always 48 kHz mono, resampled from the device's
// rate.
struct MicrophoneFrameDelivery {
    std::uint64_t& sequence_number;
    frame::AudioBufferPool& pool;
    selection::CaptureBackendObservations& observations;
    std::uint64_t source_id;
    frame_stream::CapturedFrameSender& sender;
    std::uint32_t device_sample_rate_hz = 48000;
};

inline constexpr std::uint32_t microphone_frame_sample_rate_hz = 48000;
inline constexpr std::uint8_t microphone_frame_channels = 1;

class CaptureFrameNormalizer {
public:
    // Allocates the accumulator (frame length × channels samples), once: pushes never allocate.
    CaptureFrameNormalizer(std::uint64_t frame_length, std::uint8_t channels, std::uint32_t sample_rate_hz);

    // Reader thread; realtime-safe. False, with nothing consumed or changed, when the chunk cannot be
    // framed (zero rate, zero channels, zero frame length, or a sample count that is not a multiple
    // of the channel count); true otherwise, also when frames were dropped on the way (a full pool
    // or a slot too small, both counted in the observations). A timestamp of 0 is taken as 1.
    //
    // The frames cut from one chunk carry its timestamp t, then t plus the time of one frame's
    // sample frames, of two frames', ... (util/sample_time.h); a frame that spans chunks carries the
    // timestamp extrapolated so from the chunk that started the run of frames it belongs to.
    bool push(std::span<const float> samples, std::uint64_t timestamp_ns, const CaptureFrameDelivery& delivery) noexcept;

    // As push, stamping 48000 Hz and one channel, with the source id as the stream id too. The
    // microphone's frames follow the device's own clock: each is stamped as push stamps, from the
    // instants of the chunks, so that however far the device's clock runs from the session's its
    // frames stay within a chunk of the instants it gave; the frames themselves hold its samples in
    // order, and only a gap (bridge_gap_microphone) puts silence between them. `device_frames`: the
    // device's sample frames the chunk was resampled from (none: it was not).
    bool push_microphone(std::span<const float> samples, std::uint64_t timestamp_ns,
                         const MicrophoneFrameDelivery& delivery,
                         std::optional<std::uint64_t> device_frames = std::nullopt) noexcept;

    // Empties it: the partial frame, its pending timestamp and what it knew of the device's clock
    // are discarded, and the next chunk begins anew at its own stamp.
    void reset() noexcept;

    // After a discontinuity, before the chunk stamped `timestamp_ns` is pushed: the device's
    // samples missing since the last chunk, measured on its own clock (the two chunks' instants
    // apart, in samples at the device's rate as its instants since the first chunk tell it, less
    // the samples the last one delivered, to the nearest sample; never against a count of the
    // session clock's time, from which the device's clock drifts), become silence at their place:
    // where the device's next sample lies among the 48 kHz samples, to the nearest one. The
    // silence begins in the frame being filled, which tells it (`frame::FrameGap`), all of it, so
    // that its writer accounts for the whole gap before any of its silence is on disk; when that
    // completes the frame, it is emitted, and the rest of the gap is the writer's to fill. With no
    // frame being filled, the next frame begins with the audio after the gap and tells the gap's
    // silence as lying before it (`gap_before`). What the device delivered before the gap is never
    // discarded. Nothing to do before the first chunk, or when the chunk follows on (a gap the
    // clock does not show).
    void bridge_gap_microphone(std::uint64_t timestamp_ns, const MicrophoneFrameDelivery& delivery) noexcept;
    // At the end of the audio: the partial frame, completed with silence, is emitted.
    void finish_microphone(const MicrophoneFrameDelivery& delivery) noexcept;

    // The frame slots that `sample_frames` missing right after what it holds touch: the partial
    // frame's, and each further one they reach into; 0 for none.
    [[nodiscard]] std::uint64_t slots_touched(std::uint64_t sample_frames) const noexcept;

    [[nodiscard]] std::uint64_t frame_length() const noexcept { return frame_length_; }
    [[nodiscard]] std::uint8_t channels() const noexcept { return channels_; }
    [[nodiscard]] std::uint32_t sample_rate_hz() const noexcept { return sample_rate_hz_; }
    // Samples waiting for the rest of their frame.
    [[nodiscard]] std::size_t pending_samples() const noexcept { return fill_; }
    [[nodiscard]] std::optional<std::uint64_t> pending_timestamp_ns() const noexcept { return pending_timestamp_ns_; }

private:
    struct FrameStamp {
        std::uint64_t& sequence_number;
        frame::AudioBufferPool& pool;
        selection::CaptureBackendObservations& observations;
        std::uint64_t stream_id;
        std::uint64_t source_id;
        std::uint8_t channels;
        std::uint32_t sample_rate_hz;
        frame_stream::CapturedFrameSender& sender;
    };

    [[nodiscard]] static FrameStamp microphone_stamp(const MicrophoneFrameDelivery& delivery) noexcept;
    bool push_stamped(std::span<const float> samples, std::uint64_t timestamp_ns, const FrameStamp& stamp) noexcept;
    void emit(std::uint64_t timestamp_ns, const FrameStamp& stamp) noexcept;
    // Appends up to `sample_frames` of silence, no more than the frame has room for; emits the frame
    // when that fills it.
    void fill_silence(std::uint64_t sample_frames, const FrameStamp& stamp) noexcept;
    // The stamp of the sample `sample_frames` after the anchor.
    [[nodiscard]] std::uint64_t grid_ns(std::uint64_t sample_frames) const noexcept;

    std::optional<std::uint64_t> pending_timestamp_ns_;
    // The chunk stamp that the frames cut since were extrapolated from, and the sample frames
    // since it up to the partial frame.
    std::uint64_t anchor_ns_ = 0;
    std::uint64_t samples_since_anchor_ = 0;
    // The microphone's last chunk: its stamp and the device's sample frames it held, which a gap
    // is measured from.
    std::optional<std::uint64_t> last_chunk_ns_;
    std::uint64_t last_chunk_frames_ = 0;
    // The device's sample frames since the first one, those of its gaps included, and the 48 kHz
    // sample frames placed for them (silence included): a gap places the next sample where the
    // device's count puts it.
    std::uint64_t device_position_ = 0;
    std::uint64_t placed_ = 0;
    // The first chunk's stamp: the instant of the device's sample 0.
    std::uint64_t first_chunk_ns_ = 0;
    // The gaps whose silence begins in the partial frame; the frame carries them.
    std::array<frame::FrameGap, frame::max_frame_gaps> gaps_{};
    std::uint8_t gap_count_ = 0;
    // The silence of gaps between the last frame and the next one.
    std::uint32_t gap_before_ = 0;
    std::vector<float> accumulator_;
    std::size_t fill_ = 0;
    std::uint64_t frame_length_;
    std::uint8_t channels_;
    std::uint32_t sample_rate_hz_;
};

}  // namespace tindervox::capture::frame_normalizer
