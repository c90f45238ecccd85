// What a capture source's metrics report of the capture behind it: the attached capture's
// observation receipt and opened format, and the counters of microphone replacement. The runtime
// worker changes the attachment, the replacement path counts its attempts, and metrics snapshots
// read from any thread; one lock guards it all, and none of it is on the per-frame path.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "engine/capture/owner/capture_owner.h"

namespace tindervox::session::lifecycle::telemetry {

// The attached capture's counters: its backend, its frame ring and its runtime-event queue.
struct SourceCaptureObservations {
    capture::selection::CaptureBackendObservationsSnapshot backend;
    capture::frame_stream::CaptureDeliverySnapshot delivery;
    capture::events::SourceRuntimeEventQueueSnapshot runtime_events;

    friend bool operator==(const SourceCaptureObservations&, const SourceCaptureObservations&) = default;
};

// The identity and continuity a completed replacement attached.
struct SourceCaptureReplacementOutcome {
    std::uint64_t source_id = 0;
    std::uint64_t discontinuity_epoch = 0;
    std::uint32_t source_generation = 0;
};

struct SourceReplacementObservations {
    std::optional<std::uint64_t> attached_source_id;
    std::optional<std::uint64_t> latest_completed_at_ns;
    std::uint64_t observed_at_ns = 0;
    std::uint64_t attempts_total = 0;
    std::uint64_t completed_total = 0;
    std::uint64_t failed_before_attach_total = 0;
    std::uint64_t response_timeouts_total = 0;
    std::uint64_t discontinuity_epoch = 0;
    std::uint32_t source_generation = 0;

    friend bool operator==(const SourceReplacementObservations&, const SourceReplacementObservations&) = default;
};

// Copies share one state.
class SourceCaptureObservationHandle {
public:
    // A source whose capture opened with `receipt`; no replacement has happened yet.
    explicit SourceCaptureObservationHandle(std::optional<capture::capture_owner::CaptureObservationReceipt> receipt);

    // All zero when no capture is attached.
    [[nodiscard]] SourceCaptureObservations observations() const;
    [[nodiscard]] std::optional<capture::capture_owner::CaptureNativeFormat> opened_native_format() const;
    [[nodiscard]] SourceReplacementObservations replacement_observations(std::uint64_t observed_at_ns) const;

    // The replacement path: a replacement or reopen started, its reply timed out, or it failed
    // before a capture was attached.
    void observe_attempt();
    void observe_response_timeout();
    void observe_failed_before_attach();

    // Every capture the stem has had, the attached one and those before it, counted together.
    [[nodiscard]] capture::capture_owner::CaptureLedgerCounts capture_ledger() const;

    // The runtime worker: the capture is gone; the next one continues from this generation and epoch.
    void detach(std::uint32_t source_generation, std::uint64_t discontinuity_epoch);
    // The runtime worker: a new capture is attached in place of the old one, if any.
    void replace(capture::capture_owner::CaptureObservationReceipt receipt, SourceCaptureReplacementOutcome outcome,
                 std::uint64_t now_ns);

private:
    struct State {
        mutable std::mutex mutex;
        std::optional<capture::capture_owner::CaptureObservationReceipt> receipt;
        // The captures the stem had before the attached one; their counters stay readable.
        std::vector<capture::capture_owner::CaptureObservationReceipt> earlier;
        std::optional<std::uint64_t> attached_source_id;
        std::optional<std::uint64_t> latest_completed_at_ns;
        std::uint64_t attempts_total = 0;
        std::uint64_t completed_total = 0;
        std::uint64_t failed_before_attach_total = 0;
        std::uint64_t response_timeouts_total = 0;
        std::uint64_t discontinuity_epoch = 0;
        std::uint32_t source_generation = 0;
    };

    std::shared_ptr<State> state_;
};

}  // namespace tindervox::session::lifecycle::telemetry
