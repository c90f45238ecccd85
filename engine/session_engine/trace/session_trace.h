// SessionTrace: a trace file read back and checked. Reading checks the file's structure and every
// checksum; validation checks what the records say (one session, contiguous sequence, monotonic
// times, legal lifecycle transitions, a terminal record matching the lifecycle).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "engine/session_engine/events/session_event.h"
#include "engine/util/result.h"
#include "engine/util/variant_value.h"

namespace tindervox::session::lifecycle::trace {

namespace session_trace_validation_error {
struct Io {
    std::string message;
    friend bool operator==(const Io&, const Io&) = default;
};
struct Magic {
    friend bool operator==(const Magic&, const Magic&) = default;
};
struct Version {
    friend bool operator==(const Version&, const Version&) = default;
};
struct Layout {
    friend bool operator==(const Layout&, const Layout&) = default;
};
struct Truncated {
    friend bool operator==(const Truncated&, const Truncated&) = default;
};
struct Checksum {
    friend bool operator==(const Checksum&, const Checksum&) = default;
};
struct Incomplete {
    friend bool operator==(const Incomplete&, const Incomplete&) = default;
};
struct NonContiguousSequence {
    friend bool operator==(const NonContiguousSequence&, const NonContiguousSequence&) = default;
};
struct SessionIdentity {
    friend bool operator==(const SessionIdentity&, const SessionIdentity&) = default;
};
struct TimestampRegressed {
    friend bool operator==(const TimestampRegressed&, const TimestampRegressed&) = default;
};
struct LifecycleTransition {
    friend bool operator==(const LifecycleTransition&, const LifecycleTransition&) = default;
};
struct MissingTerminal {
    friend bool operator==(const MissingTerminal&, const MissingTerminal&) = default;
};
struct TerminalMismatch {
    friend bool operator==(const TerminalMismatch&, const TerminalMismatch&) = default;
};
struct RecordAfterTerminal {
    friend bool operator==(const RecordAfterTerminal&, const RecordAfterTerminal&) = default;
};
struct UnknownRecordType {
    friend bool operator==(const UnknownRecordType&, const UnknownRecordType&) = default;
};
}  // namespace session_trace_validation_error

class SessionTraceValidationError
    : public util::VariantValue<
          session_trace_validation_error::Io, session_trace_validation_error::Magic,
          session_trace_validation_error::Version, session_trace_validation_error::Layout,
          session_trace_validation_error::Truncated, session_trace_validation_error::Checksum,
          session_trace_validation_error::Incomplete, session_trace_validation_error::NonContiguousSequence,
          session_trace_validation_error::SessionIdentity, session_trace_validation_error::TimestampRegressed,
          session_trace_validation_error::LifecycleTransition, session_trace_validation_error::MissingTerminal,
          session_trace_validation_error::TerminalMismatch, session_trace_validation_error::RecordAfterTerminal,
          session_trace_validation_error::UnknownRecordType> {
public:
    using VariantValue::VariantValue;
    [[nodiscard]] std::string to_string() const;
};

// One decoded record. The code is decoded by kind: the lifecycle state, the rollback or
// finalization stage, 1 for a failed terminal and 0 for a stopped one; an endpoint failure keeps
// its stored code (stage + 1) and a source failure its stored byte.
struct SessionTraceRecord {
    events::SessionEventKind kind = events::SessionEventKind::Lifecycle;
    std::uint8_t code = 0;
    // Source failure: stem id; endpoint failure: route id; terminal: source failure count.
    std::uint64_t first_id = 0;
    // Endpoint failure: endpoint id; terminal: endpoint failure count.
    std::uint64_t second_id = 0;
    // Meaningful for terminal records only.
    std::uint64_t rollback_failure_count = 0;
    std::uint64_t finalization_failure_count = 0;
    std::uint64_t sequence_index = 0;
    std::uint64_t observed_ns = 0;
    std::uint64_t session_id = 0;

    friend bool operator==(const SessionTraceRecord&, const SessionTraceRecord&) = default;
};

struct SessionTraceValidation {
    std::vector<events::SessionLifecycleState> lifecycle_states;
    std::uint64_t session_id = 0;
    std::uint64_t record_count = 0;
    std::uint64_t source_failure_count = 0;
    std::uint64_t endpoint_failure_count = 0;
    std::uint64_t rollback_failure_count = 0;
    std::uint64_t finalization_failure_count = 0;
    bool failed = false;

    friend bool operator==(const SessionTraceValidation&, const SessionTraceValidation&) = default;
};

struct SessionTrace {
    std::filesystem::path path;
    // From the header.
    std::uint64_t session_id = 0;
    // From the footer.
    std::uint64_t records_attempted_total = 0;
    std::uint64_t records_enqueued_total = 0;
    std::uint64_t records_dropped_total = 0;
    std::uint64_t records_written_total = 0;
    std::uint64_t rolling_hash = 0;
    std::vector<SessionTraceRecord> records;

    // Reads and checks a trace file. The file is untrusted: only a regular file is read (opening
    // never blocks, so a FIFO or a device is refused at once), a file longer than a trace of 2^20
    // records is refused unread, and records are streamed through a small buffer; nothing in the
    // file sizes an allocation.
    [[nodiscard]] static util::Result<SessionTrace, SessionTraceValidationError> read(
        const std::filesystem::path& path);

    [[nodiscard]] util::Result<SessionTraceValidation, SessionTraceValidationError> validate() const;
};

}  // namespace tindervox::session::lifecycle::trace

template <>
struct fmt::formatter<tindervox::session::lifecycle::trace::SessionTraceValidationError>
    : tindervox::util::DisplayFormatter<tindervox::session::lifecycle::trace::SessionTraceValidationError> {};
