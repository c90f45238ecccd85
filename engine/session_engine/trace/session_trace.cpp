// Reading and validating trace files. The file may come from anywhere, so reading trusts nothing in
// it: sizes come from the file system and are capped before any byte is decoded, and the checks run
// in a fixed order (structure, then checksums, then each record as it streams past).
#include "engine/session_engine/trace/session_trace.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <span>
#include <optional>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "engine/model/graph/overloaded.h"
#include "engine/session_engine/limits.h"
#include "engine/session_engine/trace/trace_format.h"
#include "engine/util/fnv.h"

namespace tindervox::session::lifecycle::trace {
namespace {

namespace v = session_trace_validation_error;
using Error = SessionTraceValidationError;
using events::SessionEventKind;
using events::SessionLifecycleState;

// Loads a trace file into a SessionTrace and then judges whether its records tell one complete
// session. Reading checks the size, header and footer first, and only then decodes the records in
// batches, feeding a rolling hash that must match the footer at the end. Validation works on the
// loaded struct alone and walks the records in order, carrying the lifecycle states so far and
// whether the terminal record was met. Both stop at the first failure and return it as a typed
// error, so the order of the checks decides which error a caller sees.
constexpr std::uint64_t kMaxTraceFileBytes =
    trace_header_bytes + trace_footer_bytes + trace_record_bytes * trace_read_max_records;

// An I/O failure's text names the file: "<path>: <the system's message>".
Error io_error(const std::filesystem::path& path, int error_number) {
    // The error number arrives by value, so formatting the text cannot change the errno being
    // reported.
    return Error{v::Io{fmt::format("{}: {}", path.string(),
                                   std::error_code(error_number, std::system_category()).message())}};
}

// A file opened for reading that is closed when this goes.
class TraceFileReader {
public:
    // Opening never waits: a FIFO without a writer or a device would otherwise hold the caller.
    static util::Result<TraceFileReader, Error> open(const std::filesystem::path& path) {
        // O_NOCTTY keeps a terminal device from becoming the controlling terminal, and O_CLOEXEC
        // keeps the descriptor out of programs started with exec. The kind of file is not known
        // yet; regular_file_size checks it on the open descriptor.
        const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) return util::fail(io_error(path, errno));
        return TraceFileReader(fd, path);
    }

    // The moved-from reader is left with -1, which its destructor skips, so the descriptor is
    // closed once.
    TraceFileReader(TraceFileReader&& other) noexcept
        : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}
    // Assignment would first have to close the descriptor already held. Declaring the move
    // operations also removes copying, so a descriptor has one owner at a time.
    TraceFileReader& operator=(TraceFileReader&&) = delete;
    ~TraceFileReader() {
        if (fd_ >= 0) ::close(fd_);
    }

    // The size of a regular file; anything else is refused.
    util::Result<std::uint64_t, Error> regular_file_size() const {
        // Asks the open descriptor rather than the path, so the answer is about the file that will
        // be read even if the path is replaced meanwhile.
        struct stat info {};
        if (::fstat(fd_, &info) != 0) return util::fail(io_error(path_, errno));
        if (!S_ISREG(info.st_mode)) return util::fail(Error{v::Io{path_.string() + ": not a regular file"}});
        return static_cast<std::uint64_t>(info.st_size);
    }

    // Fills `bytes` from `offset`; a file that ends early (it shrank after its size was taken) is
    // truncated.
    util::Result<void, Error> read_exact(std::uint64_t offset, std::span<std::byte> bytes) const {
        // pread may return fewer bytes than asked for. If 100 are wanted and 60 arrive, the next
        // call asks for 40 at offset + 60. An empty span succeeds without a call.
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::pread(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
            if (n < 0) {
                // A signal arrived before anything was read; done is unchanged, so the same range
                // is asked for again.
                if (errno == EINTR) continue;
                return util::fail(io_error(path_, errno));
            }
            if (n == 0) return util::fail(Error{v::Truncated{}});
            done += static_cast<std::size_t>(n);
        }
        return {};
    }

private:
    TraceFileReader(int fd, std::filesystem::path path) noexcept : fd_(fd), path_(std::move(path)) {}
    int fd_;
    std::filesystem::path path_;
};

