// The session worker's loop: one command at a time, in arrival order.
#include "python/running/worker.h"

#include <type_traits>
#include <utility>

#include "engine/relay/connector/relay_connector.h"
#include "python/errors.h"
#include "python/observations/stage_names.h"

namespace tindervox::python::running {

namespace {

// A reply nobody waits for any more (its caller was interrupted) is dropped.
template <class T>
void answer(Reply<T>& reply, T value) {
    (void)reply.try_send(std::move(value));
}

using ReplacementReply = std::expected<::tindervox::session::lifecycle::running::SessionSourceReplacement, std::string>;

// The coded text of a refused replacement: the code by the failure's kind, the engine's message.
std::string replacement_error_text(const ::tindervox::session::lifecycle::running::SessionSourceReplacementError& error) {
    namespace kinds = ::tindervox::session::lifecycle::running::source_replacement_error;
    // Each code is a string literal, so the view outlives the visit. The last branch names no
    // kind: it takes whatever the branches above it leave, so a new error kind needs its own
    // branch here, or it will be reported under the time-out code.
    const std::string_view code = std::visit(
        [](const auto& kind) -> std::string_view {
            using K = std::decay_t<decltype(kind)>;
            if constexpr (std::is_same_v<K, kinds::NotRunning>) return "source.session_not_running";
            else if constexpr (std::is_same_v<K, kinds::NoBuiltinSource>) return "source.unknown_stem";
            else if constexpr (std::is_same_v<K, kinds::NotMicrophone>) return "source.not_microphone";
            else if constexpr (std::is_same_v<K, kinds::Preparation>) return "source.replacement_prepare_failed";
            else if constexpr (std::is_same_v<K, kinds::Open>) return "source.replacement_open_failed";
            else if constexpr (std::is_same_v<K, kinds::ReopenAfterDetach>) return "source.reopen_failed";
            else if constexpr (std::is_same_v<K, kinds::ControlQueueFull>) return "source.replacement_queue_full";
            else if constexpr (std::is_same_v<K, kinds::RuntimeStopped>) return "source.runtime_stopped";
            else return "source.replacement_response_timed_out";
        },
        error.value());
    return coded_reason(code, error.to_string());
}

// A stop, cancel or shutdown taken up: the flag first, then every read asleep between its polls is
// woken to see it.
void take_stop(const RunningSession& session, std::atomic<bool>& stop_taken) {
    stop_taken.store(true, std::memory_order_release);
    // Ringing before the store would let a reader wake, find the flag still false and go back to
    // sleep.
    session.arrivals().ring_all();
}

// One non-zero total is enough for false: a single rejected source send makes the stop
// unsuccessful even when every finalization went well. Only the engine's own outcome is read, so a
// trace error or missing metrics in the same OwnedStopResult does not by itself change `success`.
bool stop_succeeded(const SessionStopOutcome& outcome) noexcept {
    return outcome.capture_finalization_failures_total == 0 && outcome.operator_finalization_failures_total == 0 &&
           outcome.endpoint_finalization_failures_total == 0 && outcome.runtime_failures_total == 0 &&
           outcome.lineage_failures_total == 0 && outcome.source_send_rejections_total == 0 &&
           !outcome.runtime_worker_panicked;
}

// Stops the engine first and then gathers what it left into one result. The order matters because
// each later step reads the stopped session, so the session and the relay connector must both
// still exist here; the worker lets go of them only after its loop.
OwnedStopResult stop_session(RunningSession& session, const std::optional<RelayRuntime>& relay, bool cancel) {
    const SessionStopResult stopped = cancel ? session.cancel() : session.stop();
    OwnedStopResult result;
    // Drained after the stop, so the events the stop itself published are included.
    result.remaining_events = observations::drain_events(session);
    result.session_state = observations::lifecycle_state_name(session.lifecycle().lifecycle_state());
    result.outcome = stopped.outcome;
    result.success = stop_succeeded(stopped.outcome);
    result.already_stopped = stopped.already_requested;
    // An earlier stop request wins over the kind of this one: a cancel of a session already told
    // to stop reports "already-stopped", not "cancelled". The view points at literals, so it stays
    // valid after the worker has ended.
    result.disposition = stopped.already_requested ? "already-stopped" : (cancel ? "cancelled" : "stopped");
    // There are three cases: no finish result leaves both `trace` and `trace_error` empty, a
    // finished trace fills the first, and a failed finish fills the second. The two are never set
    // together.
    if (const auto& finished = session.trace_finish_result()) {
        if (*finished) {
            result.trace = **finished;
        } else {
            result.trace_error = finished->error().to_string();
        }
    }
    // Exactly one of `metrics` and `metrics_unavailable_reason` is set, so a failed copy does not
    // cost the caller the rest of the stop result.
    if (auto metrics = observations::copy_metrics(session)) {
        result.metrics = std::move(*metrics);
    } else {
        result.metrics_unavailable_reason = std::move(metrics.error());
    }
    result.recording = observations::owned_recording_outcome(session);
    // A session without a relay leaves the list empty. With one, there is an entry for every route
    // in publishing order, since a route that has no result is still given an "unavailable"
    // outcome instead of being skipped.
    if (relay) {
        for (const auto& route : relay->routes) {
            result.relay_outcomes.push_back(relay_outcome(route, relay->connector->take_result(route.endpoint_id,
                                                                                               route.route_id)));
        }
    }
    result.sidecar_outcomes = session.sidecar_metrics();
    return result;
}

}  // namespace

relay::RelayPublishOutcomeValue relay_outcome(const session::RelayRouteRegistration& route,
                                              std::optional<tindervox_relay::runtime::RelayPublishResult> result) {
    if (!result) {
        return relay::unavailable_outcome(route);
    }
    // A reference into the by-value parameter, good until this function returns; everything kept
    // is copied into `value`.
    const auto& outcome = result->outcome;
    relay::RelayPublishOutcomeValue value;
    value.bus_id = route.bus_id;
    value.endpoint_id = route.endpoint_id;
    value.route_id = route.route_id;
    value.frames_received_total = outcome.receiver.frames_delivered_total;
    value.rtp_packets_sent_total = outcome.rtp_packets_sent_total;
    value.rtp_payload_bytes_sent_total = outcome.rtp_payload_bytes_sent_total;
    value.rtp_packets_dropped_total = outcome.rtp_packets_dropped_total;
    value.media_datagrams_dropped_total = outcome.media_datagrams_dropped_total;
    value.ingress_queue_drops_total = outcome.ingress_queue_drops_total;
    // The names cross over here: superseded packets become the publisher's stale drops, while the
    // engine's `stale_drops_total` is shown below as cancelled output frames. Matching the fields
    // by name would swap their meaning.
    value.publisher_stale_drops_total = outcome.superseded_packets_total;
    value.cancelled_output_frames_total = outcome.stale_drops_total;
    value.cancelled_output_samples_total = outcome.generation_dropped_samples_total;
    // A route fails once, whatever failed: encode errors already make up the route's error.
    value.failures_total = outcome.error ? 1 : 0;
    if (outcome.error) {
        value.error = outcome.error->to_string();
    }
    return value;
}

// The session, the relay state and the receiving end of the queue are taken by value, so they
// belong to this thread until the call ends. Only the flag is shared with the callers' side.
void session_worker(RunningSession session, std::optional<RelayRuntime> relay,
                    util::Receiver<SessionCommand> commands, std::shared_ptr<std::atomic<bool>> stop_taken) {
    for (;;) {
        auto next = commands.recv();
        // An empty result means that every sender is gone. Nobody is left to answer, so the stop's
        // result is discarded, but the engine is still stopped as it is for a Shutdown.
        if (!next) {
            take_stop(session, *stop_taken);
            (void)session.stop();
            break;
        }
        // The visitor returns true only for the commands that end the loop. It takes the command
        // by mutable reference so that device names and messages can be moved out of it.
        const bool leave = std::visit(
            [&](auto& cmd) -> bool {
                using C = std::decay_t<decltype(cmd)>;
                if constexpr (std::is_same_v<C, command::PollAudio>) {
                    answer(cmd.reply, streams::copy_audio_batch(session));
                } else if constexpr (std::is_same_v<C, command::PollEvent>) {
                    answer(cmd.reply, observations::copy_event(session));
                } else if constexpr (std::is_same_v<C, command::Metrics>) {
                    answer(cmd.reply, observations::copy_metrics(session));
                } else if constexpr (std::is_same_v<C, command::ReplaceMicrophone>) {
                    // Both calls give the same result type, so one reply serves them. Only one arm
                    // of the conditional runs, so `device_id` is moved from once.
                    auto replaced = cmd.reopen
                                        ? session.reopen_microphone_source(graph::StemId(cmd.stem_id),
                                                                           std::move(cmd.device_id))
                                        : session.replace_microphone_source(graph::StemId(cmd.stem_id),
                                                                            std::move(cmd.device_id));
                    if (replaced) {
                        answer(cmd.reply, ReplacementReply(std::move(*replaced)));
                    } else {
                        answer(cmd.reply, ReplacementReply(std::unexpected(replacement_error_text(replaced.error()))));
                    }
                } else if constexpr (std::is_same_v<C, command::SignalMetrics>) {
                    answer(cmd.reply, signals::copy_signal_metrics(session, cmd.route_id));
                } else if constexpr (std::is_same_v<C, command::SendSidecar>) {
                    auto sent = session.try_send_sidecar_signal(cmd.sidecar_id, std::move(cmd.message));
                    answer(cmd.reply, sent ? std::expected<void, std::string>()
                                           : std::unexpected(sidecar::sidecar_error_message(std::move(sent.error()))));
                } else if constexpr (std::is_same_v<C, command::PollSidecar>) {
                    // A zero wait makes this a single look: a longer one would hold up every
                    // command queued behind it.
                    answer(cmd.reply, sidecar::wait_sidecar(session, cmd.sidecar_id, std::chrono::milliseconds(0)));
                } else if constexpr (std::is_same_v<C, command::SidecarSnapshot>) {
                    answer(cmd.reply, sidecar::sidecar_snapshot(session, cmd.sidecar_id));
                } else if constexpr (std::is_same_v<C, command::Stop> || std::is_same_v<C, command::Cancel>) {
                    // Raised before the stop runs, so sleeping reads are woken at once and not
                    // after the stop, the event drain and the copies are done.
                    take_stop(session, *stop_taken);
                    OwnedStopResult stopped = stop_session(session, relay, std::is_same_v<C, command::Cancel>);
                    if constexpr (std::is_same_v<C, command::Cancel>) {
                        // The files go after the stop and before the answer: the session is no
                        // longer running when they are removed, and a caller that receives the
                        // reply knows the removal has already been attempted.
                        if (cmd.remove_files) session.remove_files();
                    }
                    answer(cmd.reply, std::move(stopped));
                    return true;
                } else {
                    // A command type added to the variant without a branch of its own fails to
                    // compile here instead of being treated as a shutdown.
                    static_assert(std::is_same_v<C, command::Shutdown>);
                    take_stop(session, *stop_taken);
                    (void)session.stop();
                    return true;
                }
                return false;
            },
            *next);
        if (leave) {
            break;
        }
    }
    // The relay runtime first, then the queue (queued callers see their reply channel close),
    // then the engine session.
    relay.reset();
    { auto drop = std::move(commands); }
}

}  // namespace tindervox::python::running
