// The reader thread of a loopback or tap capture, with its stop queue and its share of the
// capture's counters: the stop offers the one stop request, joins, and reports the counters.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "engine/capture/authorization/capture_error.h"
#include "engine/capture/selection/backend_observations.h"
#include "engine/util/channel.h"
#include "engine/util/named_thread.h"
#include "engine/util/result.h"

namespace tindervox::capture::platform::macos {

struct StopRequest {};

// What a reader loop polls: a waiting stop request, or a stopper that is gone, ends it.
class StopSignal {
public:
    explicit StopSignal(util::Receiver<StopRequest> receiver) : receiver_(std::move(receiver)) {}
    [[nodiscard]] bool requested() {
        auto received = receiver_.try_recv();
        return received.has_value() || received.error() != util::TryRecvError::Empty;
    }

private:
    util::Receiver<StopRequest> receiver_;
};

class CaptureReaderWorker {
public:
    // Starts `body(StopSignal)` on a thread named after `reader`; the spawn error's text on failure.
    template <class Body>
    [[nodiscard]] static util::Result<CaptureReaderWorker, std::string> spawn(
        selection::CaptureReaderThread reader, std::shared_ptr<selection::CaptureBackendObservations> observations,
        Body body) {
        auto [stop_sender, stop_receiver] = util::make_bounded_channel<StopRequest>(1);
        auto thread = util::NamedThread::spawn(
            std::string(reader.thread_name),
            [body = std::move(body), stop = StopSignal(std::move(stop_receiver))]() mutable { body(stop); });
        if (!thread) return util::fail(std::move(thread.error()));
        return CaptureReaderWorker(reader, std::move(stop_sender), std::move(*thread), std::move(observations));
    }

    CaptureReaderWorker(CaptureReaderWorker&&) noexcept = default;
    CaptureReaderWorker& operator=(CaptureReaderWorker&&) noexcept = delete;
    // Stops and joins, discarding a panic.
    ~CaptureReaderWorker() { (void)stop_and_join(); }

    // Offers the stop request (a full queue is ignored), joins; a panicked reader gives
    // `WorkerPanicked` with the reader's label. Later calls report the counters only.
    util::Result<selection::CaptureBackendObservationsSnapshot, authorization::CaptureError> stop_and_join() noexcept;

    [[nodiscard]] const std::shared_ptr<selection::CaptureBackendObservations>& observations() const noexcept {
        return observations_;
    }

private:
    CaptureReaderWorker(selection::CaptureReaderThread reader, util::Sender<StopRequest> stop,
                        util::NamedThread thread, std::shared_ptr<selection::CaptureBackendObservations> observations)
        : reader_(reader), stop_(std::move(stop)), thread_(std::move(thread)), observations_(std::move(observations)) {}

    selection::CaptureReaderThread reader_;
    std::optional<util::Sender<StopRequest>> stop_;
    std::optional<util::NamedThread> thread_;
    std::shared_ptr<selection::CaptureBackendObservations> observations_;
};

}  // namespace tindervox::capture::platform::macos
