// Preparing, opening, polling and stopping a capture through the backend interfaces.
#include "engine/capture/owner/capture_owner.h"

#include <algorithm>
#include <utility>

#include "engine/util/sample_time.h"
#include "engine/util/saturating.h"

namespace tindervox::capture::capture_owner {
namespace {

// Permission epoch and clock of every captured frame: captures stamp the process monotonic clock.
constexpr std::uint64_t kCapturePermissionEpoch = 1;
constexpr std::uint32_t kMonotonicClockId = 1;

// The sample count covers all interleaved channels, so it is divided by the channel count to get
// sample frames: 960 samples of 2 channels are 480 sample frames, which at 48000 Hz last 10 ms. A
// channel count of 0 is taken as 1 to keep the division defined.
std::uint64_t frame_duration_ns(const frame::AudioFrame& frame) noexcept {
    const std::uint64_t channels = frame.channels() == 0 ? 1 : frame.channels();
    return util::time_of_samples(frame.sample_count() / channels, frame.sample_rate_hz());
}

}  // namespace

// The receipt holds shares of the counters, so they stay readable after the backend, the stream
// and the queue have gone. `backend` may be null; `delivery` and `runtime_events` must not be,
// since their accessors dereference them unchecked.
CaptureObservationReceipt::CaptureObservationReceipt(
    std::shared_ptr<const selection::CaptureBackendObservations> backend,
    std::shared_ptr<const frame_stream::CaptureDeliveryCounters> delivery,
    std::shared_ptr<const events::SourceRuntimeEventQueueState> runtime_events,
    std::optional<CaptureNativeFormat> native_format)
    : backend_(std::move(backend)),
      delivery_(std::move(delivery)),
      runtime_events_(std::move(runtime_events)),
      native_format_(native_format) {}

// Without a backend share this yields a value-initialized snapshot, so `ledger` can use the result
// without a check of its own.
selection::CaptureBackendObservationsSnapshot CaptureObservationReceipt::backend_observations() const noexcept {
    return backend_ ? backend_->snapshot() : selection::CaptureBackendObservationsSnapshot{};
}

frame_stream::CaptureDeliverySnapshot CaptureObservationReceipt::delivery() const noexcept {
    return delivery_->snapshot();
}

events::SourceRuntimeEventQueueSnapshot CaptureObservationReceipt::runtime_events() const noexcept {
    return runtime_events_->snapshot();
}

// Adds field by field and stops at the largest value instead of wrapping. The list names each
// field by hand, so a field added to the struct has to be added here too or sums leave it out.
CaptureLedgerCounts& CaptureLedgerCounts::operator+=(const CaptureLedgerCounts& o) noexcept {
    // The right-hand values are copied into the list before the first write, so adding an object
    // to itself doubles each field. The first entry spells out std::pair so that the list's
    // element type can be deduced for the braced ones after it.
    for (auto [to, from] : {std::pair{&buffers_taken, o.buffers_taken}, {&buffers_handed_on, o.buffers_handed_on},
                            {&buffers_lost, o.buffers_lost}, {&frames_lost_in_buffers, o.frames_lost_in_buffers},
                            {&frames_made, o.frames_made}, {&frames_placed, o.frames_placed},
                            {&frames_before_start, o.frames_before_start}, {&frames_unmade, o.frames_unmade},
                            {&frames_ring_full, o.frames_ring_full}, {&frames_taken, o.frames_taken},
                            {&frames_left, o.frames_left}}) {
        *to = util::saturating_add(*to, from);
    }
    return *this;
}

// Joins two snapshots taken one after the other, so while the capture runs the delivery counts may
// already include frames that the backend counts do not show yet.
CaptureLedgerCounts CaptureObservationReceipt::ledger() const noexcept {
    const selection::CaptureBackendObservationsSnapshot backend = backend_observations();
    const frame_stream::CaptureDeliverySnapshot delivery = this->delivery();
    // Only a capture whose reader takes the device's buffers from a hand-off keeps the hop's
    // account; for it, every buffer the device delivered entered the hop, whether or not the
    // reader ever had one.
    const bool hands_off = backend.capture_frame_samples > 0;
    // Without a hand-off, `buffers_taken` stays 0 even though the callback counter may have risen;
    // otherwise the ledger would show buffers entering a hop that keeps no account of them.
    return {
        .buffers_taken = hands_off ? backend.callback_buffers_total : 0,
        .buffers_handed_on = backend.capture_buffers_handed_on_total,
        .buffers_lost = backend.capture_buffers_lost_total,
        .frames_lost_in_buffers = backend.capture_frames_lost_total,
        .frames_made = backend.capture_frames_made_total,
        .frames_placed = delivery.frame_stream_delivered_frames_total,
        .frames_before_start = delivery.frames_discarded_before_start_total,
        .frames_unmade = backend.capture_frames_unmade_total,
        .frames_ring_full = delivery.frame_stream_dropped_newest_frames_total,
        .frames_taken = delivery.frames_taken_total,
        .frames_left = delivery.frames_left_total,
    };
}

// `opened` is used twice: `opened_` keeps it as it was for `opened_continuity`, while `lineage_`
// starts from the same values and then rises as the capture goes on.
CaptureOwner::CaptureOwner(events::SourceRuntimeEventReceiver events, CaptureObservationReceipt receipt,
                           std::unique_ptr<ActiveCaptureBackend> backend, frame_stream::CapturedFrameStream stream,
                           std::uint64_t session_id, std::uint64_t source_id, std::uint64_t stem_id,
                           CaptureContinuity opened)
    : events_(std::move(events)),
      receipt_(std::move(receipt)),
      backend_(std::move(backend)),
      stream_(std::move(stream)),
      session_id_(session_id),
      source_id_(source_id),
      stem_id_(stem_id),
      opened_(opened),
      lineage_(std::make_unique<Lineage>(opened.discontinuity_epoch, opened.source_generation)) {}

CaptureOwner::~CaptureOwner() = default;

util::Result<std::optional<frame::LineagedAudioFrame>, frame::FrameLineageError>
CaptureOwner::try_next_lineaged_frame() noexcept {
    std::optional<frame::AudioFrame> frame = stream_.try_recv();
    if (!frame) return std::optional<frame::LineagedAudioFrame>{};
    // Read now because the frame is moved into its lineaged form further down.
    const std::uint64_t sequence = frame->sequence_number();
    // A frame after a gap in the audio (frames missing, silence that its predecessor began and the
    // stem goes on with past it, or silence it tells before itself) begins a new stretch, so that
    // what is placed from it is placed by its stamp.
    if ((next_sequence_ && sequence != *next_sequence_) || gap_runs_on_ || frame->info().gap_before > 0) {
        // However many of the conditions hold, the epoch rises by one, and it does so before the
        // lineage below reads it, so this frame already carries the new value. The first frame has
        // no expected number and cannot count as out of sequence.
        advance_discontinuity_epoch();
    }
    // The expectation follows the number just received, not the one that was missed: after 5, 6,
    // 9, 10 the epoch rises once, at 9, and 10 follows on.
    next_sequence_ = util::saturating_add<std::uint64_t>(sequence, 1);
    // Overwrites what the previous frame left, so it has to come after the test above. The gap is
    // asked for past the frame's length in sample frames, hence the division by channels, with 0
    // channels taken as 1.
    gap_runs_on_ = frame->info().gap_after(frame->sample_count() / std::max<std::uint8_t>(frame->channels(), 1)) > 0;
    // Built while the frame is still whole, since it reads the stamp and the length from it.
    // Relaxed loads suffice: the runtime worker reading here is also the one thread that changes
    // these values.
    const frame::FrameLineage lineage{
        .session_id = session_id_,
        .source_id = source_id_,
        .stem_id = stem_id_,
        .sequence_number = sequence,
        .timestamp_ns = frame->timestamp_ns(),
        .duration_ns = frame_duration_ns(*frame),
        .discontinuity_epoch = lineage_->discontinuity_epoch.load(std::memory_order_relaxed),
        .permission_epoch = kCapturePermissionEpoch,
        .clock_id = kMonotonicClockId,
        .source_generation = lineage_->source_generation.load(std::memory_order_relaxed),
    };
    // A frame of another source is released by the refusal.
    auto lineaged = frame::LineagedAudioFrame::try_new(std::move(*frame), lineage);
    // The sequence and gap state were updated before the refusal, so a refused frame does not by
    // itself make the next one look like it follows a loss.
    if (!lineaged) return util::fail(lineaged.error());
    return std::optional<frame::LineagedAudioFrame>(std::move(*lineaged));
}

// The result, report or error, is kept in `stopped_` for `stop_and_join` to return later. The
// backend is released even when stopping failed, so there is no second attempt, and a null
// `backend_` is what marks the owner as stopped.
void CaptureOwner::stop_backend() {
    if (!backend_) return;
    stopped_.emplace(std::move(*backend_).stop_and_join());
    backend_.reset();
}

// Meant to be called repeatedly until it returns true. Each call before the reader has ended calls
// `begin_stop` again, so backends have to accept repeated requests. True does not mean the stop
// succeeded: an error waits in `stopped_`.
bool CaptureOwner::advance_stop() {
    if (!backend_) return true;
    backend_->begin_stop();
    if (!backend_->reader_ended()) return false;
    stop_backend();
    return true;
}

util::Result<CaptureStopOutcome, CaptureError> CaptureOwner::stop_and_join() && {
    // The parts are released when `self` goes, after the backend has been joined.
    CaptureOwner self = std::move(*this);
    // Does nothing if `advance_stop` or an earlier `stop_backend` has already joined the backend;
    // the result stored then is used below.
    self.stop_backend();
    // Comes after the join, when nothing can enter the ring any more, and before the delivery
    // snapshot below, so that the frames left in the ring are in the reported counts.
    self.stream_.discard_rest();
    // `stopped_` is empty here only when the owner held no backend and had never stopped one.
    if (!self.stopped_) return util::fail(CaptureError{CaptureError::LoopbackBackendError{"capture was never opened"}});
    auto& report = *self.stopped_;
    if (!report) return util::fail(std::move(report.error()));
    return CaptureStopOutcome{*report, self.receipt_.delivery(), self.receipt_.runtime_events()};
}

// Like the other continuity accessors, this needs an owner that has not been moved from: the move
// takes `lineage_` along and leaves a null pointer behind.
std::uint32_t CaptureOwner::source_generation() const noexcept {
    return lineage_->source_generation.load(std::memory_order_relaxed);
}

std::uint64_t CaptureOwner::discontinuity_epoch() const noexcept {
    return lineage_->discontinuity_epoch.load(std::memory_order_relaxed);
}

// A lower or equal value changes nothing: with generation 3, raising to 2 leaves 3 and raising to
// 5 gives 5. The stamped generation therefore never goes back.
void CaptureOwner::raise_source_generation(std::uint32_t generation) noexcept {
    util::atomic_fetch_max(lineage_->source_generation, generation);
}

// Saturates because a wrap to 0 would make the epoch fall, and later frames would seem to precede
// earlier ones.
void CaptureOwner::advance_discontinuity_epoch() noexcept {
    util::atomic_saturating_add(lineage_->discontinuity_epoch, std::uint64_t{1});
}

void CaptureOwner::raise_discontinuity_epoch(std::uint64_t epoch) noexcept {
    util::atomic_fetch_max(lineage_->discontinuity_epoch, epoch);
}

// Once the backend has been released, the counters are read through the receipt's own share, so
// callers get values both before and after the stop.
selection::CaptureBackendObservationsSnapshot CaptureOwner::observations() const {
    return backend_ ? backend_->observations() : receipt_.backend_observations();
}

PreparedCapture::PreparedCapture(events::SourceRuntimeEventSender event_sender,
                                 frame_stream::CapturedFrameSender frame_sender,
                                 events::SourceRuntimeEventReceiver event_receiver,
                                 std::unique_ptr<PreparedCaptureBackend> backend,
                                 frame_stream::CapturedFrameStream stream, std::uint64_t session_id,
                                 std::uint64_t stem_id, timeline::CaptureTimeline timeline)
    : event_sender_(std::move(event_sender)),
      frame_sender_(std::move(frame_sender)),
      event_receiver_(std::move(event_receiver)),
      backend_(std::move(backend)),
      stream_(std::move(stream)),
      session_id_(session_id),
      stem_id_(stem_id),
      timeline_(timeline) {}

// Opens the backend with the sending halves of the ring and the queue, and builds the owner around
// the receiving halves. The prepared capture is spent whatever the outcome.
util::Result<CaptureOwner, CaptureError> PreparedCapture::open_with_continuity(std::uint32_t source_generation,
                                                                              std::uint64_t discontinuity_epoch) && {
    // Whatever is not moved into the owner is released with `self`, on success and on error.
    PreparedCapture self = std::move(*this);
    // Both shares are taken from the receiving halves, which have to happen before those are moved
    // into the owner at the end.
    std::shared_ptr<const frame_stream::CaptureDeliveryCounters> delivery = self.stream_.counters();
    std::shared_ptr<const events::SourceRuntimeEventQueueState> queue = self.event_receiver_.state();

    std::unique_ptr<PreparedCaptureBackend> prepared = std::move(self.backend_);
    auto opened = std::move(*prepared).open(
        CaptureDelivery{std::move(self.event_sender_), std::move(self.frame_sender_), self.timeline_});
    // The prepared object is dropped as soon as it has been consumed, on success and error alike;
    // `opened` holds the result by itself.
    prepared.reset();
    if (!opened) return util::fail(std::move(opened.error()));

    std::unique_ptr<ActiveCaptureBackend> active = std::move(*opened);
    // Everything needed from the active backend is read before it is moved into the owner: the
    // order in which a call's arguments are evaluated is not fixed. This id becomes the one that
    // frames are checked against.
    const std::uint64_t source_id = active->source_id();
    auto observation_handle = active->observation_handle();
    auto native_format = active->native_format();
    CaptureObservationReceipt receipt(std::move(observation_handle), std::move(delivery), std::move(queue),
                                      native_format);
    // `CaptureContinuity` takes the epoch first and the generation second, the reverse of this
    // method's parameters.
    return CaptureOwner(std::move(self.event_receiver_), std::move(receipt), std::move(active),
                        std::move(self.stream_), self.session_id_, source_id, self.stem_id_,
                        CaptureContinuity{discontinuity_epoch, source_generation});
}

util::Result<PreparedCapture, CaptureError> prepare_capture_with_start_gate(const CallbackCaptureBackend& backend,
                                                                            CaptureRequest request,
                                                                            frame_stream::CaptureDeliveryStartGate gate) {
    if (request.frame_capacity == 0) return util::fail(CaptureError{CaptureError::FrameCapacityZero{}});
    // The limit itself is allowed: 4096 passes, 4097 is refused, and the error carries the limit.
    if (request.frame_capacity > max_capture_frame_capacity) {
        return util::fail(CaptureError{CaptureError::FrameCapacityTooLarge{max_capture_frame_capacity}});
    }
    auto [frame_sender, stream] = frame_stream::make_captured_frame_stream(request.frame_capacity, std::move(gate));
    // Checked after the frame capacity, so a request with both at zero reports the frame capacity.
    // Returning here releases the ring just made.
    if (request.event_capacity == 0) return util::fail(CaptureError{CaptureError::EventCapacityZero{}});
    auto [event_sender, event_receiver] = events::make_source_runtime_event_queue(request.event_capacity);

    // Only the mode is moved out of the request; the ids and the timeline are still read from it
    // below.
    auto prepared = backend.prepare(std::move(request.mode));
    if (!prepared) return util::fail(std::move(prepared.error()));
    return PreparedCapture(std::move(event_sender), std::move(frame_sender), std::move(event_receiver),
                           std::move(*prepared), std::move(stream), request.session_id, request.stem_id,
                           request.timeline);
}

}  // namespace tindervox::capture::capture_owner