// The largest stored code of a record kind (one more than the largest state or stage); source
// failure codes are not checked.
std::optional<std::size_t> max_stored_code(SessionEventKind kind) noexcept {
    // Stored codes start at 1, so the limit for an enum equals its number of values: with n names,
    // values 0 to n - 1 are stored as 1 to n. A new state or stage must also extend its name
    // table, or stay before the last endpoint stage, to be accepted here.
    switch (kind) {
        case SessionEventKind::Lifecycle: return std::size(events::session_lifecycle_state_names);
        case SessionEventKind::SourceFailure: return std::nullopt;
        case SessionEventKind::EndpointFailure:
            return static_cast<std::size_t>(endpoint::EndpointFailureStage::JoinFinalize) + 1;
        case SessionEventKind::RollbackFailure: return std::size(events::session_rollback_stage_names);
        case SessionEventKind::FinalizationFailure: return std::size(events::session_finalization_stage_names);
        case SessionEventKind::Terminal: return trace_terminal_code_failed;
    }
    // A limit of 0 refuses every code, since none is both at least 1 and at most 0.
    return 0;
}

// Checks the checksum before the kind and code, so an unknown record type means bytes that match
// their checksum but hold a value this reader does not know, while a damaged kind byte shows up as
// a checksum error.
util::Result<SessionTraceRecord, Error> decode_record(std::span<const std::byte> bytes, util::Fnv1a64& rolling) {
    if (!has_magic(bytes, 0, trace_record_magic)) return util::fail(Error{v::Layout{}});
    if (checksum_of(bytes, 80) != load_u64(bytes, 80)) return util::fail(Error{v::Checksum{}});
    // The hash takes the whole record, its stored checksum included, so records must be decoded in
    // file order and exactly once.
    rolling.update(bytes);

    const auto kind = std::to_integer<std::uint8_t>(bytes[4]);
    const auto code = std::to_integer<std::uint8_t>(bytes[5]);
    if (kind < trace_record_kind_first || kind > trace_record_kind_last) {
        return util::fail(Error{v::UnknownRecordType{}});
    }
    SessionTraceRecord record;
    // Stored kinds are one more than the enum value, so a stored 3 becomes 2. The range check
    // above has to come first because the cast itself checks nothing.
    record.kind = static_cast<SessionEventKind>(kind - 1);
    // A kind without a limit skips the range test altogether, so a source failure may carry any
    // byte, 0 included.
    if (const auto max_code = max_stored_code(record.kind); max_code && (code < 1 || code > *max_code)) {
        return util::fail(Error{v::UnknownRecordType{}});
    }
    switch (record.kind) {
        // The range check has already refused 0, so the subtraction cannot wrap round to 255.
        case SessionEventKind::Lifecycle:
        case SessionEventKind::RollbackFailure:
        case SessionEventKind::FinalizationFailure: record.code = static_cast<std::uint8_t>(code - 1); break;
        case SessionEventKind::Terminal: record.code = code == trace_terminal_code_failed ? 1 : 0; break;
        case SessionEventKind::SourceFailure:
        case SessionEventKind::EndpointFailure: record.code = code; break;
    }
    // These fields are loaded alike for all kinds, even where a kind gives them no meaning;
    // interpreting them is left to whoever looks at the kind.
    record.sequence_index = load_u64(bytes, 8);
    record.observed_ns = load_u64(bytes, 16);
    record.session_id = load_u64(bytes, 24);
    record.first_id = load_u64(bytes, 32);
    record.second_id = load_u64(bytes, 40);
    record.rollback_failure_count = load_u64(bytes, 48);
    record.finalization_failure_count = load_u64(bytes, 56);
    return record;
}

bool transition_allowed(std::optional<SessionLifecycleState> last, SessionLifecycleState next) noexcept {
    using S = SessionLifecycleState;
    // The first lifecycle record has to be Starting; a trace that begins in any other state is
    // refused.
    if (!last) return next == S::Starting;
    // Running cannot go straight to Failed: a failure while running has to pass through Stopping.
    // Starting may fail directly. Repeating a state is refused too, and nothing follows Stopped or
    // Failed.
    switch (*last) {
        case S::Starting: return next == S::Running || next == S::Failed;
        case S::Running: return next == S::Stopping;
        case S::Stopping: return next == S::Stopped || next == S::Failed;
        case S::Stopped:
        case S::Failed: return false;
    }
    return false;
}

}  // namespace

