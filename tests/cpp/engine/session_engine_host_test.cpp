// The engine and host builders: the host's checks and their order, endpoint and source
// registrations that share or clash on node types, sidecar ids, and a sidecar that fails to spawn
// after the commit, which takes the whole session down with it.
#include <sys/wait.h>

#include <cerrno>
#include <algorithm>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "engine/runtime/plan/builtin_nodes.h"
#include "engine/session_engine/session.h"
#include "engine/session_engine/session_engine_host.h"
#include "tests/cpp/engine/sidecar_fixtures.h"
#include "tests/cpp/engine/start_fixtures.h"

namespace tindervox::session::lifecycle::running::testing::host_builders {
namespace {

using ::testing::HasSubstr;

SessionRuntimeOptions options() { return SessionRuntimeOptions::facade_defaults(48000, 1); }

SessionEngineHostBuilder host_builder(SharedCaptureBackend application, SharedCaptureBackend microphone,
                                      SessionRuntimeOptions with = options()) {
    auto builder = SessionEngineHostBuilder::with_capture_backends_and_audio_frame_duration(
        with, true, std::move(application), std::move(microphone));
    // A function that returns a value cannot use the ASSERT macros, so a failure is thrown
    // instead; GoogleTest reports the exception as a failure of the running test.
    if (!builder) throw std::logic_error(builder.error().to_string());
    return std::move(*builder);
}

// The same invalid options go into all three cases. The first two can name the missing backend
// only if the backends are checked before the options; the third supplies both backends, so the
// options error comes through.
TEST(SessionEngineHostBuilderTest, BuildChecksTheBackendsBeforeTheOptions) {
    CaptureRig rig;
    SessionRuntimeOptions invalid = options();
    invalid.session_event_capacity = 0;
    struct Case {
        std::string name;
        SharedCaptureBackend application;
        SharedCaptureBackend microphone;
        SessionRuntimeOptions options;
        std::string error;
    };
    const std::vector<Case> cases{
        {"no application backend", nullptr, rig.backends.microphone, invalid, "application capture backend is required"},
        {"no microphone backend", rig.backends.application, nullptr, invalid, "microphone capture backend is required"},
        {"invalid options", rig.backends.application, rig.backends.microphone, invalid,
         fmt::format("Session engine configuration is invalid: {}", SessionRuntimeOptionsError::ZeroSessionEventCapacity)},
    };
    for (const auto& c : cases) {
        auto built = host_builder(c.application, c.microphone, c.options).build();
        ASSERT_FALSE(built) << c.name;
        EXPECT_EQ(built.error().to_string(), c.error) << c.name;
    }
    auto built = host_builder(rig.backends.application, rig.backends.microphone).build();
    ASSERT_TRUE(built) << built.error().to_string();
    // These compare shared pointers, so the built host must hold the very same backend objects,
    // each in its own slot.
    EXPECT_EQ((*built)->captures().microphone, rig.backends.microphone);
    EXPECT_EQ((*built)->captures().application, rig.backends.application);
}

TEST(SessionEngineHostBuilderTest, AnEqualEndpointDefinitionSharesItsNodeTypeAndAnotherOneIsRefused) {
    CaptureRig rig;
    auto builder = host_builder(rig.backends.application, rig.backends.microphone);
    auto script = std::make_shared<EndpointScript>();
    auto factory = std::make_shared<ScriptedEndpointFactory>(script);
    // Each call makes a new object, so the second registration below can share the node type only
    // if definitions are compared by content and not by address.
    const auto definition = [](std::uint32_t rate) {
        return std::make_shared<runtime::plan::EndpointBoundaryDefinition>(graph::NodeTypeId("endpoint.test.shared"),
                                                                            rate, std::nullopt);
    };
    ASSERT_TRUE(builder.engine().register_endpoint("io.test.first.v1", definition(48000), factory));
    ASSERT_TRUE(builder.engine().register_endpoint("io.test.second.v1", definition(48000), factory));
    EXPECT_TRUE(builder.engine().nodes().contains(graph::NodeTypeId("endpoint.test.shared")));
    EXPECT_EQ(builder.engine().endpoints().node_type_for_operator("io.test.first.v1"),
              graph::NodeTypeId("endpoint.test.shared"));
    EXPECT_EQ(builder.engine().endpoints().node_type_for_operator("io.test.second.v1"),
              graph::NodeTypeId("endpoint.test.shared"));

    // Only the rate differs, 44,100 against 48,000, and that is enough to make it another
    // declaration of the same node type.
    auto other = builder.engine().register_endpoint("io.test.third.v1", definition(44100), factory);
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().to_string(),
              "endpoint node type endpoint.test.shared is already registered with a different declaration");
    // The refused registration must leave nothing behind: the operator id still has no node type.
    EXPECT_FALSE(builder.engine().endpoints().node_type_for_operator("io.test.third.v1"));

