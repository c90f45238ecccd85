// Endpoint test helpers: plan edges fed from a pool of chosen size with numbered frames whose samples
// tell which frame they came from, endpoint port inputs over them, and a bounded wait.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/model/contract/endpoint/endpoint_prepare_context.h"
#include "engine/runtime/endpoint/driver/endpoint_port_input.h"
#include "engine/model/frame/audio_buffer_pool.h"
#include "engine/model/frame/lineaged_audio_frame.h"
#include "engine/runtime/plan/endpoint_audio_receiver.h"
#include "engine/runtime/plan/plan_edge.h"
#include "engine/model/timing/monotonic_clock.h"

namespace tindervox::endpoint::testing {

// Makes numbered audio frames and carries them over a plan edge into endpoint inputs. FrameMaker
// fills a pool slot with samples computed from the sequence number, TestEdge sends the frame, and
// carries recomputes those samples at the far end to tell which frame arrived. audio_input moves
// the receiver out of the edge, so an edge can feed one input only. The sample count, rate and
// mono layout are used both by the frames and by the media description of the inputs, and have to
// change together.
inline constexpr std::uint32_t kFrameSamples = 960;
// 960 samples at 48000 Hz last 960 / 48000 s = 20 ms; a change to the frame size or the rate must
// be carried over here.
inline constexpr std::uint64_t kFrameDuration_ns = 20'000'000;

// Sample `index` of frame `sequence`: every frame's content is distinct.
inline float sample_value(std::uint64_t sequence, std::size_t index) {
    // Frame 3 has 3.5 at index 2048. Within a frame of 960 samples the fraction stays below 0.24,
    // so it never runs into the next sequence's whole number. The modulo bounds the value to keep
    // float precision for the fraction, and makes sequences 100000 apart look alike.
    return static_cast<float>(sequence % 100000) + static_cast<float>(index) / 4096.0F;
}

// Mono 48 kHz frames of source `source_id` from a pool of `pool_slots` slots; frame n carries
// sequence n and timestamp (n + 1) × 20 ms.
class FrameMaker {
public:
    explicit FrameMaker(std::size_t pool_slots = 64, std::uint64_t source_id = 7)
        : pool_(frame::AudioBufferPool::create(pool_slots, kFrameSamples)), source_id_(source_id),
          scratch_(kFrameSamples) {}

    // None when the pool has no free slot.
    std::optional<frame::LineagedAudioFrame> try_make(std::uint64_t sequence,
                                                      std::optional<frame::OutputGeneration> generation = {}) {
        std::optional<frame::AudioBufferHandle> slot = pool_->acquire();
        if (!slot) return std::nullopt;
        for (std::size_t i = 0; i < scratch_.size(); ++i) scratch_[i] = sample_value(sequence, i);
        // A failed copy, frame or lineage also ends in nullopt, so an empty result alone does not
        // prove that the pool ran dry.
        if (!slot->try_copy_from_slice(scratch_)) return std::nullopt;
        // Frame 0 is stamped 20 ms and frame 4 100 ms, so no stamp is zero.
        const std::uint64_t timestamp_ns = (sequence + 1) * kFrameDuration_ns;
        auto audio = frame::AudioFrame::try_new(
            frame::AudioFrameInfo{
                .stream_id = 1,
                .source_id = source_id_,
                .sequence_number = sequence,
                .timestamp_ns = timestamp_ns,
                .sample_rate_hz = 48000,
                .channels = 1,
            },
            std::move(*slot));
        if (!audio) return std::nullopt;
        // Source, sequence and timestamp repeat those of the audio info above, as both describe
        // the same frame.
        auto lineaged = frame::LineagedAudioFrame::try_new(
            std::move(*audio),
            frame::FrameLineage{.session_id = 1,
                                .source_id = source_id_,
                                .stem_id = 1,
                                .sequence_number = sequence,
                                .timestamp_ns = timestamp_ns,
                                .duration_ns = kFrameDuration_ns,
                                .clock_id = 1,
                                .source_generation = 1},
            std::move(generation));
        if (!lineaged) return std::nullopt;
        return std::move(*lineaged);
    }

    // For tests that cannot go on without the frame: any failure of try_make becomes an exception,
    // which gtest reports as a failed test.
    frame::LineagedAudioFrame make(std::uint64_t sequence, std::optional<frame::OutputGeneration> generation = {}) {
        auto made = try_make(sequence, std::move(generation));
        if (!made) throw std::logic_error("frame pool exhausted");
        return std::move(*made);
    }

    [[nodiscard]] const std::shared_ptr<frame::AudioBufferPool>& pool() const { return pool_; }

