// The recording classes: RecordingDiscontinuity, RecordingStemOutcome and RecordingOutcome, each a
// getter table over its owned value, the lists held as objects made once.
#include "python/observations/recording.h"

#include <array>
#include <cstddef>
#include <utility>

#include "engine/session_engine/session.h"
#include "engine/util/saturating.h"
#include "python/binding/types.h"
#include "python/binding/values.h"
#include "python/observations/object_list.h"
#include "python/observations/path_text.h"

namespace tindervox::python::observations {

namespace {

using binding::computed_read_only;
using binding::PyRef;
using binding::PyResult;
using binding::read_only;

// A finished recording reaches Python in two steps. owned_recording_outcome copies the engine's
// result into plain owned values, settling the state text, error code and totals on the way.
// python_recording_outcome then consumes that value and builds Python objects from the inside out:
// discontinuities, then stems, then the outcome. It takes its types from these three pointers,
// which are null until the register functions at the end have been given them, so registration has
// to come first. After that the getters and list methods read only what the objects hold.
PyTypeObject* discontinuity_type = nullptr;
PyTypeObject* stem_outcome_type = nullptr;
PyTypeObject* outcome_type = nullptr;

using Disc = OwnedRecordingDiscontinuity;

// An instance holds the owned record directly, so each getter needs a single member pointer. The
// end_of_getters entry marks where the table stops and must stay last.
PyGetSetDef discontinuity_getters[] = {
    read_only<&Disc::stem_id>("stem_id"),
    read_only<&Disc::label>("label"),
    read_only<&Disc::kind>("kind"),
    read_only<&Disc::timestamp_start_ns>("timestamp_start_ns"),
    read_only<&Disc::timestamp_end_ns>("timestamp_end_ns"),
    read_only<&Disc::sequence_start>("sequence_start"),
    read_only<&Disc::sequence_end>("sequence_end"),
    binding::end_of_getters,
};

// The stem's discontinuity list is empty: they live in `discontinuities` as objects.
struct StemObject {
    OwnedRecordingStemOutcome stem;
    // Filled once by python_recording_outcome. Each discontinuities() call puts these same objects
    // in a fresh list, so a caller who alters the list does not alter the stem.
    std::vector<PyRef> discontinuities;
};

using S = OwnedRecordingStemOutcome;

// Chains two member pointers, first to the stem inside StemObject and then to the field, because
// the instance's value is the wrapper and not the stem itself.
template <auto Field>
constexpr PyGetSetDef stem_field(const char* name) {
    return read_only<&StemObject::stem, Field>(name);
}

PyGetSetDef stem_getters[] = {
    stem_field<&S::stem_name>("stem_name"),
    stem_field<&S::frames_written_total>("frames_written_total"),
    stem_field<&S::stale_frames_total>("stale_frames_total"),
    stem_field<&S::error>("error"),
    stem_field<&S::queue_capacity_frames>("queue_capacity_frames"),
    stem_field<&S::queue_peak_frames>("queue_peak_frames"),
    stem_field<&S::frames_delivered_total>("frames_delivered_total"),
    stem_field<&S::frames_dropped_total>("frames_dropped_total"),
    stem_field<&S::queue_full_drops_total>("queue_full_drops_total"),
    stem_field<&S::discontinuities_total>("discontinuities_total"),
    binding::end_of_getters,
};

// METH_NOARGS passes null as the second argument, which is why it is left unnamed.
PyObject* stem_discontinuities(PyObject* self, PyObject*) {
    return binding::entry_object([&] { return new_list(binding::value_of<StemObject>(self).discontinuities); });
}

// CPython reads the doc text up to the "--" line as the method's signature for introspection, so
// its exact form matters. The all-null entry ends the table.
PyMethodDef stem_methods[] = {
    {"discontinuities", stem_discontinuities, METH_NOARGS,
     "discontinuities($self, /)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

struct OutcomeObject {
    // Its own stem list is emptied before it is moved in here; the stems live in `stems` as
    // objects.
    OwnedRecordingOutcome outcome;
    std::vector<PyRef> stems;
};

using O = OwnedRecordingOutcome;

template <auto Field>
constexpr PyGetSetDef outcome_field(const char* name) {
    return read_only<&OutcomeObject::outcome, Field>(name);
}

// The group id and the schema version are constants of this layer, the same for every outcome, so
// these getters ignore the object they are given.
PyResult<PyRef> outcome_group_id(const OutcomeObject&) { return binding::to_python(recording_group_id); }
// Paths go through path_text and not a plain field getter, so that bytes the file-system encoding
// cannot decode still come through.
PyResult<PyRef> outcome_session_directory(const OutcomeObject& made) { return path_text(made.outcome.session_directory); }
PyResult<PyRef> outcome_manifest_path(const OutcomeObject& made) { return path_text(made.outcome.manifest_path); }
PyResult<PyRef> outcome_schema_version(const OutcomeObject&) {
    return binding::to_python(recording_manifest_schema_version);
}

PyGetSetDef outcome_getters[] = {
    outcome_field<&O::session_id>("session_id"),
    computed_read_only<OutcomeObject, outcome_group_id>("group_id"),
    outcome_field<&O::complete>("complete"),
    outcome_field<&O::state>("state"),
    outcome_field<&O::completed_stems>("completed_stems"),
    outcome_field<&O::failed_stems>("failed_stems"),
    computed_read_only<OutcomeObject, outcome_session_directory>("session_directory"),
    computed_read_only<OutcomeObject, outcome_manifest_path>("manifest_path"),
    computed_read_only<OutcomeObject, outcome_schema_version>("manifest_schema_version"),
    outcome_field<&O::error_code>("error_code"),
    binding::end_of_getters,
};

PyObject* outcome_stems(PyObject* self, PyObject*) {
    return binding::entry_object([&] { return new_list(binding::value_of<OutcomeObject>(self).stems); });
}

// Unlike stems(), which shares objects made earlier, this makes new Python strings from the stored
// texts on each call.
PyObject* outcome_errors(PyObject* self, PyObject*) {
    return binding::entry_object([&] { return text_list(binding::value_of<OutcomeObject>(self).outcome.errors); });
}

PyMethodDef outcome_methods[] = {
    {"stems", outcome_stems, METH_NOARGS, "stems($self, /)\n--\n\n"},
    {"errors", outcome_errors, METH_NOARGS,
     "errors($self, /)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

const binding::TypeDef discontinuity_def{
    .spec_name = "tindervox._native.RecordingDiscontinuity",
    .basicsize = sizeof(binding::Object<Disc>),
    .dealloc = binding::dealloc<Disc>,
    .getters = discontinuity_getters,
};

// The size, the deallocator and the value_of calls in the methods must all name the same value
// type, StemObject, or the instance's memory would be read or destroyed as something else.
const binding::TypeDef stem_outcome_def{
    .spec_name = "tindervox._native.RecordingStemOutcome",
    .basicsize = sizeof(binding::Object<StemObject>),
    .dealloc = binding::dealloc<StemObject>,
    .getters = stem_getters,
    .methods = stem_methods,
};

const binding::TypeDef outcome_def{
    .spec_name = "tindervox._native.RecordingOutcome",
    .basicsize = sizeof(binding::Object<OutcomeObject>),
    .dealloc = binding::dealloc<OutcomeObject>,
    .getters = outcome_getters,
    .methods = outcome_methods,
};

// Copies one stem, taking its counts from the stem itself and from its telemetry. The
// discontinuity total can exceed the list: with 100 records kept and 5 left out it is 105, while
// the list has 100 entries. The sum stops at the largest 64-bit value and does not wrap.
OwnedRecordingStemOutcome owned_stem(const recording::RecordingStemOutcome& stem) {
    OwnedRecordingStemOutcome owned{
        .stem_name = stem.label,
        .frames_written_total = stem.written_frames,
        .stale_frames_total = stem.stale_frames,
        .error = stem.error,
        .queue_capacity_frames = stem.telemetry.queue_capacity_frames,
        .queue_peak_frames = stem.telemetry.queue_peak_frames,
        .frames_delivered_total = stem.telemetry.frames_delivered_total,
        .frames_dropped_total = stem.frames_dropped(),
        .queue_full_drops_total = stem.telemetry.queue_full_drops_total,
        // What the stem recorded, as `discontinuities()` lists it (beyond the manifest's bound the
        // list stops and the total goes on); the route's own continuity checks are in the metrics.
        .discontinuities_total = util::saturating_add<std::uint64_t>(stem.discontinuities.size(),
                                                                     stem.discontinuities_left_out),
    };
    owned.discontinuities.reserve(stem.discontinuities.size());
    for (const recording::DiscontinuityRecord& record : stem.discontinuities) {
        owned.discontinuities.push_back(OwnedRecordingDiscontinuity{
            .stem_id = record.stem_id,
            .label = record.label,
            .kind = discontinuity_kind_name(record.kind),
            .timestamp_start_ns = record.timestamp_start_ns,
            .timestamp_end_ns = record.timestamp_end_ns,
            .sequence_start = record.sequence_start,
            .sequence_end = record.sequence_end,
        });
    }
    return owned;
}

}  // namespace

// The views point at string literals, so they stay valid however long the caller keeps them.
std::string_view discontinuity_kind_name(recording::DiscontinuityKind kind) noexcept {
    switch (kind) {
        case recording::DiscontinuityKind::SequenceGap:
            return "sequence-gap";
        case recording::DiscontinuityKind::TimestampGap:
            return "timestamp-gap";
        case recording::DiscontinuityKind::OverlapRejected:
            return "overlap-rejected";
    }
    // Reached only by a value that matches no case. With no default in the switch, compilers can
    // warn when a new enumerator is left without a name.
    return "unrecognized-discontinuity";
}

// `complete` follows from the state alone and not from the stem counts: an Incomplete state with
// no failed stems still gives false. The manifest path is put together from the session directory
// without checking that the file exists.
OwnedRecordingOutcome owned_recording_outcome(const recording::RecordingOutcome& outcome, std::uint64_t session_id) {
    OwnedRecordingOutcome owned{
        .session_id = session_id,
        .complete = outcome.state == recording::RecordingState::Complete,
        .completed_stems = outcome.completed_stems,
        .failed_stems = outcome.failed_stems,
        .session_directory = outcome.session_dir,
        .manifest_path = outcome.session_dir / "manifest.json",
        .errors = outcome.errors,
    };
    switch (outcome.state) {
        case recording::RecordingState::Recording:
            owned.state = "recording";
            owned.error_code = "recording.not_finalized";
            break;
        // The one state that leaves error_code at its initial value.
        case recording::RecordingState::Complete:
            owned.state = "complete";
            break;
        case recording::RecordingState::Incomplete:
            owned.state = "incomplete";
            owned.error_code = "recording.incomplete";
            break;
        default:
            // A state this layer does not know is not a finished recording.
            owned.state = "incomplete";
            owned.error_code = "recording.incomplete";
            break;
    }
    owned.stems.reserve(outcome.stems.size());
    for (const recording::RecordingStemOutcome& stem : outcome.stems) {
        owned.stems.push_back(owned_stem(stem));
    }
    return owned;
}

// Empty when the session has no recording outcome to give; otherwise a copy tagged with the
// session's id.
std::optional<OwnedRecordingOutcome> owned_recording_outcome(const tindervox::RunningSession& session) {
    const recording::RecordingOutcome* outcome = session.recording_outcome();
    if (outcome == nullptr) return std::nullopt;
    return owned_recording_outcome(*outcome, session.session_id());
}

// Needs the interpreter lock, since it creates and releases Python objects. Two stems with 3 and 0
// discontinuities make 3 + 2 + 1 = 6 objects. On a failure the early return destroys the local
// vectors, whose references release whatever was already made.
PyResult<PyRef> python_recording_outcome(OwnedRecordingOutcome&& outcome) {
    // All three types are fetched before any object is made, so a missing one ends the call with
    // nothing built.
    auto disc_type = binding::kept_type(discontinuity_type, "RecordingDiscontinuity");
    if (!disc_type) return std::unexpected(std::move(disc_type.error()));
    auto stem_type = binding::kept_type(stem_outcome_type, "RecordingStemOutcome");
    if (!stem_type) return std::unexpected(std::move(stem_type.error()));
    auto whole_type = binding::kept_type(outcome_type, "RecordingOutcome");
    if (!whole_type) return std::unexpected(std::move(whole_type.error()));

    OutcomeObject made;
    made.stems.reserve(outcome.stems.size());
    for (OwnedRecordingStemOutcome& stem : outcome.stems) {
        StemObject stem_object;
        stem_object.discontinuities.reserve(stem.discontinuities.size());
        for (OwnedRecordingDiscontinuity& discontinuity : stem.discontinuities) {
            auto object = binding::make_instance(*disc_type, std::move(discontinuity));
            if (!object) return std::unexpected(std::move(object.error()));
            stem_object.discontinuities.push_back(std::move(*object));
        }
        // The entries were moved from in the loop above. Clearing them keeps hollow records from
        // travelling into the StemObject, whose list must be empty.
        stem.discontinuities.clear();
        // Has to come after the loop, because it moves the whole stem, including the list the loop
        // reads.
        stem_object.stem = std::move(stem);
        auto object = binding::make_instance(*stem_type, std::move(stem_object));
        if (!object) return std::unexpected(std::move(object.error()));
        made.stems.push_back(std::move(*object));
    }
    // The same step one level up: every stem has been moved into its object, so the emptied
    // entries are dropped before the outcome itself is moved.
    outcome.stems.clear();
    made.outcome = std::move(outcome);
    return binding::make_instance(*whole_type, std::move(made));
}

// Hands add_type the same pointer that python_recording_outcome later reads, as the two functions
// below do for their types.
PyResult<void> register_recording_discontinuity_type(PyObject* module) {
    return binding::add_type(module, discontinuity_def, discontinuity_type);
}
PyResult<void> register_recording_stem_outcome_type(PyObject* module) {
    return binding::add_type(module, stem_outcome_def, stem_outcome_type);
}
PyResult<void> register_recording_outcome_type(PyObject* module) {
    return binding::add_type(module, outcome_def, outcome_type);
}

}  // namespace tindervox::python::observations
