// Grouping, checking, starting and finalizing multistem recording endpoints.
#include "engine/recording/multistem_endpoint.h"

#include <algorithm>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "engine/model/graph/ids.h"
#include "engine/recording/recording_paths.h"
#include "engine/util/debug.h"
#include "engine/util/saturating.h"

namespace tindervox::recording {

namespace {

using endpoint::EndpointDriverObservations;
using endpoint::EndpointFailure;
using endpoint::EndpointFailureStage;
using endpoint::EndpointPortInput;
using endpoint::EndpointPrepareContext;
using graph::debug_form;

// Used by `preparation_group` and `check_input`, so a missing key reads the same from either.
constexpr std::string_view missing_group_text = "recording endpoint is missing recording_group_id";

// Stage for refusals made while grouping and checking inputs; `start` builds its failures with the
// Start stage itself.
EndpointFailure prepare_failure(std::string message) {
    return EndpointFailure(EndpointFailureStage::Prepare, std::move(message));
}

EndpointFailure finalize_failure(std::string message) {
    return EndpointFailure(EndpointFailureStage::JoinFinalize, std::move(message));
}

// For endings that yield no recording outcome to take totals from: a second finalization or a
// failed join.
EndpointDriverObservations one_failure() { return {.failures_total = 1}; }

// The stem an input records: a stem origin, or a source output that belongs to a stem (the audio
// of a typed source such as pushed PCM).
std::optional<graph::StemId> recorded_stem(const endpoint::EndpointInputOrigin& origin) {
    // `get_if` lets any other origin fall through to an empty result, which `check_input` turns
    // into a refusal.
    if (const auto* stem = std::get_if<endpoint::EndpointOriginStem>(&origin)) return stem->stem_id;
    if (const auto* source = std::get_if<endpoint::EndpointOriginSource>(&origin)) return source->stem_id;
    return std::nullopt;
}

// Zero in either field means the format is not settled, and `check_input` refuses it.
struct SampleSpec {
    std::uint32_t sample_rate_hz = 0;
    std::uint8_t channels = 0;
};

// 0 where the media leaves the rate or the layout open, or is not PCM audio at all.
SampleSpec sample_spec_of(const graph::MediaCaps& media) {
    const graph::AudioCaps* audio = media.get_if<graph::AudioCaps>();
    if (audio == nullptr) return {};
    std::uint8_t channels = 0;
    // Layouts other than mono and stereo keep 0 channels. Stereo with an open rate gives {0, 2},
    // which is later refused as "0 Hz/2 ch".
    if (audio->channel_layout == graph::ChannelLayout::Mono) channels = 1;
    if (audio->channel_layout == graph::ChannelLayout::Stereo) channels = 2;
    return {audio->sample_rate_hz.value_or(0), channels};
}

// What the inputs accepted so far hold, for the checks of the next one.
struct GroupSoFar {
    // `prepare` appends one entry to each of the four lists per accepted input, so they stay
    // equally long.
    std::vector<graph::EndpointId> endpoints;
    std::vector<graph::StemId> stems;
    std::vector<graph::RouteId> routes;
    std::vector<std::string> labels;

