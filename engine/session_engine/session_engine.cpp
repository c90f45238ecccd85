// The session engine: registrations while it is built, then compile and the start with its sidecars.
#include "engine/session_engine/session_engine.h"

#include <utility>

#include "engine/model/contract/source/source_node_definition.h"
#include "engine/model/graph/overloaded.h"
#include "engine/runtime/plan/builtin_nodes.h"
#include "engine/runtime/plan/recording_declaration.h"
#include "engine/session_engine/prepare/prepare.h"

namespace tindervox::session::lifecycle {

using graph::detail::Overloaded;

// The visit needs a lambda for each alternative of the variant, so an error case added to the
// class without a text here fails to compile. The same holds for the other two to_string methods
// below.
std::string SessionEngineBuildError::to_string() const {
    namespace e = session_engine_build_error;
    return std::visit(Overloaded{
                          [](const e::StructuralNodeTypeTaken& v) {
                              return fmt::format("Session structural node type '{}' is already registered",
                                                 v.node_type_id);
                          },
                          [](const e::InvalidConfiguration& v) {
                              return fmt::format("Session engine configuration is invalid: {}", v.error);
                          },
                          [](const e::SidecarIdTaken& v) {
                              return fmt::format("sidecar process ID {} is already registered", v.sidecar_id);
                          },
                      },
                      value());
}

// Two of the alternatives carry a registry's own error and hand its text on unchanged. The driver
// registry's error sits in the variant directly, while the node registry's is wrapped in a struct
// and reached through v.error.
std::string EndpointExtensionRegistrationError::to_string() const {
    namespace e = endpoint_extension_registration_error;
    return std::visit(Overloaded{
                          [](const endpoint::EndpointDriverRegistryError& v) { return v.to_string(); },
                          [](const e::NodeRegistry& v) { return v.error.to_string(); },
                          [](const e::DifferentDeclaration& v) {
                              return fmt::format("endpoint node type {} is already registered with a different "
                                                 "declaration",
                                                 v.node_type_id);
                          },
                      },
                      value());
}

// A sidecar failure implies that the session ran, because sidecars are spawned after the
// transaction has succeeded. A transactional failure carries the answer in its flag: false for an
// error out of the transaction itself, true for a start cancelled in the sidecar phase. Freeze,
// compile and preparation errors match neither test and give false.
bool SessionEngineStartError::session_ran() const noexcept {
    if (is<session_engine_start_error::SidecarStart>()) return true;
    const auto* start = get_if<session_engine_start_error::TransactionalStart>();
    return start != nullptr && start->session_ran;
}

// Covers both stages at which a cancellation can surface: inside the transaction, whose error is
// carried on as it came, and around the sidecar spawns, where start_compiled_cancellable builds
// the Cancelled error itself. Together with session_ran() a caller can tell the two apart.
bool SessionEngineStartError::cancelled() const noexcept {
    const auto* start = get_if<session_engine_start_error::TransactionalStart>();
    return start != nullptr && start->error.is<control::session_start_error::Cancelled>();
}

// The prefix tells at which stage the start failed. For a transactional failure just the error is
// printed; the event receiver and the session_ran flag have to be read from the alternative
// itself.
std::string SessionEngineStartError::to_string() const {
    namespace e = session_engine_start_error;
    return std::visit(Overloaded{
                          [](const e::Freeze& v) {
                              return fmt::format("Session declaration freeze failed: {}", v.error.to_string());
                          },
                          [](const e::Compile& v) {
                              return fmt::format("Session compilation failed: {}", v.error.to_string());
                          },
                          [](const e::RuntimePreparation& v) {
                              return fmt::format("Session runtime preparation failed: {}", v.error.to_string());
                          },
                          [](const e::TransactionalStart& v) {
                              return fmt::format("Session transactional start failed: {}", v.error.to_string());
                          },
                          [](const e::SidecarStart& v) {
                              return fmt::format("Session sidecar start failed: {}", v.error.to_string());
                          },
                      },
                      value());
}

SessionEngineBuilder::SessionEngineBuilder(SessionRuntimeOptions options, bool frame_duration_20ms,
                                           std::shared_ptr<SessionEngineRegistries> registries)
    : options_(options), frame_duration_20ms_(frame_duration_20ms), registries_(std::move(registries)) {}

// The built-in nodes go in before a builder exists, so their type ids are already taken when
// extensions register. The options are used here as given, without validation.
util::Result<SessionEngineBuilder, SessionEngineBuildError> SessionEngineBuilder::new_with_audio_frame_duration(
    const SessionRuntimeOptions& options, bool frame_duration_20ms) {
    auto registries = std::make_shared<SessionEngineRegistries>();
    // The call fills the node registry and returns the lowerers that go with those nodes. Sample
    // rate, channels and frame duration are fixed at this point; compile() later hands the
    // compiler the same values, and the two must stay in agreement.
    auto lowerers = runtime::plan::register_session_graph_nodes_with_sample_spec(
        registries->nodes, options.sample_rate_hz, options.channels, frame_duration_20ms);
    if (!lowerers) {
        return util::fail(SessionEngineBuildError(
            session_engine_build_error::StructuralNodeTypeTaken{std::string(lowerers.error().type_id.text())}));
    }
    // Kept beside the nodes because the compiler is given both; replacing one without the other
    // would leave lowerers that do not match the registered node types.
    registries->lowerers = std::move(*lowerers);
    return SessionEngineBuilder(options, frame_duration_20ms, std::move(registries));
}

util::Result<void, EndpointExtensionRegistrationError> SessionEngineBuilder::register_endpoint(
    std::string operator_id, std::shared_ptr<graph::NodeDefinition> definition,
    std::shared_ptr<endpoint::EndpointDriverFactory> factory) {
    namespace e = endpoint_extension_registration_error;
    // A local copy, since the definition may be moved into the node registry below. type_id refers
    // into this copy and therefore stays valid for the factory registration at the end.
    const graph::NodeDescriptor descriptor = definition->descriptor();
    const graph::NodeTypeId& type_id = descriptor.type_id();
    // Asked before the node registry is touched: a taken operator id found only at the end would
    // leave a node type behind without a driver.
    if (auto valid = registries_->endpoints.validate_registration(operator_id, type_id); !valid) {
        return util::fail(EndpointExtensionRegistrationError(std::move(valid.error())));
    }
    // An equal declaration under a second operator id shares the node type already there.
    if (auto existing = registries_->nodes.definition(type_id)) {
        // The whole descriptor is compared, not just the type id. On a match the definition passed
        // in is dropped and the first one stays, while the new factory is still registered under
        // its own operator id.
        if (existing->descriptor() != descriptor) {
            return util::fail(EndpointExtensionRegistrationError(e::DifferentDeclaration{std::string(type_id.text())}));
        }
    } else if (auto registered = registries_->nodes.register_definition(std::move(definition)); !registered) {
        return util::fail(EndpointExtensionRegistrationError(e::NodeRegistry{std::move(registered.error())}));
    }
    // Last step, because the node type must be known by now, either from this call or from an
    // earlier one.
    if (auto registered = registries_->endpoints.register_factory(std::move(operator_id), type_id, std::move(factory));
        !registered) {
        return util::fail(EndpointExtensionRegistrationError(std::move(registered.error())));
    }
    return {};
}

util::Result<void, EndpointExtensionRegistrationError> SessionEngineBuilder::register_polled_audio_endpoint(
    const endpoint::polled_audio::PolledAudioEndpoint& endpoint) {
    // The boundary node takes its sample rate from the builder's options, so the endpoint is
    // declared at the same rate as the built-in session nodes.
    return register_endpoint(std::string(declaration::draft::polled_audio_operator_id),
                             std::make_shared<runtime::plan::EndpointBoundaryDefinition>(
                                 graph::NodeTypeId(declaration::draft::polled_audio_node_type_id),
                                 options_.sample_rate_hz, std::nullopt),
                             endpoint.factory());
}

util::Result<std::shared_ptr<recording::SessionMultistemEndpointCoordinator>, EndpointExtensionRegistrationError>
SessionEngineBuilder::register_multistem_recording(std::filesystem::path root) {
    // The coordinator doubles as the driver factory: the registry and the caller share one object,
    // which is how the host can later reach the receipt state of the recordings made through it.
    // When the registration is refused, the caller gets the error and no coordinator.
    auto coordinator = std::make_shared<recording::SessionMultistemEndpointCoordinator>(
        std::move(root), std::string(runtime::plan::default_recording_group_id));
    auto registered = register_endpoint(std::string(runtime::plan::multistem_recording_operator_id),
                                        std::make_shared<runtime::plan::EndpointBoundaryDefinition>(
                                            graph::NodeTypeId(runtime::plan::multistem_recording_node_type_id),
                                            options_.sample_rate_hz, std::nullopt),
                                        coordinator);
    if (!registered) return util::fail(std::move(registered.error()));
    return coordinator;
}

util::Result<void, extensions::source::SourceRegistrationError> SessionEngineBuilder::register_source_factory(
    std::shared_ptr<extensions::source::SourceFactory> factory) {
    namespace e = extensions::source::source_registration_error;
    using extensions::source::SourceRegistrationError;
    // A reference obtained from the factory, which therefore must not be given away before the
    // last use of the manifest. The factory is moved in the final statement only.
    const auto& manifest = factory->manifest();
    if (auto valid = manifest.validate(); !valid) {
        return util::fail(SourceRegistrationError(e::InvalidManifest{valid.error()}));
    }
    const extensions::source::SourceTypeId type_id = manifest.source_type_id();
    // Tested before the node types, because a registered source also occupies a node type. In the
    // other order, registering the same source twice would be reported as a node type conflict
    // instead of AlreadyRegistered.
    if (registries_->sources.factory(type_id.text())) {
        return util::fail(SourceRegistrationError(e::AlreadyRegistered{type_id}));
    }
    if (registries_->nodes.contains(type_id.node_type_id())) {
        return util::fail(SourceRegistrationError(e::ConflictsWithNodeType{type_id}));
    }
    auto definition = extensions::source::SourceNodeDefinition::create(factory);
    // The definition is dereferenced only if its creation succeeded; the short circuit guards the
    // move.
    if (!definition || !registries_->nodes.register_definition(std::move(*definition))) {
        return util::fail(SourceRegistrationError(e::ConflictsWithNodeType{type_id}));
    }
    // The source registry comes last, after its node type is in place, so a source found there has
    // a node that a graph can refer to.
    return registries_->sources.register_factory(std::move(factory));
}

util::Result<void, graph::NodeRegistryError> SessionEngineBuilder::register_async_operator(
    std::shared_ptr<graph::operators::AsyncOperatorFactory> factory) {
    return registries_->nodes.register_async(std::move(factory));
}

util::Result<void, SessionEngineBuildError> SessionEngineBuilder::register_sidecar_process(
    runtime::sidecar::SidecarProcessSpec spec) {
    // Ids must be unique within the builder. With 3 and 7 registered, another 7 is refused with
    // SidecarIdTaken{7} and the list stays as it was. The order of the list matters too: it is the
    // order in which the sidecars are spawned.
    for (const auto& registered : sidecars_) {
        if (registered.id == spec.id) {
            return util::fail(SessionEngineBuildError(session_engine_build_error::SidecarIdTaken{spec.id}));
        }
    }
    sidecars_.push_back(std::move(spec));
    return {};
}

// Callable on an rvalue only, since it empties the builder: registries_ is null afterwards, and
// the accessors that read through it must not be called again.
std::shared_ptr<SessionEngine> SessionEngineBuilder::build() && {
    return std::make_shared<SessionEngine>(options_, frame_duration_20ms_, std::move(registries_), std::move(sidecars_),
                                           std::move(trace_));
}

// The registries arrive as a pointer to const, so from here on the engine can read the
// registrations but not add to them.
SessionEngine::SessionEngine(SessionRuntimeOptions options, bool frame_duration_20ms,
                             std::shared_ptr<const SessionEngineRegistries> registries,
                             std::vector<runtime::sidecar::SidecarProcessSpec> sidecars,
                             std::optional<trace::SessionTraceRecorderHandle> trace)
    : options_(options),
      frame_duration_20ms_(frame_duration_20ms),
      registries_(std::move(registries)),
      sidecars_(std::move(sidecars)),
      trace_(std::move(trace)) {}

util::Result<compile::CompiledSession, SessionEngineStartError> SessionEngine::compile(
    const declaration::draft::Session& draft) const {
    namespace e = session_engine_start_error;
    auto spec = draft.freeze();
    if (!spec) return util::fail(SessionEngineStartError(e::Freeze{std::move(spec.error())}));
    // The compiler works on the engine's own registries, with a format of sample rate, channels
    // and frame length in milliseconds; frame_duration_20ms_ gives 20 when true and 10 when false.
    const compile::SessionCompiler compiler(registries_->lowerers, registries_->nodes, registries_->endpoints,
                                            &registries_->sources,
                                            {options_.sample_rate_hz, options_.channels, frame_duration_ms()});
    auto compiled = compiler.compile(std::move(*spec));
    if (!compiled) return util::fail(SessionEngineStartError(e::Compile{std::move(compiled.error())}));
    return std::move(*compiled);
}

util::Result<running::RunningSession, SessionEngineStartError> SessionEngine::start_compiled_cancellable(
    compile::CompiledSession compiled, const running::CaptureBackends& captures,
    std::optional<control::SessionStartCancellation> cancellation) const {
    return start_compiled_cancellable(std::move(compiled), captures, std::move(cancellation), running::StartThreads{});
}

util::Result<running::RunningSession, SessionEngineStartError> SessionEngine::start_compiled_cancellable(
    compile::CompiledSession compiled, const running::CaptureBackends& captures,
    std::optional<control::SessionStartCancellation> cancellation, const running::StartThreads& threads) const {
    namespace e = session_engine_start_error;
    // Consumes the compiled session, so a failed start cannot be repeated with the same object.
    // The frame length is derived as in compile(), which keeps the prepared runtime in step with
    // the compiled graph.
    auto prepared = prepare::prepare_session_runtime(std::move(compiled), registries_->nodes,
                                                     prepare::PrepareFormat::from_options(options_, frame_duration_ms()));
    if (!prepared) return util::fail(SessionEngineStartError(e::RuntimePreparation{std::move(prepared.error())}));
    // Without a token of the caller's, nobody can cancel: a fresh one is never set.
    auto started = running::start_prepared_session_cancellable_with_trace(
        std::move(*prepared), captures, registries_->endpoints, registries_->sources, options_,
        cancellation.value_or(control::SessionStartCancellation{}), trace_, threads);
    // session_ran keeps its default of false here, as the error comes from the transaction. The
    // event receiver is moved out with the error, before the failed result goes out of scope.
    if (!started) {
        return util::fail(SessionEngineStartError(
            e::TransactionalStart{std::move(started.error().error), std::move(started.error().event_receiver)}));
    }
    // From here on the session is running, so an error return has to go through cancel_started
    // first.
    running::RunningSession session = std::move(*started);

    // Sidecars stay in this list until the start is certain to succeed, so that cancel_started can
    // reach them.
    std::vector<runtime::sidecar::SidecarHost> spawned;
    // Ends a start that cannot hand out its session: the sidecars spawned so far are cancelled,
    // then the session through its ordered stop.
    const auto cancel_started = [&] {
        (void)runtime::sidecar::SidecarHost::shutdown_all(spawned, runtime::sidecar::SidecarShutdownMode::Cancel);
        // Stops the session unless it already has a stop outcome, so an outcome that is already
        // there is not overwritten.
        if (!session.stop_outcome()) session.set_stop_outcome(session.stop_once(true));
    };
    // The stop comes before the receiver is taken, since the session must still be whole while it
    // is stopped. The flag true marks a session that ran, which session_ran() reports to the
    // caller.
    const auto cancelled = [&] {
        cancel_started();
        return util::fail(SessionEngineStartError(e::TransactionalStart{
            control::SessionStartError(control::session_start_error::Cancelled{}), session.take_event_receiver(), true}));
    };
    // A sidecar's handshake gives up as soon as the start is cancelled.
    const control::SessionStartCancellation token = cancellation.value_or(control::SessionStartCancellation{});
    // Must stay a named variable: its lifetime spans the spawn loop, whereas a temporary would end
    // with this statement.
    const auto scope = token.scope();
    for (const runtime::sidecar::SidecarProcessSpec& spec : sidecars_) {
        // A cancellation that comes while the sidecars start is honoured before the next one.
        if (token.is_cancelled()) return cancelled();
        auto host = runtime::sidecar::SidecarHost::spawn(spec);
        if (host) {
            spawned.push_back(std::move(*host));
            continue;
        }
        // A handshake cut short by the cancellation looks like a spawn failure. Asking the token
        // first reports it as a cancellation and not as a faulty sidecar.
        if (token.is_cancelled()) return cancelled();
        // Recorded before the stop, so that the stop can include it. If the second of three
        // sidecars fails, the first is cancelled, the session is stopped and the third is not
        // spawned.
        session.record_sidecar_spawn_failure(spec.id, host.error().to_string());
        cancel_started();
        return util::fail(SessionEngineStartError(e::SidecarStart{std::move(host.error())}));
    }
    // The last cancellation point: a cancellation that came while everything started is still
    // honoured here, so the session is never handed out to a caller that gave up on it.
    if (token.is_cancelled_at_last_look()) return cancelled();
    // Ownership passes to the session only after the last cancellation check; earlier,
    // cancel_started would find emptied hosts in its list.
    for (auto& host : spawned) session.add_sidecar(std::move(host));
    return session;
}

}  // namespace tindervox::session::lifecycle
