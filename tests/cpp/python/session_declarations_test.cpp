// The Session declarations in the states no Python call can reach yet: a started session (its
// engine session taken out of the draft and started here), poisoned locks, and frames pushed
// from Python into a running session.
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "engine/util/poisonable_mutex.h"
#include "python/audio_input.h"
#include "python/binding/types.h"
#include "python/relay.h"
#include "python/session.h"
#include "tests/cpp/python/graph_fixture.h"

namespace tindervox::python {
namespace {

using namespace std::chrono_literals;
using binding::PyRef;

// Each test runs short Python statements against the Session `s` and compares the text that comes
// back, "Type: message" or an empty string when nothing was raised, with an exact expected string.
// In between, tests reach under the Python object through state(): they move the engine session
// out of the draft, poison a mutex, or start the engine session in the test itself. Declarations a
// test needs, such as an input or a relay, have to run before the engine session is taken, because
// the draft refuses them afterwards. The constants here are the messages that several tests share.
constexpr const char* frozen = "RuntimeError: [session.draft_frozen] Session has already started";
constexpr const char* unavailable = "RuntimeError: Session state is unavailable";
constexpr const char* second_relay =
    "ValueError: [session.invalid_endpoint] a Session supports one relay publisher with multiple named AudioBuses";

class SessionDeclarations : public test::GraphModule {
protected:
    void SetUp() override {
        GraphModule::SetUp();
        ASSERT_EQ(run("s = Session()\n"
                      "descriptor = _EndpointDescriptor('endpoint.example', 'com.example.sink.v1', [])\n"
                      "url = 'http://127.0.0.1:9'\n"),
                  "");
        // PyDict_GetItemString returns a borrowed reference while steal() takes ownership without
        // adding a count, so the increment that follows pays for the one session_ later gives up.
        // Without it the dictionary's own reference would be released twice.
        session_ = PyRef::steal(PyDict_GetItemString(globals_.get(), "s"));
        Py_XINCREF(session_.get());
    }

    // Refers to the state behind the Python object `s`, so a change made here is what the next
    // Python statement meets.
    session::SessionState& state() { return binding::value_of<session::SessionState>(session_.get()); }

    // Takes the engine session out, as start does.
    std::optional<tindervox::Session> take_engine_session() {
        // Moving from an optional leaves it engaged around a moved-from value. The reset that
        // follows is what empties it, and an empty draft is what the declarations report as
        // already started.
        std::optional<tindervox::Session> taken = std::move(state().draft->session);
        state().draft->session.reset();
        return taken;
    }

