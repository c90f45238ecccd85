// When frames of one capture source arrive: the first and latest arrival and their count. The
// runtime worker is the one writer; metrics readers on any thread supply their observation time.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "engine/model/graph/ids.h"

namespace tindervox::session::lifecycle::telemetry {

struct SourceActivityObservations {
    graph::StemId stem_id;
    std::uint64_t session_started_at_ns = 0;
    std::uint64_t observed_at_ns = 0;
    // 0 until a frame has arrived.
    std::uint64_t first_frame_received_at_ns = 0;
    std::uint64_t latest_frame_received_at_ns = 0;
    std::uint64_t frames_received_total = 0;

    friend bool operator==(const SourceActivityObservations&, const SourceActivityObservations&) = default;
};

// Copies share one record.
class SourceActivityObservationHandle {
public:
    SourceActivityObservationHandle(graph::StemId stem_id, std::uint64_t session_started_at_ns);

    // Realtime-safe; the single writer only.
    void record_frame(std::uint64_t now_ns) noexcept;

    // Any thread. A reader racing a frame may see the count of one frame with the time of the next.
    [[nodiscard]] SourceActivityObservations observations(std::uint64_t observed_at_ns) const noexcept;

private:
    struct Record {
        graph::StemId stem_id;
        std::uint64_t session_started_at_ns;
        std::atomic<std::uint64_t> first_frame_received_at_ns{0};
        std::atomic<std::uint64_t> latest_frame_received_at_ns{0};
        std::atomic<std::uint64_t> frames_received_total{0};
    };

    std::shared_ptr<Record> record_;
};

}  // namespace tindervox::session::lifecycle::telemetry
