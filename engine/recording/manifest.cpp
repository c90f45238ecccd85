// manifest.json and summary.json documents.
#include "engine/recording/manifest.h"

#include <algorithm>

#include "engine/recording/recording_paths.h"

namespace tindervox::recording {

namespace {

// An absent value becomes JSON null instead of a left-out member, so a stem object has the same
// members in every state. The test is for presence, not for value: an optional holding 0 is
// written as 0.
template <class T>
OrderedJson optional_json(const std::optional<T>& value) {
    return value ? OrderedJson(*value) : OrderedJson(nullptr);
}

// Shared first step of `create` and `from_report`. It sets identity, timeline origins, format and
// state; counts stay 0 and timestamps, checksum and error stay empty until a caller fills them.
ManifestStem with_lineage(const RecorderStemConfig& config, RecordingState state) {
    ManifestStem stem;
    stem.label = config.label;
    stem.wav_path = stem_wav_relative_path(config.label);
    stem.session_id = config.session_id;
    stem.source_id = config.source_id;
    stem.stem_id = config.stem_id;
    stem.clock_id = config.clock_id;
    stem.source_generation = config.source_generation;
    stem.permission_epoch = config.permission_epoch;
    stem.source_timeline_origin_ns = config.source_timeline_origin_ns;
    stem.session_timeline_origin_ns = config.session_timeline_origin_ns;
    stem.sample_rate_hz = config.sample_rate_hz;
    stem.channels = config.channels;
    stem.finalization_state = state;
    return stem;
}

}  // namespace

// Source, clock, generation, permission epoch and source origin are left empty here, so `to_json`
// writes them as null. The WAV path comes from the label through the same helper as in
// `with_lineage`, so equal labels name the same file before and after lineage is known.
ManifestStem ManifestStem::pending(const SessionStemDeclaration& declaration, RecordingState state,
                                   std::optional<std::string> error) {
    ManifestStem stem;
    stem.label = declaration.label;
    stem.wav_path = stem_wav_relative_path(declaration.label);
    stem.session_id = declaration.session_id;
    stem.stem_id = declaration.stem_id;
    stem.session_timeline_origin_ns = declaration.session_timeline_origin_ns;
    stem.sample_rate_hz = declaration.sample_rate_hz;
    stem.channels = declaration.channels;
    stem.finalization_state = state;
    stem.error = std::move(error);
    return stem;
}

// Leaves `error` empty, and with it the timestamps, size and checksum, which then appear as null.
ManifestStem ManifestStem::create(const RecorderStemConfig& config, RecordingState state) {
    return with_lineage(config, state);
}

// The state is set to Complete without looking at the report, so call this only for a stem that
// finished; a failed one goes through `create`.
ManifestStem ManifestStem::from_report(const RecorderStemConfig& config, const StemWorkerReport& report) {
    ManifestStem stem = with_lineage(config, RecordingState::Complete);
    stem.first_timestamp_ns = report.first_timestamp_ns;
    stem.final_timestamp_ns = report.final_timestamp_ns;
    stem.written_frames = report.written_frames;
    stem.silence_filled_samples = report.silence_filled_samples;
    stem.stale_frames = report.stale_frames;
    // The report's discontinuities appear in the manifest under this name. The report is const, so
    // the list is copied.
    stem.gap_ranges = report.discontinuities;
    stem.wav_bytes = report.wav_bytes;
    stem.checksum = report.checksum;
    return stem;
}

// State and counts come from different places: the state from the error list, the counts from the
// stems. Three stems with one Incomplete and its error listed give Incomplete, 2 completed and 1
// failed.
SummaryDocument SummaryDocument::from_manifest(const ManifestDocument& manifest) {
    SummaryDocument summary;
    summary.session_id = manifest.session_id;
    // `manifest.state` is not consulted; one listed error is enough for Incomplete.
    summary.state = manifest.errors.empty() ? RecordingState::Complete : RecordingState::Incomplete;
    summary.completed_stems = static_cast<std::uint64_t>(
        std::ranges::count(manifest.stems, RecordingState::Complete, &ManifestStem::finalization_state));
    // Every state other than Complete counts as failed, Recording included, so build the summary
    // only once the stems have their final states. The count cannot exceed the size, so the
    // subtraction does not wrap.
    summary.failed_stems = manifest.stems.size() - summary.completed_stems;
    return summary;
}

// The order of the assignments is the member order of the document; moving a line changes the
// output.
OrderedJson to_json(const ManifestStem& stem) {
    // Starts as an array, so a stem without gaps gets an empty list rather than null.
    OrderedJson gaps = OrderedJson::array();
    for (const DiscontinuityRecord& record : stem.gap_ranges) gaps.push_back(to_json(record));
    OrderedJson j = OrderedJson::object();
    j["label"] = stem.label;
    j["wav_path"] = stem.wav_path;
    j["session_id"] = stem.session_id;
    j["source_id"] = optional_json(stem.source_id);
    j["stem_id"] = stem.stem_id;
    j["clock_id"] = optional_json(stem.clock_id);
    j["source_generation"] = optional_json(stem.source_generation);
    j["permission_epoch"] = optional_json(stem.permission_epoch);
    j["source_timeline_origin_ns"] = optional_json(stem.source_timeline_origin_ns);
    j["session_timeline_origin_ns"] = stem.session_timeline_origin_ns;
    j["sample_rate_hz"] = stem.sample_rate_hz;
    j["channels"] = stem.channels;
    // A constant, as is the checksum algorithm below: neither is read from the stem.
    j["sample_format"] = manifest_sample_format;
    j["finalization_state"] = to_string(stem.finalization_state);
    j["first_timestamp_ns"] = optional_json(stem.first_timestamp_ns);
    j["final_timestamp_ns"] = optional_json(stem.final_timestamp_ns);
    j["written_frames"] = stem.written_frames;
    j["silence_filled_samples"] = stem.silence_filled_samples;
    j["stale_frames"] = stem.stale_frames;
    j["gap_ranges"] = std::move(gaps);
    j["wav_bytes"] = optional_json(stem.wav_bytes);
    j["checksum_algorithm"] = checksum_algorithm_name;
    j["checksum"] = optional_json(stem.checksum);
    j["error"] = optional_json(stem.error);
    return j;
}

// Stems and errors keep the order of their vectors, and both are written as empty arrays when
// there are none.
OrderedJson to_json(const ManifestDocument& manifest) {
    OrderedJson stems = OrderedJson::array();
    for (const ManifestStem& stem : manifest.stems) stems.push_back(to_json(stem));
    OrderedJson errors = OrderedJson::array();
    for (const std::string& error : manifest.errors) errors.push_back(error);
    OrderedJson j = OrderedJson::object();
    j["schema_version"] = manifest.schema_version;
    j["session_id"] = manifest.session_id;
    j["recording_group_id"] = manifest.recording_group_id;
    j["state"] = to_string(manifest.state);
    j["stems"] = std::move(stems);
    j["errors"] = std::move(errors);
    return j;
}

OrderedJson to_json(const SummaryDocument& summary) {
    OrderedJson j = OrderedJson::object();
    j["session_id"] = summary.session_id;
    j["state"] = to_string(summary.state);
    j["completed_stems"] = summary.completed_stems;
    j["failed_stems"] = summary.failed_stems;
    return j;
}

namespace {

// The `to_json` overload is picked by the document type. The text is complete before the target is
// touched, so a document that cannot be formatted returns its error and leaves the existing file
// as it was.
template <class Document>
RecorderResult<void> replace_document(const std::filesystem::path& target, const Document& document,
                                      const FileSystemSeam& fs) {
    auto text = pretty_json(to_json(document));
    if (!text) return util::fail(text.error());
    return replace_json_document(target, *text, fs);
}

}  // namespace

// Writes the whole document each time; nothing is merged from the manifest already there.
RecorderResult<void> write_manifest(const std::filesystem::path& session_dir, const ManifestDocument& manifest,
                                    const FileSystemSeam& fs) {
    return replace_document(manifest_path(session_dir), manifest, fs);
}

// A separate replacement from `write_manifest`: one can succeed while the other fails, so the
// caller has to check both results.
RecorderResult<void> write_summary(const std::filesystem::path& session_dir, const SummaryDocument& summary,
                                   const FileSystemSeam& fs) {
    return replace_document(summary_path(session_dir), summary, fs);
}

}  // namespace tindervox::recording
