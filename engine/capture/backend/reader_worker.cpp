// Stopping a capture reader.
#include "engine/capture/backend/reader_worker.h"

namespace tindervox::capture::platform::macos {

// Ends the reader thread once and reports its counters, giving explicit stops and the destructor
// one common path.
util::Result<selection::CaptureBackendObservationsSnapshot, authorization::CaptureError>
CaptureReaderWorker::stop_and_join() noexcept {
    // A moved-from worker owns nothing.
    if (!observations_) return selection::CaptureBackendObservationsSnapshot{};
    if (thread_) {
        if (stop_) (void)stop_->try_send(StopRequest{});
        auto joined = thread_->join();
        // Cleared before the result is examined, so a call after a panic, such as the
        // destructor's, skips the join and returns the counters.
        thread_.reset();
        stop_.reset();
        if (!joined) {
            return util::fail(authorization::CaptureError{
                authorization::CaptureError::WorkerPanicked{std::string(reader_.panic_label)}});
        }
    }
    return observations_->snapshot();
}

}  // namespace tindervox::capture::platform::macos
