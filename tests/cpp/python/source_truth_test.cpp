// Source truth objects made from engine records, read and evaluated by Python code whose expected
// values are worked out with the math module, independently of the engine's own arithmetic.
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "python/binding/error.h"
#include "python/module.h"
#include "python/source_truth.h"
#include "tests/cpp/python/embedded_python.h"

namespace tindervox::python {
namespace {

using binding::PyRef;
using test::EmbeddedPython;
using SignalObservation = ::tindervox::session::lifecycle::observations::SessionSourceSignalObservations;
using ActivityObservation = ::tindervox::session::lifecycle::running::SessionSourceActivityObservation;

// Checks the Python tables call: `same(actual, expected, label)` compares floats with math.isclose
// and everything else exactly, and names the case when they differ.
constexpr const char* prelude = R"(
import math, struct, sys, gc

def f32(value):
    return struct.unpack("f", struct.pack("f", value))[0]

def same(actual, expected, label):
    if isinstance(expected, float) and isinstance(actual, float):
        ok = math.isclose(actual, expected, rel_tol=1e-12, abs_tol=1e-12)
    else:
        ok = type(actual) is type(expected) and actual == expected
    if not ok:
        raise AssertionError(f"{label}: {actual!r} != {expected!r}")

def raises(call, kind, text, label):
    try:
        call()
    except Exception as error:
        if type(error) is not kind or error.args != (text,):
            raise AssertionError(f"{label}: {type(error).__name__}{error.args!r}")
        return
    raise AssertionError(f"{label}: nothing raised")
)";

class SourceTruth : public EmbeddedPython {
protected:
    void SetUp() override {
        // With multi-phase initialisation the init function returns the module definition and not
        // a finished module, hence the cast. The module is then built from that definition and a
        // spec.
        auto* def = reinterpret_cast<PyModuleDef*>(PyInit__native());
        PyRef spec = module_spec();
        module_ = PyRef::steal(PyModule_FromDefAndSpec(def, spec.get()));
        ASSERT_TRUE(module_) << binding::PyError::fetch().text();
        globals_ = PyRef::steal(PyDict_New());
        // The builtins reference is borrowed and the dictionary takes its own, so nothing is
        // released here. Setting it explicitly gives the scripts `import`, `getattr` and the
        // exception types.
        PyDict_SetItemString(globals_.get(), "__builtins__", PyEval_GetBuiltins());
        // Runs in the same globals as the later scripts, which is how they find `same`, `raises`
        // and `f32`.
        ASSERT_EQ(run(prelude), "");
    }

    // Accepts the conversion's result directly, so a failed conversion is reported with its Python
    // error text. The dictionary keeps its own reference, and the one in `object` can go when this
    // returns.
    void bind(const char* name, binding::PyResult<PyRef> object) {
        ASSERT_TRUE(object) << object.error().text();
        ASSERT_EQ(PyDict_SetItemString(globals_.get(), name, object->get()), 0);
    }

    // Runs the statements; "" when they finish, else the error's text.
    std::string run(const char* code) {
        // Code that does not compile gives a null reference; evaluation is then skipped and the
        // syntax error is reported like any other error.
        PyRef compiled = PyRef::steal(Py_CompileString(code, "<source-truth>", Py_file_input));
        // One dictionary serves as globals and locals, so functions defined in a script can see
        // its tables, and names remain for later runs in the same test.
        PyRef result = compiled ? PyRef::steal(PyEval_EvalCode(compiled.get(), globals_.get(), globals_.get())) : PyRef();
        if (!result) {
            return binding::PyError::fetch().text();
        }
        return "";
    }

