// EncoderCounters: what one bus's encoding dropped, padded, encoded and how late it ran; shared by
// the bus's encoder thread, the publish loop and whoever reports the route's outcome.
#pragma once

#include <atomic>
#include <cstdint>

#include "engine/util/saturating.h"

namespace tindervox_relay::audio {

// The counters at one moment.
struct EncoderCountersSnapshot {
    std::uint64_t gap_dropped_samples_total = 0;
    std::uint64_t flush_padding_samples_total = 0;
    std::uint64_t packets_encoded_total = 0;
    std::uint64_t processing_failures_total = 0;
    std::uint64_t publisher_queue_drops_total = 0;
    std::uint64_t superseded_packets_total = 0;
    std::uint64_t stale_drops_total = 0;
    std::uint64_t generation_dropped_samples_total = 0;
    std::uint64_t encode_latency_ns_total = 0;
    std::uint64_t encode_latency_max_ns = 0;
    std::uint64_t encode_latency_samples_total = 0;
    std::uint64_t late_packets_total = 0;

    friend bool operator==(const EncoderCountersSnapshot&, const EncoderCountersSnapshot&) = default;
};

// Any thread. Every counter saturates; the maximum only rises.
struct EncoderCounters {
    // Buffered samples discarded because a frame did not follow its predecessor.
    std::atomic<std::uint64_t> gap_dropped_samples_total{0};
    // Zeros that completed the last partial packet of a stream.
    std::atomic<std::uint64_t> flush_padding_samples_total{0};
    std::atomic<std::uint64_t> packets_encoded_total{0};
    // Encoder not created, frames of the wrong format, encode failures.
    std::atomic<std::uint64_t> processing_failures_total{0};
    // Low latency only: packets dropped because the publisher's queue was full.
    std::atomic<std::uint64_t> publisher_queue_drops_total{0};
    // Low latency only: packets the publish loop replaced with a newer one before sending.
    std::atomic<std::uint64_t> superseded_packets_total{0};
    // Frames or packets of an output generation that is no longer active.
    std::atomic<std::uint64_t> stale_drops_total{0};
    // Buffered samples discarded because the output generation changed.
    std::atomic<std::uint64_t> generation_dropped_samples_total{0};
    std::atomic<std::uint64_t> encode_latency_ns_total{0};
    std::atomic<std::uint64_t> encode_latency_max_ns{0};
    // Packets whose latency was known.
    std::atomic<std::uint64_t> encode_latency_samples_total{0};
    // Packets finished more than 40 ms after their first sample was captured.
    std::atomic<std::uint64_t> late_packets_total{0};

    [[nodiscard]] EncoderCountersSnapshot snapshot() const noexcept {
        return {
            .gap_dropped_samples_total = gap_dropped_samples_total.load(),
            .flush_padding_samples_total = flush_padding_samples_total.load(),
            .packets_encoded_total = packets_encoded_total.load(),
            .processing_failures_total = processing_failures_total.load(),
            .publisher_queue_drops_total = publisher_queue_drops_total.load(),
            .superseded_packets_total = superseded_packets_total.load(),
            .stale_drops_total = stale_drops_total.load(),
            .generation_dropped_samples_total = generation_dropped_samples_total.load(),
            .encode_latency_ns_total = encode_latency_ns_total.load(),
            .encode_latency_max_ns = encode_latency_max_ns.load(),
            .encode_latency_samples_total = encode_latency_samples_total.load(),
            .late_packets_total = late_packets_total.load(),
        };
    }
};

// The counters are plain sequentially consistent additions, as every reader expects.
inline void add_count(std::atomic<std::uint64_t>& counter, std::uint64_t delta = 1) noexcept {
    if (delta != 0) tindervox::util::atomic_saturating_add(counter, delta, std::memory_order_seq_cst);
}

}  // namespace tindervox_relay::audio
