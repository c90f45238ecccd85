// The exported polling functions: a running (or ended) session's events, metrics and polled audio,
// each written into a caller's record whose header the function fills. Records are built whole in
// a zeroed local and copied out once, so padding is zero and a failure leaves the caller's memory
// untouched.
#include <cstdint>
#include <optional>
#include <variant>

#include "engine/abi/checks.h"
#include "engine/abi/guard.h"
#include "engine/abi/records.h"
#include "engine/abi/runtime.h"
#include "include/tindervox/session.h"

namespace engine_abi = tindervox::abi;
using engine_abi::AbiResult;
using engine_abi::ErrorKind;

namespace {

namespace lifecycle = tindervox::session::lifecycle;
namespace events = tindervox::session::lifecycle::events;
using engine_abi::count_of;
using engine_abi::record_with_header;
using tindervox::util::fail;

// The common frame of the session polls: the forked-child refusal, out pointer, engine, engine
// lock, session slot; `poll` turns the session object into the record.
template <class Record, class Poll>
TdvSessionStatus poll_session(Record* out, const TdvHandle& engine, const TdvHandle& session, Poll&& poll) {
    // The pointer is checked before the engine is entered, which matters for polls that consume
    // something: a bad pointer is refused before an event or a batch of audio has been taken from
    // its queue.
    return engine_abi::guard_status([&]() -> AbiResult<void> {
        if (auto refused = engine_abi::refuse_in_forked_child(); !refused) return refused;
        if (auto checked = engine_abi::check_pointer(out, alignof(Record)); !checked) return checked;
        // Lookup, poll and copy all run inside with_engine. The handle table has no lock of its
        // own, and the looked-up pointer is good only while no other call can empty the slot.
        return engine_abi::RUNTIME->with_engine(engine, [&](engine_abi::SessionRuntime& runtime) -> AbiResult<void> {
            auto slot = runtime.sessions.lookup(session);
            if (!slot) return fail(slot.error());
            // The record type is whatever the caller of this template asks for; the two count
            // functions use a plain uint32_t, which has no header.
            AbiResult<Record> record = poll(runtime, **slot);
            if (!record) return fail(record.error());
            engine_abi::write_out(out, *record);
            return {};
        });
    });
}

// The event receiver of a session whose events may be read: running, or failed with the receiver
// its start failure carried.
std::optional<events::SessionEventReceiver>* event_receiver(engine_abi::SessionObject& object) {
    // A variant holds one alternative at a time, so at most one of the two lookups matches and the
    // second cannot overwrite the first. A session in any other form leaves the pointer null.
    std::optional<events::SessionEventReceiver>* receiver = nullptr;
    if (auto* started = std::get_if<engine_abi::SessionRunning>(&object)) receiver = &started->events;
    if (auto* failed = std::get_if<engine_abi::SessionFailed>(&object)) receiver = &failed->events;
    // The result points at the optional, so callers dereference twice. The has_value test covers a
    // failed session whose start failure carried no receiver; callers then see null, as for a
    // wrong form.
    return receiver != nullptr && receiver->has_value() ? receiver : nullptr;
}

// One metrics snapshot, allowed in the forms that allow events; a failed start has no session, so
// only its queue and polled-audio counters.
AbiResult<lifecycle::SessionMetricsSnapshot> snapshot(engine_abi::SessionRuntime& runtime,
                                                       engine_abi::SessionObject& object) {
    auto* receiver = event_receiver(object);
    // The receiver is needed for more than permission: the queue counters below are read through
    // it. A missing host is reported as the same INVALID_STATE.
    if (receiver == nullptr || !runtime.host) return fail(ErrorKind::InvalidState);
    auto* started = std::get_if<engine_abi::SessionRunning>(&object);
    // The session pointer is null for a failed start, which tells the host there are no session
    // figures to collect.
    auto taken = runtime.host->metrics_snapshot(*(*receiver)->counters(), 0,
                                                started != nullptr ? &started->session : nullptr);
    // The host's own error is dropped; callers learn only that the operation failed.
    if (!taken) return fail(ErrorKind::OperationFailed);
    return std::move(*taken);
}

}  // namespace

