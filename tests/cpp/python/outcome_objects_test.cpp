// How a session ended, as Python code sees it: recording outcomes from the engine's outcome (state
// table, discontinuity kinds, paths, stem and discontinuity lists) and the StopResult holder.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "engine/recording/multistem_recording.h"
#include "python/observations/observations.h"
#include "python/observations/recording.h"
#include "python/observations/stop_result.h"
#include "tests/cpp/python/embedded_python.h"
#include "tests/cpp/python/python_scope.h"

namespace tindervox::python::observations {
namespace {

using binding::PyRef;
using recording::DiscontinuityKind;
using recording::RecordingState;
using test::EmbeddedPython;
using test::PythonScope;

// Builds one engine stem whose counters mostly differ, so a misread field shows. The list of kinds
// drives both the discontinuity entries and their total, which keeps the two in agreement for a
// stem with no kinds as well.
recording::RecordingStemOutcome stem(std::string label, std::vector<DiscontinuityKind> kinds) {
    recording::RecordingStemOutcome made;
    // The label is copied, not moved, because the loop below still puts it into the
    // discontinuities.
    made.label = label;
    made.written_frames = 100;
    made.stale_frames = 2;
    made.telemetry.queue_capacity_frames = 16;
    made.telemetry.queue_peak_frames = 5;
    made.telemetry.frames_delivered_total = 98;
    made.telemetry.frames_dropped_total = 1;
    made.telemetry.queue_full_drops_total = 1;
    made.telemetry.discontinuities_total = kinds.size();
    // Entries start 100 ns apart and last 10 ns: the first spans 1000 to 1010, the second 1100 to
    // 1110. The sequence end is left unset, which Python must see as None.
    std::uint64_t at = 1000;
    for (DiscontinuityKind kind : kinds) {
        made.discontinuities.push_back({.stem_id = 4, .label = label, .kind = kind, .timestamp_start_ns = at,
                                        .timestamp_end_ns = at + 10, .sequence_start = 7});
        at += 100;
    }
    return made;
}

// Builds the engine outcome the tests share. Only the state varies, so differences between
// conversions come from it alone.
recording::RecordingOutcome outcome(RecordingState state) {
    recording::RecordingOutcome made;
    made.session_dir = "/tmp/recordings/session-9";
    // The three stems cover two named kinds, a named kind beside the number 9, which must come out
    // as unrecognized-discontinuity, and no discontinuities at all.
    made.stems = {stem("mic", {DiscontinuityKind::SequenceGap, DiscontinuityKind::TimestampGap}),
                  stem("app", {DiscontinuityKind::OverlapRejected, static_cast<DiscontinuityKind>(9)}),
                  stem("sys", {})};
    made.stems[2].error = "disk full";
    // The totals are set by hand and stay the same for all states. A Complete outcome therefore
    // still carries one failed stem, which shows that complete follows the state and not the
    // failure count.
    made.completed_stems = 2;
    made.failed_stems = 1;
    made.state = state;
    return made;
}

// Registers the observation types on a bare module instead of importing the real one. The base
// class is constructed before scope_, whose constructor already creates a dict and so needs a live
// interpreter.
class OutcomeObjects : public EmbeddedPython {
protected:
    // A failed assertion here keeps the test body from running, so no test meets a module with its
    // types half registered.
    void SetUp() override {
        module_ = PyRef::steal(PyModule_New("tindervox._native"));
        auto registered = register_types(module_.get());
        ASSERT_TRUE(registered) << registered.error().text();
        scope_.bind("native", module_.get());
    }

    // Converts an outcome with session id 9 and rebinds o, so it may be called repeatedly in one
    // test. A failed assertion leaves only this helper; the calling test goes on with whatever o
    // was before.
    void bind_outcome(RecordingState state) {
        auto made = python_recording_outcome(owned_recording_outcome(outcome(state), 9));
        ASSERT_TRUE(made) << made.error().text();
        // The fixture keeps its own reference, and the dict takes another when the object is
        // bound.
        made_ = std::move(*made);
        scope_.bind("o", made_.get());
    }

