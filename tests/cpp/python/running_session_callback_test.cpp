// RunningSession called from a thread where the engine runs a Python callback: every method that
// would wait on the session worker is refused at once (the worker may be stopping the session and
// joining that very thread), while the signal reads, which never reach the worker, still run.
#include <Python.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "python/binding/callback_scope.h"
#include "python/binding/gil.h"
#include "tests/cpp/python/graph_fixture.h"

namespace tindervox::python {
namespace {

constexpr const char* refused = "RuntimeError: RunningSession cannot be used from a session callback";
constexpr const char* foreign_route =
    "ValueError: [session.invalid_route] BusSubscription belongs to a different running Session";

// Statements that each need one round trip through the worker.
const std::vector<std::string> worker_calls = {
    "rs.poll_audio()",
    "rs.wait_audio(1000)",
    "rs.poll_event()",
    "rs.wait_event(1000)",
    "rs.metrics()",
    "rs.send_sidecar(1, message)",
    "rs.poll_sidecar(1)",
    "rs.wait_sidecar(1, 1000)",
    "rs.sidecar_snapshot(1)",
    "rs.replace_microphone_source(1, Source.microphone_default())",
    "rs.reopen_microphone_source(1, Source.microphone_default())",
    "rs.stop()",
    "rs.cancel()",
};

// Statements served on the calling thread; what they raise shows they ran.
const std::vector<std::pair<std::string, std::string>> signal_reads = {
    {"rs.poll_signal(foreign)", foreign_route},
    {"rs.wait_signal(foreign, 0)", foreign_route},
    {"rs.close_signal(foreign)", foreign_route},
    {"rs.wait_signal(foreign, 1001)",
     "ValueError: [session.invalid_timeout] timeout_ms must be at most 1000: wait_signal waits at most 1000 ms a "
     "call; call it again to wait longer"},
    {"assert isinstance(rs.session_id, int)", ""},
    {"assert rs.lifecycle_state == 'running'", ""},
};

class RunningSessionInCallback : public test::GraphModule {
protected:
    void SetUp() override {
        GraphModule::SetUp();
        ASSERT_EQ(run("s = Session(frame_duration_ms=10)\n"
                      "inp = s.audio_input(48000, 1)\n"
                      "inp.output.send(s.polled_audio())\n"
                      "other = Session()\n"
                      "foreign = other.subscribe_derived(other.operator('x.op', []).output('out'),\n"
                      "                                  _SignalSpec('text', format='utf8'),\n"
                      "                                  _RouteSettings.bounded_async())\n"
                      "message = _SidecarMessage(kind='signal', stream_id=1, sequence_number=2, timestamp_ns=3,\n"
                      "                          signal_id='org.x', payload=b'x')\n"
                      "rs = s.start()\n"),
                  "");
    }

    void TearDown() override { (void)run("rs.stop()"); }

    // Runs each statement on a new thread, inside a callback scope when `in_callback`, and returns
    // what each raised ("" when it ran).
    std::vector<std::string> run_on_engine_thread(const std::vector<std::string>& statements, bool in_callback) {
        std::vector<std::string> seen;
        binding::ReleaseLock released;
        std::thread engine([&] {
            if (in_callback) {
                binding::CallbackScope scope;
                for (const auto& statement : statements) seen.push_back(run(statement));
            } else {
                binding::AcquireLock lock;
                for (const auto& statement : statements) seen.push_back(run(statement));
            }
        });
        engine.join();
        return seen;
    }
};

TEST_F(RunningSessionInCallback, EveryWorkerMethodIsRefusedAtOnce) {
    const auto seen = run_on_engine_thread(worker_calls, true);
    ASSERT_EQ(seen.size(), worker_calls.size());
    for (std::size_t i = 0; i < worker_calls.size(); ++i) {
        EXPECT_EQ(seen[i], refused) << worker_calls[i];
    }
    // Nothing was sent: the worker answers at once, and the session still stops as usual.
    EXPECT_EQ(run("assert rs.lifecycle_state == 'running'\n"
                  "assert rs.poll_audio() is None\n"
                  "result = rs.stop()\n"
                  "assert (result.disposition, result.already_stopped) == ('stopped', False)\n"),
              "");
}

TEST_F(RunningSessionInCallback, SignalReadsStayAllowed) {
    std::vector<std::string> statements;
    for (const auto& [statement, _] : signal_reads) statements.push_back(statement);
    const auto seen = run_on_engine_thread(statements, true);
    ASSERT_EQ(seen.size(), signal_reads.size());
    for (std::size_t i = 0; i < signal_reads.size(); ++i) {
        EXPECT_EQ(seen[i], signal_reads[i].second) << signal_reads[i].first;
    }
}

TEST_F(RunningSessionInCallback, AnUnmarkedThreadUsesTheWorker) {
    const auto seen =
        run_on_engine_thread({"assert rs.poll_audio() is None", "assert rs.lifecycle_state == 'running'"}, false);
    EXPECT_EQ(seen, (std::vector<std::string>{"", ""}));
}

}  // namespace
}  // namespace tindervox::python
