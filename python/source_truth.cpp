// The eight source truth classes: copies of the engine's records, attributes derived on each read,
// and the two verdicts that weigh an observation against thresholds the caller chooses.
#include "python/source_truth.h"

#include <array>
#include <cmath>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "python/binding/args.h"
#include "python/binding/convert.h"
#include "python/binding/values.h"
#include "python/binding/types.h"
#include "python/errors.h"

namespace tindervox::python::source_truth {

namespace {

using binding::computed_read_only;
using binding::end_of_getters;
using capture::capture_owner::CaptureNativeFormat;
using ::tindervox::session::lifecycle::observations::SessionSourceActivityPolicy;
using ::tindervox::session::lifecycle::observations::SessionSourceSignalEvaluation;
using ::tindervox::session::lifecycle::observations::SessionSourceSignalObservations;
using ::tindervox::session::lifecycle::observations::SessionSourceSignalPolicy;
using ::tindervox::session::lifecycle::running::SessionSourceActivityObservation;
using ::tindervox::session::lifecycle::running::SessionSourceNativeFormatObservation;
using ::tindervox::session::lifecycle::running::SessionSourceReplacement;
using ::tindervox::session::lifecycle::running::SessionSourceReplacementObservation;

// Turns engine observation records into read-only Python objects and weighs two of them against
// thresholds on request. A public factory copies its record into an instance of the Python type
// that `registered_types` holds at the matching index, so `register_types` has to run before any
// factory. The getter tables read that copy again on every attribute access, deriving values such
// as decibels or ratios and giving None where there is nothing to report. The two `evaluate`
// methods parse their thresholds, have the policy validate them and return a separate evaluation
// object. The enumeration, `registered_types` and `type_defs` must keep one common order.
enum TypeIndex : std::size_t {
    OpenedNativeFormatType,
    NativeFormatObservationType,
    ReplacementObservationType,
    ReplacementType,
    ActivityObservationType,
    ActivityEvaluationType,
    SignalObservationType,
    SignalEvaluationType,
    // Stays last, so that its value equals the number of entries before it. It sizes both tables
    // and bounds the loop in `register_types`; a new class needs its entry above this one and a
    // definition at the same position in `type_defs`.
    TypeCount,
};

// The slots start as null pointers, and `register_types` hands slot i to `add_type` together with
// definition i. `make` reads a slot without testing it first.
std::array<PyTypeObject*, TypeCount> registered_types{};

// Takes the value by copy, so a factory given a const reference copies the record once and the new
// object owns that copy. Later changes to the engine's record do not show in Python.
template <class T>
PyResult<PyRef> make(TypeIndex index, T value) {
    return binding::make_instance(registered_types[index], std::move(value));
}

// Texts of the platform's sample formats, in their order.
constexpr std::array<std::string_view, ::tindervox::platform::known_sample_format_count> sample_representations = {
    "signed-integer-8",    "signed-integer-16",   "signed-integer-24",   "signed-integer-32",
    "signed-integer-64",   "unsigned-integer-8",  "unsigned-integer-16", "unsigned-integer-24",
    "unsigned-integer-32", "unsigned-integer-64", "float-32",            "float-64",
};

// Uses the numeric value of the format as a position in `sample_representations`, so the texts
// must stay in the order of the platform's enumeration.
std::string_view sample_representation(const CaptureNativeFormat& format) {
    const auto index = static_cast<std::size_t>(format.sample_format);
    // The bound is tested before the table is read: value 1 gives "signed-integer-16", while a
    // value at or past the table's size gives the fallback text instead of reading beyond the
    // array.
    return index < sample_representations.size() ? sample_representations[index]
                                                 : std::string_view("unrecognized-sample-representation");
}

// Returns a bare reference because the getter lambdas do, so there is no result object to carry an
// error. Failure is reported the interpreter's way instead: the Python exception is raised first
// and an empty reference follows. A present format is wrapped anew on each read.
PyRef format_or_none(const std::optional<CaptureNativeFormat>& format) {
    if (!format) {
        return PyRef::borrow(Py_None);
    }
    auto object = opened_native_format(*format);
    if (!object) {
        std::move(object.error()).raise();
        return PyRef();
    }
    return std::move(*object);
}

// A float argument: anything with __float__ (or __index__), as the interpreter converts it.
PyResult<double> to_double(PyObject* object) {
    const double value = PyFloat_AsDouble(object);
    // `PyFloat_AsDouble` returns -1.0 both for a real -1.0 and for a failure; only a pending
    // exception tells them apart. Without the second test a threshold of -1.0 dBFS would be
    // refused.
    if (value == -1.0 && PyErr_Occurred() != nullptr) {
        return binding::pending();
    }
    // NaN and the infinities get through this conversion, so whoever needs finite numbers must
    // check for them later.
    return value;
}

// ---- _OpenedNativeFormat

PyGetSetDef opened_native_format_getters[] = {
    computed_read_only<CaptureNativeFormat, &CaptureNativeFormat::sample_rate_hz>("sample_rate_hz"),
    computed_read_only<CaptureNativeFormat, &CaptureNativeFormat::channels>("channel_count"),
    computed_read_only<CaptureNativeFormat, sample_representation>("sample_representation"),
    end_of_getters,
};

// ---- _SourceNativeFormatObservation

PyGetSetDef native_format_observation_getters[] = {
    computed_read_only<SessionSourceNativeFormatObservation, &SessionSourceNativeFormatObservation::stem_id>("stem_id"),
    computed_read_only<SessionSourceNativeFormatObservation,
                       [](const SessionSourceNativeFormatObservation& o) { return format_or_none(o.opened_native_format); }>(
        "opened_native_format"),
    end_of_getters,
};

// ---- _SourceReplacementObservation

using ReplacementObservation = SessionSourceReplacementObservation;

// The counters sit one level down, in the record's `observations` member, where a plain member
// pointer of the outer record cannot reach. Each member given here yields its own captureless
// function, which can then serve as a template argument of `computed_read_only`.
template <auto Member>
constexpr auto replacement_counter = [](const ReplacementObservation& o) { return o.observations.*Member; };

using ::tindervox::session::lifecycle::telemetry::SourceReplacementObservations;

// `stem_id` comes from the outer record; the other attributes come from the nested `observations`
// through `replacement_counter`.
PyGetSetDef replacement_observation_getters[] = {
    computed_read_only<ReplacementObservation, &ReplacementObservation::stem_id>("stem_id"),
    computed_read_only<ReplacementObservation, replacement_counter<&SourceReplacementObservations::attempts_total>>(
        "attempts_total"),
    computed_read_only<ReplacementObservation, replacement_counter<&SourceReplacementObservations::completed_total>>(
        "completed_total"),
    computed_read_only<ReplacementObservation,
                       replacement_counter<&SourceReplacementObservations::failed_before_attach_total>>(
        "failed_before_attach_total"),
    computed_read_only<ReplacementObservation,
                       replacement_counter<&SourceReplacementObservations::response_timeouts_total>>(
        "response_timeouts_total"),
    computed_read_only<ReplacementObservation, replacement_counter<&SourceReplacementObservations::attached_source_id>>(
        "attached_source_id"),
    computed_read_only<ReplacementObservation, replacement_counter<&SourceReplacementObservations::source_generation>>(
        "source_generation"),
    computed_read_only<ReplacementObservation,
                       replacement_counter<&SourceReplacementObservations::discontinuity_epoch>>(
        "discontinuity_epoch"),
    computed_read_only<ReplacementObservation,
                       replacement_counter<&SourceReplacementObservations::latest_completed_at_ns>>(
        "latest_completed_at_ns"),
    end_of_getters,
};

// ---- _SourceReplacement

PyGetSetDef replacement_getters[] = {
    computed_read_only<SessionSourceReplacement, &SessionSourceReplacement::stem_id>("stem_id"),
    computed_read_only<SessionSourceReplacement, &SessionSourceReplacement::previous_source_id>("previous_source_id"),
    computed_read_only<SessionSourceReplacement, &SessionSourceReplacement::source_id>("source_id"),
    computed_read_only<SessionSourceReplacement, &SessionSourceReplacement::source_generation>("source_generation"),
    computed_read_only<SessionSourceReplacement, &SessionSourceReplacement::discontinuity_epoch>("discontinuity_epoch"),
    computed_read_only<SessionSourceReplacement,
                       [](const SessionSourceReplacement& r) { return format_or_none(r.opened_native_format); }>(
        "opened_native_format"),
    end_of_getters,
};

// ---- _SourceActivityObservation and _SourceActivityEvaluation

enum class ActivityState : std::uint8_t { AwaitingFirstFrame, FirstFrameTimedOut, Active, Stalled };

// Ties each state to its text and its identifier. The array takes its size from the rows, so the
// compiler does not notice a state added to the enumeration without a row here.
constexpr graph::EnumName<ActivityState> activity_state_names[] = {
    {ActivityState::AwaitingFirstFrame, "awaiting-first-frame", "AwaitingFirstFrame"},
    {ActivityState::FirstFrameTimedOut, "first-frame-timed-out", "FirstFrameTimedOut"},
    {ActivityState::Active, "active", "Active"},
    {ActivityState::Stalled, "stalled", "Stalled"},
};
// The unnamed parameter only selects this overload by its type. The returned span points at a
// table with static storage, so it stays valid after the call.
constexpr std::span<const graph::EnumName<ActivityState>> enum_names(ActivityState) noexcept {
    return activity_state_names;
}

// The verdict of `evaluate_activity`, kept as plain data so that it can be wrapped as a Python
// object of its own.
struct ActivityEvaluation {
    // The starting value is replaced on both paths of `evaluate_activity`.
    ActivityState state = ActivityState::AwaitingFirstFrame;
    // Time from the session's start to the moment of the observation, not to the moment of the
    // evaluation.
    std::uint64_t session_age_ns = 0;
    // Empty exactly when no frame has arrived. It then goes with the awaiting or timed-out state;
    // with a value, the state is active or stalled.
    std::optional<std::uint64_t> latest_frame_age_ns;
};

using ActivityObservation = SessionSourceActivityObservation;

// The record keeps 0 for "no frame yet": the monotonic clock never reads 0.
std::optional<std::uint64_t> received_at(std::uint64_t at_ns) {
    return at_ns == 0 ? std::nullopt : std::optional(at_ns);
}

// Clamps at zero, because an unsigned subtraction would wrap round when the end lies before the
// start. From 100 to 250 gives 150; from 250 to 100 gives 0 instead of a number close to the
// 64-bit maximum.
std::uint64_t elapsed(std::uint64_t from_ns, std::uint64_t to_ns) { return to_ns > from_ns ? to_ns - from_ns : 0; }

// Whether a frame has ever arrived decides which of the two timeouts counts; the other has no
// effect on the verdict. Ages are measured up to the record's own `observed_at_ns` and no clock is
// read, so the same object and thresholds give the same answer at any later time.
ActivityEvaluation evaluate_activity(const ActivityObservation& o, const SessionSourceActivityPolicy& policy) {
    ActivityEvaluation result;
    result.session_age_ns = elapsed(o.session_started_at_ns, o.observed_at_ns);
    // From the first frame on, only the stall timeout matters, however late that frame came.
    if (const auto latest = received_at(o.latest_frame_received_at_ns)) {
        result.latest_frame_age_ns = elapsed(*latest, o.observed_at_ns);
        // Reaching the limit already counts as stalled. With the latest frame at 5000 and the
        // observation at 6000 the age is 1000: a timeout of 1000 gives `Stalled`, 1001 gives
        // `Active`. A frame stamped after the observation has age 0.
        result.state = *result.latest_frame_age_ns >= policy.stall_timeout_ns ? ActivityState::Stalled
                                                                              : ActivityState::Active;
    } else {
        // The limit is inclusive here too. A session started at 1000 and observed at 6000 has age
        // 5000, so a timeout of 5000 gives `FirstFrameTimedOut` and 5001 still gives
        // `AwaitingFirstFrame`.
        result.state = result.session_age_ns >= policy.first_frame_timeout_ns ? ActivityState::FirstFrameTimedOut
                                                                              : ActivityState::AwaitingFirstFrame;
    }
    return result;
}

// The order fixes the positions in the parsed values: `parsed[0]` is the first-frame timeout and
// `parsed[1]` the stall timeout.
constexpr const char* activity_evaluate_names[] = {"first_frame_timeout_ns", "stall_timeout_ns"};
constexpr binding::Signature activity_evaluate_signature{"evaluate", activity_evaluate_names, 2, 2};

// Parses, converts, validates, evaluates and wraps, leaving at the first step that fails. The
// steps run inside `entry_object`, which stands between the result type used here and the plain
// pointer the interpreter expects.
PyObject* activity_evaluate(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return binding::entry_object([&]() -> PyResult<PyRef> {
        binding::Parsed<2> parsed;
        if (auto result = binding::parse_fast(activity_evaluate_signature, args, nargs, kwnames, parsed.values);
            !result) {
            return std::unexpected(std::move(result.error()));
        }
        // Arguments are converted in signature order, so if both are bad the error names
        // `first_frame_timeout_ns`.
        auto first = binding::argument("first_frame_timeout_ns", binding::to_uint<std::uint64_t>(parsed[0]));
        if (!first) {
            return std::unexpected(std::move(first.error()));
        }
        auto stall = binding::argument("stall_timeout_ns", binding::to_uint<std::uint64_t>(parsed[1]));
        if (!stall) {
            return std::unexpected(std::move(stall.error()));
        }
        // Filled by position. Both members take the same integer type, so swapping the two would
        // compile and silently exchange the timeouts.
        const SessionSourceActivityPolicy policy{*first, *stall};
        // Runs before the evaluation so that thresholds the engine refuses never yield a verdict.
        // The engine owns the rule and the message; this method adds the error kind and the code.
        if (auto valid = policy.validate(); !valid) {
            return std::unexpected(coded(ErrorKind::ValueError, "source.invalid_activity_policy",
                                         ::tindervox::session::lifecycle::observations::to_string(valid.error())));
        }
        // The method belongs to the observation's type, and the interpreter checks `self` against
        // that type before calling, so the value can be read directly.
        return make(ActivityEvaluationType, evaluate_activity(binding::value_of<ActivityObservation>(self), policy));
    });
}

// The function takes four arguments, unlike a plain `PyCFunction`, hence the cast through a
// generic function pointer. The interpreter picks the real call form from the flags, so flags and
// parameters must change together. The text up to the dashes is what Python shows as the
// signature, and the row of nulls ends the table.
PyMethodDef activity_observation_methods[] = {
    {"evaluate", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(activity_evaluate)),
     METH_FASTCALL | METH_KEYWORDS, "evaluate($self, /, first_frame_timeout_ns, stall_timeout_ns)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// The two frame times go through `received_at`, so a stored 0 reads as None instead of as a
// timestamp. The other fields are passed on as stored.
PyGetSetDef activity_observation_getters[] = {
    computed_read_only<ActivityObservation, &ActivityObservation::session_started_at_ns>("session_started_at_ns"),
    computed_read_only<ActivityObservation, &ActivityObservation::observed_at_ns>("observed_at_ns"),
    computed_read_only<ActivityObservation,
                       [](const ActivityObservation& o) { return received_at(o.first_frame_received_at_ns); }>(
        "first_frame_received_at_ns"),
    computed_read_only<ActivityObservation,
                       [](const ActivityObservation& o) { return received_at(o.latest_frame_received_at_ns); }>(
        "latest_frame_received_at_ns"),
    computed_read_only<ActivityObservation, &ActivityObservation::frames_received_total>("frames_received_total"),
    end_of_getters,
};

PyGetSetDef activity_evaluation_getters[] = {
    computed_read_only<ActivityEvaluation, &ActivityEvaluation::state>("state"),
    computed_read_only<ActivityEvaluation, &ActivityEvaluation::session_age_ns>("session_age_ns"),
    computed_read_only<ActivityEvaluation, &ActivityEvaluation::latest_frame_age_ns>("latest_frame_age_ns"),
    end_of_getters,
};

// ---- _SourceSignalObservation and _SourceSignalEvaluation

using SignalObservation = SessionSourceSignalObservations;

// One comparison covers both the empty window and the window without a usable number: 0 of 0 is
// false, 480 samples with 480 non-finite is false, 480 with 479 is true.
bool has_finite_samples(const SignalObservation& o) {
    return o.window_samples_total > o.window_nonfinite_samples_total;
}

// No value means that no finite sample was there to measure, which differs from a measured peak of
// 0.0 in a silent window.
std::optional<double> peak_linear(const SignalObservation& o) {
    return has_finite_samples(o) ? std::optional(static_cast<double>(o.window_peak)) : std::nullopt;
}

// The record keeps the mean of the squares, so the root is taken on each read: a mean square of
// 0.25 gives 0.5.
std::optional<double> rms_linear(const SignalObservation& o) {
    return has_finite_samples(o) ? std::optional(std::sqrt(o.window_mean_square)) : std::nullopt;
}

std::optional<double> peak_dbfs(const SignalObservation& o) {
    const auto peak = peak_linear(o);
    // Written as a negated comparison so that NaN is caught along with zero and negative values.
    // Zero has to go because its logarithm is minus infinity; a silent window therefore has a
    // linear peak of 0.0 but no decibel value.
    if (!peak || !(*peak > 0.0) || !std::isfinite(*peak)) {
        return std::nullopt;
    }
    return 20.0 * std::log10(*peak);
}

std::optional<double> rms_dbfs(const SignalObservation& o) {
    const auto rms = rms_linear(o);
    // Tests the stored mean square for being positive and the root for being finite. A negative or
    // NaN mean square fails the first test, an infinite one the second.
    if (!rms || !(o.window_mean_square > 0.0) || !std::isfinite(*rms)) {
        return std::nullopt;
    }
    return 20.0 * std::log10(*rms);
}

// Divides by all samples of the window, non-finite ones included, so a window holding nothing but
// non-finite samples still has a ratio while its levels are None. 120 exact zeros among 480
// samples give 0.25.
std::optional<double> exact_zero_ratio(const SignalObservation& o) {
    // An empty window would divide zero by zero and give NaN; it gives None instead.
    if (o.window_samples_total == 0) {
        return std::nullopt;
    }
    // Both counts are converted before the division, since an integer division would cut each
    // ratio below one down to 0.
    return static_cast<double>(o.window_exact_zero_samples_total) / static_cast<double>(o.window_samples_total);
}

// The positions matter: `signal_evaluate` reads the peak at 0, the RMS at 1 and the timeout at 2.
constexpr const char* signal_evaluate_names[] = {"minimum_peak_dbfs", "minimum_rms_dbfs", "exact_zero_timeout_ns"};
constexpr binding::Signature signal_evaluate_signature{"evaluate", signal_evaluate_names, 3, 3};

// Takes the same steps as `activity_evaluate`, but the verdict comes from the engine record's own
// `evaluate`; only the thresholds are prepared here.
PyObject* signal_evaluate(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return binding::entry_object([&]() -> PyResult<PyRef> {
        binding::Parsed<3> parsed;
        if (auto result = binding::parse_fast(signal_evaluate_signature, args, nargs, kwnames, parsed.values);
            !result) {
            return std::unexpected(std::move(result.error()));
        }
        // Goes through `to_double`, so a Python integer such as -60 is accepted as well as a
        // float.
        auto peak = binding::argument("minimum_peak_dbfs", to_double(parsed[0]));
        if (!peak) {
            return std::unexpected(std::move(peak.error()));
        }
        auto rms = binding::argument("minimum_rms_dbfs", to_double(parsed[1]));
        if (!rms) {
            return std::unexpected(std::move(rms.error()));
        }
        auto timeout = binding::argument("exact_zero_timeout_ns", binding::to_uint<std::uint64_t>(parsed[2]));
        if (!timeout) {
            return std::unexpected(std::move(timeout.error()));
        }
        // Filled by position, and the first two members are both floating-point, so the compiler
        // would not notice peak and RMS changing places.
        const SessionSourceSignalPolicy policy{*peak, *rms, *timeout};
        // The first place where the thresholds are judged as numbers, since `to_double` also lets
        // NaN and infinity through.
        if (auto valid = policy.validate(); !valid) {
            return std::unexpected(coded(ErrorKind::ValueError, "source.invalid_signal_policy",
                                         ::tindervox::session::lifecycle::observations::to_string(valid.error())));
        }
        return make(SignalEvaluationType, binding::value_of<SignalObservation>(self).evaluate(policy));
    });
}

// The signature text is written by hand. It has to follow `signal_evaluate_names`, because
// Python's help shows this text while the parser uses the array.
PyMethodDef signal_observation_methods[] = {
    {"evaluate", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(signal_evaluate)),
     METH_FASTCALL | METH_KEYWORDS,
     "evaluate($self, /, minimum_peak_dbfs, minimum_rms_dbfs, exact_zero_timeout_ns)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// One token gives both the record's member and the Python attribute, so the two names cannot drift
// apart. Renaming an engine field thereby renames the attribute that Python code reads.
#define TDV_SIGNAL_FIELD(name) computed_read_only<SignalObservation, &SignalObservation::name>(#name)

// The macro rows expose stored fields unchanged. The five rows after them call the level and ratio
// functions above, which may have no value for a window.
PyGetSetDef signal_observation_getters[] = {
    TDV_SIGNAL_FIELD(observed_at_ns),
    TDV_SIGNAL_FIELD(samples_observed_total),
    TDV_SIGNAL_FIELD(exact_zero_samples_observed_total),
    TDV_SIGNAL_FIELD(nonzero_samples_observed_total),
    TDV_SIGNAL_FIELD(nonfinite_samples_observed_total),
    TDV_SIGNAL_FIELD(window_timestamp_start_ns),
    TDV_SIGNAL_FIELD(window_duration_ns),
    TDV_SIGNAL_FIELD(window_observed_at_ns),
    TDV_SIGNAL_FIELD(window_sequence_number),
    TDV_SIGNAL_FIELD(window_source_generation),
    TDV_SIGNAL_FIELD(window_discontinuity_epoch),
    TDV_SIGNAL_FIELD(window_samples_total),
    TDV_SIGNAL_FIELD(window_exact_zero_samples_total),
    TDV_SIGNAL_FIELD(window_nonzero_samples_total),
    TDV_SIGNAL_FIELD(window_nonfinite_samples_total),
    TDV_SIGNAL_FIELD(consecutive_exact_zero_duration_ns),
    computed_read_only<SignalObservation, peak_linear>("window_peak_linear"),
    computed_read_only<SignalObservation, rms_linear>("window_rms_linear"),
    computed_read_only<SignalObservation, peak_dbfs>("window_peak_dbfs"),
    computed_read_only<SignalObservation, rms_dbfs>("window_rms_dbfs"),
    computed_read_only<SignalObservation, exact_zero_ratio>("window_exact_zero_ratio"),
    end_of_getters,
};

#undef TDV_SIGNAL_FIELD

using SignalEvaluation = SessionSourceSignalEvaluation;

// `peak_dbfs` and `rms_dbfs` here are members the engine filled in during its evaluation, not the
// functions of the same names above.
PyGetSetDef signal_evaluation_getters[] = {
    computed_read_only<SignalEvaluation, &SignalEvaluation::state>("state"),
    computed_read_only<SignalEvaluation, &SignalEvaluation::peak_dbfs>("peak_dbfs"),
    computed_read_only<SignalEvaluation, &SignalEvaluation::rms_dbfs>("rms_dbfs"),
    computed_read_only<SignalEvaluation, &SignalEvaluation::consecutive_exact_zero_duration_ns>(
        "consecutive_exact_zero_duration_ns"),
    end_of_getters,
};

// ---- registration

const binding::TypeDef type_defs[TypeCount] = {
    binding::value_type<CaptureNativeFormat>("tindervox._native._OpenedNativeFormat", opened_native_format_getters),
    binding::value_type<SessionSourceNativeFormatObservation>("tindervox._native._SourceNativeFormatObservation",
                                                     native_format_observation_getters),
    binding::value_type<ReplacementObservation>("tindervox._native._SourceReplacementObservation",
                                       replacement_observation_getters),
    binding::value_type<SessionSourceReplacement>("tindervox._native._SourceReplacement", replacement_getters),
    binding::value_type<ActivityObservation>("tindervox._native._SourceActivityObservation", activity_observation_getters,
                                    activity_observation_methods),
    binding::value_type<ActivityEvaluation>("tindervox._native._SourceActivityEvaluation", activity_evaluation_getters),
    binding::value_type<SignalObservation>("tindervox._native._SourceSignalObservation", signal_observation_getters,
                                  signal_observation_methods),
    binding::value_type<SignalEvaluation>("tindervox._native._SourceSignalEvaluation", signal_evaluation_getters),
};

}  // namespace

// Serves outside callers and also `format_or_none`, which uses it for the formats nested in other
// records.
PyResult<PyRef> opened_native_format(const CaptureNativeFormat& format) { return make(OpenedNativeFormatType, format); }

PyResult<PyRef> native_format_observation(const SessionSourceNativeFormatObservation& observation) {
    return make(NativeFormatObservationType, observation);
}

// The nested counters are copied along with the record, so the object keeps the totals of that
// moment.
PyResult<PyRef> replacement_observation(const SessionSourceReplacementObservation& observation) {
    return make(ReplacementObservationType, observation);
}

// Inside the body the parameter hides the function of the same name, so `replacement` there means
// the record.
PyResult<PyRef> replacement(const SessionSourceReplacement& replacement) {
    return make(ReplacementType, replacement);
}

PyResult<PyRef> activity_observation(const SessionSourceActivityObservation& observation) {
    return make(ActivityObservationType, observation);
}

PyResult<PyRef> signal_observation(const SessionSourceSignalObservations& observation) {
    return make(SignalObservationType, observation);
}

// Index i picks both the definition and the slot, which is why the two tables must share one
// order. A failure ends the loop at once; types added before it stay in the module and in their
// slots.
PyResult<void> register_types(PyObject* module) {
    for (std::size_t i = 0; i < TypeCount; ++i) {
        if (auto added = binding::add_type(module, type_defs[i], registered_types[i]); !added) {
            return added;
        }
    }
    return {};
}

}  // namespace tindervox::python::source_truth
