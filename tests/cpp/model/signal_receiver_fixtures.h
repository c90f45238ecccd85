// An endpoint signal edge for receiver tests: numbered text envelopes and a sender that drives the
// ring and its statistics the way the typed edge does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "engine/model/contract/endpoint/endpoint_signal_receiver.h"

namespace tindervox::endpoint::testing {

inline graph::SharedSignalEnvelope envelope(std::uint64_t sequence) {
    auto lineage = graph::SignalLineage::try_new({.sequence_number = sequence, .source_generation = 1});
    auto timing = graph::SignalTiming::try_new({.session_timestamp_ns = sequence + 1});
    return std::make_shared<const graph::SignalEnvelope>(graph::SignalEnvelope{
        .signal = graph::SignalSpec{graph::SignalClass::text(graph::TextFormat::Utf8), {}, {}},
        .payload = graph::SignalPayload::text("x"),
        .lineage = *lineage,
        .timing = *timing,
        .derivation = std::nullopt});
}

inline std::uint64_t sequence_of(const graph::SharedSignalEnvelope& e) { return e->lineage->sequence_number(); }

// The producer side as the typed edge drives it: the depth gauge rises before the push.
struct Sender {
    util::SpscProducer<graph::SharedSignalEnvelope> ring;
    std::shared_ptr<graph::SignalEdgeStats> stats;

    bool send(graph::SharedSignalEnvelope item) {
        stats->depth_signals.fetch_add(1);
        if (!ring.try_push(std::move(item))) {
            stats->depth_signals.fetch_sub(1);
            stats->dropped_total.fetch_add(1);
            return false;
        }
        stats->enqueued_total.fetch_add(1);
        return true;
    }
};

inline std::pair<std::unique_ptr<Sender>, EndpointSignalReceiver> make_edge(std::size_t capacity) {
    auto [tx, rx] = util::make_spsc_ring<graph::SharedSignalEnvelope>(capacity);
    auto stats = std::make_shared<graph::SignalEdgeStats>(capacity, 1024);
    auto sender = std::make_unique<Sender>(Sender{std::move(tx), stats});
    return {std::move(sender), EndpointSignalReceiver(std::move(rx), std::move(stats))};
}

}  // namespace tindervox::endpoint::testing
