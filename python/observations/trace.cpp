// The trace classes. Reading and validating release the interpreter lock around the engine's work:
// a trace may be tens of megabytes and nothing Python is touched meanwhile.
#include "python/observations/trace.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "python/binding/args.h"
#include "python/binding/convert.h"
#include "python/binding/gil.h"
#include "python/binding/types.h"
#include "python/binding/values.h"
#include "python/errors.h"
#include "python/observations/object_list.h"
#include "python/observations/path_text.h"
#include "python/observations/stage_names.h"

namespace tindervox::python::observations {

namespace {

namespace events = tindervox::session::lifecycle::events;

using binding::computed_read_only;
using binding::PyRef;
using binding::PyResult;
using binding::read_only;

// Gives Python four trace classes: a trace read from a file, its records, its recorder outcome and
// the result of validating it. A trace object holds the engine's own trace and makes the other
// objects from it on request, so nothing is converted until it is asked for. Both long calls
// follow one pattern: take what is needed from Python, drop the interpreter lock around the engine
// call, then build the object or the coded error with the lock held again. The four type pointers
// are handed to add_type at registration and read through kept_type.
PyTypeObject* recorder_outcome_type = nullptr;
PyTypeObject* validation_type = nullptr;
PyTypeObject* record_type = nullptr;
PyTypeObject* session_trace_type = nullptr;

// In the order of the engine's error kinds.
constexpr std::array<std::string_view, 15> trace_error_codes = {
    "trace.io",
    "trace.invalid_magic",
    "trace.unsupported_version",
    "trace.invalid_layout",
    "trace.truncated",
    "trace.invalid_checksum",
    "trace.incomplete",
    "trace.sequence_gap",
    "trace.session_mismatch",
    "trace.timestamp_regression",
    "trace.invalid_lifecycle_transition",
    "trace.missing_terminal",
    "trace.terminal_mismatch",
    "trace.record_after_terminal",
    "trace.unknown_record_type",
};
// The variant's index selects the code, so a new error kind must get its text at the same
// position. This checks the number of entries only; their order has to be kept by hand.
static_assert(std::variant_size_v<engine_trace::SessionTraceValidationError::Value> == trace_error_codes.size());

// ---- SessionTraceRecorderOutcome ----

struct RecorderOutcome {
    std::filesystem::path path;
    std::uint64_t records_attempted_total = 0;
    std::uint64_t records_enqueued_total = 0;
    std::uint64_t records_dropped_total = 0;
    std::uint64_t records_written_total = 0;
    std::uint64_t rolling_hash = 0;
    // Worked out by trace_complete from the four record counts when the object is made, not copied
    // from the engine's outcome.
    bool complete = false;
};

// The path stays a path inside the value and becomes text only when it is read, so a conversion
// error shows up at that read and not when the object is made.
PyResult<PyRef> outcome_path(const RecorderOutcome& outcome) { return path_text(outcome.path); }

PyGetSetDef recorder_outcome_getters[] = {
    computed_read_only<RecorderOutcome, outcome_path>("path"),
    read_only<&RecorderOutcome::records_attempted_total>("records_attempted_total"),
    read_only<&RecorderOutcome::records_enqueued_total>("records_enqueued_total"),
    read_only<&RecorderOutcome::records_dropped_total>("records_dropped_total"),
    read_only<&RecorderOutcome::records_written_total>("records_written_total"),
    read_only<&RecorderOutcome::rolling_hash>("rolling_hash"),
    read_only<&RecorderOutcome::complete>("complete"),
    binding::end_of_getters,
};

// Shared by a recorder's outcome and by a trace read back, so `complete` follows the same rule in
// both. The initializer is positional: the arguments must keep the field order, and four
// neighbouring counts of one type could be swapped without a compile error.
PyResult<PyRef> make_recorder_outcome(const std::filesystem::path& path, std::uint64_t attempted,
                                      std::uint64_t enqueued, std::uint64_t dropped, std::uint64_t written,
                                      std::uint64_t rolling_hash) {
    auto type = binding::kept_type(recorder_outcome_type, "SessionTraceRecorderOutcome");
    if (!type) return std::unexpected(std::move(type.error()));
    return binding::make_instance(*type, RecorderOutcome{path, attempted, enqueued, dropped, written, rolling_hash,
                                                         trace_complete(attempted, enqueued, dropped, written)});
}

// ---- _SessionTraceValidation ----

struct Validation {
    std::uint64_t session_id = 0;
    // State names in the order the validator reports them, held as views and made into Python
    // texts by validation_lifecycle.
    std::vector<std::string_view> lifecycle{};
    std::string_view terminal_state{};
    std::uint64_t source_failures_total = 0;
    std::uint64_t endpoint_failures_total = 0;
    std::uint64_t rollback_failures_total = 0;
    std::uint64_t finalization_failures_total = 0;
    std::uint64_t records_validated_total = 0;
};

PyResult<PyRef> validation_lifecycle(const Validation& validation) { return text_list(validation.lifecycle); }

PyGetSetDef validation_getters[] = {
    read_only<&Validation::session_id>("session_id"),
    computed_read_only<Validation, validation_lifecycle>("lifecycle"),
    read_only<&Validation::terminal_state>("terminal_state"),
    read_only<&Validation::source_failures_total>("source_failures_total"),
    read_only<&Validation::endpoint_failures_total>("endpoint_failures_total"),
    read_only<&Validation::rollback_failures_total>("rollback_failures_total"),
    read_only<&Validation::finalization_failures_total>("finalization_failures_total"),
    read_only<&Validation::records_validated_total>("records_validated_total"),
    binding::end_of_getters,
};

// ---- SessionTraceRecord ----

struct Record {
    std::uint64_t sequence_index = 0;
    std::uint64_t observed_at_ns = 0;
    std::uint64_t session_id = 0;
    std::string_view kind{};
    // From here on, which fields are set depends on the record's kind; the rest stay empty and
    // read as None. The four fields above are set for every record.
    std::optional<std::string_view> lifecycle_state{};
    std::optional<std::string_view> terminal_state{};
    std::optional<std::uint64_t> stem_id{};
    std::optional<std::uint64_t> route_id{};
    std::optional<std::uint64_t> endpoint_id{};
    std::optional<std::string_view> endpoint_stage{};
    std::optional<std::string_view> rollback_stage{};
    std::optional<std::string_view> finalization_stage{};
    std::optional<std::uint64_t> source_failures_total{};
    std::optional<std::uint64_t> endpoint_failures_total{};
    std::optional<std::uint64_t> rollback_failures_total{};
    std::optional<std::uint64_t> finalization_failures_total{};
};

PyGetSetDef record_getters[] = {
    read_only<&Record::sequence_index>("sequence_index"),
    read_only<&Record::observed_at_ns>("observed_at_ns"),
    read_only<&Record::session_id>("session_id"),
    read_only<&Record::kind>("kind"),
    read_only<&Record::lifecycle_state>("lifecycle_state"),
    read_only<&Record::terminal_state>("terminal_state"),
    read_only<&Record::stem_id>("stem_id"),
    read_only<&Record::route_id>("route_id"),
    read_only<&Record::endpoint_id>("endpoint_id"),
    read_only<&Record::endpoint_stage>("endpoint_stage"),
    read_only<&Record::rollback_stage>("rollback_stage"),
    read_only<&Record::finalization_stage>("finalization_stage"),
    read_only<&Record::source_failures_total>("source_failures_total"),
    read_only<&Record::endpoint_failures_total>("endpoint_failures_total"),
    read_only<&Record::rollback_failures_total>("rollback_failures_total"),
    read_only<&Record::finalization_failures_total>("finalization_failures_total"),
    binding::end_of_getters,
};

// Spreads the engine's general columns over named fields: code, first_id and second_id mean
// something different for each kind. A terminal record with code 1, first_id 2 and second_id 0,
// for instance, gives terminal_state "failed", source_failures_total 2 and endpoint_failures_total
// 0.
Record owned_record(const engine_trace::SessionTraceRecord& record) {
    Record owned{
        .sequence_index = record.sequence_index,
        .observed_at_ns = record.observed_ns,
        .session_id = record.session_id,
        .kind = enum_text_or(record.kind, "unrecognized-event-kind"),
    };
    // There is no default branch: a kind outside the enumeration keeps its sequence, time and
    // session, reads "unrecognized-event-kind" and leaves every optional field empty.
    switch (record.kind) {
        case events::SessionEventKind::Lifecycle:
            // The code is the state's number itself, with no offset. A number outside the table
            // reads "unrecognized-lifecycle-state".
            owned.lifecycle_state = lifecycle_state_name(static_cast<events::SessionLifecycleState>(record.code));
            break;
        case events::SessionEventKind::SourceFailure:
            owned.stem_id = record.first_id;
            break;
        case events::SessionEventKind::EndpointFailure:
            owned.route_id = record.first_id;
            owned.endpoint_id = record.second_id;
            // The stored code is the stage plus one; 0 is "no stage".
            if (record.code >= 1 && record.code <= 5) {
                // Code 1 becomes stage 0, "prepare", and code 5 becomes stage 4, "join-finalize".
                // Other codes leave the field None, so the table's "unrecognized-" text cannot
                // come from here.
                owned.endpoint_stage =
                    endpoint_failure_stage_name(static_cast<endpoint::EndpointFailureStage>(record.code - 1));
            }
            break;
        case events::SessionEventKind::RollbackFailure:
            // Unlike the endpoint stage, this code is not shifted by one, so 0 is looked up as a
            // stage and not taken as "no stage".
            owned.rollback_stage = rollback_stage_name(static_cast<events::SessionRollbackStage>(record.code));
            break;
        case events::SessionEventKind::FinalizationFailure:
            owned.finalization_stage =
                finalization_stage_name(static_cast<events::SessionFinalizationStage>(record.code));
            break;
        case events::SessionEventKind::Terminal:
            // Zero reads "stopped" and any other code "failed".
            owned.terminal_state = terminal_state_name(record.code != 0);
            // On a terminal record the four totals are always set, so no failures reads as 0 and
            // not as None.
            owned.source_failures_total = record.first_id;
            owned.endpoint_failures_total = record.second_id;
            owned.rollback_failures_total = record.rollback_failure_count;
            owned.finalization_failures_total = record.finalization_failure_count;
            break;
    }
    return owned;
}

// ---- SessionTrace ----

using Trace = engine_trace::SessionTrace;

// Builds a new outcome object at each read, so two reads of `outcome` give equal contents but
// different objects.
PyResult<PyRef> trace_outcome(const Trace& trace) {
    return make_recorder_outcome(trace.path, trace.records_attempted_total, trace.records_enqueued_total,
                                 trace.records_dropped_total, trace.records_written_total, trace.rolling_hash);
}

// Counts the records held in this trace; the recorder's own totals are in the outcome.
PyResult<PyRef> trace_records_total(const Trace& trace) { return binding::to_python(trace.records.size()); }

PyGetSetDef trace_getters[] = {
    read_only<&Trace::session_id>("session_id"),
    computed_read_only<Trace, trace_records_total>("records_total"),
    computed_read_only<Trace, trace_outcome>("outcome"),
    binding::end_of_getters,
};

constexpr std::array<const char*, 1> read_names = {"path"};
constexpr binding::Signature read_signature{"read", read_names, 1, 1};

// A static method: the first argument is not an instance and is ignored. A failed read raises the
// same coded error as a failed validation.
PyObject* trace_read(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return binding::entry_object([&]() -> PyResult<PyRef> {
        std::array<PyObject*, 1> parsed{};
        if (auto done = binding::parse_fast(read_signature, args, nargs, kwnames, parsed); !done) {
            return std::unexpected(std::move(done.error()));
        }
        // Must be done before the lock is released, because it reads a Python object; the engine
        // then works from the C++ path alone.
        auto path = binding::argument("path", binding::to_path(parsed[0]));
        if (!path) return std::unexpected(std::move(path.error()));
        // Declared outside the block so that the result is built without the lock but outlives the
        // block and is examined with the lock held.
        std::optional<util::Result<Trace, engine_trace::SessionTraceValidationError>> read;
        {
            // The lock is taken again when `released` goes out of scope. Nothing inside the block
            // may touch a Python object or raise a Python exception.
            binding::ReleaseLock released;
            read.emplace(Trace::read(*path));
        }
        // `*read` is the engine's result and `**read` the trace in it. The trace is moved into the
        // object, which avoids copying all its records.
        if (!*read) return std::unexpected(session_trace_validation_error(read->error()));
        return python_session_trace(std::move(**read));
    });
}

// Makes one new Python object per record on every call, with the lock held throughout, so callers
// with a large trace do better to keep the list than to ask again.
PyObject* trace_records(PyObject* self, PyObject*) {
    return binding::entry_object([&]() -> PyResult<PyRef> {
        const Trace& trace = binding::value_of<Trace>(self);
        PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(trace.records.size())));
        if (!list) return binding::pending();
        for (std::size_t i = 0; i < trace.records.size(); ++i) {
            auto record = python_trace_record(trace.records[i]);
            // The list still has null slots at this point. That is harmless, as CPython skips them
            // when it frees a list, and the records already placed are released with it.
            if (!record) return std::unexpected(std::move(record.error()));
            // PyList_SetItem takes over the reference, so release must give it up here or it would
            // be dropped twice.
            PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), record->release());
        }
        return list;
    });
}

