// Microphone replacement on a running session: the capture is prepared and opened on the caller's
// thread, handed to the runtime worker over its one-slot control channel, and the caller waits a
// bounded time for the worker's answer. The realtime path never waits on the caller.
#include <chrono>
#include <utility>
#include <variant>

#include "engine/capture/selection/capture_mode.h"
#include "engine/model/graph/overloaded.h"
#include "engine/session_engine/running/running_session.h"
#include "engine/session_engine/running/source_replacement_error.h"
#include "engine/util/saturating.h"

namespace tindervox::session::lifecycle::running {

namespace e = source_replacement_error;

// There is no catch-all handler, so a new error alternative does not compile until it is given a
// text here.
std::string SessionSourceReplacementError::to_string() const {
    return std::visit(
        graph::detail::Overloaded{
            [](const e::NotRunning&) { return std::string("source replacement requires a running Session"); },
            [](const e::NoBuiltinSource& v) {
                return fmt::format("Session has no built-in source for stem {}", v.stem_id);
            },
            [](const e::NotMicrophone& v) { return fmt::format("stem {} is not a microphone source", v.stem_id); },
            [](const e::Preparation& v) {
                // The inner error's own text is appended, so the message keeps the cause as well
                // as the step that failed.
                return fmt::format("replacement microphone preparation failed: {}", v.error.to_string());
            },
            [](const e::Open& v) { return fmt::format("replacement microphone open failed: {}", v.error.to_string()); },
            [](const e::ReopenAfterDetach& v) {
                // Worded apart from a plain open failure because the stem is now without a
                // capture, where a failed open in a direct replacement leaves the old one
                // attached.
                return fmt::format("microphone reopen failed after the prior capture detached: {}",
                                   v.error.to_string());
            },
            [](const e::ControlQueueFull&) { return std::string("Session replacement control queue is full"); },
            [](const e::RuntimeStopped&) {
                return std::string("Session runtime stopped before source replacement completed");
            },
            [](const e::CompletionTimeout& v) {
                // A timeout leaves the outcome unknown, so the text sends the caller to the
                // observations instead of reporting a failed replacement.
                return fmt::format(
                    "Session source replacement did not report completion inside {} ms; inspect replacement "
                    "observations because the runtime may complete it later",
                    v.timeout_ms);
            },
        },
        value());
}

namespace {

using capture::capture_owner::CallbackCaptureBackend;
using capture::capture_owner::PreparedCapture;
using Error = SessionSourceReplacementError;

// The stem's observation handle once the common checks pass; nothing is counted before.
util::Result<telemetry::SourceCaptureObservationHandle, Error> checked_microphone_stem(const RunningSession& session,
                                                                                      graph::StemId stem_id) {
    // Both conditions are needed: a session whose state still reads Running is refused as soon as
    // a stop outcome is recorded.
    if (session.lifecycle_state() != events::SessionLifecycleState::Running || session.stop_outcome()) {
        return util::fail(Error(e::NotRunning{}));
    }
    const declaration::spec::StemSpec* stem = nullptr;
    for (const declaration::spec::StemSpec& builtin : session.builtin_sources()) {
        if (builtin.stem_id == stem_id) stem = &builtin;
    }
    // A stem that is not declared and a declared stem of another kind give different errors, so
    // the lookup and the kind check stay separate.
    if (stem == nullptr) return util::fail(Error(e::NoBuiltinSource{stem_id}));
    if (!std::holds_alternative<declaration::selector::Microphone>(stem->source.variant())) {
        return util::fail(Error(e::NotMicrophone{stem_id}));
    }
    // The declaration alone is not enough, since the counters live in the observation binding. A
    // declared microphone without a binding is reported like an unknown stem.
    for (const SourceObservationBinding& source : session.source_observations()) {
        if (source.stem_id == stem_id) return source.capture;
    }
    return util::fail(Error(e::NoBuiltinSource{stem_id}));
}

// Frames of a replacement capture flow at once: the session's delivery gate opened long ago.
util::Result<PreparedCapture, Error> prepare_microphone(const RunningSession& session, graph::StemId stem_id,
                                                       std::optional<std::string> device_id,
                                                       const CallbackCaptureBackend& microphone) {
    const RunningSession::ReplacementSettings settings = session.replacement_settings();
    // Frame capacity, event capacity and timeline come from the session's settings, so the caller
    // chooses the device but cannot give the new capture a different frame size or time base.
    capture::capture_owner::CaptureRequest request{
        .mode = capture::selection::capture_mode(
            declaration::selector::Source(declaration::selector::Microphone{std::move(device_id)})),
        .session_id = session.session_id(),
        .stem_id = stem_id.value(),
        .frame_capacity = settings.capture_frame_capacity_frames,
        .event_capacity = settings.capture_runtime_event_capacity,
        .timeline = settings.capture_timeline,
    };
    auto prepared = capture::capture_owner::prepare_capture_with_start_gate(
        microphone, std::move(request), capture::frame_stream::CaptureDeliveryStartGate::already_open());
    if (!prepared) return util::fail(Error(e::Preparation{std::move(prepared.error())}));
    return std::move(*prepared);
}

// A checked microphone stem with its attempt counted and a replacement capture prepared for it.
struct PreparedReplacement {
    telemetry::SourceCaptureObservationHandle observation;
    PreparedCapture capture;
};

util::Result<PreparedReplacement, Error> prepare_replacement(const RunningSession& session, graph::StemId stem_id,
                                                             std::optional<std::string> device_id,
                                                             const CallbackCaptureBackend& microphone) {
    auto observation = checked_microphone_stem(session, stem_id);
    if (!observation) return util::fail(std::move(observation.error()));
    // Counted after the checks and before preparation. A wrong stem leaves the counters untouched,
    // while a failed preparation adds one attempt and one failure before attach.
    observation->observe_attempt();
    auto prepared = prepare_microphone(session, stem_id, std::move(device_id), microphone);
    if (!prepared) {
        observation->observe_failed_before_attach();
        return util::fail(std::move(prepared.error()));
    }
    return PreparedReplacement{std::move(*observation), std::move(*prepared)};
}

// A command the worker's channel refused, given back: a full queue, or a worker that is gone.
template <class Command>
struct Refused {
    // False covers every other refusal, which refusal_error reports as a stopped runtime.
    bool queue_full = false;
    Command command;
};

// Hands a command to the worker without waiting.
template <class Command>
std::optional<Refused<Command>> send_command(util::Sender<SourceControlCommand> control, Command command) {
    // The command is moved into the channel, so after a refusal the error's item is the one place
    // it still exists.
    auto sent = control.try_send(SourceControlCommand{std::move(command)});
    if (sent) return std::nullopt;
    // The same command type that was wrapped above is taken out again, so the get cannot meet
    // another alternative. Giving it back matters for Replace, whose command owns an open capture
    // that somebody has to stop.
    return Refused<Command>{sent.error().kind == util::TrySendErrorKind::Full,
                            std::get<Command>(std::move(sent.error().item.value))};
}

Error refusal_error(bool queue_full) {
    if (queue_full) return Error(e::ControlQueueFull{});
    return Error(e::RuntimeStopped{});
}

}  // namespace

// Opens the new capture before the worker is told anything, so a failure to prepare or open it
// leaves the running capture in place. The stem changes over when the worker handles the Replace
// command.
util::Result<SessionSourceReplacement, SessionSourceReplacementError> RunningSession::replace_microphone_source(
    graph::StemId stem_id, std::optional<std::string> device_id, const CallbackCaptureBackend& microphone) {
    auto replacement = prepare_replacement(*this, stem_id, std::move(device_id), microphone);
    if (!replacement) return util::fail(std::move(replacement.error()));
    // Refers into the local replacement, which must outlive it. Moving the capture member out
    // below does not disturb this one.
    telemetry::SourceCaptureObservationHandle& observation = replacement->observation;
    // The worker carries the stem's continuity onto the capture when it swaps it in.
    auto opened = std::move(replacement->capture).open_with_continuity(1, 0);
    if (!opened) {
        observation.observe_failed_before_attach();
        return util::fail(Error(e::Open{std::move(opened.error())}));
    }
    // From here attach_replacement owns the capture and its failure handling, so the caller must
    // not count its errors again.
    return attach_replacement(stem_id, std::move(*opened), observation);
}

// Reverses the order of replace_microphone_source: the worker first detaches the old capture, then
// the new one opens with the generation and epoch from the worker's answer, then it is attached.
// The price is a gap without capture, and a late failure leaves the stem silent.
util::Result<SessionSourceReplacement, SessionSourceReplacementError> RunningSession::reopen_microphone_source(
    graph::StemId stem_id, std::optional<std::string> device_id, const CallbackCaptureBackend& microphone) {
    auto replacement = prepare_replacement(*this, stem_id, std::move(device_id), microphone);
    if (!replacement) return util::fail(std::move(replacement.error()));
    telemetry::SourceCaptureObservationHandle& observation = replacement->observation;

    // The sending half travels inside the command. If the worker goes away without answering, the
    // wait ends with an error other than Timeout.
    auto [reply_sender, reply] = util::make_oneshot<DetachReply>();
    if (auto refused = send_command(control(), SourceControlCommand::Detach{stem_id, std::move(reply_sender)})) {
        // The prepared capture never opened; dropping it releases it.
        observation.observe_failed_before_attach();
        return util::fail(refusal_error(refused->queue_full));
    }
    // This wait and the one in attach_replacement each get the full limit, so with 2000 ms a call
    // can spend up to 4000 ms waiting, besides the time to prepare and open.
    const std::uint64_t timeout_ms = replacement_settings().runtime_ready_timeout_ms;
    auto answer = reply.recv_timeout(util::saturating_milliseconds(timeout_ms));
    if (!answer) {
        // It is not known whether the detach took place, so this has its own counter and is not
        // recorded as a failure before attach. The new capture was not opened and is dropped on
        // return.
        if (answer.error() == util::RecvTimeoutError::Timeout) {
            observation.observe_response_timeout();
            return util::fail(Error(e::CompletionTimeout{timeout_ms}));
        }
        observation.observe_failed_before_attach();
        return util::fail(Error(e::RuntimeStopped{}));
    }
    // The worker did answer, but with an error, so there is no generation or epoch to continue
    // from and no open is attempted.
    if (!*answer) {
        observation.observe_failed_before_attach();
        return util::fail(Error(e::Open{std::move(answer->error())}));
    }
    // From here until a later replacement succeeds the stem has no capture if this fails.
    auto opened = std::move(replacement->capture)
                      .open_with_continuity((*answer)->source_generation, (*answer)->discontinuity_epoch);
    // Retrying the old capture is not possible here, as it was already given up; the separate
    // error tells the caller that another replacement is needed to get sound back.
    if (!opened) {
        observation.observe_failed_before_attach();
        return util::fail(Error(e::ReopenAfterDetach{std::move(opened.error())}));
    }
    return attach_replacement(stem_id, std::move(*opened), observation);
}

// Takes over an open capture and either hands it to the worker or, when the command is refused,
// stops and joins it before returning the error. Both replacement paths end here.
util::Result<SessionSourceReplacement, SessionSourceReplacementError> RunningSession::attach_replacement(
    graph::StemId stem_id, CaptureOwner capture, const telemetry::SourceCaptureObservationHandle& observation) {
    // Copies share the handle's counters.
    telemetry::SourceCaptureObservationHandle counters = observation;
    // A fresh channel for this command; the one used for a detach carries another reply type and
    // has already delivered its answer.
    auto [reply_sender, reply] = util::make_oneshot<ReplaceReply>();
    if (auto refused =
            send_command(control(), SourceControlCommand::Replace{std::move(capture), stem_id, std::move(reply_sender)})) {
        (void)std::move(refused->command.capture).stop_and_join();
        counters.observe_failed_before_attach();
        return util::fail(refusal_error(refused->queue_full));
    }
    const std::uint64_t timeout_ms = replacement_settings().runtime_ready_timeout_ms;
    auto answer = reply.recv_timeout(util::saturating_milliseconds(timeout_ms));
    if (!answer) {
        // The capture now belongs to the worker and cannot be taken back, so nothing is stopped
        // here. The worker may still attach it after the caller has received the timeout.
        if (answer.error() == util::RecvTimeoutError::Timeout) {
            counters.observe_response_timeout();
            return util::fail(Error(e::CompletionTimeout{timeout_ms}));
        }
        return util::fail(Error(e::RuntimeStopped{}));
    }
    // Two results are nested: the outer one says whether an answer arrived, the inner one whether
    // the worker accepted the capture. Both must hold before the replacement is unwrapped.
    if (!*answer) return util::fail(Error(e::Open{std::move(answer->error())}));
    return std::move(**answer);
}

}  // namespace tindervox::session::lifecycle::running
