// RUNTIME, the engine table, the engines, and the session operations that run under an engine's
// lock: creation, compile, start, stop and destroy.
#include "engine/abi/runtime.h"

#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "engine/session_engine/session_engine.h"

namespace tindervox::abi {
namespace {

namespace lifecycle = session::lifecycle;
namespace draft = session::declaration::draft;

// Counts constructions of RuntimeState. Its constructor is the one place that adds to it, so it
// stays 0 until RUNTIME is first used, and testing::runtime_creations can show whether a call
// touched the runtime at all.
std::atomic<std::uint64_t> runtime_creation_count{0};

// Head of this thread's chain of HeldMark objects, innermost lock first. With the lifecycle lock
// taken and then the engine lock, it points to the engine lock's mark, whose outer is the
// lifecycle lock's mark, whose outer is null.
thread_local const void* innermost_held_mark = nullptr;

// Guards start_commit_hook, which one thread may set while another is in the middle of a start.
std::mutex start_commit_hook_mutex;
std::function<void()> start_commit_hook;

// Called by start_taken once the engine start has succeeded but before the session is marked
// RUNNING, so a hook that blocks here holds open the window in which a stop can still overtake the
// start.
void run_start_commit_hook() {
    std::function<void()> hook;
    {
        // The hook is copied under the mutex and called after it is released, so a hook may take
        // its time, or a ScopedStartCommitHook may come or go meanwhile, without either waiting on
        // this mutex.
        std::lock_guard lock(start_commit_hook_mutex);
        hook = start_commit_hook;
    }
    if (hook) hook();
}

// The engine always runs at 48000 Hz, mono, with 20 ms frames.
lifecycle::SessionRuntimeOptions runtime_options(const TdvEngineConfig& config) {
    lifecycle::SessionRuntimeOptions options;
    options.sample_rate_hz = 48'000;
    options.channels = 1;
    // The capacities and times pass through unchecked. When a host cannot be built from them,
    // session creation answers OperationFailed.
    options.source_queue_capacity_frames = config.source_queue_capacity_frames;
    options.capture_frame_capacity_frames = config.capture_frame_capacity_frames;
    options.capture_runtime_event_capacity = config.capture_runtime_event_capacity;
    options.runtime_work_budget_frames = config.runtime_work_budget_frames;
    options.runtime_idle_poll_interval_ms = config.runtime_idle_poll_interval_ms;
    options.runtime_ready_timeout_ms = config.runtime_ready_timeout_ms;
    options.session_event_capacity = config.session_event_capacity;
    return options;
}

endpoint::polled_audio::PolledAudioEndpointConfig polled_audio_config(const TdvEngineConfig& config) {
    // Filled by position: queue capacity, batch capacity, lease capacity. The lease capacity is
    // also the number of slots SessionRuntime gives its audio batch table, so both are sized by
    // the same configuration field.
    return {config.polled_audio_queue_capacity_frames, config.polled_audio_batch_capacity_frames,
            config.polled_audio_lease_capacity};
}

// The published-handle check of compile, start, stop, destroy and state, before any lock.
AbiResult<void> check_published(const EngineRuntime& engine, const TdvHandle& session,
                                const std::atomic<bool>& present) {
    // The checks run from the handle's own fields to the published state, and the order decides
    // the error. A handle of another kind is InvalidHandle, one from another engine is
    // ForeignEpoch, and an index outside the table is InvalidHandle even if a session exists.
    if (session.tag != TDV_HANDLE_TAG_SESSION) return util::fail(ErrorKind::InvalidHandle);
    if (session.epoch != engine.scope_id()) return util::fail(ErrorKind::ForeignEpoch);
    if (session.index >= session_table_slots) return util::fail(ErrorKind::InvalidHandle);
    // No session was ever published by this engine, so a handle with its epoch cannot have come
    // from it: InvalidHandle, not StaleHandle.
    const auto published = engine.published_session();
    if (!published) return util::fail(ErrorKind::InvalidHandle);
    // The published handle outlives its session, so this flag is what makes a destroyed session's
    // handle stale although all its fields still match.
    if (!present.load(std::memory_order_acquire)) return util::fail(ErrorKind::StaleHandle);
    if (session.index != published->index || session.generation != published->generation ||
        session.epoch != published->epoch) {
        return util::fail(ErrorKind::StaleHandle);
    }
    return {};
}

// The engine, with the session handle checked against the one it published.
AbiResult<std::shared_ptr<EngineRuntime>> engine_with_session(const TdvHandle& engine, const TdvHandle& session) {
    // The shared pointer found here is handed on to the caller, which keeps the engine alive for
    // the whole operation even if destroy_engine takes it out of the table meanwhile.
    auto found = RUNTIME->engine(engine);
    if (!found) return util::fail(found.error());
    if (auto checked = check_published(**found, session, (*found)->session_present()); !checked) {
        return util::fail(checked.error());
    }
    return found;
}

// Runs the ordered stop once and reports whether it was clean; a second call reads the first result.
bool stop_running(SessionRunning& running) {
    // The outcome is kept inside the running session, so it travels with it back into the slot.
    // That is how a stop that waited for another stop, or for a start that stopped itself, learns
    // the result without stopping again.
    if (!running.session.stop_outcome()) running.session.set_stop_outcome(running.session.stop_once(false));
    return stop_was_clean(*running.session.stop_outcome());
}

// Release pairs with the acquire load in session_state and stop_session: a thread that reads the
// new state also sees what was written before it.
void set_state(EngineRuntime& engine, std::uint32_t state) {
    engine.session_state().store(state, std::memory_order_release);
}

// Puts the session, in its new form, back into the slot a start or a stop took it from.
template <class Form>
AbiResult<void> put_back(EngineRuntime& engine, const TdvHandle& session, Form&& form) {
    // The engine lock was free while the session was out, so the slot is looked up afresh. If the
    // handle no longer resolves, the form is not moved from and the lookup's error goes back to
    // the caller.
    return engine.locked([&](SessionRuntime& runtime) -> AbiResult<void> {
        auto slot = runtime.sessions.lookup(session);
        if (!slot) return util::fail(slot.error());
        (*slot)->template emplace<std::remove_cvref_t<Form>>(std::forward<Form>(form));
        return {};
    });
}

// How every session creation ends: the created form into the table, then the handle out.
AbiResult<TdvHandle> insert_created(EngineRuntime& engine, SessionRuntime& runtime, draft::Session draft) {
    // The order matters to readers that take no engine lock: the table holds the session before
    // its handle is published, and the handle is published before the present flag is raised. A
    // check that falls in between fails instead of passing a session that is not ready.
    auto handle = runtime.sessions.insert(SessionCreated{std::move(draft)});
    if (!handle) return util::fail(handle.error());
    // Set as soon as the table has accepted the session, and left set when the session is
    // destroyed, so one engine creates at most one session.
    runtime.session_created = true;
    if (!engine.publish_session(*handle)) return util::fail(ErrorKind::HandleTableFull);
    engine.session_present().store(true, std::memory_order_release);
    set_state(engine, TDV_SESSION_STATE_CREATED);
    return *handle;
}

// Asks whether a session was ever created, not whether one exists now: after destroy_session the
// slot still does not count as free.
bool session_slot_free(const SessionRuntime& runtime) { return !runtime.session_created; }

// Kind and id must both match, so an operator's id given as a source finds nothing. The pointer
// leads into runtime.extensions and holds only while that list is unchanged, which the engine lock
// ensures for the caller.
const extension::ExecutableExtensionRegistration* find_registration(const SessionRuntime& runtime,
                                                                    extension::RegistrationKind kind,
                                                                    const std::string& id) {
    for (const auto& registration : runtime.extensions) {
        if (registration.kind == kind && registration.id == id) return &registration;
    }
    return nullptr;
}

// Builds the graph source output -> operator input, operator output -> endpoint input. Each step
// needs the node or port of the step before, and a refusal at any of them drops the half-built
// draft and comes back as InvalidArgument.
AbiResult<draft::Session> declare_pipeline(const ExecutableExtensionPipeline& pipeline) {
    const auto refused = [] { return util::fail(ErrorKind::InvalidArgument); };
    auto session = draft::Session::create();
    if (!session) return refused();
    auto source = session->source(pipeline.source_id, {});
    if (!source) return refused();
    auto source_output = source->output(pipeline.source_output);
    if (!source_output) return refused();
    auto op = session->add_operator({pipeline.operator_id, graph::NodeConfig()});
    if (!op) return refused();
    auto op_input = op->input(pipeline.operator_input);
    if (!op_input) return refused();
    // The input port is moved into the connection, so op_input is spent after this line.
    if (!source_output->connect(std::move(*op_input))) return refused();
    // The endpoint id serves twice, as the node type and as the endpoint's own id. It is also the
    // id under which create_executable_extension_session registers the endpoint's factory, so the
    // two must stay the same.
    session::declaration::endpoint::EndpointDescriptor descriptor{graph::NodeTypeId(pipeline.endpoint_id),
                                                                  pipeline.endpoint_id, {}, std::nullopt};
    auto endpoint = session->endpoint(std::move(descriptor).with_configuration({}));
    if (!endpoint) return refused();
    auto op_output = op->output(pipeline.operator_output);
    if (!op_output) return refused();
    if (!op_output->stream().send_to(*endpoint, pipeline.endpoint_input)) return refused();
    return std::move(*session);
}

// Two captures, the named application and the microphone, both send to one polled audio endpoint.
// Nothing is captured yet: this is only the draft that compile_session later turns into a compiled
// session.
AbiResult<draft::Session> declare_app_mic(const std::string& application) {
    const auto refused = [] { return util::fail(ErrorKind::InvalidArgument); };
    namespace selector = session::declaration::selector;
    auto session = draft::Session::create();
    if (!session) return refused();
    auto app = session->capture(selector::ApplicationName{application});
    if (!app) return refused();
    auto mic = session->capture(selector::Microphone{});
    if (!mic) return refused();
    auto endpoint = session->polled_audio();
    if (!endpoint) return refused();
    if (!app->send(*endpoint) || !mic->send(*endpoint)) return refused();
    return std::move(*session);
}

}  // namespace

// Starts at 2, so the first engines get 2, 3, 4 and so on. The id becomes the epoch of the
// engine's session handles, which is what lets check_published tell a handle of another engine.
std::atomic<std::uint64_t> NEXT_ENGINE_SCOPE_ID{2};

std::uint64_t take_engine_scope_id() noexcept {
    // Relaxed is enough, since only the distinct numbers matter and no other data is passed along
    // with them. Unsigned addition wraps round at the top, and the 0 and 1 that would follow are
    // raised to 2, so no id below 2 is given out.
    const std::uint64_t id = NEXT_ENGINE_SCOPE_ID.fetch_add(1, std::memory_order_relaxed);
    return id < 2 ? 2 : id;
}

// Clean means every failure total is 0 and the worker did not panic. A single lineage failure with
// all else at 0 already makes the stop unclean, which the callers turn into
// TDV_SESSION_STATE_FAILED.
bool stop_was_clean(const lifecycle::running::SessionStopOutcome& outcome) noexcept {
    return outcome.capture_finalization_failures_total == 0 && outcome.operator_finalization_failures_total == 0 &&
           outcome.endpoint_finalization_failures_total == 0 && outcome.runtime_failures_total == 0 &&
           outcome.lineage_failures_total == 0 && !outcome.runtime_worker_panicked;
}

// Both tables stamp their handles with the engine's scope id but with different tags, so an audio
// batch handle cannot pass for a session handle of the same engine.
SessionRuntime::SessionRuntime(const TdvEngineConfig& config, std::uint64_t scope_id)
    : config(config),
      sessions(session_table_slots, TDV_HANDLE_TAG_SESSION, scope_id),
      audio_batches(config.polled_audio_lease_capacity, TDV_HANDLE_TAG_AUDIO_BATCH, scope_id) {}

EngineRuntime::EngineRuntime(std::uint64_t scope_id, const TdvEngineConfig& config)
    : scope_id_(scope_id),
      abandoned_host_threads_(std::make_shared<runtime::operators::AbandonedHostThreads>()),
      runtime_(config, scope_id) {}

// Needs no lock: the handle is written once, before the flag is set with release, so a reader that
// sees the flag with acquire reads a complete handle that no longer changes.
std::optional<TdvHandle> EngineRuntime::published_session() const noexcept {
    if (!session_published_.load(std::memory_order_acquire)) return std::nullopt;
    return published_session_;
}

bool EngineRuntime::publish_session(const TdvHandle& handle) noexcept {
    // Only ever called under the engine lock; readers go by the flag.
    if (session_published_.load(std::memory_order_relaxed)) return false;
    // Written before the flag. In the other order a reader could see the flag set and read a
    // half-written handle.
    published_session_ = handle;
    session_published_.store(true, std::memory_order_release);
    return true;
}

// Links this mark in front of the thread's chain. The marks live in a strict nesting: the
// destructor restores outer as the head, so a mark that ended before one taken after it would
// leave the chain pointing at a dead object.
EngineRuntime::HeldMark::HeldMark(const util::PoisonableMutex* held) noexcept
    : lock(held), outer(static_cast<const HeldMark*>(innermost_held_mark)) {
    innermost_held_mark = this;
}

EngineRuntime::HeldMark::~HeldMark() { innermost_held_mark = outer; }

// Walks this thread's chain from the innermost mark outwards. It answers for the calling thread
// alone; a lock held by another thread gives false.
bool EngineRuntime::holds(const util::PoisonableMutex& lock) noexcept {
    for (auto* mark = static_cast<const HeldMark*>(innermost_held_mark); mark != nullptr; mark = mark->outer) {
        if (mark->lock == &lock) return true;
    }
    return false;
}

// True when waiting on this engine would mean waiting for the caller itself: the thread holds the
// engine lock or the lifecycle lock, or is inside an extension callback of this engine's scope.
// The session operations refuse such a call with InvalidState before they take a lock.
bool EngineRuntime::own_thread() const noexcept {
    return holds(lock_) || holds(lifecycle_lock_) || extension::in_callback_of(scope_id_);
}

RuntimeState::RuntimeState() { runtime_creation_count.fetch_add(1, std::memory_order_relaxed); }

RuntimeState::~RuntimeState() {
    // The table is destroyed by hand here and not by the member's own destructor, which makes it
    // possible to leave it untouched in a forked child. The child has only the thread that called
    // fork, so the engines' threads are not there to be stopped.
    if (!inherited()) std::destroy_at(&engines_.table);
}

// Gives a caller that has no handle to look up the same ForeignEpoch answer that the table methods
// below give in a forked child.
AbiResult<void> refuse_in_forked_child() {
    if (RUNTIME->inherited()) return util::fail(ErrorKind::ForeignEpoch);
    return {};
}

AbiResult<TdvHandle> RuntimeState::insert_engine(std::shared_ptr<EngineRuntime> engine) {
    // Asked before the lock is touched: at the moment of the fork another thread may have held it,
    // and in the child nobody would ever release it.
    if (inherited()) return util::fail(ErrorKind::ForeignEpoch);
    auto guard = engines_lock_.lock();
    if (guard.poisoned()) return util::fail(ErrorKind::OperationFailed);
    return engines_.table.insert(std::move(engine));
}

AbiResult<std::shared_ptr<EngineRuntime>> RuntimeState::engine(const TdvHandle& handle) {
    if (inherited()) return util::fail(ErrorKind::ForeignEpoch);
    auto guard = engines_lock_.lock();
    if (guard.poisoned()) return util::fail(ErrorKind::OperationFailed);
    auto found = engines_.table.lookup(handle);
    if (!found) return util::fail(found.error());
    // Copies the shared pointer while the lock is held. The caller then works on the engine
    // without the table lock, and a concurrent remove_engine cannot free it underneath.
    return **found;
}

AbiResult<std::shared_ptr<EngineRuntime>> RuntimeState::remove_engine(const TdvHandle& handle) {
    if (inherited()) return util::fail(ErrorKind::ForeignEpoch);
    auto guard = engines_lock_.lock();
    if (guard.poisoned()) return util::fail(ErrorKind::OperationFailed);
    // Removal hands the table's own reference to the caller, so of two threads that destroy the
    // same engine only one gets it and the other gets the table's error.
    return engines_.table.remove(handle);
}

// The registration must hold a value. It is moved out and reset only on success, so after a
// refusal the caller still owns it and can tell by looking at the optional.
AbiResult<void> RuntimeState::register_executable_extension(
    const TdvHandle& engine, std::optional<extension::ExecutableExtensionRegistration>& registration) {
    auto found = this->engine(engine);
    if (!found) return util::fail(found.error());
    EngineRuntime& owner = **found;
    if (owner.own_thread()) return util::fail(ErrorKind::InvalidState);
    return owner.locked([&](SessionRuntime& runtime) -> AbiResult<void> {
        // Extensions are handed to the host when it is built, so once there is a host or a session
        // a new one would come too late.
        if (runtime.session_created || runtime.host) return util::fail(ErrorKind::InvalidState);
        for (const auto& registered : runtime.extensions) {
            // Ids are unique across all kinds: a source and an operator cannot share one, even
            // though find_registration compares the kind as well.
            if (registered.id == registration->id) return util::fail(ErrorKind::InvalidArgument);
        }
        runtime.extensions.push_back(std::move(*registration));
        registration.reset();
        return {};
    });
}

AbiResult<TdvHandle> RuntimeState::create_executable_extension_session(const TdvHandle& engine,
                                                                       const ExecutableExtensionPipeline& pipeline) {
    auto found = this->engine(engine);
    if (!found) return util::fail(found.error());
    EngineRuntime& owner = **found;
    return owner.locked([&](SessionRuntime& runtime) -> AbiResult<TdvHandle> {
        // The host must not exist yet, because this pipeline's factories are registered with the
        // builder before the host is built from it.
        if (!session_slot_free(runtime) || runtime.host) return util::fail(ErrorKind::HandleTableFull);
        using Kind = extension::RegistrationKind;
        const auto* source = find_registration(runtime, Kind::Source, pipeline.source_id);
        const auto* op = find_registration(runtime, Kind::Operator, pipeline.operator_id);
        const auto* endpoint = find_registration(runtime, Kind::Endpoint, pipeline.endpoint_id);
        if (source == nullptr || op == nullptr || endpoint == nullptr) return util::fail(ErrorKind::InvalidArgument);

        // The pipeline has no polled audio, but its engine's configuration is checked whole, as
        // every session creation checks it.
        if (!polled_audio_config(runtime.config).validate()) return util::fail(ErrorKind::OperationFailed);
        auto builder = lifecycle::SessionEngineHostBuilder::native(runtime_options(runtime.config));
        if (!builder) return util::fail(ErrorKind::OperationFailed);
        // Evaluated left to right and cut short at the first refusal. The builder is a local, so a
        // partly registered one is simply dropped and the engine keeps no host.
        if (!builder->engine().register_source_factory(source->source_factory) ||
            !builder->register_async_operator(op->operator_factory) ||
            !builder->engine().register_endpoint(pipeline.endpoint_id, endpoint->endpoint_definition,
                                                 endpoint->endpoint_factory)) {
            return util::fail(ErrorKind::InvalidArgument);
        }
        auto host = std::move(*builder).build();
        if (!host) return util::fail(ErrorKind::OperationFailed);
        // Stored before the session is inserted, which keeps the rule compile_session and
        // start_taken rely on: where the table holds a session, runtime.host is set.
        runtime.host = std::move(*host);

        auto declared = declare_pipeline(pipeline);
        if (!declared) return util::fail(declared.error());
        return insert_created(owner, runtime, std::move(*declared));
    });
}

AbiResult<TdvHandle> RuntimeState::create_app_mic_session(const TdvHandle& engine, const std::string& application) {
    auto found = this->engine(engine);
    if (!found) return util::fail(found.error());
    EngineRuntime& owner = **found;
    return owner.locked([&](SessionRuntime& runtime) -> AbiResult<TdvHandle> {
        if (!session_slot_free(runtime)) return util::fail(ErrorKind::HandleTableFull);
        // A host already there is used again, for example after an earlier call built one but its
        // declaration was refused.
        if (!runtime.host) {
            auto host = lifecycle::SessionEngineHost::native(runtime_options(runtime.config),
                                                            polled_audio_config(runtime.config));
            if (!host) return util::fail(ErrorKind::OperationFailed);
            runtime.host = std::move(*host);
        }
        auto declared = declare_app_mic(application);
        if (!declared) return util::fail(declared.error());
        return insert_created(owner, runtime, std::move(*declared));
    });
}

AbiResult<TdvHandle> create_executable_extension_session(const TdvHandle& engine,
                                                         const ExecutableExtensionPipeline& pipeline) {
    return RUNTIME->create_executable_extension_session(engine, pipeline);
}

AbiResult<void> compile_session(const TdvHandle& engine_handle, const TdvHandle& session) {
    auto engine = engine_with_session(engine_handle, session);
    if (!engine) return util::fail(engine.error());
    EngineRuntime& owner = **engine;
    if (owner.own_thread()) return util::fail(ErrorKind::InvalidState);
    // The lifecycle lock is the outer one and the engine lock the inner one, here as in start,
    // stop and destroy. Taking them in the other order could leave two threads waiting for each
    // other.
    return owner.in_lifecycle([&] {
        return owner.locked([&](SessionRuntime& runtime) -> AbiResult<void> {
            auto slot = runtime.sessions.lookup(session);
            if (!slot) return util::fail(slot.error());
            // Forms change by emplace: a running session can be moved, never assigned.
            auto* created = std::get_if<SessionCreated>(*slot);
            // The form in the slot decides, not the state code: a second compile finds
            // SessionCompiled here and is refused without changing anything.
            if (created == nullptr) return util::fail(ErrorKind::InvalidState);
            // The host needs no null check: both creations set it before they insert a session,
            // and destroy_engine takes host and session away under one hold of the engine lock, so
            // the lookup above would have failed first.
            auto compiled = runtime.host->engine()->compile(created->draft);
            if (!compiled) {
                (*slot)->emplace<SessionFailed>();
                set_state(owner, TDV_SESSION_STATE_FAILED);
                return util::fail(ErrorKind::OperationFailed);
            }
            (*slot)->emplace<SessionCompiled>(std::move(*compiled));
            set_state(owner, TDV_SESSION_STATE_COMPILED);
            return {};
        });
    });
}

// The start proper, under the lifecycle lock: the compiled session leaves its slot for the whole
// engine start, which waits for threads that may call back into the engine, so the engine lock is
// held only to take the session out and to put its new form back.
AbiResult<void> start_taken(EngineRuntime& owner, const TdvHandle& session) {
    std::shared_ptr<lifecycle::SessionEngineHost> host;
    std::optional<session::compile::CompiledSession> taken;
    auto took = owner.locked([&](SessionRuntime& runtime) -> AbiResult<void> {
        auto slot = runtime.sessions.lookup(session);
        if (!slot) {
            // start_session has already moved the state to STARTING. If destroy_session emptied
            // the slot before this start got the lifecycle lock, the state has to be ended here or
            // it would read STARTING for good.
            set_state(owner, TDV_SESSION_STATE_FAILED);
            return util::fail(slot.error());
        }
        auto* compiled = std::get_if<SessionCompiled>(*slot);
        if (compiled == nullptr) {
            set_state(owner, TDV_SESSION_STATE_FAILED);
            return util::fail(ErrorKind::InvalidState);
        }
        // The compiled session is moved out before the slot changes to SessionTaken, since the
        // emplace destroys what the slot held.
        taken.emplace(std::move(compiled->compiled));
        (*slot)->emplace<SessionTaken>();
        // A share of the host is taken as well, because runtime.host may be read only under the
        // engine lock and the start runs without it.
        host = runtime.host;
        return {};
    });
    if (!took) return took;

    lifecycle::running::StartThreads threads;
    // Each operator host is created with the engine's list of abandoned threads, so that
    // destroy_engine can join those a stop gave up on. The lambda holds its own share of the list
    // and does not depend on the engine object.
    threads.operator_host = [abandoned = owner.abandoned_host_threads()](std::string name) {
        return runtime::operators::AsyncRuntimeHost::create(std::move(name), abandoned);
    };
    auto started = host->start_compiled_cancellable(std::move(*taken), owner.stop_request(), threads);
    if (!started) {
        SessionFailed failed;
        // Only a transactional start failure carries an event receiver and can be a cancellation.
        // Any other error leaves cancelled as SessionFailed sets it by default.
        if (auto* transaction = started.error().get_if<lifecycle::session_engine_start_error::TransactionalStart>()) {
            failed.cancelled = transaction->error.is<lifecycle::control::session_start_error::Cancelled>();
            failed.events = std::move(transaction->event_receiver);
        }
        // Read before failed is moved into the slot. It then decides both results: a cancelled
        // start ends as STOPPED and returns Closed, any other failure ends as FAILED and returns
        // OperationFailed.
        const bool cancelled = failed.cancelled;
        if (auto returned = put_back(owner, session, std::move(failed)); !returned) return returned;
        set_state(owner, cancelled ? TDV_SESSION_STATE_STOPPED : TDV_SESSION_STATE_FAILED);
        return util::fail(cancelled ? ErrorKind::Closed : ErrorKind::OperationFailed);
    }
    // Taken as a step of its own, because the next line moves the session: inside that initializer
    // the session would be moved first and the receiver asked of a moved-from object.
    auto events = started->take_event_receiver();
    SessionRunning running{std::move(*started), std::move(events)};
    run_start_commit_hook();

    // A stop that came after the last cancellation point waits for this start, which stops the
    // session itself before it puts it back, so the waiting stop reads the outcome.
    std::uint32_t starting = TDV_SESSION_STATE_STARTING;
    // Both tests are needed. destroy_engine requests a stop without touching the state, which only
    // the first test sees; a stop_session that has changed STARTING to STOPPING makes the exchange
    // fail. When both pass, RUNNING is visible before the session is back in its slot, but a stop
    // that sees it must still wait for the lifecycle lock held here.
    if (!owner.stop_requested() &&
        owner.session_state().compare_exchange_strong(starting, TDV_SESSION_STATE_RUNNING,
                                                      std::memory_order_acq_rel)) {
        return put_back(owner, session, std::move(running));
    }
    set_state(owner, TDV_SESSION_STATE_STOPPING);
    const bool clean = stop_running(running);
    if (auto returned = put_back(owner, session, std::move(running)); !returned) return returned;
    set_state(owner, clean ? TDV_SESSION_STATE_STOPPED : TDV_SESSION_STATE_FAILED);
    // Closed even when the stop was clean: the caller asked for a running session and does not
    // have one.
    return util::fail(ErrorKind::Closed);
}

AbiResult<void> start_session(const TdvHandle& engine_handle, const TdvHandle& session) {
    auto engine = engine_with_session(engine_handle, session);
    if (!engine) return util::fail(engine.error());
    EngineRuntime& owner = **engine;
    if (owner.own_thread()) return util::fail(ErrorKind::InvalidState);
    std::uint32_t expected = TDV_SESSION_STATE_COMPILED;
    // Only one caller can move COMPILED to STARTING, so of two concurrent starts one goes on and
    // the other gets InvalidState at once instead of queueing for the lifecycle lock. It also lets
    // a stop see the start before it has that lock.
    if (!owner.session_state().compare_exchange_strong(expected, TDV_SESSION_STATE_STARTING,
                                                       std::memory_order_acq_rel)) {
        return util::fail(ErrorKind::InvalidState);
    }
    return owner.in_lifecycle([&] { return start_taken(owner, session); });
}

AbiResult<void> stop_session(const TdvHandle& engine_handle, const TdvHandle& session) {
    auto engine = engine_with_session(engine_handle, session);
    if (!engine) return util::fail(engine.error());
    EngineRuntime& owner = **engine;
    // Refused before anything changes: a callback's stop must not cancel the start that runs it, nor
    // wait for the worker thread that makes it.
    if (owner.own_thread()) return util::fail(ErrorKind::InvalidState);
    // Comes before the state is changed, so a start already under way can notice it at its next
    // cancellation point and end early.
    owner.request_stop();

    std::uint32_t state = owner.session_state().load(std::memory_order_acquire);
    for (;;) {
        if (state == TDV_SESSION_STATE_STOPPED) return {};
        // Another stop is already under way. This one does not return yet but joins it: it waits
        // for the lifecycle lock below and then reads the outcome the first one left.
        if (state == TDV_SESSION_STATE_STOPPING) break;
        if (state != TDV_SESSION_STATE_RUNNING && state != TDV_SESSION_STATE_STARTING) {
            return util::fail(ErrorKind::InvalidState);
        }
        // A failed exchange writes the current value into state, and the loop judges it again. Say
        // RUNNING was read but another stop got there first: state becomes STOPPING and the next
        // round breaks out. The weak form may also fail for no reason, which the loop absorbs.
        if (owner.session_state().compare_exchange_weak(state, TDV_SESSION_STATE_STOPPING,
                                                        std::memory_order_acq_rel)) {
            break;
        }
    }

    // A stop that waited for a start reports how the session really ended: a failure is never
    // relabelled as stopped.
    const auto finish = [&](bool clean) -> AbiResult<void> {
        set_state(owner, clean ? TDV_SESSION_STATE_STOPPED : TDV_SESSION_STATE_FAILED);
        if (!clean) return util::fail(ErrorKind::OperationFailed);
        return {};
    };
    return owner.in_lifecycle([&]() -> AbiResult<void> {
        // The ordered stop waits for the session's threads, so the running session leaves its slot
        // for it; any other form is answered at once.
        std::optional<SessionRunning> running;
        // Set when the session had already ended, with true for a clean end; empty means the
        // session was taken out and has to be stopped here.
        std::optional<bool> ended;
        auto took = owner.locked([&](SessionRuntime& runtime) -> AbiResult<void> {
            auto slot = runtime.sessions.lookup(session);
            if (!slot) {
                set_state(owner, TDV_SESSION_STATE_FAILED);
                return util::fail(slot.error());
            }
            SessionObject& object = **slot;
            if (auto* found = std::get_if<SessionRunning>(&object)) {
                // An outcome means the stop has already run, by an earlier stop or by a start that
                // found itself overtaken. The session stays in its slot and only its result is
                // read.
                if (const auto& outcome = found->session.stop_outcome()) {
                    ended = stop_was_clean(*outcome);
                } else {
                    running.emplace(std::move(*found));
                    object.emplace<SessionTaken>();
                }
                return {};
            }
            if (auto* failed = std::get_if<SessionFailed>(&object)) {
                // A start that was cancelled counts as a clean stop; a start that failed for
                // another reason makes this stop return OperationFailed and leaves the state
                // FAILED.
                ended = failed->cancelled;
                return {};
            }
            if (std::holds_alternative<SessionTaken>(object)) {
                ended = true;
                return {};
            }
            set_state(owner, TDV_SESSION_STATE_FAILED);
            return util::fail(ErrorKind::InvalidState);
        });
        if (!took) return took;
        if (ended) return finish(*ended);
        const bool clean = stop_running(*running);
        // The session goes back before the final state is set, so a reader that sees STOPPED or
        // FAILED after this stop finds the session, with its outcome, in the slot.
        if (auto returned = put_back(owner, session, std::move(*running)); !returned) return returned;
        return finish(clean);
    });
}

AbiResult<void> destroy_session(const TdvHandle& engine_handle, const TdvHandle& session) {
    auto engine = engine_with_session(engine_handle, session);
    if (!engine) return util::fail(engine.error());
    EngineRuntime& owner = **engine;
    if (owner.own_thread()) return util::fail(ErrorKind::InvalidState);
    // Waits for a start or stop in progress, so the slot is not emptied while its session is out
    // with one of them.
    return owner.in_lifecycle([&]() -> AbiResult<void> {
        // The slot is emptied first, so the handle is stale while the session is stopped and
        // released, outside the engine lock.
        std::optional<SessionObject> object;
        auto removed = owner.locked([&](SessionRuntime& runtime) -> AbiResult<void> {
            auto taken = runtime.sessions.remove(session);
            if (!taken) return util::fail(taken.error());
            object.emplace(std::move(*taken));
            return {};
        });
        if (!removed) return removed;
        // Only a session still running is stopped here; one whose stop already ran (and failed) is
        // released like a failed one.
        if (auto* running = std::get_if<SessionRunning>(&*object);
            running != nullptr && !running->session.stop_outcome() && !stop_running(*running)) {
            set_state(owner, TDV_SESSION_STATE_FAILED);
            return util::fail(ErrorKind::OperationFailed);
        }
        // The published handle itself is kept; lowering this flag makes check_published answer
        // StaleHandle for it from now on.
        owner.session_present().store(false, std::memory_order_release);
        return {};
    });
}

AbiResult<std::uint32_t> session_state(const TdvHandle& engine_handle, const TdvHandle& session) {
    auto engine = engine_with_session(engine_handle, session);
    if (!engine) return util::fail(engine.error());
    // Reads the atomic without the engine or lifecycle lock, so it answers while a long start or
    // stop is running. A code above STOPPING is reported as FAILED.
    const std::uint32_t state = (*engine)->session_state().load(std::memory_order_acquire);
    return state > TDV_SESSION_STATE_STOPPING ? std::uint32_t{TDV_SESSION_STATE_FAILED} : state;
}

AbiResult<void> destroy_engine(const TdvHandle& engine_handle) {
    // An extension callback that destroys its own engine would wait for itself: refused before the
    // engine leaves the table.
    if (auto found = RUNTIME->engine(engine_handle); found && (*found)->own_thread()) {
        return util::fail(ErrorKind::InvalidState);
    }
    // From here new calls with this handle fail at the table. The reference below stays valid
    // because removed holds a share until the function returns.
    auto removed = RUNTIME->remove_engine(engine_handle);
    if (!removed) return util::fail(removed.error());
    EngineRuntime& owner = **removed;
    // Set before waiting for a start in progress, so that it is cancelled, not waited out.
    owner.request_stop();
    // Everything that may still call into an extension leaves the engine here, and goes before
    // this call returns: the host may free what its extensions use, or unload their code, as soon
    // as it has.
    std::optional<SessionObject> session;
    std::shared_ptr<lifecycle::SessionEngineHost> host;
    std::vector<extension::ExecutableExtensionRegistration> extensions;
    auto stopped = owner.in_lifecycle([&]() -> AbiResult<void> {
        auto taken = owner.locked([&](SessionRuntime& runtime) -> AbiResult<void> {
            // Marks the runtime for calls that already hold a share of the engine and get the
            // engine lock after this one.
            runtime.destroyed = true;
            host = std::move(runtime.host);
            extensions = std::move(runtime.extensions);
            const auto published = owner.published_session();
            // An engine that never had a session has nothing to stop, and that counts as success.
            if (!published) return {};
            auto removed_session = runtime.sessions.remove(*published);
            // A failed removal means the session was destroyed earlier, which is no error here.
            if (removed_session) session.emplace(std::move(*removed_session));
            return {};
        });
        if (!taken) return taken;
        // Stopped outside the engine lock: a call from one of the session's threads finds the
        // engine destroyed instead of waiting for this stop, which waits for that thread.
        auto* running = session ? std::get_if<SessionRunning>(&*session) : nullptr;
        // A session that was stopped before is not stopped again, and its old result does not make
        // the engine's destruction fail.
        if (running == nullptr || running->session.stop_outcome()) return {};
        if (!stop_running(*running)) return util::fail(ErrorKind::OperationFailed);
        return {};
    });
    // The releases run in order: the session, then the threads that were given up on, then the
    // host, and last the registrations those may still use. Clearing the extensions earlier could
    // pull them from under a thread still inside a call.
    session.reset();
    // An operator thread or an endpoint worker that a stop gave up on may still be inside a call,
    // or about to close its operator or endpoint and drop the last hold on a registration: it ends
    // soon after that call.
    owner.abandoned_host_threads()->join_all();
    host.reset();
    extensions.clear();
    // A failed stop is reported only after everything is released. The engine is gone either way,
    // so the caller cannot try again with the same handle.
    return stopped;
}

RuntimeState* LazyRuntimeState::operator->() const {
    // Built on first use, and by one thread only when several arrive together, as the language
    // guarantees for a local static. Until then RUNTIME costs no construction and
    // runtime_creations stays at 0.
    static RuntimeState state;
    return &state;
}

namespace testing {
std::uint64_t runtime_creations() noexcept { return runtime_creation_count.load(std::memory_order_relaxed); }

// There is one hook for the whole process. A second one replaces the first, and the destructor
// clears the hook instead of restoring an earlier one, so these objects are not meant to nest.
ScopedStartCommitHook::ScopedStartCommitHook(std::function<void()> hook) {
    std::lock_guard lock(start_commit_hook_mutex);
    start_commit_hook = std::move(hook);
}

ScopedStartCommitHook::~ScopedStartCommitHook() {
    std::lock_guard lock(start_commit_hook_mutex);
    // Stops later starts from calling the hook. A start that has already copied it may still be
    // running it, so what the hook uses must outlive that start.
    start_commit_hook = nullptr;
}
}  // namespace testing

}  // namespace tindervox::abi