// The result type is looked up first, so a missing class is reported before the long validation
// and not after it.
PyObject* trace_validate(PyObject* self, PyObject*) {
    return binding::entry_object([&]() -> PyResult<PyRef> {
        auto type = binding::kept_type(validation_type, "_SessionTraceValidation");
        if (!type) return std::unexpected(std::move(type.error()));
        const Trace& trace = binding::value_of<Trace>(self);
        std::optional<util::Result<engine_trace::SessionTraceValidation, engine_trace::SessionTraceValidationError>>
            checked;
        {
            // The object keeps the trace alive and never changes it, so it may be read unlocked.
            binding::ReleaseLock released;
            checked.emplace(trace.validate());
        }
        // An invalid trace raises. A valid trace of a session that failed does not: it returns a
        // validation whose terminal_state is "failed".
        if (!*checked) return std::unexpected(session_trace_validation_error(checked->error()));
        const engine_trace::SessionTraceValidation& result = **checked;
        // `lifecycle` is left out here and starts empty, because its states first have to be
        // turned into names one by one below.
        Validation made{
            .session_id = result.session_id,
            .terminal_state = terminal_state_name(result.failed),
            .source_failures_total = result.source_failure_count,
            .endpoint_failures_total = result.endpoint_failure_count,
            .rollback_failures_total = result.rollback_failure_count,
            .finalization_failures_total = result.finalization_failure_count,
            .records_validated_total = result.record_count,
        };
        made.lifecycle.reserve(result.lifecycle_states.size());
        for (const events::SessionLifecycleState state : result.lifecycle_states) {
            made.lifecycle.push_back(lifecycle_state_name(state));
        }
        return binding::make_instance(*type, std::move(made));
    });
}

