// The sidecar steps the Python session worker runs, over a running engine session with the echo
// child: the waiting read, the snapshot and its Python object, and the coded text of every engine
// sidecar error.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/session_engine/session.h"
#include "python/binding/values.h"
#include "python/module.h"
#include "python/sidecar/sidecar.h"
#include "tests/cpp/engine/sidecar_fixtures.h"
#include "tests/cpp/python/embedded_python.h"

namespace tindervox::python::sidecar_testing {
namespace {

using namespace std::chrono_literals;
using binding::PyRef;
using runtime::sidecar::SidecarHostError;
using runtime::sidecar::SidecarMessage;
using runtime::sidecar::SidecarMessageKind;
using sidecar::SidecarRead;
namespace he = runtime::sidecar::host_error;

// Two kinds of test meet here. The worker-step test starts a real engine session with two child
// processes and calls wait_sidecar and sidecar_snapshot on it directly. The object tests start no
// session: they hand made-up metrics and reads to python_snapshot and python_read and inspect the
// resulting Python objects. Between them, a table compares sidecar_error_message with the exact
// text for each kind of error.
constexpr std::uint64_t sidecar_id = 3;
constexpr std::uint64_t exiting_id = 4;

// A session with one pushed source sent to polled audio (a session needs a route to start), the
// echo child as sidecar 3, and as sidecar 4 a child that exits when it is sent a signal.
RunningSession start_with_echo_child() {
    // Sources and sidecars are all declared on this session before the start, which consumes it by
    // move; only the running session may be used afterwards.
    Session session = SessionBuilder{}.build();
    using ::tindervox::session::extensions::audio_input::AudioInputConfig;
    auto pushed = session.pcm_source(AudioInputConfig::create(48000, 1, 8, 960).value());
    EXPECT_TRUE(pushed);
    EXPECT_TRUE(pushed->output.send(session.polled_audio().value()));
    using ::tindervox::session::lifecycle::running::testing::sidecar_child;
    using ::tindervox::session::lifecycle::running::testing::sidecar_spec;
    EXPECT_TRUE(session.register_sidecar(sidecar_spec(sidecar_id)));
    EXPECT_TRUE(session.register_sidecar(sidecar_spec(exiting_id, sidecar_child(), "exit-mid-read")));
    auto running = std::move(session).start_cancellable({});
    // Throws because a gtest ASSERT can only return from a void function, and there is no running
    // session to hand back.
    if (!running) throw std::runtime_error(running.error().message());
    return std::move(*running);
}

TEST(SidecarWorkerSteps, AMessageGoesRoundTheEchoChildAndAClosedChannelReadsAsClosed) {
    RunningSession running = start_with_echo_child();

    const auto before = std::chrono::steady_clock::now();
    // Finding nothing to read is a successful result whose status is Empty. The error side is left
    // for real failures, such as the unknown id tried next.
    auto nothing = sidecar::wait_sidecar(running, sidecar_id, 0ms);
    ASSERT_TRUE(nothing) << nothing.error();
    EXPECT_EQ(nothing->status, SidecarRead::Status::Empty);
    EXPECT_FALSE(nothing->message);
    EXPECT_LT(std::chrono::steady_clock::now() - before, 500ms) << "a zero timeout tries once";

    auto unknown = sidecar::wait_sidecar(running, 99, 0ms);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(), "[sidecar.unknown] sidecar process ID 99 is not owned by this Session");

    SidecarMessage ping;
    ping.signal_id = "ping";
    ping.payload = {1, 2, 3};
    ping.sequence_number = 7;
    ASSERT_TRUE(running.try_send_sidecar_signal(sidecar_id, ping));
    std::optional<SidecarRead> echoed;
    // A wait may end without the echo on a slow machine, so up to 20 waits of one second are made.
    // The loop body runs at least once, so echoed holds a value when it is read below, and a read
    // error ends the test at once.
    for (int i = 0; i < 20 && (!echoed || echoed->status != SidecarRead::Status::Item); ++i) {
        auto read = sidecar::wait_sidecar(running, sidecar_id, 1000ms);
        ASSERT_TRUE(read) << read.error();
        echoed = std::move(*read);
    }
    ASSERT_EQ(echoed->status, SidecarRead::Status::Item);
    EXPECT_EQ(echoed->message->signal_id, "ping");
    EXPECT_EQ(echoed->message->payload, ping.payload);

    auto snapshot = sidecar::sidecar_snapshot(running, sidecar_id);
    ASSERT_TRUE(snapshot) << snapshot.error();
    EXPECT_EQ(snapshot->sidecar_id, sidecar_id);
    // States are numbered from 0 in the order spawned, hello, manifest, configure, ready, running,
    // which makes running 5 and also gives the five transitions expected as a minimum.
    EXPECT_EQ(snapshot->state, 5) << "running";
    EXPECT_GE(snapshot->state_transitions, 5U) << "spawned, hello, manifest, configure, ready, running";
    // Only the echoed ping counts. The empty read at the start and any empty waits in the loop add
    // nothing.
    EXPECT_EQ(snapshot->data_received_total, 1U);
    auto missing = sidecar::sidecar_snapshot(running, 99);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "[sidecar.unknown] sidecar process ID 99 is not owned by this Session");