    PyRef module_;
    PyRef made_;
    PythonScope scope_;
};

TEST_F(OutcomeObjects, RecordingStateDecidesCompleteAndErrorCode) {
    const std::vector<std::pair<RecordingState, std::string>> cases = {
        {RecordingState::Recording, "('recording', False, 'recording.not_finalized')"},
        {RecordingState::Complete, "('complete', True, None)"},
        {RecordingState::Incomplete, "('incomplete', False, 'recording.incomplete')"},
    };
    // The three cases pair the state name with its error code; only Complete gives None, and the
    // others must give a code even though no error was set on the outcome itself.
    for (const auto& [state, expected] : cases) {
        bind_outcome(state);
        EXPECT_EQ(scope_.eval("(o.state, o.complete, o.error_code)"), expected);
    }
}

TEST_F(OutcomeObjects, RecordingOutcomeFieldsStemsAndDiscontinuities) {
    bind_outcome(RecordingState::Complete);
    EXPECT_EQ(scope_.eval("(o.session_id, o.group_id, o.manifest_schema_version, o.completed_stems, o.failed_stems)"),
              "(9, 'session.multistem.default.v1', 2, 2, 1)");
    ASSERT_EQ(scope_.exec("import os"), "");
    // The manifest path is compared through os.path.join, so the check follows the platform's
    // separator.
    EXPECT_EQ(scope_.eval("(o.session_directory, o.manifest_path == os.path.join(o.session_directory, "
                          "'manifest.json'))"),
              "('/tmp/recordings/session-9', True)");

    // Keeping the first list alive makes the identity checks meaningful: a second call must return
    // a new list holding the very same stem objects, so editing a list cannot alter the outcome.
    ASSERT_EQ(scope_.exec("stems = o.stems()"), "");
    EXPECT_EQ(scope_.eval("o.stems() is not stems and all(a is b for a, b in zip(o.stems(), stems))"), "True");
    EXPECT_EQ(scope_.eval("[(s.stem_name, s.error) for s in stems]"),
              "[('mic', None), ('app', None), ('sys', 'disk full')]");
    EXPECT_EQ(scope_.eval("(stems[0].frames_written_total, stems[0].stale_frames_total, "
                          "stems[0].queue_capacity_frames, stems[0].queue_peak_frames, stems[0].frames_delivered_total, "
                          "stems[0].frames_dropped_total, stems[0].queue_full_drops_total, "
                          "stems[0].discontinuities_total)"),
              "(100, 2, 16, 5, 98, 1, 1, 2)");
    // Flattening goes stem by stem, 2 + 2 + 0 entries, so the order of the four names also checks
    // that discontinuities stay with their stem.
    EXPECT_EQ(scope_.eval("[d.kind for s in stems for d in s.discontinuities()]"),
              "['sequence-gap', 'timestamp-gap', 'overlap-rejected', 'unrecognized-discontinuity']");
    ASSERT_EQ(scope_.exec("ds = stems[0].discontinuities()"), "");
    // Discontinuity lists follow the same rule as stem lists: a fresh list, shared elements.
    EXPECT_EQ(scope_.eval("stems[0].discontinuities() is not ds and stems[0].discontinuities()[1] is ds[1]"), "True");
    EXPECT_EQ(scope_.eval("(ds[1].stem_id, ds[1].label, ds[1].timestamp_start_ns, ds[1].timestamp_end_ns, "
                          "ds[1].sequence_start, ds[1].sequence_end)"),
              "(4, 'mic', 1100, 1110, 7, None)");
}

// Looks for leaks by counting the interpreter's allocated blocks before and after many
// conversions. Collecting first keeps garbage held in reference cycles from being mistaken for a
// leak.
TEST_F(OutcomeObjects, RepeatedRecordingConversionsLeaveNothingBehind) {
    ASSERT_EQ(scope_.exec(R"(
import gc, sys
def blocks():
    gc.collect()
    return sys.getallocatedblocks()
def touch(o):
    return (o.manifest_path, o.stems()[1].discontinuities()[1].kind, o.stems()[2].error, o.session_directory)
)"),
              "");
    // Both functions are fetched once, so looking them up adds nothing to the counted loop.
    PyRef touch = scope_.object("touch");
    PyRef blocks = scope_.object("blocks");
    const auto allocated_blocks = [&] {
        PyRef count = PyRef::steal(PyObject_CallNoArgs(blocks.get()));
        return PyLong_AsLongLong(count.get());
    };
    const recording::RecordingOutcome engine_outcome = outcome(RecordingState::Incomplete);
    // One round converts, reads attributes and nested lists, and drops everything. The reads
    // matter because a getter that leaks its result would go unnoticed if the object were merely
    // created.
    const auto convert = [&] {
        auto made = python_recording_outcome(owned_recording_outcome(engine_outcome, 9));
        ASSERT_TRUE(made);
        // The caller must hold the sole reference; a higher count would mean the object outlives
        // its PyRef.
        EXPECT_EQ(Py_REFCNT(made->get()), 1);
        PyRef touched = PyRef::steal(PyObject_CallFunctionObjArgs(touch.get(), made->get(), nullptr));
        EXPECT_TRUE(touched);
    };
    // Warm-up rounds let caches and free lists fill, and the discarded count does the same for the
    // measuring call. Without them, one-time allocations would look like growth.
    for (int i = 0; i < 50; ++i) convert();
    (void)allocated_blocks();
    const long long start = allocated_blocks();
    for (int i = 0; i < 1'000; ++i) convert();
    // The comparison is exact: a single block lost per conversion would leave the count 1000
    // higher.
    EXPECT_EQ(allocated_blocks(), start);
}

TEST_F(OutcomeObjects, StopResultHoldsWhatItWasGiven) {
    auto recording_object = python_recording_outcome(owned_recording_outcome(outcome(RecordingState::Complete), 9));
    ASSERT_TRUE(recording_object);
    // Fields not named here keep their defaults, which is how the test sees False for
    // already_stopped and None for trace. The recording is a copied reference, so recording_object
    // stays usable for the identity check.
    StopResultFields fields{
        .success = true,
        .disposition = "stopped",
        .session_state = "stopped",
        .endpoint_finalization_failures_total = 3,
        .runtime_events_total = 8,
        .frames_discarded_total = 5,
        .recording = *recording_object,
        .metrics_unavailable_reason = "native running Session did not expose a metrics snapshot",
    };
    // Plain integers stand in for events, since the test needs only to see the same values come
    // back in order.
    fields.remaining_events.push_back(PyRef::steal(PyLong_FromLong(1)));
    fields.remaining_events.push_back(PyRef::steal(PyLong_FromLong(2)));
    auto made = python_stop_result(std::move(fields));
    ASSERT_TRUE(made) << made.error().text();
    scope_.bind("s", made->get());
    scope_.bind("rec", recording_object->get());
    EXPECT_EQ(scope_.eval("repr(s)"), "StopResult(disposition='stopped', success=True, session_state='stopped')");
    EXPECT_EQ(scope_.eval("(s.already_stopped, s.runtime_worker_panicked, s.endpoint_finalization_failures_total, "
                          "s.runtime_events_total, s.frames_discarded_total, s.recording is rec, s.trace, s.trace_error, s.terminal_event, "
                          "s.metrics, s.metrics_unavailable_reason)"),
              "(False, False, 3, 8, 5, True, None, None, None, None, "
              "'native running Session did not expose a metrics snapshot')");
    // Both lists exist while they are compared, so the identity test cannot be fooled by reused
    // memory. Lists that were never filled read as empty lists, not None.
    EXPECT_EQ(scope_.eval("(s.remaining_events(), s.remaining_events() is not s.remaining_events(), "
                          "s.relay_outcomes(), s.sidecar_outcomes())"),
              "([1, 2], True, [], [])");
    // A class's vars keep definition order, and the descriptor filter leaves out methods such as
    // remaining_events and names with a leading double underscore.
    ASSERT_EQ(scope_.exec(R"(
def attributes(cls):
    return [n for n, v in vars(cls).items() if type(v).__name__ == 'getset_descriptor' and not n.startswith('__')]
)"),
              "");
    // Pins both the names and the order of the attributes, so adding, renaming or moving one needs
    // a matching change here.
    EXPECT_EQ(scope_.eval("attributes(native.StopResult)"),
              "['success', 'already_stopped', 'disposition', 'session_state', 'runtime_worker_panicked', "
              "'capture_finalization_failures_total', 'operator_finalization_failures_total', "
              "'endpoint_finalization_failures_total', 'runtime_failures_total', 'lineage_failures_total', "
              "'source_send_rejections_total', 'runtime_events_total', 'frames_discarded_total', 'recording', 'trace', 'trace_error', "
              "'terminal_event', 'metrics', 'metrics_unavailable_reason']");
}

}  // namespace
}  // namespace tindervox::python::observations
