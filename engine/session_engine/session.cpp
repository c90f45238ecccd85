// The public session: its registration lists, pushed PCM sources, the start path from settings to a
// running session, and the running session's calls and release.
#include "engine/session_engine/session.h"

#include <iterator>
#include <set>
#include <stdexcept>
#include <utility>

#include "engine/capture/backend/desktop_backend.h"
#include "engine/recording/session_directory_claim.h"
#include "engine/runtime/pcm_input/source.h"
#include "engine/runtime/plan/recording_declaration.h"

namespace tindervox {

namespace {

namespace draft = session::declaration::draft;
namespace lifecycle = session::lifecycle;
namespace pcm = session::extensions::audio_input;
using util::PoisonableMutex;

// The polled-audio settings every facade session starts with.
constexpr endpoint::polled_audio::PolledAudioEndpointConfig facade_polled_audio{32, 8, 4};

// Any value other than Ms20 counts as 10 ms, so a new duration needs its own case here or the
// frame size `pcm_source` computes from it would be wrong.
std::uint32_t frame_duration_ms(AudioFrameDuration duration) { return duration == AudioFrameDuration::Ms20 ? 20 : 10; }

// A list behind a lock of its own that remembers when a holder unwound.
template <class T>
struct GuardedList {
    // Each list has its own lock, so registering an operator does not wait for someone registering
    // a source. The users below refuse a poisoned lock instead of reading a list whose holder
    // unwound halfway through a change.
    mutable PoisonableMutex mutex;
    // Read and changed only while a guard on `mutex` is alive.
    std::vector<T> items;
};

// The error for a registration list whose lock is found poisoned at start; the message says which
// list it was.
SessionStartError host_setup_failure(std::string_view message) {
    return SessionStartError(SessionStartErrorKind::HostSetupFailed, std::string(message));
}

// A start that fails after its session ran (and was stopped again), or that was cancelled, leaves
// nothing of it behind, as a start that fails earlier gives back the directory it took: the
// recording's session directory, the directories of the recording root it created, and the trace
// file go.
void remove_files_of_failed_start(const std::shared_ptr<recording::MultistemRecordingReceiptState>& recording,
                                  std::optional<lifecycle::trace::SessionTraceRecorder>& trace) {
    // Nothing is removed when the session has no recording or when its receipt holds no outcome:
    // only the outcome knows the session directory and which root directories were created.
    if (const recording::RecordingOutcome* outcome = recording ? recording->outcome() : nullptr) {
        recording::remove_recording_directories(outcome->session_dir, outcome->created_root_directories);
    }
    // The recorder is finished before its file is removed, so that it is done with the path by
    // then. The result of finishing no longer matters for a file about to go.
    if (trace) {
        (void)trace->finish();
        // The overload taking an error code does not throw when the removal fails, so the caller
        // still gets to return the start error that brought it here.
        std::error_code ignored;
        std::filesystem::remove(trace->path(), ignored);
    }
}

}  // namespace

// All that a session gathers before it starts. The session's methods are const yet change this
// state, because they reach it through a pointer; `start_cancellable` takes the whole object away
// and empties the lists into the host builder.
struct Session::State {
    State(draft::Session draft_session, SessionBuilder builder)
        : draft(std::move(draft_session)), settings(std::move(builder)) {}

    draft::Session draft;
    SessionBuilder settings;
    GuardedList<EndpointExtensionRegistration> endpoints;
    GuardedList<std::shared_ptr<graph::operators::AsyncOperatorFactory>> operators;
    GuardedList<std::shared_ptr<session::extensions::source::SourceFactory>> sources;
    GuardedList<runtime::sidecar::SidecarProcessSpec> sidecars;
    // Guards `audio_input` from its creation through every reservation and binding. `pcm_source`
    // holds it while `append` locks `sources`, so code that needs both locks must take this one
    // first.
    mutable PoisonableMutex audio_input_mutex;
    // Null until the first `pcm_source` call. The same factory object is also an entry of
    // `sources`, which is how the engine gets it at start.
    std::shared_ptr<pcm::AudioInputFactory> audio_input;

