// FrameLineage: the identity record a realtime audio frame carries while it travels, and the
// lineaged frames (exclusive and shared) that pair a frame with it and with its output generation.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "engine/model/frame/audio_frame.h"
#include "engine/model/frame/output_generation.h"
#include "engine/util/result.h"

namespace tindervox::frame {

struct FrameLineage {
    std::uint64_t session_id = 0;
    std::uint64_t source_id = 0;
    std::uint64_t stem_id = 0;
    std::uint64_t sequence_number = 0;
    // Of the frame's first sample.
    std::uint64_t timestamp_ns = 0;
    std::uint64_t duration_ns = 0;
    std::uint64_t discontinuity_epoch = 0;
    std::uint64_t permission_epoch = 0;
    // 1 is the process monotonic clock.
    std::uint32_t clock_id = 0;
    std::uint32_t source_generation = 0;

    bool operator==(const FrameLineage&) const = default;
};

enum class FrameLineageError : std::uint8_t {
    SourceIdMismatch,
    SequenceNumberMismatch,
    TimestampMismatch,
};

[[nodiscard]] std::string_view to_string(FrameLineageError error) noexcept;

// The lineage is authoritative for a frame's identity: source id, then sequence number, then
// timestamp must agree with the frame's.
[[nodiscard]] util::Result<void, FrameLineageError> check_lineage(
    const AudioFrameInfo& frame, const FrameLineage& lineage) noexcept;

class SharedLineagedAudioFrame;

// Exclusive and move-only, like its buffer.
class LineagedAudioFrame {
public:
    // The identity of a lineaged frame, exclusive or shared, for an exclusive copy of its samples.
    struct CopiedIdentity {
        const FrameLineage& lineage;
        const std::optional<OutputGeneration>& generation;
    };
    // Realtime-safe. `copy` carries the samples and the frame info of the frame that `identity`
    // came from (copy_to_pool keeps them), so it agrees with the lineage without a check; built in
    // place where the copy will travel.
    LineagedAudioFrame(AudioFrame&& copy, CopiedIdentity identity) noexcept
        : frame_(std::move(copy)), lineage_(identity.lineage), generation_(identity.generation) {}

    // Realtime-safe. A frame whose identity disagrees with `lineage` is refused and released.
    [[nodiscard]] static util::Result<LineagedAudioFrame, FrameLineageError> try_new(
        AudioFrame frame, const FrameLineage& lineage,
        std::optional<OutputGeneration> generation = std::nullopt) noexcept;

    [[nodiscard]] const AudioFrame& frame() const noexcept { return frame_; }
    [[nodiscard]] const FrameLineage& lineage() const noexcept { return lineage_; }
    // The generation of generated output this frame belongs to, if any.
    [[nodiscard]] const std::optional<OutputGeneration>& output_generation() const noexcept {
        return generation_;
    }

    // Realtime-safe. The shared form; none (and the frame released) when its slot is already
    // shared.
    [[nodiscard]] std::optional<SharedLineagedAudioFrame> freeze() && noexcept;
    // What a lineaged frame is made of, taken apart so that a node can process the bare frame
    // while its holder keeps the lineage and the generation aside.
    struct Parts {
        AudioFrame frame;
        FrameLineage lineage;
        std::optional<OutputGeneration> generation;
    };
    // Realtime-safe.
    [[nodiscard]] Parts into_parts() && noexcept {
        return Parts{std::move(frame_), lineage_, std::move(generation_)};
    }
    // Realtime-safe. The bare frame, for a node to take and process while this keeps the lineage
    // and the generation in place; `rejoin` then puts the node's output under them. Until then
    // this holds no frame.
    [[nodiscard]] AudioFrame&& take_frame() & noexcept { return std::move(frame_); }
    // Realtime-safe. Makes `output` this frame's frame when it keeps the lineage-authoritative
    // identity (source id, then sequence number, then timestamp); otherwise `output` is released.
    [[nodiscard]] util::Result<void, FrameLineageError> rejoin(AudioFrame&& output) noexcept;

private:
    LineagedAudioFrame(AudioFrame frame, const FrameLineage& lineage,
                       std::optional<OutputGeneration> generation) noexcept
        : frame_(std::move(frame)), lineage_(lineage), generation_(std::move(generation)) {}

    AudioFrame frame_;
    FrameLineage lineage_;
    std::optional<OutputGeneration> generation_;
};

// Read-only; cheap to copy (each copy is one more holder of the slot).
class SharedLineagedAudioFrame {
public:
    [[nodiscard]] const SharedAudioFrame& frame() const noexcept { return frame_; }
    [[nodiscard]] const FrameLineage& lineage() const noexcept { return lineage_; }
    [[nodiscard]] const std::optional<OutputGeneration>& output_generation() const noexcept {
        return generation_;
    }

private:
    friend class LineagedAudioFrame;
    SharedLineagedAudioFrame(SharedAudioFrame frame, const FrameLineage& lineage,
                             std::optional<OutputGeneration> generation) noexcept
        : frame_(std::move(frame)), lineage_(lineage), generation_(std::move(generation)) {}

    SharedAudioFrame frame_;
    FrameLineage lineage_;
    std::optional<OutputGeneration> generation_;
};

}  // namespace tindervox::frame

template <>
struct fmt::formatter<tindervox::frame::FrameLineageError>
    : tindervox::util::DisplayFormatter<tindervox::frame::FrameLineageError> {};
