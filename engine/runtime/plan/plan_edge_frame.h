// The frames that travel on realtime plan edges: an exclusive lineaged frame whose slot no one else
// holds, or a shared one read by several edges; and what a receive hands out.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <variant>

#include "engine/model/frame/lineaged_audio_frame.h"

namespace tindervox::runtime::plan {

class PlanEdgeFrame {
public:
    using Value = std::variant<frame::LineagedAudioFrame, frame::SharedLineagedAudioFrame>;

    PlanEdgeFrame(frame::LineagedAudioFrame exclusive) noexcept  // NOLINT: implicit by design
        : value_(std::in_place_index<0>, std::move(exclusive)) {}
    PlanEdgeFrame(frame::SharedLineagedAudioFrame shared) noexcept  // NOLINT: implicit by design
        : value_(std::in_place_index<1>, std::move(shared)) {}
    // Builds the frame of kind I where it will live (in a ring slot), without a move on the way.
    template <std::size_t I, class... Args>
    explicit PlanEdgeFrame(std::in_place_index_t<I> kind, Args&&... args) noexcept
        : value_(kind, std::forward<Args>(args)...) {}

    [[nodiscard]] bool is_shared() const noexcept { return value_.index() == 1; }
    // Null when the frame is of the other kind.
    [[nodiscard]] const frame::LineagedAudioFrame* exclusive() const noexcept {
        return std::get_if<0>(&value_);
    }
    [[nodiscard]] const frame::SharedLineagedAudioFrame* shared() const noexcept {
        return std::get_if<1>(&value_);
    }
    [[nodiscard]] Value into_value() && noexcept { return std::move(value_); }
    // The exclusive frame, for its holder to move on without unwrapping; null when shared.
    [[nodiscard]] frame::LineagedAudioFrame* exclusive_mut() noexcept { return std::get_if<0>(&value_); }

    [[nodiscard]] const frame::AudioFrameInfo& info() const noexcept {
        return std::visit([](const auto& f) -> const frame::AudioFrameInfo& { return f.frame().info(); },
                          value_);
    }
    [[nodiscard]] const frame::FrameLineage& lineage() const noexcept {
        return std::visit([](const auto& f) -> const frame::FrameLineage& { return f.lineage(); },
                          value_);
    }
    [[nodiscard]] const std::optional<frame::OutputGeneration>& output_generation() const noexcept {
        return std::visit(
            [](const auto& f) -> const std::optional<frame::OutputGeneration>& {
                return f.output_generation();
            },
            value_);
    }
    // The first sample-count values of the frame's pool slot, interleaved.
    [[nodiscard]] std::span<const float> samples() const noexcept {
        return std::visit([](const auto& f) { return f.frame().samples(); }, value_);
    }
    [[nodiscard]] std::uint32_t sample_count() const noexcept {
        return std::visit([](const auto& f) { return f.frame().sample_count(); }, value_);
    }

private:
    Value value_;
};

// One ring slot: the frame and the time it was placed on the edge.
struct QueuedPlanEdgeFrame {
    // Built in its ring slot from the arguments of one of PlanEdgeFrame's constructors.
    template <class... FrameArgs>
    explicit QueuedPlanEdgeFrame(std::uint64_t enqueue_time_ns, FrameArgs&&... frame_args) noexcept
        : frame(std::forward<FrameArgs>(frame_args)...), enqueue_ns(enqueue_time_ns) {}

    PlanEdgeFrame frame;
    std::uint64_t enqueue_ns;
};

// The ring moves frames without a chance of throwing half-way.
static_assert(std::is_nothrow_move_constructible_v<QueuedPlanEdgeFrame>);

struct PlanEdgeReceipt {
    PlanEdgeFrame frame;
    std::uint64_t enqueue_ns;
    std::uint64_t receive_ns;
};

}  // namespace tindervox::runtime::plan
