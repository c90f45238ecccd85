// The session trace file: recorder start and finish, the byte layout, reading untrusted files and
// validating what the records say.
#include "engine/session_engine/trace/session_trace.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include "engine/session_engine/events/event_queue.h"
#include "engine/session_engine/trace/trace_format.h"
#include "engine/session_engine/trace/trace_recorder.h"
#include "engine/util/fnv.h"
#include "engine/util/named_thread.h"
#include "engine_event_fixtures.h"
#include "support/scratch_directory.h"

namespace tindervox::session::lifecycle::test {
namespace {

using namespace trace;
namespace v = session_trace_validation_error;
using S = SessionLifecycleState;

// Checks the session trace file from both ends. Events go through a real recorder, or are encoded
// by helpers into a file with correct checksums. SessionTrace::read then judges the bytes and
// layout, and validate judges whether the records tell a consistent session. Tests of damage
// change finished bytes, while tests of meaning change record fields before encoding, so that a
// refusal can be traced to one layer. The recorder's own tests cover refused paths, full queues,
// repeated finish and failed writes. This id is used for the events and as the default in the
// built files.
constexpr std::uint64_t kTraceSession = 42;

// Two digits for each byte keep leading zeros, so byte n of the input is found at digit 2n of the
// text. The conversion to unsigned makes fmt print a number.
std::string hex(std::span<const std::byte> bytes) {
    std::string out;
    for (std::byte b : bytes) out += fmt::format("{:02x}", std::to_integer<unsigned>(b));
    return out;
}

// The length is passed explicitly because the encoded bytes contain zeros, which would end a C
// string early.
std::string as_string(std::span<const std::byte> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Stream buffer iterators hand over each byte as it is, including whitespace. A file that cannot
// be opened gives an empty string.
std::string read_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the caller reads it. An existing file is replaced, so one path can serve many
    // cases.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Records as the recorder would store these events: index i, observed at 1000 + i.
std::vector<TraceRecordFields> records_of(const std::vector<SessionEvent>& events) {
    std::vector<TraceRecordFields> records;
    for (const SessionEvent& event : events) {
        TraceRecordFields fields = trace_record_fields(event);
        // The size before push_back is the index of the new record, so the third event gets index
        // 2 and time 1002.
        fields.sequence_index = records.size();
        fields.observed_ns = 1000 + records.size();
        records.push_back(fields);
    }
    return records;
}

// A well-formed file around the records, with every checksum right.
std::string build_trace(const std::vector<TraceRecordFields>& records, std::uint64_t dropped = 0,
                        std::uint64_t session_id = kTraceSession) {
    // The capacity in the header is a fixed 64 and does not depend on how many records follow.
    std::string out = as_string(encode_trace_header(session_id, 64));
    util::Fnv1a64 rolling;
    for (const TraceRecordFields& record : records) {
        const TraceRecordBytes bytes = encode_trace_record(record);
        out += as_string(bytes);
        // The rolling hash covers the complete encoded records in file order, with their own
        // checksums. The header is not part of it.
        rolling.update(bytes);
    }
    const std::uint64_t n = records.size();
    // The four counts are attempted, enqueued, dropped and written. Five records with one dropped
    // give 6, 5, 1, 5, so the totals stay consistent even when a loss is simulated.
    out += as_string(encode_trace_footer({n + dropped, n, dropped, n, rolling.value()}));
    return out;
}

// Gives one source failure, two endpoint failures, no rollback failure and one finalization
// failure. The failed flag is passed separately from these lists.
SessionEvent terminal_with_counts(bool failed) {
    return {kTraceSession, SessionTerminalOutcome::with_failed_flag(
                          kTraceSession, failed, {source_failure(7, std::nullopt)},
                          {endpoint_failure(3, 9, "a"), endpoint_failure(3, 10, "b")}, {},
                          {finalization_failure(SessionFinalizationStage::FinalizeEndpoint, "c")})};
}

// Other tests address these events by position: Starting is 0, Running 1, Stopping 2, Stopped 3
// and the terminal 4. A change of order also changes what their edits hit.
const std::vector<SessionEvent> kStoppedSession = {
    lifecycle_event(kTraceSession, S::Starting), lifecycle_event(kTraceSession, S::Running),
    lifecycle_event(kTraceSession, S::Stopping), lifecycle_event(kTraceSession, S::Stopped), terminal_event(kTraceSession, false)};

// Google Test builds a new fixture for each test, so each one starts with its own scratch
// directory and may reuse the same file names.
class SessionTraceTest : public ::testing::Test {
protected:
    std::filesystem::path path(std::string_view name = "session.trace") const { return dir_.path() / name; }

    // Records the events through an event queue with the trace attached, then finishes.
    SessionTraceRecorderOutcome record(const std::vector<SessionEvent>& events, std::uint64_t capacity = 256) {
        auto recorder = SessionTraceRecorder::start(path(), kTraceSession, capacity);
        // EXPECT is used because the ASSERT macros return without a value and cannot be used in a
        // function that returns an outcome.
        EXPECT_TRUE(recorder.has_value()) << recorder.error().to_string();
        // The handle ties the trace to the channel, so sending an event is what records it. The
        // receiver is not drained, so the 64 places limit the events one call should pass. The
        // lists used here have at most five.
        auto [sender, receiver] = session_event_channel(64, recorder->handle());
        for (const SessionEvent& event : events) (void)sender.try_send(event);
        // Finishing completes the file, so callers may read it as soon as this helper returns.
        auto outcome = recorder->finish();
        EXPECT_TRUE(outcome.has_value()) << outcome.error().to_string();
        return *outcome;
    }

    tindervox::test::ScratchDirectory dir_{"tdv-trace"};
};

TEST_F(SessionTraceTest, ZeroCapacityIsRefusedBeforeAnyFileExists) {
    auto recorder = SessionTraceRecorder::start(path(), kTraceSession, 0);
    ASSERT_FALSE(recorder.has_value());
    EXPECT_EQ(recorder.error().to_string(), "session trace capacity must be greater than zero records");
    // symlink_status does not follow links, so even a dangling link left at the path would count
    // as existing.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path())));
}

TEST_F(SessionTraceTest, AnythingAlreadyAtThePathIsRefusedAndLeftUntouched) {
    // This file sits behind the symbolic link of the second case and shows whether the recorder
    // wrote through it.
    write_bytes(path("target"), "keep me");
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path&)> make;
    };
    // The dangling link matters because a check that follows links would report that nothing
    // exists at the path.
    const Case cases[] = {
        {"regular file", [](const auto& p) { write_bytes(p, "keep me"); }},
        {"symbolic link to a file", [&](const auto& p) { std::filesystem::create_symlink(path("target"), p); }},
        {"dangling symbolic link", [&](const auto& p) { std::filesystem::create_symlink(path("nowhere"), p); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::filesystem::path at = path(c.name);
        c.make(at);
        // The type of the entry itself is noted, not that of its target, so replacing a link with
        // a regular file would show.
        const auto status_before = std::filesystem::symlink_status(at).type();
        auto recorder = SessionTraceRecorder::start(at, kTraceSession, 8);
        ASSERT_FALSE(recorder.has_value());
        EXPECT_EQ(recorder.error().to_string(), "session trace output already exists: " + at.string());
        EXPECT_EQ(std::filesystem::symlink_status(at).type(), status_before);
    }
    EXPECT_EQ(read_bytes(path("regular file")), "keep me");
    EXPECT_EQ(read_bytes(path("target")), "keep me");
    // Opening the dangling link for creation would have made its target, so the target must still
    // be missing.
    EXPECT_FALSE(std::filesystem::exists(path("nowhere")));
}

TEST_F(SessionTraceTest, EveryEventBecomesOneRecordBetweenHeaderAndFooter) {
    const SessionTraceRecorderOutcome outcome = record(kStoppedSession);
    EXPECT_EQ(outcome.path, path());
    EXPECT_EQ(outcome.records_attempted_total, 5u);
    EXPECT_EQ(outcome.records_enqueued_total, 5u);
    EXPECT_EQ(outcome.records_dropped_total, 0u);
    EXPECT_EQ(outcome.records_written_total, 5u);

    const std::string bytes = read_bytes(path());
    // The header takes 40 bytes and the footer 64, which makes 104. Five records of 88 bytes add
    // 440, so the file has 544 bytes.
    EXPECT_EQ(bytes.size(), 104u + 88u * 5u);
    // The header holds the magic in bytes 0 to 7, the version at 8, its own size at 10, the record
    // size at 12, the session id at 16, the capacity at 24 and a checksum at 32. Numbers are
    // little-endian, so the record size 88 appears as 5800 and the capacity 256 as 0001 followed
    // by zeros.
    EXPECT_EQ(hex(std::as_bytes(std::span(bytes)).first(40)),
              "544456545243303101002800580000002a000000000000000001000000000000a7707040565657e1")
        << "header of session 42 with capacity 256";

    auto trace = SessionTrace::read(path());
    ASSERT_TRUE(trace.has_value()) << trace.error().to_string();
    EXPECT_EQ(trace->session_id, kTraceSession);
    EXPECT_EQ(trace->records_attempted_total, 5u);
    EXPECT_EQ(trace->records_enqueued_total, 5u);
    EXPECT_EQ(trace->records_dropped_total, 0u);
    EXPECT_EQ(trace->records_written_total, 5u);
    // The hash read from the footer must be the one the recorder returned, which links the file to
    // the outcome of finish.
    EXPECT_EQ(trace->rolling_hash, outcome.rolling_hash);
    ASSERT_EQ(trace->records.size(), 5u);
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(trace->records[i].sequence_index, i);
        EXPECT_EQ(trace->records[i].kind, kStoppedSession[i].kind());
        EXPECT_EQ(trace->records[i].session_id, kTraceSession);
    }
    // Lifecycle codes are stored one higher than the state's value and lowered again on reading.
    // Running, for example, is stored as 2 and read as 1.
    EXPECT_EQ(trace->records[2].code, static_cast<std::uint8_t>(S::Stopping)) << "the state, decoded";

    auto validation = trace->validate();
    ASSERT_TRUE(validation.has_value()) << validation.error().to_string();
    // Only lifecycle records add a state, so there are four states for five records.
    EXPECT_EQ(validation->lifecycle_states, (std::vector<S>{S::Starting, S::Running, S::Stopping, S::Stopped}));
    EXPECT_EQ(validation->record_count, 5u);
    EXPECT_EQ(validation->session_id, kTraceSession);
    EXPECT_FALSE(validation->failed);
}

// One event of each kind.
const std::vector<SessionEvent> kEveryKind = {
    lifecycle_event(kTraceSession, S::Running),
    {kTraceSession, source_failure(7, "tap-stopped")},
    {kTraceSession, endpoint_failure(3, 9, "refused", endpoint::EndpointFailureStage::Start)},
    {kTraceSession, rollback_failure(SessionRollbackStage::StopOpenedCapture, "stuck")},
    {kTraceSession, finalization_failure(SessionFinalizationStage::DrainSidecar, "stuck")},
    terminal_with_counts(true),
};

// Golden bytes, worked out independently of the encoder.
TEST_F(SessionTraceTest, RecordsOfEveryKindAndTheFooterHaveTheirFixedBytes) {
    const std::vector<SessionEvent>& events = kEveryKind;
    // A record has its magic at byte 0, kind at 4, code at 5, sequence index at 8, time at 16,
    // session id at 24, four values from 32 to 63, zeros up to 79 and a checksum at 80. Time 1000
    // is 0x3e8 and appears as e803. In the terminal record the four values are 1, 2, 0 and 1, the
    // counts of source, endpoint, rollback and finalization failures.
    const char* golden[] = {
        "44434552010200000000000000000000e8030000000000002a00000000000000000000000000000000000000"
        "00000000000000000000000000000000000000000000000000000000000000000000000003259ad1ba924c9a",
        "44434552020000000100000000000000e9030000000000002a00000000000000070000000000000000000000"
        "000000000000000000000000000000000000000000000000000000000000000000000000216c12b8f1854a64",
        "44434552030300000200000000000000ea030000000000002a00000000000000030000000000000009000000"
        "0000000000000000000000000000000000000000000000000000000000000000000000009c0529f8524a4617",
        "44434552040400000300000000000000eb030000000000002a00000000000000000000000000000000000000"
        "0000000000000000000000000000000000000000000000000000000000000000000000009891971d22183939",
        "44434552050700000400000000000000ec030000000000002a00000000000000000000000000000000000000"
        "000000000000000000000000000000000000000000000000000000000000000000000000946915880b19bee6",
        "44434552060200000500000000000000ed030000000000002a00000000000000010000000000000002000000"
        "00000000000000000000000001000000000000000000000000000000000000000000000046fa305645cb0e12",
    };
    const std::vector<TraceRecordFields> records = records_of(events);
    for (std::size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(hex(encode_trace_record(records[i])), golden[i]) << graph::to_text(events[i].kind());
    }
    // The four counts differ where they can, and the hash has eight distinct bytes, so a swapped
    // field or a wrong byte order shows. The hash 0x1122334455667788 is stored starting with 88. A
    // checksum and eight zero bytes follow it.
    EXPECT_EQ(hex(encode_trace_footer({7, 6, 1, 6, 0x1122334455667788})),
              "544f4f46010040000700000000000000060000000000000001000000000000000600000000000000"
              "8877665544332211c20dbf98637215810000000000000000");
}

TEST_F(SessionTraceTest, RecordsDecodeTheirCodesByKind) {
    write_bytes(path(), build_trace(records_of(kEveryKind)));
    auto trace = SessionTrace::read(path());
    ASSERT_TRUE(trace.has_value()) << trace.error().to_string();
    using K = SessionEventKind;
    // Time and session id are filled in by the same rule as in records_of, so each expected row
    // lists only what depends on the kind. Inside this test the lambda hides the fixture's method
    // of the same name.
    auto record = [](K kind, std::uint8_t code, std::uint64_t first, std::uint64_t second, std::uint64_t rollbacks,
                     std::uint64_t finalizations, std::uint64_t index) {
        return SessionTraceRecord{kind, code, first, second, rollbacks, finalizations, index, 1000 + index, kTraceSession};
    };
    // Lifecycle, rollback, finalization and terminal codes come back one lower than stored, so the
    // stored 4 of StopOpenedCapture is read as 3. Source and endpoint codes come back unchanged.
    // For an endpoint failure the two values are the route 3 and the endpoint 9.
    const std::vector<SessionTraceRecord> expected = {
        record(K::Lifecycle, 1, 0, 0, 0, 0, 0),        // Running
        record(K::SourceFailure, 0, 7, 0, 0, 0, 1),    // stem 7, code kept as stored
        record(K::EndpointFailure, 3, 3, 9, 0, 0, 2),  // Start, kept as stored (stage + 1)
        record(K::RollbackFailure, 3, 0, 0, 0, 0, 3),  // StopOpenedCapture
        record(K::FinalizationFailure, 6, 0, 0, 0, 0, 4),  // DrainSidecar
        record(K::Terminal, 1, 1, 2, 0, 1, 5),         // failed, with its four counts
    };
    EXPECT_EQ(trace->records, expected);
}

TEST_F(SessionTraceTest, ErrorsDisplayTheirFixedTexts) {
    namespace start = session_trace_recorder_start_error;
    namespace finish = session_trace_recorder_finish_error;
    // Recorder errors begin with a lower-case word, while the validation errors below begin with a
    // capital. The difference is part of the fixed texts, also where both report an I/O failure.
    EXPECT_EQ(SessionTraceRecorderStartError{start::ZeroCapacity{}}.to_string(),
              "session trace capacity must be greater than zero records");
    EXPECT_EQ(SessionTraceRecorderStartError{start::AlreadyExists{"/tmp/a.trace"}}.to_string(),
              "session trace output already exists: /tmp/a.trace");
    EXPECT_EQ(SessionTraceRecorderStartError{start::Io{"Permission denied"}}.to_string(),
              "session trace I/O failed: Permission denied");
    EXPECT_EQ(SessionTraceRecorderFinishError{finish::ChannelClosed{}}.to_string(),
              "session trace command channel closed before finalization");
    EXPECT_EQ(SessionTraceRecorderFinishError{finish::WorkerPanicked{}}.to_string(), "session trace worker panicked");
    EXPECT_EQ(SessionTraceRecorderFinishError{finish::Io{"No space left on device"}}.to_string(),
              "session trace I/O failed: No space left on device");

    const std::pair<SessionTraceValidationError, std::string_view> validation[] = {
        {v::Io{"Is a directory"}, "Session trace I/O failed: Is a directory"},
        {v::Magic{},
         "Session trace magic is invalid: the file does not begin with \"TDVTRC01\", so it is not a session trace file"},
        {v::Version{}, "Session trace version is unsupported"},
        {v::Layout{}, "Session trace layout is invalid"},
        {v::Truncated{}, "Session trace is truncated"},
        {v::Checksum{}, "Session trace checksum is invalid"},
        {v::Incomplete{}, "Session trace is incomplete because records were dropped or not written"},
        {v::NonContiguousSequence{}, "Session trace contains a non-contiguous record sequence"},
        {v::SessionIdentity{}, "Session trace contains a different Session identity"},
        {v::TimestampRegressed{}, "Session trace monotonic timestamp regressed"},
        {v::LifecycleTransition{}, "Session trace lifecycle transition is invalid"},
        {v::MissingTerminal{}, "Session trace does not contain a terminal record"},
        {v::TerminalMismatch{}, "Session trace terminal state does not match lifecycle state"},
        {v::RecordAfterTerminal{}, "Session trace contains a record after the terminal record"},
        {v::UnknownRecordType{}, "Session trace contains an unknown record type"},
    };
    for (std::size_t i = 0; i < std::size(validation); ++i) {
        // Ties the table to the order of the variant, so Io must be 0 and UnknownRecordType 14. An
        // alternative inserted in the middle shifts the ones after it.
        EXPECT_EQ(validation[i].first.value().index(), i) << "variants keep their order";
        EXPECT_EQ(validation[i].first.to_string(), validation[i].second);
    }
}

TEST_F(SessionTraceTest, ATraceWithoutRecordsReadsCleanlyButHasNoTerminal) {
    const SessionTraceRecorderOutcome outcome = record({});
    // With no records nothing is fed to the rolling hash, so it keeps the starting value of
    // FNV-1a.
    EXPECT_EQ(outcome.rolling_hash, util::fnv1a64_offset_basis);
    EXPECT_EQ(std::filesystem::file_size(path()), 104u);
    auto trace = SessionTrace::read(path());
    ASSERT_TRUE(trace.has_value()) << trace.error().to_string();
    EXPECT_TRUE(trace->records.empty());
    EXPECT_EQ(trace->rolling_hash, util::fnv1a64_offset_basis);
    // Reading checks only the form of the file, and header plus footer are enough for that. The
    // missing terminal is found by validate.
    EXPECT_EQ(trace->validate().error(), SessionTraceValidationError{v::MissingTerminal{}});
}

TEST_F(SessionTraceTest, DamagedFilesAreRefusedInCheckOrder) {
    (void)record(kStoppedSession);
    const std::string good = read_bytes(path());
    // The footer is the last 64 bytes. In this file of 544 bytes it starts at 480, right after the
    // fifth record.
    const std::size_t footer = good.size() - 64;
    struct Case {
        const char* name;
        std::function<void(std::string&)> damage;
        SessionTraceValidationError error;
    };
    // A short file is first compared with as much of the magic as it has: 5 matching bytes are
    // Truncated, while 3 bytes with a wrong one are Magic. Byte 20 lies in the header's session
    // id, so only the checksum notices it. One inserted byte leaves 441 bytes for records, which
    // is no multiple of 88. Erasing a whole record keeps the length even, but the footer still
    // counts five. Byte 148 lies in the time field of the second record.
    const Case cases[] = {
        {"empty file", [](std::string& b) { b.clear(); }, v::Truncated{}},
        {"103 bytes", [](std::string& b) { b.resize(103); }, v::Truncated{}},
        {"5 bytes of the magic", [](std::string& b) { b.resize(5); }, v::Truncated{}},
        {"50 bytes of another file", [](std::string& b) { b.assign(50, 'x'); }, v::Magic{}},
        {"3 bytes of another file", [](std::string& b) { b = "TDX"; }, v::Magic{}},
        {"header magic", [](std::string& b) { b[0] = 'X'; }, v::Magic{}},
        {"header version", [](std::string& b) { b[8] = 2; }, v::Version{}},
        {"record size", [](std::string& b) { b[12] = 87; }, v::Layout{}},
        {"header checksum", [](std::string& b) { b[20] ^= 1; }, v::Checksum{}},
        {"footer magic", [&](std::string& b) { b[footer] = 'X'; }, v::Layout{}},
        {"footer checksum", [&](std::string& b) { b[footer + 8] ^= 1; }, v::Checksum{}},
        {"byte inserted before the footer", [&](std::string& b) { b.insert(footer, 1, '\0'); }, v::Layout{}},
        {"record dropped", [&](std::string& b) { b.erase(40, 88); }, v::Layout{}},
        {"record magic", [](std::string& b) { b[40 + 88] = 'X'; }, v::Layout{}},
        {"byte flipped inside a record", [](std::string& b) { b[40 + 88 + 20] ^= 0x40; }, v::Checksum{}},
        {"record checksum", [](std::string& b) { b[40 + 80] ^= 1; }, v::Checksum{}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from the undamaged bytes, so exactly one kind of damage is present.
        std::string bytes = good;
        c.damage(bytes);
        write_bytes(path("damaged"), bytes);
        auto trace = SessionTrace::read(path("damaged"));
        ASSERT_FALSE(trace.has_value());
        // The exact error is compared, because damage often breaks several rules and the reported
        // one shows which check runs first.
        EXPECT_EQ(trace.error(), c.error) << trace.error().to_string();
    }
}

TEST_F(SessionTraceTest, RecordKindsAndCodesOutsideTheirRangesAreUnknown) {
    struct Case {
        const char* name;
        std::uint8_t kind;
        std::uint8_t code;
        bool known;
    };
    // These are stored codes. The cases put the highest accepted lifecycle code at 5 and
    // finalization code at 7, and expect zero to be refused for lifecycle records. A source
    // failure accepts even 200, because its code is kept as stored and not mapped to a known
    // value.
    const Case cases[] = {
        {"kind 0", 0, 1, false},          {"kind 7", 7, 1, false},
        {"lifecycle code 0", 1, 0, false}, {"lifecycle code 6", 1, 6, false},
        {"lifecycle code 5", 1, 5, true},  {"source failure code 200", 2, 200, true},
        {"endpoint code 6", 3, 6, false},  {"rollback code 6", 4, 6, false},
        {"finalization code 7", 5, 7, true}, {"finalization code 8", 5, 8, false},
        {"terminal code 3", 6, 3, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<TraceRecordFields> records = records_of({lifecycle_event(kTraceSession, S::Starting)});
        // The fields are changed before encoding, so build_trace computes matching checksums and
        // only the range check can refuse the record.
        records[0].kind = c.kind;
        records[0].code = c.code;
        write_bytes(path("coded"), build_trace(records));
        auto trace = SessionTrace::read(path("coded"));
        if (c.known) {
            // The known cases go no further than reading, since one altered record need not form a
            // valid session.
            EXPECT_TRUE(trace.has_value()) << trace.error().to_string();
        } else {
            ASSERT_FALSE(trace.has_value());
            EXPECT_EQ(trace.error(), SessionTraceValidationError{v::UnknownRecordType{}});
        }
    }
}

TEST_F(SessionTraceTest, ValidationFollowsTheLifecycleAndTheRecordSequence) {
    using Tweak = std::function<void(std::vector<TraceRecordFields>&)>;
    struct Case {
        const char* name;
        std::vector<SessionEvent> events;
        Tweak tweak;
        std::optional<SessionTraceValidationError> error;
    };
    // Cases that are wrong through their events alone need no edit of the records.
    const Tweak none = [](auto&) {};
    // Its terminal counts no rollback failures although a rollback record comes before it, and the
    // case is still expected to pass. Validation therefore does not compare the terminal's counts
    // with the records.
    const std::vector<SessionEvent> failed_start = {lifecycle_event(kTraceSession, S::Starting),
                                                    {kTraceSession, rollback_failure(SessionRollbackStage::CancelOperator, "x")},
                                                    lifecycle_event(kTraceSession, S::Failed), terminal_with_counts(true)};
    // Times must not go back but may repeat: the equal case has 1001 twice, while the regressing
    // one puts 1001 after 1002. Swapping records 1 and 2 puts index 2 at position 1, and this is
    // reported as a sequence error although the lifecycle order is broken too. The session may end
    // only in a terminal that agrees with the last state, and no record may follow it, not even a
    // source failure.
    const Case cases[] = {
        {"stopped session", kStoppedSession, none, std::nullopt},
        {"failed start", failed_start, none, std::nullopt},
        {"equal times", kStoppedSession, [](auto& r) { r[2].observed_ns = r[1].observed_ns; }, std::nullopt},
        {"starting then stopped",
         {lifecycle_event(kTraceSession, S::Starting), lifecycle_event(kTraceSession, S::Stopped), terminal_event(kTraceSession, false)},
         none, v::LifecycleTransition{}},
        {"running first", {lifecycle_event(kTraceSession, S::Running)}, none, v::LifecycleTransition{}},
        {"running then failed",
         {lifecycle_event(kTraceSession, S::Starting), lifecycle_event(kTraceSession, S::Running),
          lifecycle_event(kTraceSession, S::Failed)},
         none, v::LifecycleTransition{}},
        {"terminal first", {terminal_event(kTraceSession, true)}, none, v::TerminalMismatch{}},
        {"stopped terminal after failed",
         {lifecycle_event(kTraceSession, S::Starting), lifecycle_event(kTraceSession, S::Failed), terminal_event(kTraceSession, false)},
         none, v::TerminalMismatch{}},
        {"no terminal", {lifecycle_event(kTraceSession, S::Starting), lifecycle_event(kTraceSession, S::Failed)}, none,
         v::MissingTerminal{}},
        {"record after terminal",
         {lifecycle_event(kTraceSession, S::Starting), lifecycle_event(kTraceSession, S::Failed), terminal_event(kTraceSession, true),
          {kTraceSession, source_failure(1, std::nullopt)}},
         none, v::RecordAfterTerminal{}},
        {"sequence gap", kStoppedSession, [](auto& r) { r[3].sequence_index = 4; }, v::NonContiguousSequence{}},
        {"two records swapped", kStoppedSession, [](auto& r) { std::swap(r[1], r[2]); }, v::NonContiguousSequence{}},
        {"another session", kStoppedSession, [](auto& r) { r[1].session_id = kTraceSession + 1; }, v::SessionIdentity{}},
        {"time going back", kStoppedSession, [](auto& r) { r[3].observed_ns = r[2].observed_ns - 1; },
         v::TimestampRegressed{}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<TraceRecordFields> records = records_of(c.events);
        // The edit comes before the file is built, so the checksums cover the changed fields.
        c.tweak(records);
        write_bytes(path("validated"), build_trace(records));
        auto trace = SessionTrace::read(path("validated"));
        // Reading has to succeed for the wrong sessions too, which shows that the error below
        // comes from validate alone.
        ASSERT_TRUE(trace.has_value()) << trace.error().to_string();
        auto validation = trace->validate();
        if (c.error) {
            ASSERT_FALSE(validation.has_value());
            EXPECT_EQ(validation.error(), *c.error) << validation.error().to_string();
        } else {
            EXPECT_TRUE(validation.has_value()) << validation.error().to_string();
        }
    }
}

TEST_F(SessionTraceTest, AFailedStartValidatesWithItsTerminalCounts) {
    (void)record({lifecycle_event(kTraceSession, S::Starting), lifecycle_event(kTraceSession, S::Failed), terminal_with_counts(true)});
    auto trace = SessionTrace::read(path());
    ASSERT_TRUE(trace.has_value()) << trace.error().to_string();
    auto validation = trace->validate();
    ASSERT_TRUE(validation.has_value()) << validation.error().to_string();
    EXPECT_EQ(validation->lifecycle_states, (std::vector<S>{S::Starting, S::Failed}));
    EXPECT_TRUE(validation->failed);
    // The counts 1, 2, 0 and 1 come from the terminal record. The trace has no separate failure
    // records they could have been counted from.
    EXPECT_EQ(validation->source_failure_count, 1u);
    EXPECT_EQ(validation->endpoint_failure_count, 2u);
    EXPECT_EQ(validation->rollback_failure_count, 0u);
    EXPECT_EQ(validation->finalization_failure_count, 1u);
}

TEST_F(SessionTraceTest, DroppedRecordsMakeTheTraceIncompleteYetReadable) {
    const std::vector<TraceRecordFields> records = records_of(kStoppedSession);
    // The footer claims six attempts, five records written and one dropped, although the five
    // records by themselves form a complete session.
    write_bytes(path("dropped"), build_trace(records, 1));
    auto built = SessionTrace::read(path("dropped"));
    ASSERT_TRUE(built.has_value()) << built.error().to_string();
    EXPECT_EQ(built->validate().error(), SessionTraceValidationError{v::Incomplete{}});

    // A real full queue: one slot, offered faster than the writer can take records out.
    auto recorder = SessionTraceRecorder::start(path(), kTraceSession, 1);
    ASSERT_TRUE(recorder.has_value());
    // Offers go straight to the handle, without an event queue in front, so the result Full comes
    // from the recorder's own queue.
    SessionTraceRecorderHandle handle = recorder->handle();
    bool saw_full = false;
    // When the slot is found full depends on how the threads are scheduled, so the loop offers
    // until it happens. The bound lets the test fail instead of running forever.
    for (int i = 0; i < 1'000'000 && !saw_full; ++i) {
        saw_full = handle.try_record_event(lifecycle_event(kTraceSession, S::Starting)) == SessionTraceRecordResult::Full;
    }
    ASSERT_TRUE(saw_full);
    auto outcome = recorder->finish();
    ASSERT_TRUE(outcome.has_value()) << outcome.error().to_string();
    EXPECT_GE(outcome->records_dropped_total, 1u);
    // Each offer is counted either as enqueued or as dropped, so the two add up to the attempts,
    // whatever the timing was.
    EXPECT_EQ(outcome->records_attempted_total, outcome->records_enqueued_total + outcome->records_dropped_total);
    // finish lets the writer take out what is still queued, so no accepted record is missing from
    // the file.
    EXPECT_EQ(outcome->records_written_total, outcome->records_enqueued_total);

    auto trace = SessionTrace::read(path());
    ASSERT_TRUE(trace.has_value()) << trace.error().to_string();
    EXPECT_EQ(trace->records_dropped_total, outcome->records_dropped_total);
    // This trace also lacks a terminal and may repeat Starting. Incomplete is reported all the
    // same, so losses are judged before the content of the records.
    EXPECT_EQ(trace->validate().error(), SessionTraceValidationError{v::Incomplete{}});
}

TEST_F(SessionTraceTest, OffersAfterFinishAreRefusedWithoutCounting) {
    auto recorder = SessionTraceRecorder::start(path(), kTraceSession, 8);
    ASSERT_TRUE(recorder.has_value());
    // The handle is taken before finish because the test uses it again after recording has ended.
    SessionTraceRecorderHandle handle = recorder->handle();
    EXPECT_EQ(handle.try_record_event(lifecycle_event(kTraceSession, S::Starting)), SessionTraceRecordResult::Queued);
    auto first = recorder->finish();
    ASSERT_TRUE(first.has_value());

    // NotRecording is a different answer from Full: the offer was not dropped for lack of room and
    // so does not enter the totals.
    EXPECT_EQ(handle.try_record_event(lifecycle_event(kTraceSession, S::Failed)), SessionTraceRecordResult::NotRecording);
    auto second = recorder->finish();
    ASSERT_TRUE(second.has_value());
    // A repeated finish returns the result of the first one, and the refused offer in between
    // leaves it unchanged.
    EXPECT_EQ(*second, *first);
    EXPECT_EQ(second->records_attempted_total, 1u);
    auto trace = SessionTrace::read(path());
    ASSERT_TRUE(trace.has_value());
    // The footer on disk agrees with the returned counts, so the late offer did not reach the file
    // either.
    EXPECT_EQ(trace->records_attempted_total, 1u);
}

TEST_F(SessionTraceTest, ReleasingAnUnfinishedRecorderFinishesTheFile) {
    {
        // The inner block ends the recorder's life without a call to finish. The file may be read
        // only after the block, when the destructor has completed it.
        auto recorder = SessionTraceRecorder::start(path(), kTraceSession, 8);
        ASSERT_TRUE(recorder.has_value());
        EXPECT_EQ(recorder->handle().try_record_event(lifecycle_event(kTraceSession, S::Starting)),
                  SessionTraceRecordResult::Queued);
    }
    auto trace = SessionTrace::read(path());
    ASSERT_TRUE(trace.has_value()) << trace.error().to_string();
    EXPECT_EQ(trace->records.size(), 1u);
}

// Limits the size of files this process writes, so that the writer meets a real write failure.
class FileSizeLimit {
public:
    // The signal is ignored before the limit is lowered, because the default action of SIGXFSZ
    // ends the process. When it is ignored, a write past the limit fails with an error that the
    // writer can report.
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        previous_handler_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = saved_;
        // Only the soft limit is lowered. The hard limit stays as it was, so the destructor can
        // raise the soft one again without special rights.
        limit.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    // A copy would restore the saved limit and handler a second time, perhaps while the original
    // is still meant to hold.
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;
    // The limit is restored before the signal handler, in reverse order of the constructor, so
    // there is no moment with a low limit and a signal that may end the process.
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, previous_handler_);
    }

private:
    // Limit and handler belong to the whole process, so the earlier values have to be kept here to
    // undo the change for the tests that follow.
    rlimit saved_{};
    void (*previous_handler_)(int) = nullptr;
};

// Looks for the writer by thread name among the live threads of the process, so a writer left
// running by another recorder would be found too.
bool writer_thread_alive() {
    const auto names = util::live_thread_names();
    return std::ranges::find(names, "tdv-session-trace") != names.end();
}

// Nothing is asserted while the limit holds: the test's own output may go to a file.
TEST_F(SessionTraceTest, AWriteFailureIsReportedByFinishWhichStillJoinsTheWriter) {
    struct Case {
        const char* name;
        rlim_t limit;
        int events;
        bool wait_for_writer_end;
    };
    // With 4096 bytes there is room for the header and 46 records, 4088 bytes in all, so 200
    // events exceed the limit. With 100 bytes not even the header and one record, 128 bytes, fit.
    // The first case waits until the writer has given up, while the second calls finish at once.
    const Case cases[] = {
        {"writer ended before finish", 4096, 200, true},
        {"footer cannot be written", 100, 3, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::filesystem::path at = path(c.name);
        // The results are kept outside the limited block so that they can be checked after the
        // limit is gone. They are optional because nothing is stored when the start fails.
        std::optional<util::Result<SessionTraceRecorderOutcome, SessionTraceRecorderFinishError>> first;
        std::optional<util::Result<SessionTraceRecorderOutcome, SessionTraceRecorderFinishError>> second;
        bool started = false;
        bool writer_gone_before_finish = false;
        {
            // The limit is declared before the recorder and is therefore destroyed after it, so
            // whatever the recorder still writes on release also meets the limit.
            FileSizeLimit limit(c.limit);
            auto recorder = SessionTraceRecorder::start(at, kTraceSession, 1024);
            started = recorder.has_value();
            if (started) {
                SessionTraceRecorderHandle handle = recorder->handle();
                for (int i = 0; i < c.events; ++i) (void)handle.try_record_event(lifecycle_event(kTraceSession, S::Starting));
                // The deadline keeps the test from hanging if the writer does not stop. In that
                // case the flag stays false and the check after the block fails.
                const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
                while (c.wait_for_writer_end && !writer_gone_before_finish && std::chrono::steady_clock::now() < deadline) {
                    // A further offer serves as the probe: NotRecording tells that the writer has
                    // ended, and any other answer means waiting another millisecond.
                    writer_gone_before_finish = handle.try_record_event(lifecycle_event(kTraceSession, S::Starting)) ==
                                                SessionTraceRecordResult::NotRecording;
                    if (!writer_gone_before_finish) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                first = recorder->finish();
                // The second call comes after the writer has already been joined and must give the
                // same error again instead of waiting.
                second = recorder->finish();
            }
        }
        ASSERT_TRUE(started);
        // The second case skips the waiting loop, so its flag has to be false. The first one must
        // have seen the writer end.
        EXPECT_EQ(writer_gone_before_finish, c.wait_for_writer_end);
        ASSERT_FALSE(first->has_value());
        // The message names the file and carries the system's text for a write beyond the size
        // limit.
        EXPECT_EQ(first->error().to_string(), "session trace I/O failed: " + at.string() + ": File too large");
        EXPECT_EQ(*second, *first) << "the result is kept";
        // finish has to join the writer on the failing path as well, so no thread of that name may
        // remain.
        EXPECT_FALSE(writer_thread_alive());
        auto trace = SessionTrace::read(at);
        ASSERT_FALSE(trace.has_value()) << "a file without its footer does not read";
        // The error depends on how much reached the disk. Below 104 bytes, as with the limit of
        // 100, the file is Truncated. A longer one has no footer where it is expected and is
        // refused for its Layout.
        EXPECT_TRUE(trace.error().is<v::Layout>() || trace.error().is<v::Truncated>()) << trace.error().to_string();
    }
}

TEST_F(SessionTraceTest, OnlyRegularFilesAreReadAndNeverWaitedOn) {
    // Opening a FIFO for reading normally blocks until a writer opens it. None does here, so a
    // reader that waited would hang the test.
    ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
    std::filesystem::create_directory(path("directory"));
    struct Case {
        const char* name;
        std::filesystem::path at;
        std::string message;
    };
    // The missing file fails with the system's own text, while the other three exist and are
    // refused for their type.
    const Case cases[] = {
        {"fifo without a writer", path("fifo"), "not a regular file"},
        {"character device", "/dev/null", "not a regular file"},
        {"directory", path("directory"), "not a regular file"},
        {"missing file", path("missing"), "No such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto trace = SessionTrace::read(c.at);
        ASSERT_FALSE(trace.has_value());
        // The message names the file it concerns.
        const std::string message = c.at.string() + ": " + c.message;
        // The error is compared as a value as well as by its text, so the path must already be
        // part of the stored message.
        EXPECT_EQ(trace.error(), SessionTraceValidationError{v::Io{message}});
        EXPECT_EQ(trace.error().to_string(), "Session trace I/O failed: " + message);
    }
}

TEST_F(SessionTraceTest, FilesLongerThanTheLargestTraceAreRefusedUnread) {
    // Header and footer plus 1,048,576 records of 88 bytes give 92,274,792 bytes, the largest size
    // that is still read.
    constexpr std::uint64_t largest = 104 + 88 * (std::uint64_t{1} << 20);
    // resize_file needs an existing file. The bytes it adds read as zeros, and where the file
    // system supports sparse files they take up hardly any space.
    write_bytes(path("sparse"), "");
    // All zeros: a file that is read at all fails on its magic.
    std::filesystem::resize_file(path("sparse"), largest + 1);
    auto over = SessionTrace::read(path("sparse"));
    ASSERT_FALSE(over.has_value());
    // Layout instead of Magic shows that the size was judged before the content. One byte above
    // the limit is enough.
    EXPECT_EQ(over.error(), SessionTraceValidationError{v::Layout{}});

    // One byte less is exactly the limit. The file now passes the size check and is refused for
    // its content, so the limit itself is still allowed.
    std::filesystem::resize_file(path("sparse"), largest);
    auto at_cap = SessionTrace::read(path("sparse"));
    ASSERT_FALSE(at_cap.has_value());
    EXPECT_EQ(at_cap.error(), SessionTraceValidationError{v::Magic{}});
}

}  // namespace
}  // namespace tindervox::session::lifecycle::test