    // Here the definition is equal and the operator id is the one already taken, so sharing a node
    // type does not allow an operator to be registered twice.
    auto again = builder.engine().register_endpoint("io.test.first.v1", definition(48000), factory);
    ASSERT_FALSE(again);
    EXPECT_THAT(again.error().to_string(), HasSubstr("io.test.first.v1"));
}

// A source type id has to be free in two places, among the source types and among the graph's node
// types. The test runs into each of them in turn.
TEST(SessionEngineHostBuilderTest, SourceTypesClashWithSourcesAndNodeTypes) {
    CaptureRig rig;
    auto builder = host_builder(rig.backends.application, rig.backends.microphone);
    ASSERT_TRUE(builder.engine().register_source_factory(std::make_shared<prepare::testing::TextSourceFactory>()));
    // A second factory object of the same type is refused, because the clash is on the source type
    // id and not on the object.
    auto again = builder.engine().register_source_factory(std::make_shared<prepare::testing::TextSourceFactory>());
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().to_string(), "source type io.test.source.text.v1 is already registered");

    // A node type that happens to have a source type's id.
    ASSERT_TRUE(builder.engine().register_endpoint(
        "io.test.endpoint.v1",
        std::make_shared<runtime::plan::EndpointBoundaryDefinition>(graph::NodeTypeId(held_source_type), 48000,
                                                                    std::nullopt),
        std::make_shared<ScriptedEndpointFactory>(std::make_shared<EndpointScript>())));
    auto clash = builder.engine().register_source_factory(std::make_shared<HeldSourceFactory>());
    ASSERT_FALSE(clash);
    EXPECT_EQ(clash.error().to_string(),
              fmt::format("source type {} conflicts with an existing graph node type", held_source_type));
    // The check against node types comes before the factory is kept, so a refused source cannot be
    // looked up afterwards.
    EXPECT_FALSE(builder.engine().sources().factory(held_source_type));
}

TEST(SessionEngineHostBuilderTest, ASidecarIdIsRegisteredOnce) {
    CaptureRig rig;
    auto builder = host_builder(rig.backends.application, rig.backends.microphone);
    ASSERT_TRUE(builder.register_sidecar_process(sidecar_spec(7, sidecar_child())));
    // The program differs from the first registration, which shows that the id alone decides.
    auto again = builder.register_sidecar_process(sidecar_spec(7, "/elsewhere"));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().to_string(), "sidecar process ID 7 is already registered");
    ASSERT_TRUE(builder.register_sidecar_process(sidecar_spec(8, sidecar_child())));
    auto host = std::move(builder).build();
    ASSERT_TRUE(host);
    // The refused entry was not added, so ids 7 and 8 are left in the order of registration, and
    // the first still has its own program rather than the refused one.
    ASSERT_EQ((*host)->engine()->sidecars().size(), 2u);
    EXPECT_EQ((*host)->engine()->sidecars()[0].program, sidecar_child());
}

// A session fed by one pushed input whose output is polled, tracing into `trace_path`; the output
// also goes to a scripted endpoint, whose calls `script` logs.
Session pushed_session_tracing_to(const std::filesystem::path& trace_path, std::shared_ptr<EndpointScript> script) {
    SessionBuilder settings;
    settings.trace_path = trace_path;
    // The settings are consumed by build, so the trace path has to be set before this line.
    Session session = std::move(settings).build();
    auto config = extensions::audio_input::AudioInputConfig::create(48000, 1, 8, 960).value();
    auto pushed = session.pcm_source(config);
    if (!pushed) throw std::logic_error(pushed.error().to_string());
    // The same output is sent on twice, here to polled audio and further down to the scripted
    // endpoint, so both endpoints run in the session.
    if (!pushed->output.send(session.polled_audio().value())) throw std::logic_error("polled audio not declared");
    const graph::NodeTypeId node_type("endpoint.test.scripted");
    if (!session.register_endpoint(
            "io.test.scripted.v1",
            std::make_shared<runtime::plan::EndpointBoundaryDefinition>(node_type, 48000, std::nullopt),
            std::make_shared<ScriptedEndpointFactory>(std::move(script)))) {
        throw std::logic_error("scripted endpoint not registered");
    }
    // The node type and the operator id repeat those of the registration above; the two together
    // tie this declaration to the scripted factory.
    auto scripted = session.endpoint({.node_type_id = node_type,
                                      .operator_id = "io.test.scripted.v1",
                                      .configuration = {},
                                      .route_settings = std::nullopt});
    if (!scripted || !pushed->output.send(*scripted)) throw std::logic_error("scripted endpoint not declared");
    return session;
}

// The session a failed start had running went through its ordered stop: its endpoint was started,
// asked to stop (cancelling, as a start that gives up does) and finalized, in this order.
void expect_the_ordered_stop(const EndpointScript& script) {
    const std::vector<std::string> calls = script.log.lines();
    // The size is asserted first because the lines below index up to 3. An ASSERT here returns
    // only from this helper, so the calling test goes on with its remaining checks.
    ASSERT_EQ(calls.size(), 4u) << fmt::format("{}", fmt::join(calls, ", "));
    EXPECT_THAT(calls[0], ::testing::StartsWith("prepare "));
    EXPECT_THAT(calls[1], ::testing::StartsWith("start "));
    // The abort ending tells a cancelling stop from a draining one.
    EXPECT_THAT(calls[2], ::testing::AllOf(::testing::StartsWith("stop "), ::testing::EndsWith(" abort")));
    EXPECT_THAT(calls[3], ::testing::StartsWith("finalize "));
}