    PyRef module_;
    PyRef globals_;
};

// Needs `exact_zeros + nonfinite` to be at most `samples`, because the nonzero count is what is
// left after an unsigned subtraction. For 480 samples with 10 zeros and 1 nonfinite that leaves
// 469.
SignalObservation window(std::uint64_t samples, std::uint64_t exact_zeros, std::uint64_t nonfinite, float peak,
                         double mean_square) {
    SignalObservation o;
    o.observed_at_ns = 9'000'000'000;
    // Session totals are three times the window counts, so reading one in place of the other is
    // noticed: a window of 480 goes with a total of 1440.
    o.samples_observed_total = samples * 3;
    o.exact_zero_samples_observed_total = exact_zeros * 3;
    o.nonzero_samples_observed_total = (samples - exact_zeros - nonfinite) * 3;
    o.nonfinite_samples_observed_total = nonfinite * 3;
    o.window_duration_ns = 10'000'000;
    o.window_source_generation = 2;
    o.window_discontinuity_epoch = 5;
    o.window_samples_total = samples;
    o.window_exact_zero_samples_total = exact_zeros;
    o.window_nonzero_samples_total = samples - exact_zeros - nonfinite;
    o.window_nonfinite_samples_total = nonfinite;
    // The peak is a 32-bit float and the mean square a double. Python therefore rounds its
    // expected peak through `f32(0.8)`, while the expected RMS starts from plain 0.1.
    o.window_peak = peak;
    o.window_mean_square = mean_square;
    // An empty window leaves these three fields unset, and Python must read them as None.
    // Duration, generation and epoch are filled in either way.
    if (samples > 0) {
        o.window_timestamp_start_ns = 8'990'000'000;
        o.window_observed_at_ns = 8'999'000'000;
        o.window_sequence_number = 899;
    }
    return o;
}

TEST_F(SourceTruth, SignalObservationsCopyTheRecordAndDeriveTheirLevels) {
    SignalObservation zeros = window(480, 480, 0, 0.0f, 0.0);
    // The run of zeros, 1.5 s, is much longer than the 10 ms window: it is a field of its own and
    // is not derived from the window's counts.
    zeros.consecutive_exact_zero_duration_ns = 1'500'000'000;
    bind("empty", source_truth::signal_observation(window(0, 0, 0, 0.0f, 0.0)));
    bind("zeros", source_truth::signal_observation(zeros));
    bind("loud", source_truth::signal_observation(window(480, 0, 0, 1.0f, 1.0)));
    // One sample in 480 is nonfinite, yet levels are still given because finite samples remain.
    // The zero ratio divides by the whole window, 10 / 480, with the nonfinite sample included.
    bind("nan", source_truth::signal_observation(window(480, 10, 1, 0.8f, 0.1)));
    // With no finite sample the levels are None, but the ratio is 0 / 4 = 0.0, as samples were
    // observed. The empty window has no ratio at all.
    bind("all_nan", source_truth::signal_observation(window(4, 0, 4, 0.0f, 0.0)));
    // RMS is the square root of the mean square, and decibels are 20 · log10 of the linear level:
    // a mean square of 0.1 gives about 0.316, or -10 dBFS. Digital silence has linear levels of
    // 0.0 but no decibel value, since the logarithm of zero is undefined.
    EXPECT_EQ(run(R"(
same([getattr(zeros, name) for name in (
        "observed_at_ns", "samples_observed_total", "exact_zero_samples_observed_total",
        "nonzero_samples_observed_total", "nonfinite_samples_observed_total", "window_timestamp_start_ns",
        "window_duration_ns", "window_observed_at_ns", "window_sequence_number", "window_source_generation",
        "window_discontinuity_epoch", "window_samples_total", "window_exact_zero_samples_total",
        "window_nonzero_samples_total", "window_nonfinite_samples_total", "consecutive_exact_zero_duration_ns")],
     [9_000_000_000, 1440, 1440, 0, 0, 8_990_000_000, 10_000_000, 8_999_000_000, 899, 2, 5, 480, 480, 0, 0,
      1_500_000_000], "zeros fields")
same((empty.window_timestamp_start_ns, empty.window_observed_at_ns, empty.window_sequence_number),
     (None, None, None), "empty optional fields")

# (observation, peak linear, rms linear, peak dBFS, rms dBFS, exact-zero ratio)
PEAK = f32(0.8)
DERIVED = [
    (empty, None, None, None, None, None),
    (zeros, 0.0, 0.0, None, None, 1.0),
    (loud, 1.0, 1.0, 0.0, 0.0, 0.0),
    (nan, PEAK, math.sqrt(0.1), 20 * math.log10(PEAK), 20 * math.log10(math.sqrt(0.1)), 10 / 480),
    (all_nan, None, None, None, None, 0.0),
]
for index, (o, peak, rms, peak_db, rms_db, ratio) in enumerate(DERIVED):
    label = f"derived {index}"
    same(o.window_peak_linear, peak, label + " peak")
    same(o.window_rms_linear, rms, label + " rms")
    same(o.window_peak_dbfs, peak_db, label + " peak dBFS")
    same(o.window_rms_dbfs, rms_db, label + " rms dBFS")
    same(o.window_exact_zero_ratio, ratio, label + " ratio")
same(zeros.window_peak_linear is zeros.window_peak_linear, False, "each read is a new object")
)"),
              "");
}

TEST_F(SourceTruth, SignalEvaluationClassifiesAgainstTheCallersThresholds) {
    SignalObservation zeros = window(480, 480, 0, 0.0f, 0.0);
    // The timeout is compared inclusively with this run: 2 s is still pending, while exactly 1.5
    // s, or one nanosecond less, counts as sustained.
    zeros.consecutive_exact_zero_duration_ns = 1'500'000'000;
    bind("empty", source_truth::signal_observation(window(0, 0, 0, 0.0f, 0.0)));
    bind("zeros", source_truth::signal_observation(zeros));
    bind("loud", source_truth::signal_observation(window(480, 0, 0, 1.0f, 1.0)));
    // Peak 0.5 is about -6 dBFS, and a mean square of 1e-12 is an RMS of -120 dBFS. With minimums
    // of -3 and -200 the peak fails alone; with -7 and -100 the RMS fails alone. Either one is
    // enough for the below-thresholds state.
    bind("half_quiet", source_truth::signal_observation(window(480, 0, 0, 0.5f, 1e-12)));
    // An RMS above the peak does not occur in a real signal, but it separates the two tests:
    // against minimums of -7 and 0 the RMS meets its limit exactly, which counts as meeting it.
    bind("half_loud", source_truth::signal_observation(window(480, 0, 0, 0.5f, 1.0)));
    // A nonfinite sample decides the state before the thresholds are looked at. At minimums of 0
    // and 0 this window would otherwise be below them, and its levels are still reported.
    bind("nan", source_truth::signal_observation(window(480, 10, 1, 0.8f, 0.1)));
    bind("all_nan", source_truth::signal_observation(window(4, 0, 4, 0.0f, 0.0)));
    // The errors show the order of the checks: (0.5, 0.5, 0) breaks all three limits and reports
    // the peak, then RMS, then the timeout. `True` converts to 1.0 and so fails by range, not by
    // type. Each bad policy is tried on an empty and a loud window, since it must be refused even
    // when there are no samples to judge.
    EXPECT_EQ(run(R"(
def db(value):
    return 20 * math.log10(value) if value > 0 else None

# (observation, (peak, rms, timeout), state, peak dBFS, rms dBFS)
CASES = [
    (empty, (0, 0, 1), "no-samples-observed", None, None),
    (empty, (-120.5, -3, 2**64 - 1), "no-samples-observed", None, None),
    (zeros, (-60, -60, 2_000_000_000), "exact-digital-zero-pending", None, None),
    (zeros, (-60, -60, 1_500_000_000), "sustained-exact-digital-zero", None, None),
    (zeros, (-60, -60, 1_499_999_999), "sustained-exact-digital-zero", None, None),
    (loud, (0, 0, 1), "meets-caller-thresholds", 0.0, 0.0),
    (loud, (-0.0, -0.0, 1), "meets-caller-thresholds", 0.0, 0.0),
    (half_quiet, (-3, -200, 1), "below-caller-thresholds", db(0.5), db(math.sqrt(1e-12))),
    (half_loud, (-3, -200, 1), "below-caller-thresholds", db(0.5), 0.0),
    (half_loud, (-7, 0, 1), "meets-caller-thresholds", db(0.5), 0.0),
    (half_quiet, (-7, -100, 1), "below-caller-thresholds", db(0.5), db(math.sqrt(1e-12))),
    (nan, (0, 0, 1), "nonfinite-samples-observed", db(f32(0.8)), db(math.sqrt(0.1))),
    (all_nan, (-200, -200, 1), "nonfinite-samples-observed", None, None),
]
for index, (o, policy, state, peak, rms) in enumerate(CASES):
    result = o.evaluate(*policy)
    label = f"case {index}"
    same(result.state, state, label)
    same(result.peak_dbfs, peak, label + " peak")
    same(result.rms_dbfs, rms, label + " rms")
    same(result.consecutive_exact_zero_duration_ns, o.consecutive_exact_zero_duration_ns, label + " run")
same(zeros.evaluate(minimum_peak_dbfs=-1, minimum_rms_dbfs=-1, exact_zero_timeout_ns=1).state,
     "sustained-exact-digital-zero", "keywords")

class Level:
    def __float__(self):
        return -10.0

same(loud.evaluate(Level(), -10, 1).state, "meets-caller-thresholds", "__float__")

CODE = "source.invalid_signal_policy"
PEAK = f"[{CODE}] minimum peak threshold must be finite and no greater than 0 dBFS"
RMS = f"[{CODE}] minimum RMS threshold must be finite and no greater than 0 dBFS"
TIMEOUT = f"[{CODE}] exact-digital-zero timeout must be finite, non-zero, and representable in nanoseconds"
ERRORS = [
    ((0.5, 0.5, 0), ValueError, PEAK),
    ((math.inf, 0, 1), ValueError, PEAK),
    ((math.nan, 0, 1), ValueError, PEAK),
    ((-math.inf, 0, 1), ValueError, PEAK),
    ((True, 0, 1), ValueError, PEAK),
    ((0, 0.5, 0), ValueError, RMS),
    ((0, math.nan, 1), ValueError, RMS),
    ((0, -math.inf, 1), ValueError, RMS),
    ((0, 0, 0), ValueError, TIMEOUT),
    ((0, 0, -1), OverflowError, "[argument.out_of_range] argument 'exact_zero_timeout_ns': must be from 0 to 18446744073709551615, not -1"),
    ((0, 0, 2**64), OverflowError, "[argument.out_of_range] argument 'exact_zero_timeout_ns': must be from 0 to 18446744073709551615, not an int above 18446744073709551615"),
    (("x", 0, 1), TypeError, "argument 'minimum_peak_dbfs': must be real number, not str"),
    ((0, None, 1), TypeError, "argument 'minimum_rms_dbfs': must be real number, not NoneType"),
    ((0, 0, 1.0), TypeError, "argument 'exact_zero_timeout_ns': 'float' object cannot be interpreted as an integer"),
    ((0, 0), TypeError, "evaluate() missing required argument 'exact_zero_timeout_ns'"),
]
for index, (policy, kind, text) in enumerate(ERRORS):
    for o in (empty, loud):
        raises(lambda: o.evaluate(*policy), kind, text, f"error {index}")
)"),
              "");
}

TEST_F(SourceTruth, ActivityEvaluationTellsStalledFromActiveAtTheBound) {
    // A zero for the first or latest frame time stands for a frame that has not arrived, which
    // Python reads as None.
    const auto activity = [](std::uint64_t started, std::uint64_t observed, std::uint64_t first, std::uint64_t latest,
                             std::uint64_t frames) {
        ActivityObservation o;
        o.stem_id = graph::StemId(3);
        o.session_started_at_ns = started;
        o.observed_at_ns = observed;
        o.first_frame_received_at_ns = first;
        o.latest_frame_received_at_ns = latest;
        o.frames_received_total = frames;
        return source_truth::activity_observation(o);
    };
    // Started at 1,000 and observed at 5,000, the session is 4,000 old. A first-frame timeout of
    // 4,000 has therefore run out, and one of 4,001 has not.
    bind("waiting", activity(1'000, 5'000, 0, 0, 0));
    // The latest frame is 5,000 - 4,000 = 1,000 old, so a stall timeout of 1,000 gives stalled and
    // 1,001 gives active. The first-frame timeout of 1 plays no part once a frame has arrived.
    bind("at_bound", activity(1'000, 5'000, 1'500, 4'000, 9));
    // One nanosecond later than the case before: the age is 999 and the source is still active
    // under a stall timeout of 1,000.
    bind("inside", activity(1'000, 5'000, 1'500, 4'001, 9));
    // A frame stamped after the observation has age 0. A plain unsigned subtraction would wrap to
    // a huge age and report a stall.
    bind("future_frame", activity(1'000, 5'000, 1'500, 6'000, 9));
    // The same holds for a session start after the observation: its age is 0, so even a timeout of
    // 1 is still waiting.
    bind("future_start", activity(6'000, 5'000, 0, 0, 0));
    // When both timeouts are zero the first-frame one is reported. Values outside the unsigned
    // 64-bit range fail earlier, during argument conversion, with OverflowError instead of
    // ValueError.
    EXPECT_EQ(run(R"(
same([getattr(at_bound, name) for name in ("session_started_at_ns", "observed_at_ns", "first_frame_received_at_ns",
                                           "latest_frame_received_at_ns", "frames_received_total")],
     [1_000, 5_000, 1_500, 4_000, 9], "fields")
same((waiting.first_frame_received_at_ns, waiting.latest_frame_received_at_ns), (None, None), "no frame yet")

# (observation, (first-frame timeout, stall timeout), state, session age, latest frame age)
CASES = [
    (at_bound, (1, 1_000), "stalled", 4_000, 1_000),
    (inside, (1, 1_000), "active", 4_000, 999),
    (at_bound, (1, 1_001), "active", 4_000, 1_000),
    (future_frame, (1, 1), "active", 4_000, 0),
    (waiting, (4_000, 1), "first-frame-timed-out", 4_000, None),
    (waiting, (4_001, 1), "awaiting-first-frame", 4_000, None),
    (waiting, (3_999, 1), "first-frame-timed-out", 4_000, None),
    (future_start, (1, 1), "awaiting-first-frame", 0, None),
]
for index, (o, policy, state, age, latest) in enumerate(CASES):
    result = o.evaluate(*policy)
    same((result.state, result.session_age_ns, result.latest_frame_age_ns), (state, age, latest), f"case {index}")

CODE = "source.invalid_activity_policy"
FIRST = f"[{CODE}] first-frame timeout must be finite, non-zero, and representable in nanoseconds"
STALL = f"[{CODE}] stall timeout must be finite, non-zero, and representable in nanoseconds"
for index, (policy, kind, text) in enumerate([
    ((0, 0), ValueError, FIRST),
    ((1, 0), ValueError, STALL),
    ((-1, 0), OverflowError, "[argument.out_of_range] argument 'first_frame_timeout_ns': must be from 0 to 18446744073709551615, not -1"),
    ((1, 2**64), OverflowError, "[argument.out_of_range] argument 'stall_timeout_ns': must be from 0 to 18446744073709551615, not an int above 18446744073709551615"),
    ((1,), TypeError, "evaluate() missing required argument 'stall_timeout_ns'"),
]):
    raises(lambda: waiting.evaluate(*policy), kind, text, f"error {index}")
)"),
              "");
}

TEST_F(SourceTruth, NativeFormatsAndReplacementsAreNamedCopies) {
    using capture::capture_owner::CaptureNativeFormat;
    using SampleFormat = ::tindervox::platform::SampleFormat;
    PyRef formats = PyRef::steal(PyList_New(0));
    // Runs one past the last known format on purpose, so the thirteenth entry is a value without a
    // name and must read as unrecognized instead of failing.
    for (std::uint8_t i = 0; i <= ::tindervox::platform::known_sample_format_count; ++i) {
        auto format = source_truth::opened_native_format(
            CaptureNativeFormat{44'100u + i, static_cast<std::uint16_t>(i + 1), static_cast<SampleFormat>(i)});
        ASSERT_TRUE(format);
        // The list takes its own reference, so `format` can release its one at the end of each
        // pass.
        PyList_Append(formats.get(), format->get());
    }
    ASSERT_EQ(PyDict_SetItemString(globals_.get(), "formats", formats.get()), 0);

    ::tindervox::session::lifecycle::running::SessionSourceReplacement replaced;
    replaced.stem_id = graph::StemId(4);
    replaced.previous_source_id = 11;
    // The largest 64-bit id must arrive as 2**64 - 1, which a signed conversion on the way would
    // turn into -1.
    replaced.source_id = std::numeric_limits<std::uint64_t>::max();
    replaced.discontinuity_epoch = 3;
    replaced.source_generation = 7;
    replaced.opened_native_format = CaptureNativeFormat{48'000, 2, SampleFormat::i24};
    bind("replaced", source_truth::replacement(replaced));
    // Done after `replaced` was converted. The script still finds the 24-bit format there, so the
    // Python object holds a copy and does not look back at this record.
    replaced.opened_native_format.reset();
    bind("replaced_without_format", source_truth::replacement(replaced));

    ::tindervox::session::lifecycle::running::SessionSourceReplacementObservation counted;
    counted.stem_id = graph::StemId(4);
    // The outcomes add up to the attempts: 3 completed, 1 failed before attaching and 1 timed out
    // make 5.
    counted.observations.attempts_total = 5;
    counted.observations.completed_total = 3;
    counted.observations.failed_before_attach_total = 1;
    counted.observations.response_timeouts_total = 1;
    counted.observations.attached_source_id = 12;
    counted.observations.source_generation = 4;
    counted.observations.discontinuity_epoch = 6;
    counted.observations.latest_completed_at_ns = 77;
    bind("counted", source_truth::replacement_observation(counted));
    // Default observations: the counters read as 0, while the attached source and the completion
    // time are None, so "has not happened" is distinct from a real id or time.
    bind("never", source_truth::replacement_observation({graph::StemId(5), {}}));

    bind("opened", source_truth::native_format_observation({graph::StemId(4), CaptureNativeFormat{16'000, 1, SampleFormat::f64}}));
    // A source without an open format keeps its stem id and reads the format as None.
    bind("closed", source_truth::native_format_observation({graph::StemId(6), std::nullopt}));

    // Formats are compared by value, because `opened_native_format` makes a new object at each
    // read and two reads are not the same object.
    EXPECT_EQ(run(R"(
same([f.sample_representation for f in formats], [
    "signed-integer-8", "signed-integer-16", "signed-integer-24", "signed-integer-32", "signed-integer-64",
    "unsigned-integer-8", "unsigned-integer-16", "unsigned-integer-24", "unsigned-integer-32", "unsigned-integer-64",
    "float-32", "float-64", "unrecognized-sample-representation"], "representations")
same([(f.sample_rate_hz, f.channel_count) for f in formats[:2]], [(44_100, 1), (44_101, 2)], "rates and channels")

same([getattr(replaced, name) for name in ("stem_id", "previous_source_id", "source_id", "source_generation",
                                           "discontinuity_epoch")], [4, 11, 2**64 - 1, 7, 3], "replacement")
fmt = replaced.opened_native_format
same((type(fmt).__name__, fmt.sample_rate_hz, fmt.channel_count, fmt.sample_representation),
     ("_OpenedNativeFormat", 48_000, 2, "signed-integer-24"), "replacement format")
same(replaced.opened_native_format is fmt, False, "a new format object on each read")
same(replaced_without_format.opened_native_format, None, "no format")

same([getattr(counted, name) for name in ("stem_id", "attempts_total", "completed_total",
                                          "failed_before_attach_total", "response_timeouts_total",
                                          "attached_source_id", "source_generation", "discontinuity_epoch",
                                          "latest_completed_at_ns")], [4, 5, 3, 1, 1, 12, 4, 6, 77], "counters")
same((never.stem_id, never.attempts_total, never.attached_source_id, never.latest_completed_at_ns),
     (5, 0, None, None), "no replacement yet")

same((opened.stem_id, opened.opened_native_format.sample_representation), (4, "float-64"), "opened")
same((closed.stem_id, closed.opened_native_format), (6, None), "closed")
)"),
              "");
}

TEST_F(SourceTruth, EvaluatingAllocatesNothingThatStays) {
    bind("loud", source_truth::signal_observation(window(480, 0, 0, 1.0f, 1.0)));
    // A mean square of 0.25 is an RMS of 0.5, so peak and RMS are both near -6 dBFS and miss the
    // -3 dBFS minimums. `loud` meets its own, so both outcomes are exercised.
    bind("half", source_truth::signal_observation(window(480, 0, 0, 0.5f, 0.25)));
    ActivityObservation activity;
    activity.session_started_at_ns = 1;
    activity.observed_at_ns = 100;
    // Observed at 100 with the latest frame at 50, so the age read in the loop is 50.
    activity.latest_frame_received_at_ns = 50;
    bind("activity", source_truth::activity_observation(activity));
    // Refused policies are part of the loop, so the error path is measured together with the
    // successful evaluations. The first 1,000 passes absorb allocations made once. After that,
    // 3,333 passes must grow the block count exactly as much as none do; one block lost per pass
    // would show as 3,333 more.
    EXPECT_EQ(run(R"(
def evaluate_many(count):
    for _ in range(count):
        loud.evaluate(0, 0, 1).peak_dbfs
        half.evaluate(-3, -3, 1).rms_dbfs
        activity.evaluate(1, 10).latest_frame_age_ns
        try:
            loud.evaluate(1, 0, 1)
        except ValueError:
            pass

def grown_blocks(count):
    gc.collect()
    before = sys.getallocatedblocks()
    evaluate_many(count)
    gc.collect()
    return sys.getallocatedblocks() - before

evaluate_many(1_000)
# Measured against an empty run: the count itself is held in a new block.
same(grown_blocks(10_000 // 3), grown_blocks(0), "blocks left behind")
)"),
              "");
}

}  // namespace
}  // namespace tindervox::python