    // This signal is what makes the second child exit. Its content does not matter here, so the
    // same ping is used again.
    ASSERT_TRUE(running.try_send_sidecar_signal(exiting_id, ping));
    std::optional<SidecarRead> closed;
    for (int i = 0; i < 20 && (!closed || closed->status != SidecarRead::Status::Closed); ++i) {
        // The end of the channel arrives as an ordinary read with status Closed, so the check that
        // the read succeeded holds in the last round as well.
        auto read = sidecar::wait_sidecar(running, exiting_id, 1000ms);
        ASSERT_TRUE(read) << read.error();
        closed = std::move(*read);
    }
    EXPECT_EQ(closed->status, SidecarRead::Status::Closed);
    running.stop();
}

TEST(SidecarErrorMessage, EveryEngineErrorKindHasItsCode) {
    using runtime::sidecar::SidecarHostState;
    // Each text is a bracketed code followed by a sentence with the error's own details filled in.
    // The protocol row takes its ending from the inner error's to_string, so rewording that error
    // does not break this table.
    const std::vector<std::pair<SidecarHostError, std::string>> cases = {
        {{he::InvalidConfiguration{"x"}}, "[sidecar.invalid_configuration] sidecar configuration is invalid: x"},
        {{he::SpawnFailed{"e"}}, "[sidecar.spawn_failed] sidecar spawn failed: e"},
        {{he::IoThreadSpawnFailed{"e"}}, "[sidecar.thread_spawn_failed] sidecar I/O thread spawn failed: e"},
        {{he::MissingPipe{"stdin"}}, "[sidecar.missing_pipe] sidecar child did not expose stdin"},
        {{he::IoFailed{"e"}}, "[sidecar.io] sidecar I/O failed: e"},
        {{he::Protocol{{runtime::sidecar::protocol_error::BadMagic{}}}},
         "[sidecar.protocol] sidecar protocol failed: " +
             runtime::sidecar::SidecarProtocolError{runtime::sidecar::protocol_error::BadMagic{}}.to_string()},
        {{he::FrameTooLarge{}}, "[sidecar.frame_too_large] sidecar frame exceeds the configured bound"},
        {{he::DataQueueFull{}}, "[sidecar.queue_full] sidecar data queue is full"},
        {{he::ControlQueueFull{}}, "[sidecar.control_queue_full] sidecar reserved control queue is full"},
        {{he::ChannelClosed{}}, "[sidecar.closed] sidecar channel is closed"},
        {{he::UnexpectedEof{}}, "[sidecar.unexpected_eof] sidecar stdout closed unexpectedly"},
        {{he::UnexpectedMessage{SidecarMessageKind::Ready, SidecarMessageKind::Signal}},
         "[sidecar.unexpected_message] sidecar expected Ready but received Signal"},
        {{he::Timeout{SidecarMessageKind::Hello}}, "[sidecar.timeout] sidecar timed out waiting for Hello"},
        {{he::ProcessingTimeout{}}, "[sidecar.processing_timeout] sidecar timed out waiting for a processed signal"},
        {{he::UnexpectedState{SidecarHostState::Running, SidecarHostState::Closed}},
         "[sidecar.invalid_state] sidecar expected state Running but is Closed"},
        {{he::NotASignal{SidecarMessageKind::Close}},
         "[sidecar.invalid_message_kind] sidecar data queue accepts Signal messages, not Close"},
        {{he::WaitFailed{"e"}}, "[sidecar.wait_failed] sidecar process wait failed: e"},
        {{he::KillFailed{"e"}}, "[sidecar.kill_failed] sidecar process kill failed: e"},
        {{he::AlreadyReaped{}}, "[sidecar.already_reaped] sidecar process was already reaped"},
        {{he::ForeignProcessId{99}}, "[sidecar.unknown] sidecar process ID 99 is not owned by this Session"},
    };
    // Ties the table to the error variant: adding an alternative fails here until it has a row.
    // Only the number is compared, so rows must not repeat a kind.
    ASSERT_EQ(cases.size(), std::variant_size_v<SidecarHostError::Variant>);
    for (const auto& [error, text] : cases) {
        EXPECT_EQ(sidecar::sidecar_error_message(error), text);
    }
}

