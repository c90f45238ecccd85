// Starting, shutting down and finalizing endpoint drivers for the session engine.
#include "engine/runtime/endpoint/runtime/endpoint_runtime.h"

#include <utility>

#include "engine/model/graph/overloaded.h"

namespace tindervox::endpoint {

// --- PreparedEndpoint ---

PreparedEndpoint& PreparedEndpoint::operator=(PreparedEndpoint&& other) noexcept {
    // Without this test, moving an endpoint onto itself would cancel and release its own driver.
    if (this != &other) {
        // Cancels the driver held so far; the assignment below would otherwise destroy it without
        // `cancel_preparation`.
        cancel_quietly();
        driver_ = std::move(other.driver_);
    }
    return *this;
}

PreparedEndpoint::~PreparedEndpoint() { cancel_quietly(); }

void PreparedEndpoint::cancel_quietly() noexcept {
    // Null once the driver was moved away by a move, `start` or `cancel_preparation`, so a driver
    // is not cancelled again here.
    if (!driver_) return;
    // The function is noexcept and runs from the destructor: an exception leaving it would end the
    // process.
    try {
        static_cast<void>(std::move(*driver_).cancel_preparation());
    } catch (...) {
        // A safety net has no one to report to; the driver is released below either way.
    }
    driver_.reset();
}

util::Result<RunningEndpoint, EndpointStartFailure> PreparedEndpoint::start(const EndpointStartGate& gate) && {
    // Tested before the driver is taken, so the error hands back an endpoint that still owns its
    // prepared driver.
    if (gate.is_open()) {
        return util::fail(EndpointStartFailure{EndpointStartFailure::GateAlreadyOpen{std::move(*this)}});
    }
    // From here the destructor of this endpoint has nothing to cancel, whether or not the start
    // succeeds.
    std::unique_ptr<PreparedEndpointDriver> driver = std::move(driver_);
    auto running = std::move(*driver).start(gate);
    if (!running) return util::fail(EndpointStartFailure{std::move(running.error())});
    return RunningEndpoint(std::move(*running));
}

EndpointResult PreparedEndpoint::cancel_preparation() && {
    std::unique_ptr<PreparedEndpointDriver> driver = std::move(driver_);
    return std::move(*driver).cancel_preparation();
}

std::string EndpointStartFailure::to_string() const {
    return std::visit(graph::detail::Overloaded{
                          [](const GateAlreadyOpen&) { return std::string("endpoint start gate was already open"); },
                          [](const EndpointFailure& failure) { return failure.to_string(); },
                      },
                      value);
}

// --- RunningEndpoint ---

RunningEndpoint& RunningEndpoint::operator=(RunningEndpoint&& other) noexcept {
    if (this != &other) {
        finalize_quietly();
        driver_ = std::move(other.driver_);
        // The recorded shutdown belongs to the driver, so the two move together.
        shutdown_ = std::move(other.shutdown_);
    }
    return *this;
}

RunningEndpoint::~RunningEndpoint() { finalize_quietly(); }

void RunningEndpoint::finalize_quietly() noexcept {
    if (!driver_) return;
    try {
        // Comes before the join; it escalates an earlier graceful request and does nothing new
        // after an earlier abort.
        request_shutdown(EndpointShutdownMode::Abort);
        static_cast<void>(std::move(*driver_).join_and_finalize());
    } catch (...) {
        // As for a prepared endpoint: nothing to report to, and the driver goes regardless.
    }
    driver_.reset();
}

EndpointResult RunningEndpoint::request_shutdown(EndpointShutdownMode mode) {
    // The driver hears the first request and a later step from Graceful to Abort; other repeats
    // get the stored answer. For Graceful, Graceful, Abort, Graceful it is called for the first
    // and third, and the fourth returns the Abort answer.
    const bool escalates = shutdown_ && shutdown_->mode == EndpointShutdownMode::Graceful &&
                           mode == EndpointShutdownMode::Abort;
    if (!shutdown_ || escalates) {
        EndpointResult answer = driver_->request_shutdown(mode);
        shutdown_ = InstalledShutdown{mode, std::move(answer)};
    }
    return shutdown_->answer;
}

EndpointFinalizationOutcome RunningEndpoint::join_and_finalize() && {
    // Leaves `driver_` null, so the destructor does not finalize a second time. No shutdown is
    // requested here, unlike in `finalize_quietly`.
    std::unique_ptr<RunningEndpointDriver> driver = std::move(driver_);
    return std::move(*driver).join_and_finalize();
}

}  // namespace tindervox::endpoint