std::string SessionTraceValidationError::to_string() const {
    // std::visit needs a handler for each alternative, so a new error type without a text here
    // does not compile.
    return std::visit(
        graph::detail::Overloaded{
            [](const v::Io& e) { return fmt::format("Session trace I/O failed: {}", e.message); },
            [](const v::Magic&) {
                return fmt::format("Session trace magic is invalid: the file does not begin with {:?}, so it is "
                                   "not a session trace file",
                                   trace_header_magic);
            },
            [](const v::Version&) { return std::string("Session trace version is unsupported"); },
            [](const v::Layout&) { return std::string("Session trace layout is invalid"); },
            [](const v::Truncated&) { return std::string("Session trace is truncated"); },
            [](const v::Checksum&) { return std::string("Session trace checksum is invalid"); },
            [](const v::Incomplete&) {
                return std::string("Session trace is incomplete because records were dropped or not written");
            },
            [](const v::NonContiguousSequence&) {
                return std::string("Session trace contains a non-contiguous record sequence");
            },
            [](const v::SessionIdentity&) {
                return std::string("Session trace contains a different Session identity");
            },
            [](const v::TimestampRegressed&) { return std::string("Session trace monotonic timestamp regressed"); },
            [](const v::LifecycleTransition&) { return std::string("Session trace lifecycle transition is invalid"); },
            [](const v::MissingTerminal&) { return std::string("Session trace does not contain a terminal record"); },
            [](const v::TerminalMismatch&) {
                return std::string("Session trace terminal state does not match lifecycle state");
            },
            [](const v::RecordAfterTerminal&) {
                return std::string("Session trace contains a record after the terminal record");
            },
            [](const v::UnknownRecordType&) { return std::string("Session trace contains an unknown record type"); },
        },
        value());
}

util::Result<SessionTrace, SessionTraceValidationError> SessionTrace::read(const std::filesystem::path& path) {
    auto file = TraceFileReader::open(path);
    if (!file) return util::fail(std::move(file.error()));
    const auto size = file->regular_file_size();
    if (!size) return util::fail(size.error());
    // This also bounds the memory the records can take, since their number is later tied to the
    // file's size.
    if (*size > kMaxTraceFileBytes) return util::fail(Error{v::Layout{}});
    // Past this check the header and footer both fit, so the subtractions from the size further
    // down cannot wrap.
    if (*size < trace_header_bytes + trace_footer_bytes) {
        // A short file that does not begin as a trace does is some other file, not a cut-short trace.
        std::array<std::byte, trace_header_magic.size()> start{};
        const std::span<std::byte> present(start.data(),
                                           static_cast<std::size_t>(std::min<std::uint64_t>(*size, start.size())));
        if (auto read = file->read_exact(0, present); !read) return util::fail(read.error());
        // Only the bytes present are compared: a 3-byte file is truncated if it matches the first
        // three bytes of the magic, and otherwise has a wrong magic. An empty file compares equal
        // and is truncated.
        if (std::memcmp(present.data(), trace_header_magic.data(), present.size()) != 0) {
            return util::fail(Error{v::Magic{}});
        }
        return util::fail(Error{v::Truncated{}});
    }

    TraceHeaderBytes header;
    if (auto read = file->read_exact(0, header); !read) return util::fail(read.error());
    if (!has_magic(header, 0, trace_header_magic)) return util::fail(Error{v::Magic{}});
    // The version comes before the sizes and the checksum, so a file in another format version is
    // reported as such and not as damaged.
    if (load_u16(header, 8) != trace_format_version) return util::fail(Error{v::Version{}});
    // The offsets below use the built-in sizes, so the sizes the header states have to equal them
    // exactly.
    if (load_u16(header, 10) != trace_header_bytes || load_u16(header, 12) != trace_record_bytes) {
        return util::fail(Error{v::Layout{}});
    }
    if (checksum_of(header, 32) != load_u64(header, 32)) return util::fail(Error{v::Checksum{}});

    TraceFooterBytes footer;
    // The footer is located from the end of the file, using the size taken at the start, because
    // the record count that would lead to it from the front is stored in the footer itself.
    if (auto read = file->read_exact(*size - trace_footer_bytes, footer); !read) return util::fail(read.error());
    if (!has_magic(footer, 0, trace_footer_magic) || load_u16(footer, 4) != trace_footer_version ||
        load_u16(footer, 6) != trace_footer_bytes) {
        return util::fail(Error{v::Layout{}});
    }
    if (checksum_of(footer, 48) != load_u64(footer, 48)) return util::fail(Error{v::Checksum{}});

    SessionTrace trace;
    trace.path = path;
    trace.session_id = load_u64(header, 16);
    trace.records_attempted_total = load_u64(footer, 8);
    trace.records_enqueued_total = load_u64(footer, 16);
    trace.records_dropped_total = load_u64(footer, 24);
    trace.records_written_total = load_u64(footer, 32);
    trace.rolling_hash = load_u64(footer, 40);

    const std::uint64_t record_area = *size - trace_header_bytes - trace_footer_bytes;
    // The records must fill the space between header and footer exactly. Three records' worth of
    // bytes with a written total of 3 passes; one byte more, or a total of 4, fails. Dividing the
    // area avoids multiplying a count from the file, which could overflow.
    if (record_area % trace_record_bytes != 0 || record_area / trace_record_bytes != trace.records_written_total) {
        return util::fail(Error{v::Layout{}});
    }

    std::array<std::byte, trace_record_bytes * trace_read_buffer_records> buffer;
    util::Fnv1a64 rolling;
    std::uint64_t remaining = trace.records_written_total;
    std::uint64_t offset = trace_header_bytes;
    while (remaining > 0) {
        // The last batch is cut to what remains, so a read never runs into the footer. With room
        // for B records and 2B + 1 left, the batches are B, B and 1.
        const std::uint64_t batch = std::min<std::uint64_t>(remaining, trace_read_buffer_records);
        const auto chunk = std::span(buffer).first(static_cast<std::size_t>(batch * trace_record_bytes));
        if (auto read = file->read_exact(offset, chunk); !read) return util::fail(read.error());
        for (std::size_t at = 0; at < chunk.size(); at += trace_record_bytes) {
            // The chunk's length is a multiple of the record size, so each subspan is a full
            // record. One hash runs on across all batches.
            auto record = decode_record(chunk.subspan(at, trace_record_bytes), rolling);
            if (!record) return util::fail(record.error());
            trace.records.push_back(*record);
        }
        remaining -= batch;
        offset += chunk.size();
    }
    // A record's own checksum still matches if whole records are swapped or repeated; the hash
    // over the full sequence depends on their order and reveals it. With no records, the footer
    // must hold the hash's starting value.
    if (rolling.value() != trace.rolling_hash) return util::fail(Error{v::Checksum{}});
    return trace;
}