    PyRef session_;
};

// (statement, what it raises once the session has started); checks made before the lock come first.
const std::vector<std::pair<std::string, std::string>> after_start = {
    {"s.capture(Source.microphone_default())", frozen},
    {"s.source('not an id', {})", frozen},
    {"s.source('com.example.source.tone.v1', {})", frozen},
    {"s.audio_input(48000, 1, frame_samples_per_channel=960)", frozen},
    {"s.pcm_source(48000, 1, 0)",
     "ValueError: [audio_input.invalid_configuration] audio input capacity must be between 1 and 63 frames"},
    {"s.polled_audio()", frozen},
    {"s.browser('ws://x')", frozen},
    {"s.browser(' ')", "ValueError: [session.invalid_selector] receiver URI must not be empty"},
    {"s.endpoint(descriptor)", frozen},
    {"s.endpoint(None)", "TypeError: argument 'descriptor': must be _EndpointDescriptor, not NoneType"},
    {"s.operator(' ', [(' ', 'v', False)])", frozen},
    {"s.operator('op', 'k=v')", "TypeError: argument 'configuration': must be a sequence, not str"},
    {"s.relay(url, 's', 'token')", frozen},
    {"s.relay(' ', 's', 'token')", "ValueError: [session.invalid_selector] relay URL must not be empty"},
    {"s.relay(url, 's', 'token', [['http://h']])",
     "ValueError: [relay.invalid_configuration] this connector version supports only a valid stun: UDP server "
     "authority"},
};

TEST_F(SessionDeclarations, AStartedSessionRefusesEveryDeclarationAfterTheChecksBeforeTheLock) {
    // Kept in a local for the whole test, so the engine session still exists while the statements
    // run and the draft alone has lost it.
    auto engine = take_engine_session();
    ASSERT_TRUE(engine);
    for (const auto& [statement, expected] : after_start) {
        EXPECT_EQ(run(statement), expected) << statement;
    }
    // The table contains a well-formed relay declaration; being refused, it must not leave the
    // flag set.
    EXPECT_FALSE(state().relay_declared);
}

TEST_F(SessionDeclarations, APoisonedDraftRefusesEveryDeclaration) {
    // The engine session stays in the draft and the arguments below are well formed, so the error
    // can come from the lock rather than from a frozen draft or an argument check.
    test::poison(state().draft->mutex);
    for (const char* statement : {"s.capture(Source.system_audio())", "s.source('com.example.source.tone.v1', {})",
                                  "s.audio_input(48000, 1, frame_samples_per_channel=960)", "s.polled_audio()",
                                  "s.browser('ws://x')", "s.endpoint(descriptor)", "s.operator('op', [])",
                                  "s.relay(url, 's', 'token')"}) {
        EXPECT_EQ(run(statement), unavailable) << statement;
    }
}

// Both refusals apply to the second call, a relay already declared and a draft already emptied, so
// the message that comes back shows which is looked at first.
TEST_F(SessionDeclarations, ADeclaredRelayIsReportedBeforeTheFrozenDraft) {
    ASSERT_EQ(run("publisher = s.relay(url, 's', 'token')"), "");
    auto engine = take_engine_session();
    EXPECT_EQ(run("s.relay(url, 's', 'token')"), second_relay);
}

TEST_F(SessionDeclarations, RelayStateLocks) {
    test::poison(*state().relay_declared_mutex);
    EXPECT_EQ(run("s.relay(url, 's', 'token')"), "RuntimeError: relay declaration state is unavailable");
    state().relay_declared_mutex->clear_poison();

    // The slot fails after the engine registration: the connector stays registered, the flag false.
    test::poison(state().relay_connector->mutex);
    EXPECT_EQ(run("s.relay(url, 's', 'token')"), "RuntimeError: relay connector state is unavailable");
    EXPECT_FALSE(state().relay_declared);
    state().relay_connector->mutex.clear_poison();
    // With the flag still false the retry gets past the one-relay check and reaches the engine,
    // which still has the first registration and refuses the duplicate operator id. That is why
    // the message differs from second_relay.
    EXPECT_EQ(run("s.relay(url, 's', 'token')"),
              "ValueError: Session endpoint operator id 'io.tindervox.relay.publish.v1' is already registered");

    // Another Session accepts the same declaration, so the leftover registration belongs to `s`
    // and is not shared by the process.
    ASSERT_EQ(run("other = Session()\npublisher = other.relay(url, 's', 'token')"), "");
}

TEST_F(SessionDeclarations, ADeclaredRelayKeepsItsConnectorForTheWorker) {
    // The slot starts empty, which makes the check after the declaration meaningful.
    EXPECT_FALSE(state().relay_connector->connector);
    ASSERT_EQ(run("publisher = s.relay(url, 's', 'token', [['stun:h:3478']])"), "");
    EXPECT_TRUE(state().relay_declared);
    EXPECT_TRUE(state().relay_connector->connector);
}

TEST_F(SessionDeclarations, APoisonedInputRefusesEveryMember) {
    // The 3840 zero bytes make 960 floats of 4 bytes, exactly one mono frame of the declared size,
    // so the frame itself gives try_write no reason to refuse it.
    ASSERT_EQ(run("from array import array\ninp = s.audio_input(48000, 1, frame_samples_per_channel=960)\n"
                  "frame = array('f', bytes(3840))"),
              "");
    audio_input::testing::poison_audio_input(PyDict_GetItemString(globals_.get(), "inp"));
    constexpr const char* poisoned = "RuntimeError: [audio_input.state_unavailable] audio input state is unavailable";
    for (const char* statement : {"inp.try_write(frame)", "inp.begin_output()", "inp.observations()", "inp.close()",
                                  "inp.output"}) {
        EXPECT_EQ(run(statement), poisoned) << statement;
    }
    // A wrong buffer is refused before the lock is looked at; the ids need no lock.
    EXPECT_EQ(run("inp.try_write(array('d', [0.0]))"),
              "BufferError: samples must be a float32 buffer, not format 'd': pass native-order format 'f' "
              "(array('f'), a numpy.float32 array, memoryview(...).cast('f')); integer PCM such as int16 is "
              "converted to floats first");
    EXPECT_EQ(run("assert inp.source_id == 1 and inp.stream_id == 1"), "");
}

// Frames pushed from Python reach the polled-audio endpoint of the started session; once it has
// stopped they are refused as cancelled.
TEST_F(SessionDeclarations, FramesPushedFromPythonReachARunningSession) {
    // The input, its route and the output generation are all set up while the draft still holds
    // the engine session. One frame is 960 samples at 48000 Hz, or 20 ms.
    ASSERT_EQ(run("from array import array\n"
                  "inp = s.audio_input(48000, 1, frame_samples_per_channel=960)\n"
                  "route = inp.output.send(s.polled_audio())\n"
                  "frame = array('f', [0.25] * 960)\n"
                  "generation = inp.begin_output()\n"),
              "");
    auto engine = take_engine_session();
    auto running = std::move(*engine).start_cancellable({});
    ASSERT_TRUE(running) << running.error().message();
    // New declarations are refused from here on, yet the input made earlier goes on accepting
    // frames below.
    EXPECT_EQ(run("s.polled_audio()"), frozen);

    std::size_t polled = 0;
    for (int i = 0; i < 3; ++i) {
        // The middle frame names the generation from begin_output(); the first and third are
        // marked as discontinuities instead, so both forms of the call are exercised.
        ASSERT_EQ(run(i == 1 ? "inp.try_write(frame, generation=generation)" : "inp.try_write(frame, discontinuity=True)"),
                  "");
        // Each frame gets its own ten seconds, and the 10 ms waits inside the loop let the
        // deadline be tested often.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (polled < static_cast<std::size_t>(i + 1) && std::chrono::steady_clock::now() < deadline) {
            // Gives up the interpreter lock for a single pass of the loop, so other threads can
            // take it during the wait and this thread holds it again before the next run().
            binding::ReleaseLock released;
            auto lease = running->wait_audio(10ms);
            if (lease && *lease) polled += (*lease)->len();
        }
        // Equality also catches a frame delivered twice, and waiting here means the next frame is
        // pushed after the previous one has come out.
        ASSERT_EQ(polled, static_cast<std::size_t>(i + 1));
    }
    EXPECT_EQ(run("seen = inp.observations()\n"
                  "assert (seen.accepted_total, seen.closed, seen.cancelled) == (3, False, False)"),
              "");

