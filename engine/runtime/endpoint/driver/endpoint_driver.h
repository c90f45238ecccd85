// The two interfaces behind every endpoint kind once its inputs are prepared: the prepared driver
// that the session starts behind its start gate, and the running driver that it later stops and
// finalizes; with the gate, the observation counters and the finalization outcome they share.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "engine/model/contract/endpoint/endpoint_failure.h"
#include "engine/util/result.h"

namespace tindervox::endpoint {

// Success, or the failure of the driver operation that was asked for.
using EndpointResult = util::Result<void, EndpointFailure>;

// Holds every endpoint back until the session consumes. Copies share one flag; it starts closed
// and, once opened, stays open. Any thread.
class EndpointStartGate {
public:
    EndpointStartGate() : open_(std::make_shared<std::atomic<std::uint8_t>>(0)) {}

    void open() noexcept { open_->store(1, std::memory_order_release); }
    [[nodiscard]] bool is_open() const noexcept { return open_->load(std::memory_order_acquire) != 0; }

private:
    std::shared_ptr<std::atomic<std::uint8_t>> open_;
};

// Graceful is the session's stop, abort its cancel; abort is the stronger of the two.
enum class EndpointShutdownMode : std::uint8_t { Graceful, Abort };

[[nodiscard]] std::string_view to_string(EndpointShutdownMode mode) noexcept;

// What a running driver reports, in this order.
struct EndpointDriverObservations {
    std::uint64_t frames_received_total = 0;
    std::uint64_t frames_delivered_total = 0;
    std::uint64_t frames_dropped_total = 0;
    std::uint64_t discontinuities_total = 0;
    std::uint64_t failures_total = 0;

    friend bool operator==(const EndpointDriverObservations&, const EndpointDriverObservations&) = default;
};

// A stem whose source the session lost while it ran, and the failure's text; or, with
// `frames_missed`, a stem that missed that many frames on their way to it: dropped by the stop's
// drain, or, with `by_cancel`, discarded by a cancel; or, with `missed_text`, lost otherwise (before
// the ending began, or unaccounted for), said in the words that follow the stem's name.
struct EndpointSourceLoss {
    std::uint64_t stem_id = 0;
    std::string reason{};
    std::uint64_t frames_missed = 0;
    bool by_cancel = false;
    std::string missed_text{};
};

// How a running driver ended: its final result and its final observations.
struct EndpointFinalizationOutcome {
    EndpointResult result;
    EndpointDriverObservations observations;
};

// A driver that ran and was finalized is gone; the session engine's thread calls every operation
// below, while the driver runs its own threads behind them.
class RunningEndpointDriver {
public:
    virtual ~RunningEndpointDriver() = default;

    [[nodiscard]] virtual EndpointDriverObservations observations() const = 0;
    // Told, before a stop request, of the sources the session lost while it ran; a driver that keeps
    // no account of its stems' sources keeps this default and ignores them.
    virtual void note_source_losses(std::span<const EndpointSourceLoss> losses) { static_cast<void>(losses); }
    // Asks the driver to finish; it need not have finished when this returns.
    [[nodiscard]] virtual EndpointResult request_stop() = 0;
    // A driver that shuts down the same way in both modes keeps this default.
    [[nodiscard]] virtual EndpointResult request_shutdown(EndpointShutdownMode mode) {
        static_cast<void>(mode);
        return request_stop();
    }
    // Waits for the driver's threads to end and reports how it ended; the driver is spent after.
    [[nodiscard]] virtual EndpointFinalizationOutcome join_and_finalize() && = 0;
};

class PreparedEndpointDriver {
public:
    virtual ~PreparedEndpointDriver() = default;

    // Starts the driver's threads, which must consume nothing before `gate` opens. The prepared
    // driver is spent either way.
    [[nodiscard]] virtual util::Result<std::unique_ptr<RunningEndpointDriver>, EndpointFailure> start(
        const EndpointStartGate& gate) && = 0;
    // Releases what the preparation acquired, for a driver that will never start.
    [[nodiscard]] virtual EndpointResult cancel_preparation() && = 0;
};

}  // namespace tindervox::endpoint