// trace_read takes four arguments, so it is cast by way of void (*)() to the table's pointer type
// without a mismatch warning. The FASTCALL and KEYWORDS flags tell CPython to call it with its
// real signature; they must change together with the function's parameters.
PyMethodDef trace_methods[] = {
    {"read", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(trace_read)),
     METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "read(path)\n--\n\n"},
    {"records", trace_records, METH_NOARGS, "records($self, /)\n--\n\n"},
    {"validate", trace_validate, METH_NOARGS,
     "validate($self, /)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

const binding::TypeDef recorder_outcome_def{
    .spec_name = "tindervox._native.SessionTraceRecorderOutcome",
    .basicsize = sizeof(binding::Object<RecorderOutcome>),
    .dealloc = binding::dealloc<RecorderOutcome>,
    .getters = recorder_outcome_getters,
};

const binding::TypeDef validation_def{
    .spec_name = "tindervox._native._SessionTraceValidation",
    .basicsize = sizeof(binding::Object<Validation>),
    .dealloc = binding::dealloc<Validation>,
    .getters = validation_getters,
};

const binding::TypeDef record_def{
    .spec_name = "tindervox._native.SessionTraceRecord",
    .basicsize = sizeof(binding::Object<Record>),
    .dealloc = binding::dealloc<Record>,
    .getters = record_getters,
};

// The Python object holds the engine's trace itself, unlike the other three classes, which hold
// structs defined here. Getters can therefore name the trace's own members directly.
const binding::TypeDef session_trace_def{
    .spec_name = "tindervox._native.SessionTrace",
    .basicsize = sizeof(binding::Object<Trace>),
    .dealloc = binding::dealloc<Trace>,
    .getters = trace_getters,
    .methods = trace_methods,
};

}  // namespace

