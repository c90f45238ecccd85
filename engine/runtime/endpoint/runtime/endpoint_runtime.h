// The owners through which the session engine starts, stops and finalizes endpoint drivers: a
// prepared endpoint that only starts behind a closed gate, and a running endpoint that sends each
// shutdown mode to its driver at most once, escalating graceful to abort but never back.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <fmt/format.h>

#include "engine/model/contract/endpoint/endpoint_failure.h"
#include "engine/runtime/endpoint/driver/endpoint_driver.h"
#include "engine/util/result.h"

namespace tindervox::endpoint {

class RunningEndpoint;
struct EndpointStartFailure;

// Session engine thread only. Dropping one that was neither started nor cancelled cancels its
// preparation and discards the outcome.
class PreparedEndpoint {
public:
    explicit PreparedEndpoint(std::unique_ptr<PreparedEndpointDriver> driver) noexcept
        : driver_(std::move(driver)) {}
    PreparedEndpoint(PreparedEndpoint&&) noexcept = default;
    PreparedEndpoint& operator=(PreparedEndpoint&& other) noexcept;
    PreparedEndpoint(const PreparedEndpoint&) = delete;
    PreparedEndpoint& operator=(const PreparedEndpoint&) = delete;
    ~PreparedEndpoint();

    // Starts the driver behind `gate`. A gate that is already open would let the driver consume
    // before the session does, so it is refused and the prepared endpoint comes back unstarted
    // inside the failure.
    [[nodiscard]] util::Result<RunningEndpoint, EndpointStartFailure> start(const EndpointStartGate& gate) &&;
    [[nodiscard]] EndpointResult cancel_preparation() &&;

private:
    void cancel_quietly() noexcept;

    std::unique_ptr<PreparedEndpointDriver> driver_;
};

struct EndpointStartFailure {
    struct GateAlreadyOpen {
        PreparedEndpoint prepared;
    };

    std::variant<GateAlreadyOpen, EndpointFailure> value;

    // "endpoint start gate was already open", or the driver failure's display form.
    [[nodiscard]] std::string to_string() const;
};

// The shutdown last sent to the driver and the driver's answer to it.
struct InstalledShutdown {
    EndpointShutdownMode mode;
    EndpointResult answer;
};

// Session engine thread only. Dropping one that was not finalized aborts and finalizes its driver
// and discards the outcome.
class RunningEndpoint {
public:
    explicit RunningEndpoint(std::unique_ptr<RunningEndpointDriver> driver) noexcept
        : driver_(std::move(driver)) {}
    RunningEndpoint(RunningEndpoint&&) noexcept = default;
    RunningEndpoint& operator=(RunningEndpoint&& other) noexcept;
    RunningEndpoint(const RunningEndpoint&) = delete;
    RunningEndpoint& operator=(const RunningEndpoint&) = delete;
    ~RunningEndpoint();

    [[nodiscard]] EndpointDriverObservations observations() const { return driver_->observations(); }
    void note_source_losses(std::span<const EndpointSourceLoss> losses) { driver_->note_source_losses(losses); }

    // Sends `mode` to the driver when nothing was sent yet or when it escalates graceful to abort,
    // and installs the answer; otherwise keeps what is installed. Returns the installed answer.
    EndpointResult request_shutdown(EndpointShutdownMode mode);
    [[nodiscard]] const std::optional<InstalledShutdown>& installed_shutdown() const noexcept {
        return shutdown_;
    }

    // Waits for the driver and reports how it ended; the endpoint is spent after.
    [[nodiscard]] EndpointFinalizationOutcome join_and_finalize() &&;

private:
    void finalize_quietly() noexcept;

    std::unique_ptr<RunningEndpointDriver> driver_;
    std::optional<InstalledShutdown> shutdown_;
};

}  // namespace tindervox::endpoint

template <>
struct fmt::formatter<tindervox::endpoint::EndpointStartFailure>
    : tindervox::util::DisplayFormatter<tindervox::endpoint::EndpointStartFailure> {};