    // The list taken out of its lock, or none when the lock is poisoned.
    template <class T>
    static std::optional<std::vector<T>> take(GuardedList<T>& list) {
        auto guard = list.mutex.lock();
        if (guard.poisoned()) return std::nullopt;
        // The exchange leaves an empty list behind, so a second take gives an empty vector. None
        // is kept for a poisoned lock alone.
        return std::exchange(list.items, {});
    }
    template <class T, class E>
    static util::Result<void, E> append(GuardedList<T>& list, T item, E poisoned) {
        // The item was taken by value, so on a poisoned lock it is destroyed with the call.
        // `poisoned` is the caller's own error, which lets lists with different error types share
        // this one function.
        auto guard = list.mutex.lock();
        if (guard.poisoned()) return util::fail(poisoned);
        list.items.push_back(std::move(item));
        return {};
    }
};

Session SessionBuilder::build() && {
    auto created = draft::Session::create();
    // This function returns a plain session with no room for an error, so a draft that cannot be
    // created is reported by throwing.
    if (!created) throw std::length_error(created.error().to_string());
    // The settings are moved out of the builder into the state, which is why `build` can only be
    // called on an rvalue.
    return Session(std::make_unique<Session::State>(std::move(*created), std::move(*this)));
}

Session::Session(std::unique_ptr<State> state) noexcept : state_(std::move(state)) {}
// Defined here, like the destructor, because destroying the owned `State` needs its full
// definition, which is in this file.
Session::Session(Session&&) noexcept = default;
Session::~Session() = default;

// Needs a session that still owns its state: moving from it or starting it leaves `state_` null,
// and this holds for the other calls below as well.
std::uint64_t Session::session_id() const noexcept { return state_->draft.session_id().value(); }

const draft::Session& Session::draft() const noexcept { return state_->draft; }

util::Result<draft::SourceInstanceHandle, session::error::SessionError> Session::source(
    std::string source_type_id, session::declaration::spec::SourceConfiguration configuration) const {
    return state_->draft.source(std::move(source_type_id), std::move(configuration));
}

util::Result<draft::StemHandle, session::error::SessionError> Session::capture(
    session::declaration::selector::Source source) const {
    return state_->draft.capture(std::move(source));
}

util::Result<draft::EndpointHandle, session::error::SessionError> Session::endpoint(
    session::declaration::endpoint::EndpointDescriptor descriptor) const {
    return state_->draft.endpoint(std::move(descriptor));
}

util::Result<draft::OperatorInstanceHandle, session::error::SessionError> Session::add_operator(draft::Operator op) const {
    return state_->draft.add_operator(std::move(op));
}

util::Result<draft::EndpointHandle, session::error::SessionError> Session::polled_audio() const {
    return state_->draft.polled_audio();
}

util::Result<PcmSource, pcm::AudioInputError> Session::pcm_source(const pcm::AudioInputConfig& config) const {
    namespace e = pcm::audio_input_error;
    const SessionBuilder& settings = state_->settings;
    // The frame size is part of the format: a pushed frame of another length would only fail at
    // compile, far from its cause.
    const std::uint64_t session_frame_samples =
        std::uint64_t{settings.sample_rate_hz} * frame_duration_ms(settings.frame_duration) / 1000;
    // Rate, channels and frame length must all match the session exactly. At 48000 Hz with 20 ms
    // frames the length must be 48000 * 20 / 1000 = 960; at 44100 Hz with 10 ms frames it must be
    // 441.
    if (config.sample_rate_hz() != settings.sample_rate_hz || config.channels() != settings.channels ||
        config.frame_samples() != session_frame_samples) {
        return util::fail(pcm::AudioInputError(e::FormatMismatch{}));
    }
    // Held until the function returns, so two threads declaring their first pushed source cannot
    // both create a factory, and a reservation and its binding are not interleaved with another
    // call's.
    auto slot = state_->audio_input_mutex.lock();
    if (slot.poisoned()) return util::fail(pcm::AudioInputError(e::RegistrationUnavailable{}));
    if (!state_->audio_input) {
        auto factory = pcm::AudioInputFactory::create(config);
        if (!factory) return util::fail(std::move(factory.error()));
        // The factory enters the source list before it enters the slot. If the list refuses it,
        // the slot stays null and a later call tries again, instead of binding inputs to a factory
        // the engine would never be given.
        auto appended = State::append(state_->sources, std::shared_ptr<session::extensions::source::SourceFactory>(*factory),
                                      pcm::AudioInputError(e::RegistrationUnavailable{}));
        if (!appended) return util::fail(std::move(appended.error()));
        state_->audio_input = std::move(*factory);
    }
    // Reserved before anything is declared, so a refusal here leaves the draft as it was. Until
    // `bind` takes it, the reservation is a local value that any early return destroys.
    auto reservation = state_->audio_input->reserve(config);
    if (!reservation) return util::fail(std::move(reservation.error()));
    auto type_id = session::extensions::source::SourceTypeId::create(pcm::pcm_source_type_id);
    if (!type_id) return util::fail(pcm::AudioInputError(e::InvalidIdentity{type_id.error()}));
    // Every pushed source is declared under the same type id with an empty configuration; what
    // tells them apart is the source id of the instance, used as the key below.
    auto instance = state_->draft.source(std::string(type_id->text()), {});
    if (!instance) return util::fail(pcm::AudioInputError(e::DeclarationFailed{std::move(instance.error())}));
    // The driver finds its pending input under the source's id.
    const graph::SourceInstanceId key(instance->source_id());
    pcm::AudioInput input = state_->audio_input->bind(key, std::move(*reservation));
    auto output = instance->output(std::string(pcm::audio_output_name));
    if (!output) {
        // The input is already bound under this key, so it has to be withdrawn before the failure
        // is returned.
        state_->audio_input->cancel(key);
        return util::fail(pcm::AudioInputError(e::DeclarationFailed{std::move(output.error())}));
    }
    return PcmSource{std::move(input), std::move(*output)};
}

util::Result<void, SessionSourceError> Session::register_source(
    std::shared_ptr<session::extensions::source::SourceFactory> factory) const {
    // Only the lock can make this fail. The factory is not looked at until `start_cancellable`
    // gives it to the engine, and a refusal there becomes a start error; operators and sidecars
    // are handled the same way.
    return State::append(state_->sources, std::move(factory), SessionSourceError::LockPoisoned);
}

util::Result<void, SessionOperatorError> Session::register_operator(
    std::shared_ptr<graph::operators::AsyncOperatorFactory> factory) const {
    return State::append(state_->operators, std::move(factory), SessionOperatorError::LockPoisoned);
}

util::Result<void, SessionSidecarError> Session::register_sidecar(runtime::sidecar::SidecarProcessSpec spec) const {
    return State::append(state_->sidecars, std::move(spec), SessionSidecarError::LockPoisoned);
}

util::Result<void, SessionEndpointError> Session::register_endpoint(
    std::string operator_id, std::shared_ptr<graph::NodeDefinition> definition,
    std::shared_ptr<endpoint::EndpointDriverFactory> factory) const {
    namespace e = session_endpoint_error;
    // Read before `definition` is moved into the list, and used by the second loop. The definition
    // must not be null.
    const graph::NodeTypeId type_id = definition->descriptor().type_id();
    auto guard = state_->endpoints.mutex.lock();
    if (guard.poisoned()) return util::fail(SessionEndpointError(e::LockPoisoned{}));
    auto& items = state_->endpoints.items;
    // The operator ids are checked over the whole list before any node type. With (a, T1) and (b,
    // T2) registered, adding (b, T1) is refused as a taken operator id, although the first entry
    // already clashes on its type.
    for (const auto& registered : items) {
        if (registered.operator_id == operator_id) {
            return util::fail(SessionEndpointError(e::OperatorIdTaken{std::move(operator_id)}));
        }
    }
    for (const auto& registered : items) {
        if (registered.definition->descriptor().type_id() == type_id) {
            return util::fail(SessionEndpointError(e::NodeTypeIdTaken{std::string(type_id.text())}));
        }
    }
    // Reached with the lock still held since the checks, so no other thread can have registered
    // the same id in between.
    items.push_back({std::move(operator_id), std::move(definition), std::move(factory)});
    return {};
}

util::Result<void, ExtensionBatchRefusal> Session::register_extension_batch(ExtensionRegistrationBatch batch) const {
    using Kind = ExtensionBatchRefusal::Kind;
    // The three guards live until the return, so checking and adding are one step for other
    // threads. The order is sources, operators, endpoints; code that takes several of these locks
    // must keep it, or two threads could wait for each other.
    auto sources = state_->sources.mutex.lock();
    if (sources.poisoned()) return util::fail(ExtensionBatchRefusal{Kind::LockPoisoned, "source"});
    auto operators = state_->operators.mutex.lock();
    if (operators.poisoned()) return util::fail(ExtensionBatchRefusal{Kind::LockPoisoned, "operator"});
    auto endpoints = state_->endpoints.mutex.lock();
    if (endpoints.poisoned()) return util::fail(ExtensionBatchRefusal{Kind::LockPoisoned, "endpoint extension"});

    // One set for all three kinds: a source type id in the batch is also refused when an operator
    // or endpoint already has that text. The transparent comparator lets `refuse` look up a string
    // view without building a string.
    std::set<std::string, std::less<>> taken;
    for (const auto& factory : state_->sources.items) taken.emplace(factory->manifest().source_type_id().text());
    for (const auto& factory : state_->operators.items) taken.emplace(factory->manifest().operator_id());
    for (const auto& extension : state_->endpoints.items) taken.emplace(extension.operator_id);
    const auto refuse = [&](std::string_view id) -> std::optional<ExtensionBatchRefusal> {
        if (taken.contains(id)) return ExtensionBatchRefusal{Kind::IdTaken, std::string(id)};
        return std::nullopt;
    };
    // All three checks come before the first insertion, so a refused batch leaves every list
    // unchanged. The first taken id found, in the order sources, operators, endpoints, is the one
    // reported.
    for (const auto& factory : batch.sources) {
        if (auto refused = refuse(factory->manifest().source_type_id().text())) return util::fail(std::move(*refused));
    }
    for (const auto& factory : batch.operators) {
        if (auto refused = refuse(factory->manifest().operator_id())) return util::fail(std::move(*refused));
    }
    for (const auto& extension : batch.endpoints) {
        if (auto refused = refuse(extension.operator_id)) return util::fail(std::move(*refused));
    }

    auto append = [](auto& items, auto& added) {
        // The entries are moved out of the batch, which this function owns because it took it by
        // value.
        items.insert(items.end(), std::make_move_iterator(added.begin()), std::make_move_iterator(added.end()));
    };
    append(state_->sources.items, batch.sources);
    append(state_->operators.items, batch.operators);
    append(state_->endpoints.items, batch.endpoints);
    return {};
}

// Settings and lists go into a host builder, the built host compiles the draft, and the compiled
// plan is started and wrapped into a `RunningSession`. A step that fails before the start call
// returns at once and leaves the trace file in place; `remove_files_of_failed_start` is used only
// from the start call on.
util::Result<RunningSession, SessionStartError> Session::start_cancellable(SessionStartCancellation cancellation) && {
    namespace he = lifecycle::session_engine_host_build_error;
    // The session is consumed whatever the outcome; what the start made is released on the way out
    // in reverse order.
    std::unique_ptr<State> state = std::move(state_);
    // Refers into `state`, which therefore has to stay alive until the function returns.
    const SessionBuilder& settings = state->settings;

    // 1. The trace, before anything else, so that a start that fails later is traced too.
    std::optional<lifecycle::trace::SessionTraceRecorder> trace;
    // Without a path the optional stays empty, and each later step that uses the trace allows for
    // that.
    if (settings.trace_path) {
        auto started = lifecycle::trace::SessionTraceRecorder::start(
            *settings.trace_path, state->draft.session_id().value(), settings.trace_capacity_records);
        if (!started) {
            return util::fail(SessionStartError(SessionStartErrorKind::TraceRecorderSetupFailed,
                                                fmt::format("Session trace setup failed: {}", started.error())));
        }
        trace.emplace(std::move(*started));
    }

    // 2.
    auto declares_recording = runtime::plan::declares_multistem_recording(state->draft);
    // This tests whether the question could be answered, not the answer. The answer itself is read
    // further down, once it is known whether the host has a recording receipt.
    if (!declares_recording) {
        return util::fail(SessionStartError::from(lifecycle::SessionEngineStartError(
            lifecycle::session_engine_start_error::Freeze{std::move(declares_recording.error())})));
    }

    // 3.
    const bool twenty_ms = settings.frame_duration == AudioFrameDuration::Ms20;
    SharedCaptureBackend application;
    SharedCaptureBackend microphone;
    if (settings.capture_backends) {
        application = settings.capture_backends->application;
        microphone = settings.capture_backends->microphone;
    } else {
        // A single desktop backend serves both roles, so application and microphone captures go
        // through the same object. Backends given in the settings may be two different ones.
        auto desktop = std::make_shared<capture::platform::macos::session_backend::DesktopCaptureBackend>(twenty_ms);
        application = desktop;
        microphone = desktop;
    }
    auto builder = lifecycle::SessionEngineHostBuilder::with_capture_backends_and_audio_frame_duration(
        lifecycle::SessionRuntimeOptions::facade_defaults(settings.sample_rate_hz, settings.channels), twenty_ms,
        std::move(application), std::move(microphone));
    if (!builder) return util::fail(SessionStartError::from(builder.error()));

    // 4. The host keeps its own receipt; this copy is not needed.
    if (auto registered = builder->register_polled_audio_endpoint(facade_polled_audio); !registered) {
        return util::fail(SessionStartError::from(registered.error()));
    }

    // 5. to 8.: the lists, in the order endpoints, operators, sources, sidecars.
    auto endpoints = State::take(state->endpoints);
    // None means a poisoned lock. An empty list is fine and simply registers nothing.
    if (!endpoints) return util::fail(host_setup_failure("endpoint registration state unavailable"));
    for (auto& extension : *endpoints) {
        auto registered = builder->engine().register_endpoint(std::move(extension.operator_id),
                                                              std::move(extension.definition),
                                                              std::move(extension.factory));
        if (!registered) {
            return util::fail(SessionStartError::from(
                lifecycle::SessionEngineHostBuildError(he::EndpointExtension{std::move(registered.error())})));
        }
    }
    auto operators = State::take(state->operators);
    if (!operators) return util::fail(host_setup_failure("operator registration state unavailable"));
    for (auto& factory : *operators) {
        if (auto registered = builder->register_async_operator(std::move(factory)); !registered) {
            return util::fail(SessionStartError::from(registered.error()));
        }
    }
    // If `pcm_source` was ever called, its factory is one of these entries, so pushed audio needs
    // no registration step of its own.
    auto sources = State::take(state->sources);
    if (!sources) return util::fail(host_setup_failure("source registration state unavailable"));
    for (auto& factory : *sources) {
        if (auto registered = builder->engine().register_source_factory(std::move(factory)); !registered) {
            return util::fail(SessionStartError::from(registered.error()));
        }
    }
    auto sidecars = State::take(state->sidecars);
    if (!sidecars) return util::fail(host_setup_failure("sidecar registration state unavailable"));
    for (auto& spec : *sidecars) {
        if (auto registered = builder->register_sidecar_process(std::move(spec)); !registered) {
            return util::fail(SessionStartError::from(registered.error()));
        }
    }

    // 9., 10.
    if (trace) builder->engine().set_trace(trace->handle());
    // A recording root may be set without any recording route in the draft. The opposite case,
    // routes without a root, is refused after the host is built.
    if (settings.recording_root) {
        if (auto registered = builder->register_multistem_recording(*settings.recording_root); !registered) {
            return util::fail(SessionStartError::from(registered.error()));
        }
    }

    // 11.
    auto host = std::move(*builder).build();
    if (!host) return util::fail(SessionStartError::from(host.error()));

    // 12.
    std::shared_ptr<recording::MultistemRecordingReceiptState> recording;
    // The receipt is taken whenever the host has one, even if the draft declares no recording.
    // Only a draft that does declare one fails for lack of it.
    if (!(*host)->recording_receipts().empty()) {
        recording = (*host)->recording_receipts().front();
    } else if (*declares_recording) {
        return util::fail(SessionStartError(SessionStartErrorKind::MissingRecordingConfiguration,
                                            "recording routes require an explicit Session recording root"));
    }

    // 13.
    auto compiled = (*host)->engine()->compile(state->draft);
    if (!compiled) return util::fail(SessionStartError::from(compiled.error()));

    // 14.
    if ((*host)->polled_audio_receipts().empty()) {
        // The endpoint was registered in step 4, but `front` on an empty list would be undefined
        // behaviour, so the list is checked first.
        return util::fail(SessionStartError(SessionStartErrorKind::MissingAudioReceipt,
                                            "native Session host did not retain its bounded audio receipt"));
    }
    endpoint::polled_audio::PolledAudioReceipt audio = (*host)->polled_audio_receipts().front();

    // 15.
    const SessionStartCancellation caller = cancellation;
    // `cancellation` is moved into the call, so `caller` is the copy that can still be asked
    // afterwards whether a cancellation came.
    auto started = (*host)->start_compiled_cancellable(std::move(*compiled), std::move(cancellation));
    // Three cases remove the files: the session had run, the failure is a cancellation, or the
    // caller cancelled while something else failed. A device error before the session ran, with no
    // cancellation, meets none of them and keeps its trace.
    if (!started) {
        // A start that failed before its session ran keeps the trace of why, unless its caller gave up
        // on it: also when the start failed otherwise after the caller's cancellation came.
        if (started.error().session_ran() || started.error().cancelled() || caller.is_cancelled()) {
            remove_files_of_failed_start(recording, trace);
        }
        return util::fail(SessionStartError::from(started.error()));
    }

    // 16.
    auto events = started->take_event_receiver();
    if (!events) {
        // The session is already running here, so it is stopped before its files are removed.
        // Recording the outcome marks the stop as done; if an outcome is already there, no second
        // stop is made.
        if (!started->stop_outcome()) started->set_stop_outcome(started->stop_once(false));
        remove_files_of_failed_start(recording, trace);
        return util::fail(SessionStartError(SessionStartErrorKind::MissingEventReceiver,
                                            "running Session did not retain its event receiver"));
    }

    // 17.
    return RunningSession(RunningSession::Parts{std::move(*host), std::move(*started), std::move(*events),
                                                std::move(audio), std::move(recording), std::move(trace)});
}

// `engine_` and `captures_` are read through `parts.host`, which the last initializer moves away.
// Members are initialised in the order the class declares them, not the order of this list, so
// `host_` has to be declared after both.
RunningSession::RunningSession(Parts parts)
    : engine_(parts.host->engine()),
      captures_(parts.host->captures()),
      trace_(std::move(parts.trace)),
      recording_(std::move(parts.recording)),
      audio_(std::move(parts.audio)),
      events_(std::move(parts.events)),
      session_(std::move(parts.session)),
      host_(std::move(parts.host)) {}

RunningSession::RunningSession(RunningSession&&) noexcept = default;

// The members' own order releases the host first, then the lifecycle session, which stops itself
// when nobody did; the trace recorder finishes its file as it goes.
RunningSession::~RunningSession() = default;

std::uint64_t RunningSession::session_id() const noexcept { return session_->session_id(); }

void RunningSession::OperatorCancels::request() const noexcept {
    // Flags are only ever raised, so repeated requests change nothing. The release store makes
    // what this thread wrote before visible to a thread that reads the flag with acquire.
    for (const auto& flag : flags_) flag->store(true, std::memory_order_release);
}

session::lifecycle::events::SessionLifecycleState RunningSession::LifecycleWatch::state() const noexcept {
    // A watch without a handle, such as one taken when there was no session to ask, reads as
    // stopped, so a loop waiting for the end does not wait forever.
    if (!state_) return session::lifecycle::events::SessionLifecycleState::Stopped;
    return static_cast<session::lifecycle::events::SessionLifecycleState>(state_->load(std::memory_order_acquire));
}

RunningSession::LifecycleWatch RunningSession::lifecycle_watch() const {
    LifecycleWatch watch;
    if (session_) watch.state_ = session_->lifecycle_state_handle();
    return watch;
}

RunningSession::Arrivals RunningSession::arrivals() const {
    Arrivals arrivals;
    // Whatever is absent is left empty in the result, and `ring_all` skips a missing audio or
    // event entry.
    if (audio_.shared()) arrivals.audio = audio_.shared()->arrivals();
    if (events_) arrivals.events = events_->arrivals();
    if (session_) {
        for (const runtime::sidecar::SidecarHost& host : session_->sidecars()) {
            arrivals.sidecars.emplace_back(host.id(), host.shared_state()->inbound_arrivals);
        }
    }
    return arrivals;
}

void RunningSession::Arrivals::ring_all() const noexcept {
    if (audio) audio->ring_all();
    if (events) events->ring_all();
    // Sidecar entries are rung without a check, so every pointer stored in `sidecars` must be
    // non-null.
    for (const auto& [id, sidecar] : sidecars) sidecar->ring_all();
}

RunningSession::OperatorCancels RunningSession::operator_cancels() const {
    OperatorCancels cancels;
    // The flags are collected now, so a later `request` works on them directly and does not go
    // through this object.
    if (session_) cancels.flags_ = session_->operator_cancel_flags();
    return cancels;
}

util::Result<std::optional<endpoint::polled_audio::PolledAudioBatchLease>, endpoint::polled_audio::PolledAudioPollError>
RunningSession::wait_audio(std::chrono::nanoseconds timeout) const {
    // There are three results: an error, a success holding no batch, and a success holding a
    // lease. `try_poll_audio` has no empty success.
    return audio_.wait_poll(timeout);
}

util::Result<endpoint::polled_audio::PolledAudioBatchLease, endpoint::polled_audio::PolledAudioPollError>
RunningSession::try_poll_audio() const {
    return audio_.try_poll();
}

std::uint64_t RunningSession::audio_discarded_output_frames_total() const noexcept {
    return audio_.discarded_output_frames_total();
}

std::expected<lifecycle::events::SessionEvent, util::TryRecvError> RunningSession::try_recv_event() {
    return events_->try_recv();
}

const recording::RecordingOutcome* RunningSession::recording_outcome() const noexcept {
    // Null means either that the session records nothing or that the receipt holds no outcome;
    // callers cannot tell the two apart here.
    return recording_ ? recording_->outcome() : nullptr;
}

std::optional<std::uint64_t> RunningSession::route_discarded_output_frames_total(
    graph::RouteId route_id) const noexcept {
    return session_->route_discarded_output_frames_total(route_id);
}

std::optional<lifecycle::SessionMetricsSnapshot> RunningSession::metrics_snapshot() const {
    // The event counters come from the receiver kept here, because the start took it out of the
    // lifecycle session.
    return host_->metrics_snapshot(*events_->counters(), 0, &*session_);
}

std::vector<lifecycle::running::SessionSidecarMetrics> RunningSession::sidecar_metrics() const {
    return session_->sidecar_metrics();
}

std::vector<lifecycle::running::SessionOperatorMetrics> RunningSession::operator_metrics() const {
    return session_->operator_metrics();
}

std::vector<lifecycle::running::SessionAudioReentryMetrics> RunningSession::audio_reentry_metrics() const {
    return session_->audio_reentry_metrics();
}

std::vector<lifecycle::running::SessionDerivedRouteMetrics> RunningSession::derived_route_metrics() const {
    return session_->derived_route_metrics();
}

std::vector<lifecycle::running::SessionExternalSourceMetrics> RunningSession::external_source_metrics() const {
    return session_->external_source_metrics();
}

util::Result<lifecycle::running::SessionSourceReplacement, lifecycle::running::SessionSourceReplacementError>
RunningSession::replace_microphone_source(graph::StemId stem_id, std::optional<std::string> device_id) {
    // The microphone backend is the one read from the host when this object was built, so a
    // replacement uses the session's own backend, including one supplied through the settings.
    return session_->replace_microphone_source(stem_id, std::move(device_id), *captures_.microphone);
}

util::Result<lifecycle::running::SessionSourceReplacement, lifecycle::running::SessionSourceReplacementError>
RunningSession::reopen_microphone_source(graph::StemId stem_id, std::optional<std::string> device_id) {
    return session_->reopen_microphone_source(stem_id, std::move(device_id), *captures_.microphone);
}

util::Result<std::optional<runtime::sidecar::SidecarMessage>, runtime::sidecar::SidecarHostError>
RunningSession::try_receive_sidecar_signal(std::uint64_t sidecar_id) {
    runtime::sidecar::SidecarHost* host = session_->sidecar(sidecar_id);
    // An id that belongs to none of this session's sidecars gives a null host and is answered with
    // an error naming the id.
    if (host == nullptr) {
        return util::fail(runtime::sidecar::SidecarHostError{runtime::sidecar::host_error::ForeignProcessId{sidecar_id}});
    }
    return host->try_receive_signal();
}

util::Result<void, runtime::sidecar::SidecarHostError> RunningSession::try_send_sidecar_signal(
    std::uint64_t sidecar_id, runtime::sidecar::SidecarMessage message) {
    return session_->try_send_sidecar_signal(sidecar_id, std::move(message));
}

SessionStopResult RunningSession::stop() { return stop_with(false); }

SessionStopResult RunningSession::cancel() { return stop_with(true); }

SessionStopResult RunningSession::stop_with(bool cancel) {
    // The exchange returns the old value, so the first request reports false and later ones true.
    // After `stop()`, a call to `cancel()` returns the outcome of that stop with
    // `already_requested` set and does not stop the session again.
    const bool already_requested = std::exchange(stop_requested_, true);
    if (!session_->stop_outcome()) session_->set_stop_outcome(session_->stop_once(cancel));
    const SessionStopOutcome outcome = *session_->stop_outcome();
    // Done after the stop, so the trace is still open while the session is stopping.
    finish_session_trace();
    return {outcome, already_requested};
}

void RunningSession::remove_files() {
    // Keeps the result of the first finish in `trace_finished_`, since the helper called next
    // finishes the recorder itself and drops what it returns.
    finish_session_trace();
    remove_files_of_failed_start(recording_, trace_);
}

void RunningSession::finish_session_trace() {
    // Does nothing without a trace or once a result is stored, so every stop request can call it.
    if (!trace_ || trace_finished_) return;
    trace_finished_.emplace(trace_->finish());
}

std::optional<std::filesystem::path> RunningSession::trace_path() const {
    if (!trace_) return std::nullopt;
    // The recorder is kept after it is finished, so the path can still be asked for once the
    // session has stopped.
    return trace_->path();
}

// Leaves a chosen lock of a session poisoned, so that the refusals above can be exercised. With
// `Sources` poisoned, `register_source` and a batch fail, and a start ends with "source
// registration state unavailable".
struct SessionTestAccess {
    static void poison(const Session& session, SessionRegistrationList list) {
        Session::State& state = *session.state_;
        PoisonableMutex* mutex = nullptr;
        // The switch has no default, so a compiler can warn when a list is added without a case. A
        // value outside the enumeration would leave `mutex` null and must not be passed.
        switch (list) {
            case SessionRegistrationList::AudioInputSlot: mutex = &state.audio_input_mutex; break;
            case SessionRegistrationList::Sources: mutex = &state.sources.mutex; break;
            case SessionRegistrationList::Operators: mutex = &state.operators.mutex; break;
            case SessionRegistrationList::Endpoints: mutex = &state.endpoints.mutex; break;
            case SessionRegistrationList::Sidecars: mutex = &state.sidecars.mutex; break;
        }
        try {
            // The guard has to be alive when the exception is thrown: its destruction during
            // unwinding is what marks the mutex. The exception has then done its work and is
            // swallowed below.
            auto guard = mutex->lock();
            throw std::runtime_error("holder unwound");
        } catch (const std::runtime_error&) {
        }
    }
};

namespace testing {

// Gives other files a way in, as `SessionTestAccess` is defined only in this one.
void poison_registration_list(const Session& session, SessionRegistrationList list) {
    SessionTestAccess::poison(session, list);
}

}  // namespace testing

}  // namespace tindervox