extern "C" {

// Each success removes one event from the queue, so a caller drains it by calling until NOT_READY
// or CLOSED. A session that failed to start can still be drained when its failure carried a
// receiver.
TdvSessionStatus tdv_session_event_poll(TdvSessionEvent* out, TdvHandle engine, TdvHandle session) {
    return poll_session(out, engine, session,
                        [](engine_abi::SessionRuntime&,
                           engine_abi::SessionObject& object) -> AbiResult<TdvSessionEvent> {
                            auto* receiver = event_receiver(object);
                            if (receiver == nullptr) return fail(ErrorKind::InvalidState);
                            // Taking the event is the last step that can fail, as event_record
                            // returns a plain record. An event that has left the queue is
                            // therefore not lost to a later refusal.
                            auto event = (*receiver)->try_recv();
                            if (!event) {
                                // Empty is temporary and worth another poll; the other error means
                                // the channel is closed, so a polling loop should end there.
                                return fail(event.error() == tindervox::util::TryRecvError::Empty ? ErrorKind::NotReady
                                                                                                 : ErrorKind::Closed);
                            }
                            return engine_abi::event_record(*event);
                        });
}

// Reads without consuming: unlike the event poll, repeating it takes nothing from the queues.
// After a failed start it still answers, with the queue and polled-audio counters.
TdvSessionStatus tdv_session_metrics_poll(TdvSessionMetrics* out, TdvHandle engine, TdvHandle session) {
    return poll_session(out, engine, session,
                        [](engine_abi::SessionRuntime& runtime,
                           engine_abi::SessionObject& object) -> AbiResult<TdvSessionMetrics> {
                            auto taken = snapshot(runtime, object);
                            if (!taken) return fail(taken.error());
                            return engine_abi::session_metrics_record(*taken);
                        });
}

// The figures are sums over all external sources, operators and derived routes, so this function
// needs no index.
TdvSessionStatus tdv_session_extension_metrics_poll(TdvExtensionMetrics* out, TdvHandle engine, TdvHandle session) {
    return poll_session(out, engine, session,
                        [](engine_abi::SessionRuntime& runtime,
                           engine_abi::SessionObject& object) -> AbiResult<TdvExtensionMetrics> {
                            auto taken = snapshot(runtime, object);
                            if (!taken) return fail(taken.error());
                            return engine_abi::extension_metrics_record(*taken);
                        });
}

// Gives the bound for tdv_session_route_metrics_at: a count of 3 means indexes 0 to 2. Each call
// takes its own snapshot, so the count and the records read afterwards come from different
// moments.
TdvSessionStatus tdv_session_route_metrics_count(uint32_t* out, TdvHandle engine, TdvHandle session) {
    return poll_session(
        out, engine, session,
        [](engine_abi::SessionRuntime& runtime, engine_abi::SessionObject& object) -> AbiResult<uint32_t> {
            auto taken = snapshot(runtime, object);
            if (!taken) return fail(taken.error());
            return count_of(taken->routes.size());
        });
}

// Bounds the index of tdv_session_source_metrics_at, and of tdv_session_source_activity_at as far
// as the activity list reaches.
TdvSessionStatus tdv_session_source_metrics_count(uint32_t* out, TdvHandle engine, TdvHandle session) {
    return poll_session(
        out, engine, session,
        [](engine_abi::SessionRuntime& runtime, engine_abi::SessionObject& object) -> AbiResult<uint32_t> {
            auto taken = snapshot(runtime, object);
            if (!taken) return fail(taken.error());
            return count_of(taken->sources.size());
        });
}

TdvSessionStatus tdv_session_route_metrics_at(uint32_t index, TdvRouteMetrics* out, TdvHandle engine,
                                              TdvHandle session) {
    return poll_session(out, engine, session,
                        [&](engine_abi::SessionRuntime& runtime,
                            engine_abi::SessionObject& object) -> AbiResult<TdvRouteMetrics> {
                            auto taken = snapshot(runtime, object);
                            if (!taken) return fail(taken.error());
                            // The index is tested against this call's own snapshot, not an earlier
                            // count. With two routes, 0 and 1 pass and 2 is OUT_OF_RANGE; with
                            // none, every index is refused.
                            if (index >= taken->routes.size()) return fail(ErrorKind::OutOfRange);
                            return engine_abi::route_metrics_record(taken->routes[index]);
                        });
}

// Every call takes a whole snapshot to return one entry, so reading n sources costs n snapshots,
// and their figures are not from one instant.
TdvSessionStatus tdv_session_source_metrics_at(uint32_t index, TdvSourceMetrics* out, TdvHandle engine,
                                               TdvHandle session) {
    return poll_session(out, engine, session,
                        [&](engine_abi::SessionRuntime& runtime,
                            engine_abi::SessionObject& object) -> AbiResult<TdvSourceMetrics> {
                            auto taken = snapshot(runtime, object);
                            if (!taken) return fail(taken.error());
                            if (index >= taken->sources.size()) return fail(ErrorKind::OutOfRange);
                            return engine_abi::source_metrics_record(taken->sources[index]);
                        });
}

// Joins two lists of the snapshot by position: the stem id comes from the source entry, the times
// and frame count from the activity entry at the same index.
TdvSessionStatus tdv_session_source_activity_at(uint32_t index, TdvSourceActivity* out, TdvHandle engine,
                                                TdvHandle session) {
    return poll_session(
        out, engine, session,
        [&](engine_abi::SessionRuntime& runtime, engine_abi::SessionObject& object) -> AbiResult<TdvSourceActivity> {
            auto taken = snapshot(runtime, object);
            if (!taken) return fail(taken.error());
            // Both lengths are checked because the lists are separate. With three sources and two
            // activities, index 2 is OUT_OF_RANGE here although tdv_session_source_metrics_at
            // would answer it.
            if (index >= taken->sources.size() || index >= taken->source_activities.size()) {
                return fail(ErrorKind::OutOfRange);
            }
            return engine_abi::source_activity_record(taken->sources[index], taken->source_activities[index]);
        });
}

// Success moves a lease on some queued frames into the engine's batch table and returns its
// handle. The caller reads the frames with tdv_session_audio_batch_frame and must then release the
// batch, since both leases and table slots can run out.
TdvSessionStatus tdv_session_audio_poll(TdvAudioBatch* out, TdvHandle engine, TdvHandle session) {
    return poll_session(
        out, engine, session,
        [](engine_abi::SessionRuntime& runtime, engine_abi::SessionObject& object) -> AbiResult<TdvAudioBatch> {
            auto* started = std::get_if<engine_abi::SessionRunning>(&object);
            // Stricter than the event and metrics polls: a failed start is refused, and so is a
            // running form that already has a stop outcome, even though its events can still be
            // read.
            if (started == nullptr || started->session.stop_outcome()) return fail(ErrorKind::InvalidState);
            // Without a receipt there is no queue to poll. When there are several, only the first
            // is used.
            if (!runtime.host || runtime.host->polled_audio_receipts().empty()) return fail(ErrorKind::OperationFailed);
            auto lease = runtime.host->polled_audio_receipts().front().try_poll();
            if (!lease) {
                using tindervox::endpoint::polled_audio::PolledAudioPollError;
                // QueueEmpty asks the caller to try again later. LeaseExhausted shares
                // HANDLE_TABLE_FULL with a full batch table because the remedy is the same:
                // release a batch already held.
                switch (lease.error()) {
                    case PolledAudioPollError::QueueEmpty: return fail(ErrorKind::NotReady);
                    case PolledAudioPollError::LeaseExhausted: return fail(ErrorKind::HandleTableFull);
                    case PolledAudioPollError::Poisoned: return fail(ErrorKind::OperationFailed);
                }
                // Reached only by a value outside the listed errors; it keeps every path of the
                // lambda returning.
                return fail(ErrorKind::OperationFailed);
            }
            // The length is read before the insert, which moves the lease away. If the count does
            // not fit, the lease is dropped on return and takes no table slot.
            auto frames = count_of(lease->len());
            if (!frames) return fail(frames.error());
            // A full table drops the lease, which hands its frames back at once.
            auto handle = runtime.audio_batches.insert(std::move(*lease));
            if (!handle) return fail(handle.error());
            auto record = record_with_header<TdvAudioBatch>(1);
            record.frame_count = *frames;
            record.batch = *handle;
            return record;
        });
}

// Needs only the engine and the batch handle, so no session is looked up. The samples are not
// copied into the record: its pointer refers to memory the batch keeps, and must not be used after
// the batch is released.
TdvSessionStatus tdv_session_audio_batch_frame(uint32_t index, TdvAudioFrame* out, TdvHandle engine, TdvHandle batch) {
    return engine_abi::guard_status([&]() -> AbiResult<void> {
        if (auto refused = engine_abi::refuse_in_forked_child(); !refused) return refused;
        if (auto checked = engine_abi::check_pointer(out, alignof(TdvAudioFrame)); !checked) return checked;
        return engine_abi::RUNTIME->with_engine(engine, [&](engine_abi::SessionRuntime& runtime) -> AbiResult<void> {
            // A lookup leaves the lease in its slot, so frames can be read in any order and more
            // than once.
            auto lease = runtime.audio_batches.lookup(batch);
            if (!lease) return fail(lease.error());
            if (index >= (*lease)->len()) return fail(ErrorKind::OutOfRange);
            // The conversion can itself fail, when a frame has too many samples for the 32-bit
            // count; nothing is written then.
            auto record = engine_abi::audio_frame_record((*lease)->frame(index));
            if (!record) return fail(record.error());
            engine_abi::write_out(out, *record);
            return {};
        });
    });
}

// Looks up no session, so a batch can be released whatever form its session is in by then.
// Releasing twice is refused: removal moves the slot from, say, generation 1 to 2, and the old
// handle, still naming 1, becomes STALE_HANDLE.
TdvSessionStatus tdv_session_audio_batch_release(TdvHandle engine, TdvHandle batch) {
    return engine_abi::guard_status([&]() -> AbiResult<void> {
        return engine_abi::RUNTIME->with_engine(engine, [&](engine_abi::SessionRuntime& runtime) -> AbiResult<void> {
            // The removed lease is a local, so it is destroyed as this lambda returns, still
            // inside with_engine, and its frames go back then.
            auto lease = runtime.audio_batches.remove(batch);
            if (!lease) return fail(lease.error());
            return {};
        });
    });
}

}  // extern "C"