    // A linear scan. Both arguments must agree on `T`, which is why a label view is turned into a
    // string before the call.
    template <class T>
    static bool holds(const std::vector<T>& seen, const T& value) {
        return std::ranges::find(seen, value) != seen.end();
    }
};

// What `prepare` needs from a checked input. The label is an owned copy, because the input it was
// read from is taken apart afterwards.
struct AcceptedInput {
    graph::StemId stem;
    std::string label;
    SampleSpec spec;
    // True only for a stem origin that is marked captured; a stem reached through a source origin
    // gives false.
    bool captured;
};

// Only reads the input and takes nothing from it. The checks run in order and the first that fails
// supplies the message, so reordering them changes which error a doubly wrong input reports.
util::Result<AcceptedInput, EndpointFailure> check_input(const EndpointPortInput& input,
                                                         const EndpointPrepareContext& group,
                                                         std::string_view recording_group_id,
                                                         const GroupSoFar& seen) {
    const EndpointPrepareContext& context = input.context;
    const std::string endpoint = debug_form(context.endpoint_id);
    auto refuse = [](std::string message) { return util::fail(prepare_failure(std::move(message))); };

    // `group` is the first input's own context, so the first input passes this and sets the
    // session for the rest.
    if (context.session_id != group.session_id) {
        return refuse(fmt::format("endpoint {} belongs to session {}, expected {}", endpoint, context.session_id,
                                  group.session_id));
    }
    if (GroupSoFar::holds(seen.endpoints, context.endpoint_id)) {
        return refuse(fmt::format("recording group contains duplicate endpoint {}", endpoint));
    }
    const std::optional<graph::StemId> stem = recorded_stem(context.origin);
    if (!stem) return refuse(fmt::format("endpoint {} is not bound to an audio stem", endpoint));
    if (GroupSoFar::holds(seen.stems, *stem)) {
        return refuse(fmt::format("recording group contains duplicate stem {}", debug_form(*stem)));
    }
    if (GroupSoFar::holds(seen.routes, context.route_id)) {
        return refuse(fmt::format("recording group contains duplicate route {}", debug_form(context.route_id)));
    }
    // The job carries a single session origin for all its stems, so an input with another origin
    // could not be represented in it.
    if (context.session_timeline_origin_ns != group.session_timeline_origin_ns) {
        return refuse(fmt::format("endpoint {} has a different Session timeline origin", endpoint));
    }
    const std::optional<std::string_view> group_id = context.configuration.get(recording_group_config_key);
    if (!group_id) return refuse(std::string(missing_group_text));
    // Repeats the test of `preparation_group` for each input, so `prepare` does not depend on how
    // its inputs were grouped.
    if (*group_id != recording_group_id) {
        return refuse(fmt::format("endpoint {} belongs to recording group {}, expected {}", endpoint,
                                  util::debug_quote(*group_id), util::debug_quote(recording_group_id)));
    }
    const std::optional<std::string_view> label = context.configuration.get(stem_name_config_key);
    if (!label) return refuse("recording endpoint is missing stem_name");
    // Checked before use because the label becomes part of the WAV path.
    if (auto valid = check_stem_label(*label); !valid) return refuse(valid.error().to_string());
    // The WAV path is derived from the label, so two stems with one label would share a file even
    // though their stem ids differ.
    if (GroupSoFar::holds(seen.labels, std::string(*label))) {
        return refuse(fmt::format("recording group contains duplicate stem label {}", util::debug_quote(*label)));
    }
    // `prepare` later calls `std::get` for this alternative, which would throw on any other
    // receiver.
    if (!std::holds_alternative<runtime::plan::EndpointAudioReceiver>(input.receiver)) {
        return refuse("multistem recording accepts only realtime audio inputs");
    }
    const SampleSpec spec = sample_spec_of(input.media);
    if (spec.sample_rate_hz == 0 || spec.channels == 0) {
        return refuse(fmt::format("endpoint {} has invalid sample spec {} Hz/{} ch", endpoint, spec.sample_rate_hz,
                                  static_cast<unsigned>(spec.channels)));
    }
    const auto* stem_origin = std::get_if<endpoint::EndpointOriginStem>(&context.origin);
    return AcceptedInput{*stem, std::string(*label), spec, stem_origin != nullptr && stem_origin->captured};
}

}  // namespace

// --- MultistemRecordingReceiptState ---

bool MultistemRecordingReceiptState::fill(RecordingOutcome outcome) {
    // The state moves from `kEmpty` through `kFilling` to `kFilled`, once. Of several callers one
    // wins the exchange; the others get false and their outcome is dropped.
    std::uint8_t expected = kEmpty;
    if (!state_.compare_exchange_strong(expected, kFilling, std::memory_order_acquire)) return false;
    outcome_.emplace(std::move(outcome));
    // Published only after the outcome is in place. The release pairs with the acquire load in
    // `outcome()`, so a reader that sees `kFilled` also sees the complete outcome.
    state_.store(kFilled, std::memory_order_release);
    return true;
}

// Null while empty and also while a fill is under way. The pointer refers into this object, so it
// must not outlive the state; `fill` does not change the outcome after it is set.
const RecordingOutcome* MultistemRecordingReceiptState::outcome() const noexcept {
    if (state_.load(std::memory_order_acquire) != kFilled) return nullptr;
    return &*outcome_;
}

// --- SessionMultistemEndpointCoordinator ---

SessionMultistemEndpointCoordinator::SessionMultistemEndpointCoordinator(std::filesystem::path recording_root,
                                                                         std::string recording_group_id)
    : recording_root_(std::move(recording_root)),
      recording_group_id_(std::move(recording_group_id)),
      receipt_(std::make_shared<MultistemRecordingReceiptState>()) {}

// Endpoints that name this coordinator's group all get the same key; one with a missing or
// different group id is refused.
util::Result<endpoint::PreparationGroupKey, EndpointFailure> SessionMultistemEndpointCoordinator::preparation_group(
    graph::RouteId route, const EndpointPrepareContext& context) const {
    // The key depends on the configuration alone, so the route is not used.
    static_cast<void>(route);
    const std::optional<std::string_view> group_id = context.configuration.get(recording_group_config_key);
    if (!group_id) return util::fail(prepare_failure(std::string(missing_group_text)));
    if (*group_id != recording_group_id_) {
        return util::fail(prepare_failure(fmt::format("recording endpoint belongs to group {}, expected {}",
                                                      util::debug_quote(*group_id),
                                                      util::debug_quote(recording_group_id_))));
    }
    return endpoint::PreparationGroupKey::named(recording_group_id_);
}

// All or nothing: each input becomes one stem of the job, in input order, or the first refusal
// ends the call. The first input supplies the session id and timeline origin the others must
// match.
endpoint::PreparedDriverResult SessionMultistemEndpointCoordinator::prepare(std::vector<EndpointPortInput> inputs) {
    // Returning early drops `inputs` and `job`, which releases every receiver, taken or not.
    if (inputs.empty()) return util::fail(prepare_failure("recording group must contain at least one endpoint"));
    // A copy, not a reference: the loop takes every input apart, the first included, and later
    // inputs are still compared with this context.
    const EndpointPrepareContext group = inputs.front().context;
    SessionRecorderJob job{.recording_root = recording_root_,
                           .recording_group_id = recording_group_id_,
                           .session_id = group.session_id,
                           .session_timeline_origin_ns = group.session_timeline_origin_ns,
                           .stems = {}};
    job.stems.reserve(inputs.size());
    GroupSoFar seen;
    for (EndpointPortInput& input : inputs) {
        auto accepted = check_input(input, group, recording_group_id_, seen);
        if (!accepted) return util::fail(std::move(accepted.error()));
        // Recorded only after the input is accepted, otherwise it would count as a duplicate of
        // itself, and before `into_parts` consumes the input whose context is read here.
        seen.endpoints.push_back(input.context.endpoint_id);
        seen.stems.push_back(accepted->stem);
        seen.routes.push_back(input.context.route_id);
        // Copied, since the accepted label itself moves into the job below.
        seen.labels.push_back(accepted->label);
        endpoint::EndpointPortInputParts parts = std::move(input).into_parts();
        // The `std::get` relies on the receiver check in `check_input`.
        job.stems.push_back({.receiver = std::get<runtime::plan::EndpointAudioReceiver>(std::move(parts.receiver)),
                             .label = std::move(accepted->label),
                             .stem_id = accepted->stem.value(),
                             .sample_rate_hz = accepted->spec.sample_rate_hz,
                             .channels = accepted->spec.channels,
                             .captured = accepted->captured});
    }
    // The coordinator's own receipt is passed on, and the running endpoint fills it at the end. It
    // takes one outcome, so a second recording finalized through the same coordinator reports a
    // failure.
    return std::make_unique<PreparedSessionMultistemEndpoint>(std::move(job), receipt_);
}

// --- PreparedSessionMultistemEndpoint ---

PreparedSessionMultistemEndpoint::PreparedSessionMultistemEndpoint(
    SessionRecorderJob job, std::shared_ptr<MultistemRecordingReceiptState> receipt) noexcept
    : job_(std::move(job)), receipt_(std::move(receipt)) {}

// Checks for existing output, then claims the directory, then spawns the worker. Each failure is
// reported with the Start stage, and the job is used up by a start that reaches the worker.
util::Result<std::unique_ptr<endpoint::RunningEndpointDriver>, EndpointFailure> PreparedSessionMultistemEndpoint::start(
    const endpoint::EndpointStartGate& gate) && {
    // A recording never writes over another: refused here, before the thread could create anything.
    for (const std::filesystem::path& taken : {session_directory(job_.recording_root, job_.session_id),
                                               pending_marker_path(job_.recording_root, job_.session_id)}) {
        // Either entry is enough to refuse, the session directory or the pending marker; the error
        // names the one found.
        if (path_exists(taken)) {
            return util::fail(EndpointFailure(EndpointFailureStage::Start,
                                              RecorderError(recorder_error::OutputExists{taken}).to_string()));
        }
    }
    // Taken now, before the session commits: a root that cannot hold the recording refuses the
    // start, and of two recordings of one root the second is refused here rather than at its stop.
    auto claim = SessionDirectoryClaim::claim(job_.recording_root, job_.session_id);
    if (!claim) return util::fail(EndpointFailure(EndpointFailureStage::Start, claim.error().to_string()));
    // The claim has to be in the job before the job moves, so that it passes to the worker instead
    // of ending with this call.
    job_.claim.emplace(std::move(*claim));
    // `job_` is moved from here on; nothing below may read it.
    auto worker = SessionRecorderWorker::spawn(std::move(job_), gate);
    if (!worker) return util::fail(EndpointFailure(EndpointFailureStage::Start, std::move(worker.error())));
    return std::make_unique<RunningSessionMultistemEndpoint>(receipt_, std::move(*worker));
}

// Clearing the stems releases their receivers now rather than when this object is destroyed. The
// directory claim is taken only in `start`, so there is none to give back.
endpoint::EndpointResult PreparedSessionMultistemEndpoint::cancel_preparation() && {
    job_.stems.clear();
    return {};
}

// --- RunningSessionMultistemEndpoint ---

RunningSessionMultistemEndpoint::RunningSessionMultistemEndpoint(
    std::shared_ptr<MultistemRecordingReceiptState> receipt, SessionRecorderWorker worker) noexcept
    : receipt_(std::move(receipt)), worker_(std::move(worker)) {}

// `worker_` is empty once `join_and_finalize` has run; the observations are then the default ones.
EndpointDriverObservations RunningSessionMultistemEndpoint::observations() const {
    return worker_ ? worker_->observations() : EndpointDriverObservations{};
}

// Losses reported after finalization are dropped.
void RunningSessionMultistemEndpoint::note_source_losses(std::span<const endpoint::EndpointSourceLoss> losses) {
    if (worker_) worker_->note_source_losses(losses);
}

// Success here says nothing about the recording; its result comes from `join_and_finalize`. After
// finalization the request does nothing.
endpoint::EndpointResult RunningSessionMultistemEndpoint::request_stop() {
    if (worker_) worker_->request(SessionRecorderRequest::Stop);
    return {};
}

endpoint::EndpointResult RunningSessionMultistemEndpoint::request_shutdown(endpoint::EndpointShutdownMode mode) {
    if (worker_) {
        // Only Abort becomes Shutdown; any other mode asks for the same Stop as `request_stop`.
        worker_->request(mode == endpoint::EndpointShutdownMode::Abort ? SessionRecorderRequest::Shutdown
                                                                       : SessionRecorderRequest::Stop);
    }
    return {};
}

// Joins the worker, turns its ending into a result with totals, and leaves the full outcome in the
// receipt. A failed recording fills the receipt too, so its details can be read there beside the
// shortened failure text.
endpoint::EndpointFinalizationOutcome RunningSessionMultistemEndpoint::join_and_finalize() && {
    if (!worker_) {
        return {util::fail(finalize_failure("Session multistem recorder was already finalized")), one_failure()};
    }
    SessionRecorderWorker worker = std::move(*worker_);
    // Moving out of an optional leaves it engaged, so the reset is what makes a second call report
    // "already finalized". It comes before the join, so a failed join cannot be tried again
    // either.
    worker_.reset();
    auto joined = worker.join();
    if (!joined) {
        const char* text = joined.error() == SessionRecorderWorker::JoinError::HandleConsumed
                               ? "Session multistem recorder join handle was already consumed"
                               : "Session multistem recorder worker panicked";
        return {util::fail(finalize_failure(text)), one_failure()};
    }
    // The recorder never began: success with default observations, and the receipt stays empty, so
    // its `outcome()` keeps returning null.
    if (std::holds_alternative<SessionRecorderNotStarted>(*joined)) return {{}, {}};

    RecordingOutcome& outcome = std::get<SessionRecorderFinished>(*joined).outcome;
    // The totals are taken while the outcome is still whole; it moves into the receipt at the end.
    endpoint::EndpointFinalizationOutcome result{{}, recording_totals(outcome)};
    // What a cancel discarded is what it asked for: the manifest names it, the endpoint does not fail.
    if (outcome.failed_beyond_cancel()) {
        std::string text;
        // Puts the separator only between entries: "a" and "b" become "a; b", and a single error
        // stands alone.
        auto add = [&text](const std::string& error) {
            if (!text.empty()) text += "; ";
            text += error;
        };
        for (const std::string& error : outcome.errors) add(error);
        // Stem errors are used only when the recording lists none of its own. If no stem has one
        // either, the general text below keeps the failure from being empty.
        if (text.empty()) {
            for (const RecordingStemOutcome& stem : outcome.stems) {
                if (stem.error) add(*stem.error);
            }
        }
        if (text.empty()) text = "multistem recording finalized incomplete";
        result.result = util::fail(finalize_failure(std::move(text)));
    }
    // Must stay after the last read of `outcome`, which is moved here. If the receipt was already
    // filled, that failure replaces any result set above.
    if (!receipt_->fill(std::move(outcome))) {
        result.result = util::fail(finalize_failure("multistem recording receipt was already finalized"));
        // Adds to the failures already in the totals; at the largest value the count stays there
        // instead of wrapping to 0.
        result.observations.failures_total = util::saturating_add<std::uint64_t>(result.observations.failures_total, 1);
    }
    return result;
}

}  // namespace tindervox::recording
