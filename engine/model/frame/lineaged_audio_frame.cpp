// Pairing frames with their lineage.
#include "engine/model/frame/lineaged_audio_frame.h"

namespace tindervox::frame {

// Keeps an audio frame and its lineage record in agreement as the pair is built, processed and
// shared. Both try_new and rejoin go through check_lineage, so a frame enters under a lineage only
// when source id, sequence number and timestamp match; the other lineage fields are not compared.
// A refused frame is released, while freeze consumes the exclusive pair and carries the same
// lineage and generation into the shared form.
std::string_view to_string(FrameLineageError error) noexcept {
    switch (error) {
        case FrameLineageError::SourceIdMismatch:
            return "frame source id does not match its lineage";
        case FrameLineageError::SequenceNumberMismatch:
            return "frame sequence number does not match its lineage";
        case FrameLineageError::TimestampMismatch:
            return "frame timestamp does not match its lineage";
    }
    return "unknown frame lineage error";
}

util::Result<void, FrameLineageError> check_lineage(const AudioFrameInfo& frame,
                                                    const FrameLineage& lineage) noexcept {
    // The order decides which error is reported when several fields differ: source 3 against 4
    // together with sequence 7 against 8 gives SourceIdMismatch.
    if (frame.source_id != lineage.source_id) return util::fail(FrameLineageError::SourceIdMismatch);
    if (frame.sequence_number != lineage.sequence_number) {
        return util::fail(FrameLineageError::SequenceNumberMismatch);
    }
    if (frame.timestamp_ns != lineage.timestamp_ns) {
        return util::fail(FrameLineageError::TimestampMismatch);
    }
    return {};
}

util::Result<LineagedAudioFrame, FrameLineageError> LineagedAudioFrame::try_new(
    AudioFrame frame, const FrameLineage& lineage,
    std::optional<OutputGeneration> generation) noexcept {
    if (auto checked = check_lineage(frame.info(), lineage); !checked) {
        return util::fail(checked.error());
    }
    return LineagedAudioFrame(std::move(frame), lineage, std::move(generation));
}

util::Result<void, FrameLineageError> LineagedAudioFrame::rejoin(AudioFrame&& output) noexcept {
    if (auto checked = check_lineage(output.info(), lineage_); !checked) {
        // An rvalue reference owns nothing, so the frame is moved into a local whose destruction
        // releases it on return; without this the caller would still hold the refused frame. The
        // frame_ member is left as it was.
        const AudioFrame refused = std::move(output);
        return util::fail(checked.error());
    }
    frame_ = std::move(output);
    return {};
}

std::optional<SharedLineagedAudioFrame> LineagedAudioFrame::freeze() && noexcept {
    std::optional<SharedAudioFrame> shared = std::move(frame_).freeze();
    if (!shared) return std::nullopt;
    return SharedLineagedAudioFrame(std::move(*shared), lineage_, std::move(generation_));
}

}  // namespace tindervox::frame