// The broken sidecar is the middle one of three, so a single start shows both sides of the
// failure: the one already running has to be cancelled, and the one after it must not be started.
TEST(SessionEngineHostBuilderTest, ASidecarThatFailsToSpawnCancelsTheOnesBeforeItAndTheSession) {
    ::tindervox::test::ScratchDirectory scratch{"tdv-host-sidecar"};
    // Taken before the session exists, so any thread that the session or its sidecars leave
    // running shows up as a difference at the end.
    const auto threads_before = util::live_thread_names();
    auto script = std::make_shared<EndpointScript>();
    Session session = pushed_session_tracing_to(scratch.path() / "session.trace", script);
    ASSERT_TRUE(session.register_sidecar(sidecar_spec(1, sidecar_child())));
    // The scratch directory is new and nothing creates this file in it, so the spawn is bound to
    // fail.
    ASSERT_TRUE(session.register_sidecar(sidecar_spec(2, (scratch.path() / "no-such-sidecar").string())));
    ASSERT_TRUE(session.register_sidecar(sidecar_spec(3, sidecar_child())));

    auto started = std::move(session).start_cancellable({});
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().kind(), SessionStartErrorKind::RuntimeStartFailed);
    EXPECT_EQ(started.error().code(), "session.runtime_start_failed");
    EXPECT_THAT(started.error().message(), ::testing::StartsWith("Session start failed: Session sidecar start failed: "));

    // Every child was reaped: the first cancelled, the third never started.
    errno = 0;
    // With WNOHANG, waitpid gives 0 while a child is still running and a process id for one that
    // has ended but was not yet reaped. Only -1 with ECHILD means that no child is left. The call
    // asks about every child of the test process, so other tests must not leave any behind either.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
    // Polled rather than compared once, because a thread can stay visible to the system for a
    // moment while it is ending.
    EXPECT_TRUE(eventually([&] { return util::live_thread_names() == threads_before; }));

    // The session went through its ordered stop, and the start that failed after its session ran
    // took back the trace file it created.
    expect_the_ordered_stop(*script);
    // The trace file was created by this start, so a start that fails has to remove it again.
    EXPECT_FALSE(std::filesystem::exists(scratch.path() / "session.trace"));
}

TEST(SessionEngineHostBuilderTest, ACancellationWhileSidecarsSpawnCancelsTheSessionBeforeTheNextSpawn) {
    ::tindervox::test::ScratchDirectory scratch{"tdv-host-sidecar-cancel"};
    const auto threads_before = util::live_thread_names();
    auto script = std::make_shared<EndpointScript>();
    Session session = pushed_session_tracing_to(scratch.path() / "session.trace", script);
    // The first sidecar takes a while to answer its handshake; the second would fail to spawn.
    auto slow = sidecar_spec(1, sidecar_child(), "slow-hello");
    // The slow handshake keeps the start busy with the first sidecar long enough for the
    // cancellation to arrive before the second spawn.
    slow.arguments.push_back("300");
    ASSERT_TRUE(session.register_sidecar(std::move(slow)));
    ASSERT_TRUE(session.register_sidecar(sidecar_spec(2, (scratch.path() / "no-such-sidecar").string())));

    // Declared before the thread that refers to it, so it is destroyed after the thread has been
    // joined, even if the test leaves early.
    SessionStartCancellation cancellation;
    std::jthread canceller([&] {
        // The first sidecar's reader runs once its process has started, after the commit.
        const auto reader_runs = [] {
            const auto names = util::live_thread_names();
            return std::ranges::find(names, "tdv-sidecar-reader") != names.end();
        };
        // If the reader never appears, nothing is cancelled; the start then runs into the missing
        // second program and the error code check below fails.
        if (eventually(reader_runs)) cancellation.cancel();
    });
    auto started = std::move(session).start_cancellable(cancellation);
    // Joined before the thread names are compared, since the canceller itself would otherwise
    // count as a leftover.
    canceller.join();
    ASSERT_FALSE(started);
    // The code tells the two ways to fail apart: had the second spawn been tried, it would be
    // session.runtime_start_failed, as in the test above.
    EXPECT_EQ(started.error().code(), "session.start_cancelled");

    errno = 0;
    // As above, only -1 with ECHILD shows that the slow sidecar was both ended and reaped.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
    EXPECT_TRUE(eventually([&] { return util::live_thread_names() == threads_before; }));

    // The started session went through its ordered stop, and the cancelled start took back the
    // trace file it created.
    expect_the_ordered_stop(*script);
    EXPECT_FALSE(std::filesystem::exists(scratch.path() / "session.trace"));
}

}  // namespace
}  // namespace tindervox::session::lifecycle::running::testing::host_builders
