// Session traces as Python code sees them: files written by the engine's trace recorder read back
// through SessionTrace, their records and validation, a recorder outcome with dropped records, and
// the code of every trace error.
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/session_engine/trace/session_trace.h"
#include "engine/session_engine/trace/trace_recorder.h"
#include "python/observations/observations.h"
#include "python/observations/trace.h"
#include "tests/cpp/python/embedded_python.h"
#include "tests/cpp/python/python_scope.h"
#include "tests/cpp/support/scratch_directory.h"

namespace tindervox::python::observations {
namespace {

namespace events = tindervox::session::lifecycle::events;
namespace v = engine_trace::session_trace_validation_error;
using binding::PyRef;
using events::SessionLifecycleState;
using test::EmbeddedPython;
using test::PythonScope;

// Python's view of a trace is checked along two routes. On the first, the engine recorder writes
// events into a scratch file, bind_path gives Python its path, and expressions run in the
// fixture's scope read the file back. On the second, C++ values go straight to the conversion
// functions, which reaches field values and errors without a matching file. Results come back as
// text and are compared with what Python prints. A file has to be finished by the recorder before
// it is read, and the fixture has to bind `native` before Python code runs.
constexpr std::uint64_t kSession = 42;

// Members are destroyed in reverse order, so the scope goes first, then the module, then the
// scratch directory, and the embedded interpreter's base class after them. Keep the Python
// references as members of this class so that they are dropped before the base goes.
class TraceObjects : public EmbeddedPython {
protected:
    void SetUp() override {
        // PyModule_New returns a new reference, which steal takes over without adding another. The
        // module is built by hand and not imported, so Python code reaches it only by the name
        // bound below.
        module_ = PyRef::steal(PyModule_New("tindervox._native"));
        auto registered = register_types(module_.get());
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs with
        // half-registered types.
        ASSERT_TRUE(registered) << registered.error().text();
        scope_.bind("native", module_.get());
    }

    // Records `events` through the engine's recorder into `name` and returns its finish outcome.
    engine_trace::SessionTraceRecorderOutcome record(const std::string& name, const std::vector<events::SessionEvent>& recorded) {
        auto recorder = engine_trace::SessionTraceRecorder::start(dir_.path() / name, kSession, 64);
        // The ASSERT macros leave a function without a value, so a helper that returns the outcome
        // has to use EXPECT.
        EXPECT_TRUE(recorder.has_value());
        auto handle = recorder->handle();
        for (const auto& event : recorded) {
            EXPECT_EQ(handle.try_record_event(event), engine_trace::SessionTraceRecordResult::Queued);
        }
        // The outcome is handed back so that a test can compare what the recorder reported with
        // what Python reads from the file.
        auto outcome = recorder->finish();
        EXPECT_TRUE(outcome.has_value());
        return *outcome;
    }

    void bind_path(const std::string& name) {
        // The joined path is a temporary that lives until the end of this statement. That is long
        // enough, because PyUnicode_FromString copies the characters into a new string.
        PyRef text = PyRef::steal(PyUnicode_FromString((dir_.path() / name).c_str()));
        scope_.bind("path", text.get());
    }

    // The flag decides the terminal state: false reads back as 'stopped' and true as 'failed'. The
    // four empty arguments leave the four failure totals at 0.
    static events::SessionEvent terminal(bool failed) {
        return {kSession, events::SessionTerminalOutcome::with_failed_flag(kSession, failed, {}, {}, {}, {})};
    }