    // Every slot is free again.
    [[nodiscard]] bool all_free() const {
        const std::size_t slots = pool_->slot_count();
        // Three slots give (1 << 3) - 1 = 0b111. Shifting a 64-bit value by 64 is undefined, so a
        // pool of 64 takes the all-ones mask directly.
        const std::uint64_t all = slots >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << slots) - 1;
        return pool_->free_mask() == all;
    }

private:
    std::shared_ptr<frame::AudioBufferPool> pool_;
    std::uint64_t source_id_;
    std::vector<float> scratch_;
};

// The samples are those of frame `sequence`.
inline bool carries(std::span<const float> samples, std::uint64_t sequence) {
    // Checked first, so a shortened or empty span does not pass on the samples it has.
    if (samples.size() != kFrameSamples) return false;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // Exact comparison works because both sides come from sample_value; audio that was scaled
        // or resampled on the way would not match.
        if (samples[i] != sample_value(sequence, i)) return false;
    }
    return true;
}

// A plan edge whose receiving end waits to be handed to an endpoint.
struct TestEdge {
    runtime::plan::EdgeSender sender;
    // Empty once audio_input has taken it.
    std::optional<runtime::plan::EndpointAudioReceiver> receiver;
    // Held separately so that the counters stay readable after the receiver has moved into an
    // endpoint.
    std::shared_ptr<runtime::plan::EdgeTelemetry> telemetry;

    bool send(frame::LineagedAudioFrame frame) {
        // The send time is the current monotonic clock, unrelated to the timestamp inside the
        // frame. The frame is consumed whatever the sender answers.
        return sender.send(runtime::plan::PlanEdgeFrame(std::move(frame)), timing::monotonic_timestamp_ns());
    }
};

inline TestEdge make_edge(std::uint32_t capacity_frames = 9) {
    auto [sender, receiver] = runtime::plan::make_plan_edge(
        runtime::plan::PlanEdgeTarget{graph::EdgeId(0), graph::NodeId(2), "in"}, capacity_frames);
    // Has to be fetched before the next line moves the receiver away.
    auto telemetry = receiver.telemetry();
    return TestEdge{std::move(sender), runtime::plan::EndpointAudioReceiver(std::move(receiver)), std::move(telemetry)};
}

// One number serves as connector, route and endpoint id, so a test can recognise a binding by n
// alone.
inline TypedConnectorBinding binding_of(std::uint64_t n) {
    return TypedConnectorBinding{.connector_id = n, .route_id = graph::RouteId(n), .endpoint_id = graph::EndpointId(n)};
}

// The route number doubles as the endpoint id. The connector id is taken from the binding, so the
// two agree, and both are absent without one.
inline EndpointPrepareContext context_of(std::uint64_t route, std::optional<TypedConnectorBinding> binding) {
    EndpointPrepareContext context{
        .session_id = 1,
        .endpoint_id = graph::EndpointId(route),
        .route_id = graph::RouteId(route),
        .origin = EndpointOriginStem{graph::StemId(1)},
        .connector_id = binding ? std::optional<std::uint64_t>(binding->connector_id) : std::nullopt,
        .session_timeline_origin_ns = 0,
        .configuration = {},
        .connector_binding = binding,
    };
    return context;
}

inline EndpointPortInput input_of(EndpointReceiver receiver, EndpointPrepareContext context) {
    return EndpointPortInput{
        .route_settings = {},
        .context = std::move(context),
        .receiver = std::move(receiver),
        .media = graph::MediaCaps::audio(graph::AudioCaps{.sample_rate_hz = 48000,
                                                          .frame_samples = kFrameSamples,
                                                          .channel_layout = graph::ChannelLayout::Mono}),
        .port_name = "in",
        .signal = graph::SignalSpec{graph::SignalClass::pcm_audio(), {}, {}},
    };
}

// Takes the edge's receiver into an input for route `n` carrying binding `n`.
inline EndpointPortInput audio_input(TestEdge& edge, std::uint64_t n) {
    // The edge must still hold its receiver: dereferencing an empty optional is undefined, so this
    // works once per edge.
    EndpointPortInput input = input_of(std::move(*edge.receiver), context_of(n, binding_of(n)));
    // A moved-from optional still counts as filled; the reset makes it read as taken.
    edge.receiver.reset();
    return input;
}

inline std::vector<EndpointPortInput> inputs_of(EndpointPortInput input) {
    std::vector<EndpointPortInput> inputs;
    // Moved in, because building the vector from an initializer list would copy the input.
    inputs.push_back(std::move(input));
    return inputs;
}

// Polls `condition` every millisecond until it holds or `timeout` passes; whether it held.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The condition is tested before the deadline, so it runs at least once even with a zero
    // timeout, and once more after the last sleep. A condition that blocks would hold up the
    // timeout.
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace tindervox::endpoint::testing