// The variant's position picks the code, so its first alternative gives "trace.io"; the message is
// the engine's own text. Every kind raises as RuntimeError and differs by its code.
binding::PyError session_trace_validation_error(const engine_trace::SessionTraceValidationError& error) {
    return coded(binding::ErrorKind::RuntimeError, trace_error_codes[error.value().index()], error.to_string());
}

// Passes on the counts and the hash but no completeness flag, as make_recorder_outcome works that
// out.
PyResult<PyRef> python_trace_recorder_outcome(const engine_trace::SessionTraceRecorderOutcome& outcome) {
    return make_recorder_outcome(outcome.path, outcome.records_attempted_total, outcome.records_enqueued_total,
                                 outcome.records_dropped_total, outcome.records_written_total, outcome.rolling_hash);
}

// trace_records calls this for each record, so the type lookup is repeated per record and may fail
// partway through a list.
PyResult<PyRef> python_trace_record(const engine_trace::SessionTraceRecord& record) {
    auto type = binding::kept_type(record_type, "SessionTraceRecord");
    if (!type) return std::unexpected(std::move(type.error()));
    return binding::make_instance(*type, owned_record(record));
}

// The trace is moved only after the type is found; on a failed lookup the caller's trace is
// untouched.
PyResult<PyRef> python_session_trace(engine_trace::SessionTrace&& trace) {
    auto type = binding::kept_type(session_trace_type, "SessionTrace");
    if (!type) return std::unexpected(std::move(type.error()));
    return binding::make_instance(*type, std::move(trace));
}

// Each of the four functions must pass the pointer that its class's conversion looks up, since a
// mix-up would compile and give instances the wrong type.
PyResult<void> register_trace_recorder_outcome_type(PyObject* module) {
    return binding::add_type(module, recorder_outcome_def, recorder_outcome_type);
}
PyResult<void> register_trace_validation_type(PyObject* module) {
    return binding::add_type(module, validation_def, validation_type);
}
PyResult<void> register_trace_record_type(PyObject* module) {
    return binding::add_type(module, record_def, record_type);
}
PyResult<void> register_session_trace_type(PyObject* module) {
    return binding::add_type(module, session_trace_def, session_trace_type);
}

}  // namespace tindervox::python::observations