class SidecarObjects : public test::EmbeddedPython {
protected:
    // Hides the base class's function of the same name, so it has to call that one itself, and
    // first, before anything here uses Python.
    static void SetUpTestSuite() {
        EmbeddedPython::SetUpTestSuite();
        binding::HeldByCaller held;
        // Start-up fills the module once per process; the classes stay registered after this.
        PyRef spec = module_spec();
        // With multi-phase initialisation the init function returns a module definition and not a
        // module, hence the cast and the separate call that creates the module from the definition
        // and a spec.
        PyRef module =
            PyRef::steal(PyModule_FromDefAndSpec(reinterpret_cast<PyModuleDef*>(PyInit__native()), spec.get()));
        ASSERT_TRUE(module);
    }

    // If the attribute cannot be read, the reference is empty and the Python error stays set.
    static PyRef attribute(PyObject* object, const char* name) {
        return PyRef::steal(PyObject_GetAttrString(object, name));
    }
    // Copies the characters, because the UTF-8 buffer belongs to the string object and callers
    // often pass a temporary that dies with the statement. A value that is not a string gives
    // "<error>", so the comparison fails with a readable text.
    static std::string text(PyObject* object) {
        Py_ssize_t size = 0;
        const char* data = PyUnicode_AsUTF8AndSize(object, &size);
        return data ? std::string(data, static_cast<std::size_t>(size)) : std::string("<error>");
    }
};

TEST_F(SidecarObjects, VisitedAnswersForEveryStateNameAndRefusesOthers) {
    ::tindervox::session::lifecycle::running::SessionSidecarMetrics metrics;
    metrics.sidecar_id = 3;
    metrics.state = 5;
    // One bit per state, counted from bit 0 for spawned: bits 0 to 5 and bit 9 are set. Reaped is
    // marked although the current state is 5, which shows that visited answers from this mask and
    // not from the state.
    metrics.visited_states = 0b10'0011'1111;  // spawned..running, and reaped
    auto snapshot = sidecar::python_snapshot(metrics);
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(text(attribute(snapshot->get(), "state").get()), "running");

    // Listed in bit order, so cancelling, closing and closed are the clear bits 6 to 8, reaped is
    // bit 9 and failed the clear bit 10.
    const std::vector<std::pair<const char*, bool>> states = {
        {"spawned", true},  {"hello", true},   {"manifest", true}, {"configure", true},
        {"ready", true},    {"running", true}, {"cancelling", false}, {"closing", false},
        {"closed", false},  {"reaped", true},  {"failed", false},
    };
    for (const auto& [name, expected] : states) {
        PyRef result = PyRef::steal(PyObject_CallMethod(snapshot->get(), "visited", "s", name));
        ASSERT_TRUE(result) << name;
        EXPECT_EQ(result.get() == Py_True, expected) << name;
    }
    // The capitalised name shows that matching is case-sensitive, and the empty string is refused
    // like any other unknown name.
    for (const char* refused : {"stopped", "Running", ""}) {
        PyRef result = PyRef::steal(PyObject_CallMethod(snapshot->get(), "visited", "s", refused));
        ASSERT_FALSE(result);
        // Takes the pending exception, which must not still be set when the next call into Python
        // is made.
        auto [kind, message] = seen(binding::PyError::fetch());
        EXPECT_EQ(kind, "ValueError");
        EXPECT_EQ(message, "[sidecar.invalid_state] unknown sidecar state");
    }
    // The "i" format passes an integer, so the argument's type is refused with a TypeError, apart
    // from the ValueError for unknown names.
    PyRef not_text = PyRef::steal(PyObject_CallMethod(snapshot->get(), "visited", "i", 5));
    ASSERT_FALSE(not_text);
    EXPECT_EQ(seen(binding::PyError::fetch()).first, "TypeError");
}

TEST_F(SidecarObjects, AReadShowsItsStatusAndANewMessageOnEachAccess) {
    SidecarMessage message;
    message.signal_id = "pong";
    auto item = sidecar::python_read({SidecarRead::Status::Item, message});
    ASSERT_TRUE(item);
    EXPECT_EQ(text(attribute(item->get(), "status").get()), "item");
    PyRef first = attribute(item->get(), "message");
    PyRef second = attribute(item->get(), "message");
    ASSERT_TRUE(first && second);
    // Both messages are still held here, so the second cannot have reused the address of a freed
    // first one, and different pointers do mean different objects.
    EXPECT_NE(first.get(), second.get());
    EXPECT_EQ(text(attribute(first.get(), "signal_id").get()), "pong");

    auto empty = sidecar::python_read({SidecarRead::Status::Empty, std::nullopt});
    ASSERT_TRUE(empty);
    // The attribute exists on an empty read too and gives None, so Python code can test it without
    // catching an error.
    EXPECT_EQ(attribute(empty->get(), "message").get(), Py_None);
    PyRef repr = PyRef::steal(PyObject_Repr(empty->get()));
    EXPECT_EQ(text(repr.get()), "_SidecarRead(status='empty')");
}

}  // namespace
}  // namespace tindervox::python::sidecar_testing