    tindervox::test::ScratchDirectory dir_;
    PyRef module_;
    PythonScope scope_;
};

TEST_F(TraceObjects, CleanSessionReadsAsLifecycleRecordsThenTerminal) {
    // The five events receive sequence indexes 0 to 4 in the order they are queued, so the
    // terminal record is rs[4] in the checks below.
    auto outcome = record("clean.trace", {{kSession, SessionLifecycleState::Starting},
                                          {kSession, SessionLifecycleState::Running},
                                          {kSession, SessionLifecycleState::Stopping},
                                          {kSession, SessionLifecycleState::Stopped},
                                          terminal(false)});
    bind_path("clean.trace");
    ASSERT_EQ(scope_.exec("t = native.SessionTrace.read(path)\nrs = t.records()"), "");
    EXPECT_EQ(scope_.eval("[(r.kind, r.lifecycle_state, r.sequence_index, r.session_id) for r in rs]"),
              "[('lifecycle', 'starting', 0, 42), ('lifecycle', 'running', 1, 42), ('lifecycle', 'stopping', 2, 42), "
              "('lifecycle', 'stopped', 3, 42), ('terminal', None, 4, 42)]");
    EXPECT_EQ(scope_.eval("(rs[4].terminal_state, rs[4].source_failures_total, rs[4].endpoint_failures_total, "
                          "rs[4].rollback_failures_total, rs[4].finalization_failures_total)"),
              "('stopped', 0, 0, 0, 0)");
    // Equal tuples collapse in a set. A single tuple of None therefore proves that none of the
    // four lifecycle records carries a total, a terminal state or an id.
    EXPECT_EQ(scope_.eval("{(r.source_failures_total, r.endpoint_failures_total, r.rollback_failures_total, "
                          "r.finalization_failures_total, r.terminal_state, r.stem_id, r.route_id) for r in rs[:4]}"),
              "{(None, None, None, None, None, None, None)}");
    // Each call of records() builds a new list with new record objects, so changing one list
    // leaves the next call's unaffected. Equal neighbouring timestamps are accepted; only a step
    // backwards fails.
    EXPECT_EQ(scope_.eval("t.records() is not rs and t.records()[0] is not rs[0] and "
                          "all(b.observed_at_ns >= a.observed_at_ns for a, b in zip(rs, rs[1:]))"),
              "True");
    EXPECT_EQ(scope_.eval("(t.session_id, t.records_total)"), "(42, 5)");
    ASSERT_EQ(scope_.exec("import pathlib"), "");
    // The argument may be given by keyword and as a pathlib.Path, not only as a string.
    EXPECT_EQ(scope_.eval("native.SessionTrace.read(path=pathlib.Path(path)).records_total"), "5");

    ASSERT_EQ(scope_.exec("o = t.outcome"), "");
    EXPECT_EQ(scope_.eval("(o.path == path, o.records_attempted_total, o.records_enqueued_total, "
                          "o.records_dropped_total, o.records_written_total, o.complete, t.outcome is not o)"),
              "(True, 5, 5, 0, 5, True, True)");
    // The hash that finish() returned in C++ must match the one read from the file, which ties the
    // two views to the same recording.
    EXPECT_EQ(scope_.eval("o.rolling_hash"), std::to_string(outcome.rolling_hash));

    ASSERT_EQ(scope_.exec("val = t.validate()"), "");
    // The lifecycle list holds four states, while records_validated_total is 5 because the
    // terminal record counts too.
    EXPECT_EQ(scope_.eval("(val.session_id, val.lifecycle, val.terminal_state, val.source_failures_total, "
                          "val.endpoint_failures_total, val.rollback_failures_total, val.finalization_failures_total, "
                          "val.records_validated_total)"),
              "(42, ['starting', 'running', 'stopping', 'stopped'], 'stopped', 0, 0, 0, 0, 5)");
}

TEST_F(TraceObjects, FailureRecordsCarryTheirIdsAndStages) {
    // Route 6, endpoint 7 and the stem 3 used below are all different, so an id that lands in the
    // wrong Python field shows up.
    events::SessionEndpointFailure endpoint{graph::RouteId(6), graph::EndpointId(7),
                                            endpoint::EndpointFailure(endpoint::EndpointFailureStage::JoinFinalize, "x")};
    (void)record("failed.trace",
                 {{kSession, SessionLifecycleState::Starting},
                  {kSession, SessionLifecycleState::Running},
                  {kSession, events::SessionSourceFailure{graph::StemId(3), capture::events::SourceRuntimeEvent{}}},
                  {kSession, std::move(endpoint)},
                  {kSession, SessionLifecycleState::Failed},
                  terminal(true)});
    bind_path("failed.trace");
    // The SessionTrace is a temporary here, so the records have to remain usable after it is gone.
    ASSERT_EQ(scope_.exec("rs = native.SessionTrace.read(path).records()"), "");
    EXPECT_EQ(scope_.eval("[(r.kind, r.stem_id, r.route_id, r.endpoint_id, r.endpoint_stage) for r in rs[2:4]]"),
              "[('source-failure', 3, None, None, None), ('endpoint-failure', None, 6, 7, 'join-finalize')]");
    EXPECT_EQ(scope_.eval("(rs[5].terminal_state, rs[5].lifecycle_state)"), "('failed', None)");
}

TEST_F(TraceObjects, EndpointStageByteOutsideOneToFiveIsNone) {
    // 0 and 6 lie just outside the valid range, and 1 and 5 are its two ends.
    for (const auto& [code, expected] : std::vector<std::pair<std::uint8_t, std::string>>{
             {0, "None"}, {1, "'prepare'"}, {5, "'join-finalize'"}, {6, "None"}}) {
        // The record is made by hand, without a recorder or a file, so that any byte can be placed
        // in `code`.
        engine_trace::SessionTraceRecord record{.kind = events::SessionEventKind::EndpointFailure, .code = code,
                                                .first_id = 6, .second_id = 7};
        auto made = python_trace_record(record);
        ASSERT_TRUE(made) << made.error().text();
        scope_.bind("r", made->get());
        // eval returns the value's plain text, so repr keeps the quotes that tell a stage name
        // from None. The cast prints the byte as a number; a uint8_t would be streamed as a
        // character.
        EXPECT_EQ(scope_.eval("repr(r.endpoint_stage)"), expected) << int(code);
        // For an endpoint failure, first_id is the route and second_id the endpoint.
        // lifecycle_state stays None whatever `code` holds, because the record's kind decides how
        // that byte is read.
        EXPECT_EQ(scope_.eval("(r.route_id, r.endpoint_id, r.lifecycle_state)"), "(6, 7, None)");
    }
}

TEST_F(TraceObjects, DroppedRecordsLeaveAnIncompleteOutcomeAndValidationFails) {
    // With 1 in place of the 64 used by record(), the loop below can outrun the recorder and get
    // Full.
    auto recorder = engine_trace::SessionTraceRecorder::start(dir_.path() / "dropped.trace", kSession, 1);
    ASSERT_TRUE(recorder.has_value());
    auto handle = recorder->handle();
    bool saw_full = false;
    // How soon the recorder falls behind depends on scheduling, so the loop retries until the
    // first Full. The limit turns a recorder that never falls behind into a failed assertion
    // instead of an endless test.
    for (int i = 0; i < 1'000'000 && !saw_full; ++i) {
        saw_full = handle.try_record_event({kSession, SessionLifecycleState::Starting}) ==
                   engine_trace::SessionTraceRecordResult::Full;
    }
    ASSERT_TRUE(saw_full);
    auto outcome = recorder->finish();
    ASSERT_TRUE(outcome.has_value());

    // The recorder's own outcome is converted here directly; the part below checks that the file
    // tells the same.
    auto made = python_trace_recorder_outcome(*outcome);
    ASSERT_TRUE(made) << made.error().text();
    scope_.bind("finished", made->get());
    EXPECT_EQ(scope_.eval("(finished.complete, finished.records_dropped_total >= 1)"), "(False, True)");

    bind_path("dropped.trace");
    ASSERT_EQ(scope_.exec("t = native.SessionTrace.read(path)"), "");
    EXPECT_EQ(scope_.eval("t.outcome.complete"), "False");
    // The file holds nothing but Starting events and has no terminal record, yet the error is
    // trace.incomplete. Dropped records are thus reported ahead of lifecycle faults, which they
    // could have caused.
    EXPECT_EQ(scope_.eval("t.validate()"),
              "raised RuntimeError: [trace.incomplete] Session trace is incomplete because records were dropped or "
              "not written");
}

TEST_F(TraceObjects, CompleteNeedsNothingDroppedAndEverythingWritten) {
    struct Case {
        std::uint64_t attempted, enqueued, dropped, written;
        bool complete;
    };
    // An empty trace of four zeros is complete. The last three rows each break one rule: 6
    // attempted with 1 dropped, 5 enqueued with only 4 written, and 6 attempted against 5 enqueued
    // although no drop was counted.
    for (const Case& c : {Case{5, 5, 0, 5, true}, Case{0, 0, 0, 0, true}, Case{6, 5, 1, 5, false},
                          Case{5, 5, 0, 4, false}, Case{6, 5, 0, 5, false}}) {
        EXPECT_EQ(trace_complete(c.attempted, c.enqueued, c.dropped, c.written), c.complete)
            << c.attempted << " " << c.enqueued << " " << c.dropped << " " << c.written;
    }
}

TEST_F(TraceObjects, EveryEngineErrorHasItsCode) {
    // Io is the one row that carries a detail, which follows the fixed text after a colon.
    const std::vector<std::pair<engine_trace::SessionTraceValidationError, std::string>> cases = {
        {v::Io{"No such file or directory"}, "[trace.io] Session trace I/O failed: No such file or directory"},
        {v::Magic{}, "[trace.invalid_magic] Session trace magic is invalid: the file does not begin with \"TDVTRC01\", so "
                     "it is not a session trace file"},
        {v::Version{}, "[trace.unsupported_version] Session trace version is unsupported"},
        {v::Layout{}, "[trace.invalid_layout] Session trace layout is invalid"},
        {v::Truncated{}, "[trace.truncated] Session trace is truncated"},
        {v::Checksum{}, "[trace.invalid_checksum] Session trace checksum is invalid"},
        {v::Incomplete{},
         "[trace.incomplete] Session trace is incomplete because records were dropped or not written"},
        {v::NonContiguousSequence{}, "[trace.sequence_gap] Session trace contains a non-contiguous record sequence"},
        {v::SessionIdentity{}, "[trace.session_mismatch] Session trace contains a different Session identity"},
        {v::TimestampRegressed{}, "[trace.timestamp_regression] Session trace monotonic timestamp regressed"},
        {v::LifecycleTransition{},
         "[trace.invalid_lifecycle_transition] Session trace lifecycle transition is invalid"},
        {v::MissingTerminal{}, "[trace.missing_terminal] Session trace does not contain a terminal record"},
        {v::TerminalMismatch{},
         "[trace.terminal_mismatch] Session trace terminal state does not match lifecycle state"},
        {v::RecordAfterTerminal{},
         "[trace.record_after_terminal] Session trace contains a record after the terminal record"},
        {v::UnknownRecordType{}, "[trace.unknown_record_type] Session trace contains an unknown record type"},
    };
    // The fixed count makes a row added or removed by accident visible, so it has to change along
    // with the table.
    ASSERT_EQ(cases.size(), 15u);
    for (const auto& [error, text] : cases) {
        EXPECT_EQ(seen(session_trace_validation_error(error)), std::make_pair(std::string("RuntimeError"), text));
    }
}

}  // namespace
}  // namespace tindervox::python::observations