    (void)running->stop();
    EXPECT_EQ(run("inp.try_write(frame)"), "RuntimeError: [audio_input.cancelled] audio input Session was cancelled");
}

TEST_F(SessionDeclarations, ARouteWithoutAResultIsReportedAsUnavailable) {
    // The ids 7 and 9 differ so that swapping endpoint and route would show in the outcome. A
    // missing result counts as one failure, while the nine traffic counters stay at zero.
    const session::RelayRouteRegistration route{"bus-a", 7, 9};
    bind("outcome", relay::python_relay_publish_outcome(relay::unavailable_outcome(route)));
    EXPECT_EQ(run("assert (outcome.bus_id, outcome.endpoint_id, outcome.route_id) == ('bus-a', 7, 9)\n"
                  "assert outcome.error == 'relay publication result is unavailable'\n"
                  "names = ['frames_received_total', 'rtp_packets_sent_total', 'rtp_payload_bytes_sent_total',\n"
                  "         'rtp_packets_dropped_total', 'media_datagrams_dropped_total',\n"
                  "         'ingress_queue_drops_total', 'publisher_stale_drops_total', 'cancelled_output_frames_total',\n"
                  "         'cancelled_output_samples_total']\n"
                  "assert [getattr(outcome, name) for name in names] == [0] * 9\n"
                  "assert outcome.failures_total == 1\n"),
              "");
    EXPECT_EQ(run("outcome.bus_id = 'x'"), "AttributeError: attribute 'bus_id' of "
                                           "'RelayPublishOutcome' objects is not writable");
}

}  // namespace
}  // namespace tindervox::python
