// What the host's writer and the session's driver of one pushed PCM input share: counters and
// flags, output generations, and the edge that carries filled buffers from one to the other.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "engine/model/frame/audio_buffer_pool.h"
#include "engine/model/frame/output_generation.h"
#include "engine/runtime/typed/signal_edge.h"

namespace tindervox::session::extensions::audio_input {

// Lock-free; any thread reads. Counters only grow.
struct AudioInputSharedState {
    std::atomic<std::uint64_t> accepted_total{0};
    std::atomic<std::uint64_t> full_total{0};
    std::atomic<std::uint64_t> invalid_total{0};
    // Frames of superseded output generations that the driver discarded after they were sent.
    std::atomic<std::uint64_t> discarded_output_frames_total{0};
    // Sends refused because their output generation had been superseded.
    std::atomic<std::uint64_t> cancelled_output_writes_total{0};
    // Set by the session's cancellation (or its request to finish); by the driver's close.
    std::atomic<bool> cancelled{false};
    // Sends between their look at `cancelled` and their push. A finishing driver that has set
    // `cancelled` ends only once its edge is empty with none in flight, so a send that got past
    // the look is never stranded. Both sides use sequentially consistent order on the two words.
    std::atomic<std::uint32_t> sends_in_flight{0};
    std::atomic<bool> closed{false};
};

// One generation of output begun on an input. Beginning a newer generation on the same input
// cancels every handle of the older ones. Copies are the same handle; lock-free from any thread.
class AudioOutput {
public:
    [[nodiscard]] std::uint64_t generation() const noexcept { return token_.generation(); }
    [[nodiscard]] bool is_active() const noexcept { return token_.is_active(); }
    [[nodiscard]] const frame::OutputGeneration& token() const noexcept { return token_; }
    // Whether this handle was begun on the input whose generation counter is `state`.
    [[nodiscard]] bool belongs_to(const frame::OutputGenerationCounter* state) const noexcept {
        return state_.get() == state;
    }

private:
    friend class AudioInputWriter;
    AudioOutput(std::shared_ptr<frame::OutputGenerationCounter> state, frame::OutputGeneration token) noexcept
        : state_(std::move(state)), token_(std::move(token)) {}

    std::shared_ptr<frame::OutputGenerationCounter> state_;
    frame::OutputGeneration token_;
};

// One pushed frame on its way from the writer to the driver.
struct AudioInputEdgeItem {
    frame::AudioBufferHandle slot;
    std::uint64_t sequence_number = 0;
    std::uint64_t timestamp_ns = 0;
    std::uint64_t duration_ns = 0;
    std::uint64_t discontinuity_epoch = 0;
    std::optional<AudioOutput> output;
};

using AudioInputEdgeSender = runtime::typed::SignalEdgeSender<AudioInputEdgeItem>;
using AudioInputEdgeReceiver = runtime::typed::SignalEdgeReceiver<AudioInputEdgeItem>;

}  // namespace tindervox::session::extensions::audio_input