util::Result<SessionTraceValidation, SessionTraceValidationError> SessionTrace::validate() const {
    // All four counters must agree before the records are looked at, so lost records are reported
    // as incomplete and not as a gap in the sequence. For example, 10 attempted, 10 enqueued and 9
    // written is refused, although read accepts such a file.
    if (records_dropped_total != 0 || records_enqueued_total != records_attempted_total ||
        records_enqueued_total != records_written_total) {
        return util::fail(Error{v::Incomplete{}});
    }
    if (records.empty()) return util::fail(Error{v::MissingTerminal{}});

    SessionTraceValidation validation;
    validation.session_id = session_id;
    validation.record_count = records.size();
    bool terminal_met = false;
    for (std::size_t i = 0; i < records.size(); ++i) {
        const SessionTraceRecord& record = records[i];
        // Numbering starts at 0 and must match the position, which catches a gap, a duplicate and
        // a swap alike: indexes 0, 1, 3 fail at the third record.
        if (record.sequence_index != i) return util::fail(Error{v::NonContiguousSequence{}});
        if (record.session_id != session_id) return util::fail(Error{v::SessionIdentity{}});
        // Equal times are accepted; only a step backwards is refused.
        if (i > 0 && record.observed_ns < records[i - 1].observed_ns) return util::fail(Error{v::TimestampRegressed{}});
        // Applies to all kinds, failure records included. It comes after the general checks, so a
        // trailing record from another session is reported as a session mismatch.
        if (terminal_met) return util::fail(Error{v::RecordAfterTerminal{}});

        // The state before this record, or empty until a lifecycle record has been accepted.
        const std::optional<SessionLifecycleState> last =
            validation.lifecycle_states.empty() ? std::nullopt : std::optional(validation.lifecycle_states.back());
        switch (record.kind) {
            // Failure records neither move the lifecycle nor depend on it, so they may stand
            // anywhere before the terminal record. They are not tallied here; the reported counts
            // are those the terminal record carries.
            case SessionEventKind::SourceFailure:
            case SessionEventKind::EndpointFailure:
            case SessionEventKind::RollbackFailure:
            case SessionEventKind::FinalizationFailure: break;
            case SessionEventKind::Lifecycle: {
                const auto state = static_cast<SessionLifecycleState>(record.code);
                if (!transition_allowed(last, state)) return util::fail(Error{v::LifecycleTransition{}});
                validation.lifecycle_states.push_back(state);
                break;
            }
            case SessionEventKind::Terminal: {
                const bool failed = record.code != 0;
                const auto expected = failed ? SessionLifecycleState::Failed : SessionLifecycleState::Stopped;
                // An empty optional differs from any state, so a terminal record with no lifecycle
                // record before it fails here. A failed terminal needs Failed as the latest state,
                // and a stopped one needs Stopped; while the state is still Stopping, neither is
                // accepted.
                if (last != expected) return util::fail(Error{v::TerminalMismatch{}});
                validation.source_failure_count = record.first_id;
                validation.endpoint_failure_count = record.second_id;
                validation.rollback_failure_count = record.rollback_failure_count;
                validation.finalization_failure_count = record.finalization_failure_count;
                validation.failed = failed;
                terminal_met = true;
                break;
            }
        }
    }
    // Reaching Stopped or Failed is not enough: without the terminal record there are no failure
    // counts to report, and the trace is refused.
    if (!terminal_met) return util::fail(Error{v::MissingTerminal{}});
    return validation;
}

}  // namespace tindervox::session::lifecycle::trace
