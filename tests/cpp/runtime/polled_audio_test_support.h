// Polled-audio test helpers: an endpoint with chosen sizes, and consumers (an edge, its frames and
// the driver that drains it) prepared and started on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <utility>

#include "endpoint_test_support.h"

#include "engine/runtime/endpoint/polled_audio/polled_audio_endpoint.h"

namespace tindervox::endpoint::polled_audio::testing {

using endpoint::testing::eventually;

inline PolledAudioEndpoint endpoint_of(std::size_t queue, std::size_t batch, std::size_t lease) {
    auto created = PolledAudioEndpoint::create({queue, batch, lease});
    if (!created) throw std::logic_error(std::string(to_string(created.error())));
    return std::move(*created);
}

// One route into the endpoint: its edge, its frames and its driver while prepared or running.
struct Consumer {
    endpoint::testing::TestEdge edge;
    endpoint::testing::FrameMaker maker;
    std::unique_ptr<PreparedEndpointDriver> prepared;
    std::unique_ptr<RunningEndpointDriver> running;

    Consumer(std::uint32_t edge_capacity = 9, std::size_t pool_slots = 64)
        : edge(endpoint::testing::make_edge(edge_capacity)), maker(pool_slots) {}

    // Prepares route `n` (binding `n`) on the endpoint.
    void prepare(const PolledAudioEndpoint& endpoint, std::uint64_t n) {
        auto result = endpoint.factory()->prepare(endpoint::testing::inputs_of(endpoint::testing::audio_input(edge, n)));
        if (!result) throw std::logic_error(result.error().to_string());
        prepared = std::move(*result);
    }
    void start(const EndpointStartGate& gate) {
        auto result = std::move(*prepared).start(gate);
        prepared.reset();
        if (!result) throw std::logic_error(result.error().to_string());
        running = std::move(*result);
    }
    // Prepared and started behind `gate`.
    void run(const PolledAudioEndpoint& endpoint, std::uint64_t n, const EndpointStartGate& gate) {
        prepare(endpoint, n);
        start(gate);
    }

    bool send(std::uint64_t sequence) { return edge.send(maker.make(sequence)); }
    void send_all(std::uint64_t first, std::uint64_t count) {
        for (std::uint64_t s = first; s < first + count; ++s) {
            if (!send(s)) throw std::logic_error("plan edge refused a frame");
        }
    }

    EndpointFinalizationOutcome finalize() {
        EndpointFinalizationOutcome outcome = std::move(*running).join_and_finalize();
        running.reset();
        return outcome;
    }
};

// Waits until the receipt has placed `frames` frames in its rings.
inline bool delivered(const PolledAudioReceipt& receipt, std::uint64_t frames) {
    return eventually([&] { return receipt.counters().audio_frames_delivered_total >= frames; });
}

// An open gate, as the session hands it out once it consumes.
inline EndpointStartGate open_gate() {
    EndpointStartGate gate;
    gate.open();
    return gate;
}

}  // namespace tindervox::endpoint::polled_audio::testing
