// JSON forms of the recording's records.
#include "engine/recording/recording_records.h"

#include <cmath>

#include <fmt/format.h>

#include "engine/util/saturating.h"

namespace tindervox::recording {

// Turns the recording's records into JSON text. Enumerators become fixed strings, a record becomes
// an object whose keys keep the order of their insertion, and the text functions dump such an
// object and turn a thrown exception into a RecorderError. A discontinuity or permission line goes
// through to_json and then compact_json. A destination line is instead joined from two dumped
// halves, with the drop rate written by hand between them. No state is kept between calls, so they
// may come in any order.
std::string_view to_string(RecordingState state) noexcept {
    switch (state) {
        case RecordingState::Recording: return "recording";
        case RecordingState::Complete: return "complete";
        case RecordingState::Incomplete: return "incomplete";
    }
    // Reached only by a value that is none of the enumerators, such as a cast integer. With no
    // default case, a compiler that checks switches can point out a new enumerator that has no
    // text yet.
    return "unknown";
}

std::string_view to_string(DiscontinuityKind kind) noexcept {
    switch (kind) {
        case DiscontinuityKind::TimestampGap: return "timestamp_gap";
        case DiscontinuityKind::SequenceGap: return "sequence_gap";
        case DiscontinuityKind::OverlapRejected: return "overlap_rejected";
    }
    return "unknown";
}

std::string_view to_string(PermissionScope scope) noexcept {
    switch (scope) {
        case PermissionScope::SessionCaptureGrant: return "session_capture_grant";
    }
    return "unknown";
}

std::string_view to_string(PermissionDecision decision) noexcept {
    switch (decision) {
        case PermissionDecision::Allowed: return "allowed";
        case PermissionDecision::Denied: return "denied";
    }
    return "unknown";
}

namespace {

// An absent value is written as null and not left out, so its key is on every line. The test is
// for presence: a stored 0 comes out as 0, not as null.
OrderedJson optional_json(const std::optional<std::uint64_t>& value) {
    return value ? OrderedJson(*value) : OrderedJson(nullptr);
}

}  // namespace

// A sum too large for 64 bits stays at the maximum. If it wrapped, the total could fall below the
// dropped count and drop_rate_pct would exceed 100.
std::uint64_t frames_attempted_total(const runtime::plan::EdgeTelemetrySnapshot& edge) noexcept {
    return util::saturating_add(edge.frames_enqueued_total, edge.frames_dropped_total);
}

double drop_rate_pct(const runtime::plan::EdgeTelemetrySnapshot& edge) noexcept {
    const std::uint64_t attempted = frames_attempted_total(edge);
    // Without this an unused edge would compute 0/0, which is NaN, and format_drop_rate_pct would
    // write it as null.
    if (attempted == 0) return 0.0;
    // Both counts are converted before the division, as an integer division would lose the
    // fraction. With 3 frames enqueued and 1 dropped, attempted is 4 and the result is 1 / 4 * 100
    // = 25.0.
    return static_cast<double>(edge.frames_dropped_total) / static_cast<double>(attempted) * 100.0;
}

std::string format_drop_rate_pct(double value) {
    // JSON has no literal for NaN or an infinity, so null stands in and the line still parses.
    if (!std::isfinite(value)) return "null";
    // fmt's default float output is the shortest round-tripping form; the JSON library's own float
    // output is not always the shortest, which is why this value is written by hand.
    std::string text = fmt::format("{}", value);
    // A whole number comes out of fmt without a fraction: 50.0 gives "50", which becomes "50.0"
    // here. "12.5" and "1e-07" already hold one of the two characters and stay as they are.
    if (text.find_first_of(".e") == std::string::npos) text += ".0";
    return text;
}

// The order of these assignments is the key order in the file, so moving one changes the written
// format.
OrderedJson to_json(const DiscontinuityRecord& record) {
    OrderedJson j = OrderedJson::object();
    j["stem_id"] = record.stem_id;
    j["label"] = record.label;
    j["kind"] = to_string(record.kind);
    j["timestamp_start_ns"] = record.timestamp_start_ns;
    j["timestamp_end_ns"] = record.timestamp_end_ns;
    j["sequence_start"] = optional_json(record.sequence_start);
    j["sequence_end"] = optional_json(record.sequence_end);
    return j;
}

OrderedJson to_json(const PermissionRecord& record) {
    OrderedJson j = OrderedJson::object();
    j["session_id"] = record.session_id;
    j["source_id"] = record.source_id;
    j["stem_id"] = record.stem_id;
    j["permission_epoch"] = record.permission_epoch;
    j["scope"] = to_string(record.scope);
    j["decision"] = to_string(record.decision);
    return j;
}

// The library's dump throws on text that is not valid UTF-8. Catching it here lets callers handle
// one bad record as an ordinary error result.
RecorderResult<std::string> compact_json(const OrderedJson& value) {
    try {
        return value.dump();
    } catch (const std::exception& e) {
        return util::fail(RecorderError(recorder_error::Json{e.what()}));
    }
}

RecorderResult<std::string> pretty_json(const OrderedJson& value) {
    try {
        return value.dump(2);
    } catch (const std::exception& e) {
        return util::fail(RecorderError(recorder_error::Json{e.what()}));
    }
}

RecorderResult<std::string> jsonl_line(const DiscontinuityRecord& record) { return compact_json(to_json(record)); }

RecorderResult<std::string> jsonl_line(const PermissionRecord& record) { return compact_json(to_json(record)); }

// The line is built as head, drop rate, tail, because an OrderedJson number would be printed by
// the library and not by format_drop_rate_pct. A key's place in the line follows from which half
// it is in and where it is assigned there.
RecorderResult<std::string> jsonl_line(const DestinationRecord& record) {
    const auto& e = record.edge;
    OrderedJson head = OrderedJson::object();
    head["label"] = record.label;
    head["enqueue_to_receive_latency_boundary"] = enqueue_to_receive_latency_boundary;
    head["source_timestamp_latency_boundary"] = source_timestamp_latency_boundary;
    head["queue_capacity_frames"] = e.queue_capacity_frames;
    head["queue_depth_frames"] = e.queue_depth_frames;
    head["queue_peak_frames"] = e.queue_peak_frames;
    head["frames_enqueued_total"] = e.frames_enqueued_total;
    head["frames_delivered_total"] = e.frames_delivered_total;
    head["frames_dropped_total"] = e.frames_dropped_total;
    // Last key of the head, so drop_rate_pct follows it directly in the finished line.
    head["frames_attempted_total"] = frames_attempted_total(e);

    OrderedJson tail = OrderedJson::object();
    tail["overruns_total"] = e.overruns_total;
    tail["receiver_unavailable_drops_total"] = e.receiver_unavailable_drops_total;
    tail["queue_full_drops_total"] = e.queue_full_drops_total;
    tail["shared_reference_exhausted_drops_total"] = e.shared_reference_exhausted_drops_total;
    tail["branch_pool_exhausted_drops_total"] = e.branch_pool_exhausted_drops_total;
    tail["invalid_copy_policy_drops_total"] = e.invalid_copy_policy_drops_total;
    tail["freeze_failed_drops_total"] = e.freeze_failed_drops_total;
    tail["discontinuities_total"] = e.discontinuities_total;
    tail["source_identity_discontinuities_total"] = e.source_identity_discontinuities_total;
    tail["sequence_discontinuities_total"] = e.sequence_discontinuities_total;
    tail["timestamp_discontinuities_total"] = e.timestamp_discontinuities_total;
    tail["manually_reported_discontinuities_total"] = e.manually_reported_discontinuities_total;
    tail["enqueue_to_receive_samples_total"] = e.enqueue_to_receive_samples_total;
    tail["enqueue_to_receive_invalid_order_total"] = e.enqueue_to_receive_invalid_order_total;
    tail["enqueue_to_receive_p50_ns"] = e.enqueue_to_receive_p50_ns;
    tail["enqueue_to_receive_p95_ns"] = e.enqueue_to_receive_p95_ns;
    tail["enqueue_to_receive_p99_ns"] = e.enqueue_to_receive_p99_ns;
    tail["enqueue_to_receive_max_ns"] = e.enqueue_to_receive_max_ns;
    tail["source_timestamp_to_receive_samples_total"] = e.source_timestamp_to_receive_samples_total;
    tail["source_timestamp_to_receive_missing_total"] = e.source_timestamp_to_receive_missing_total;
    tail["source_timestamp_to_receive_future_total"] = e.source_timestamp_to_receive_future_total;
    tail["source_timestamp_to_receive_p50_ns"] = e.source_timestamp_to_receive_p50_ns;
    tail["source_timestamp_to_receive_p95_ns"] = e.source_timestamp_to_receive_p95_ns;
    tail["source_timestamp_to_receive_p99_ns"] = e.source_timestamp_to_receive_p99_ns;
    tail["source_timestamp_to_receive_max_ns"] = e.source_timestamp_to_receive_max_ns;
    tail["worker_failures_total"] = e.worker_failures_total;
    tail["shutdown_discarded_total"] = e.shutdown_discarded_total;

    auto head_text = compact_json(head);
    // A label that is not UTF-8 ends the call here, with the error of compact_json passed on and
    // no partial line.
    if (!head_text) return head_text;
    auto tail_text = compact_json(tail);
    if (!tail_text) return tail_text;
    // Both halves are non-empty objects: "{...}" + "{...}" joined around the hand-written member.
    head_text->pop_back();
    // The head has lost its closing brace and substr(1) skips the tail's opening one. For instance
    // {"a":1} and {"b":2} with a rate of 25 give {"a":1,"drop_rate_pct":25.0,"b":2}. The commas on
    // both sides are fixed text, so an empty half would leave a stray comma and break the JSON.
    return fmt::format("{},\"drop_rate_pct\":{},{}", *head_text, format_drop_rate_pct(drop_rate_pct(e)),
                       std::string_view(*tail_text).substr(1));
}

}  // namespace tindervox::recording
