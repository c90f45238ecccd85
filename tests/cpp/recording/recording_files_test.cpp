// Files of the recording directory: checksums, whole-document replacement, JSONL records and their
// merge, and the drop rate's number form.
#include <array>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include <cerrno>
#include <csignal>

#include <sys/resource.h>

#include <gtest/gtest.h>

#include "engine/recording/file_io.h"
#include "engine/recording/recording_files.h"
#include "engine/recording/recording_paths.h"
#include "engine/recording/recording_records.h"
#include "recording_test_support.h"

namespace tindervox::recording {
namespace {

using test::read_file;
using test::ScratchDirectory;
using test::write_file;

TEST(RecordingChecksum, EmptyFileHasTheOffsetBasis) {
    ScratchDirectory dir;
    write_file(dir.path() / "empty", "");
    auto checksum = checksum_fnv1a64(dir.path() / "empty");
    ASSERT_TRUE(checksum);
    EXPECT_EQ(*checksum, "cbf29ce484222325");
}

TEST(RecordingChecksum, MatchesAnIndependentComputationAcrossChunks) {
    ScratchDirectory dir;
    for (std::size_t size : {1u, 8191u, 8192u, 8193u, 20000u, 65535u, 65536u, 65537u, 200000u}) {
        std::string data;
        for (std::size_t i = 0; i < size; ++i) data.push_back(static_cast<char>((i * 131 + 7) & 0xFF));
        write_file(dir.path() / "data", data);
        auto checksum = checksum_fnv1a64(dir.path() / "data");
        ASSERT_TRUE(checksum);
        char expected[17];
        std::snprintf(expected, sizeof expected, "%016llx", static_cast<unsigned long long>(test::reference_fnv1a64(data)));
        EXPECT_EQ(*checksum, expected) << size;
    }
    EXPECT_EQ(format_checksum(0xab), "00000000000000ab");
}

TEST(RecordingChecksum, MissingFileIsAnIoError) {
    ScratchDirectory dir;
    auto checksum = checksum_fnv1a64(dir.path() / "absent");
    ASSERT_FALSE(checksum);
    EXPECT_EQ(checksum.error().to_string(),
              fmt::format("I/O error: {}: No such file or directory", (dir.path() / "absent").string()));
}

// A WAV header reaches the disk alone, at once; the sample writes after it must still cover whole
// blocks of the file, or every one of them straddles pages and reading the file back costs more.
TEST(RecordingBufferedFile, WritesAfterAShortFlushEndOnWholeBlocks) {
    ScratchDirectory dir;
    auto file = BufferedFile::create(dir.path() / "stem.wav");
    ASSERT_TRUE(file);
    std::string expected(68, 'h');
    ASSERT_TRUE(file->write(expected));
    ASSERT_TRUE(file->flush());
    EXPECT_EQ(file->bytes_written(), 68u);

    std::string samples(20000, '\0');
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<char>(i * 7 + 1);
    ASSERT_TRUE(file->write(samples));
    EXPECT_EQ(file->bytes_written(), 2 * file_buffer_bytes);
    EXPECT_EQ(file->bytes_buffered(), 68 + 20000 - 2 * file_buffer_bytes);

    ASSERT_TRUE(file->write_zeros(5000));
    EXPECT_EQ(file->bytes_written(), 3 * file_buffer_bytes);
    EXPECT_EQ(file->bytes_buffered(), 68 + 25000 - 3 * file_buffer_bytes);

    ASSERT_TRUE(file->close());
    expected += samples + std::string(5000, '\0');
    EXPECT_EQ(read_file(dir.path() / "stem.wav"), expected);
}

// A file size limit (RLIMIT_FSIZE, with SIGXFSZ ignored) lets the system take part of a write and
// then refuses the rest, as a full disk does: records written whole are on the file whole or not at
// all, whether the limit falls inside the buffered records a flush writes or inside a record longer
// than the buffer that goes to the file at once.
class FileSizeLimit {
public:
    explicit FileSizeLimit(std::uint64_t bytes) {
        previous_handler_ = std::signal(SIGXFSZ, SIG_IGN);
        EXPECT_EQ(::getrlimit(RLIMIT_FSIZE, &previous_), 0);
        rlimit limit = previous_;
        limit.rlim_cur = bytes;
        EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    }
    ~FileSizeLimit() {
        (void)::setrlimit(RLIMIT_FSIZE, &previous_);
        std::signal(SIGXFSZ, previous_handler_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit previous_{};
    void (*previous_handler_)(int) = SIG_DFL;
};

TEST(RecordingBufferedFile, ARecordIsWholeOnTheFileOrAbsentWhenAWriteFailsPartWay) {
    struct Case {
        const char* what;
        std::uint64_t limit;
        std::size_t record_bytes;
    };
    for (const Case c : {Case{"a flush of buffered records", 3 * file_buffer_bytes + 100, 300},
                         Case{"a record longer than the buffer", 25000, file_buffer_bytes + 1808}}) {
        SCOPED_TRACE(c.what);
        ScratchDirectory dir;
        const auto path = dir.path() / "events.jsonl";
        std::vector<std::string> records;
        std::string offered;
        {
            auto file = BufferedFile::create(path);
            ASSERT_TRUE(file);
            const FileSizeLimit limit(c.limit);
            for (int n = 0; n < 1000; ++n) {
                std::string record(c.record_bytes - 1, static_cast<char>('a' + n % 26));
                record.push_back('\n');
                const auto written = file->write_whole(record);
                if (!written) {
                    EXPECT_EQ(written.error().value(), EFBIG);
                    break;
                }
                records.push_back(record);
            }
            EXPECT_FALSE(file->close());
        }
        // The first records the writer took in, each whole, up to where the failed write began;
        // records still buffered then are absent with it.
        const std::string found = read_file(path);
        std::string whole;
        for (const std::string& record : records) {
            if (whole.size() + record.size() > found.size()) break;
            whole += record;
        }
        EXPECT_GT(whole.size(), 0u);
        EXPECT_EQ(found.size(), whole.size()) << "the file ends inside a record";
        EXPECT_TRUE(found == whole);
        EXPECT_GT(whole.size() + c.record_bytes, c.limit - file_buffer_bytes);
    }
}

TEST(RecordingReplace, WritesTheDocumentWithALineFeedAndLeavesNoTemporary) {
    ScratchDirectory dir;
    const auto target = dir.path() / "manifest.json";
    ASSERT_TRUE(replace_json_document(target, "{\n  \"a\": 1\n}"));
    ASSERT_TRUE(replace_json_document(target, "{\n  \"a\": 2\n}"));
    EXPECT_EQ(read_file(target), "{\n  \"a\": 2\n}\n");
    EXPECT_EQ(replacement_path(target), dir.path() / "manifest.json.next");
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "manifest.json.next"));
}

// A replacement that could not be written whole goes; the previous document stays.
TEST(RecordingReplace, AReplacementThatCouldNotBeWrittenWholeIsRemoved) {
    ScratchDirectory dir;
    const auto target = dir.path() / "manifest.json";
    ASSERT_TRUE(replace_json_document(target, "{\"old\": true}"));
    const auto temporary = dir.path() / "manifest.json.next";
    std::filesystem::create_symlink("/dev/full", temporary);

    auto replaced = replace_json_document(target, "{\"new\": true}");
    ASSERT_FALSE(replaced);
    EXPECT_EQ(replaced.error().to_string(), fmt::format("I/O error: {}: No space left on device", temporary.string()));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(temporary)));
    EXPECT_EQ(read_file(target), "{\"old\": true}\n");
}

std::error_code rename_failing_with_io_error(const std::filesystem::path&, const std::filesystem::path&) {
    return std::make_error_code(std::errc::io_error);
}

TEST(RecordingReplace, FailedRenameKeepsTheOldTargetAndTheTemporary) {
    ScratchDirectory dir;
    const auto target = dir.path() / "summary.json";
    ASSERT_TRUE(replace_json_document(target, "{\"old\": true}"));

    auto replaced = replace_json_document(target, "{\"new\": true}", FileSystemSeam{.rename = &rename_failing_with_io_error});
    ASSERT_FALSE(replaced);
    EXPECT_TRUE(replaced.error().is<recorder_error::Io>());
    EXPECT_EQ(replaced.error().to_string(), fmt::format("I/O error: {}: Input/output error", target.string()));
    EXPECT_EQ(read_file(target), "{\"old\": true}\n");
    EXPECT_EQ(read_file(dir.path() / "summary.json.next"), "{\"new\": true}\n");
}

// A replacement left torn by a killed process goes when the document is next written.
TEST(RecordingReplace, AStaleTemporaryGoesWithTheNextWrite) {
    ScratchDirectory dir;
    const auto target = dir.path() / "manifest.json";
    {
        std::ofstream stale(dir.path() / "manifest.json.next");
        stale << "{\"torn";
    }
    ASSERT_TRUE(replace_json_document(target, "{\"new\": true}"));
    EXPECT_EQ(read_file(target), "{\"new\": true}\n");
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "manifest.json.next"));
}

TEST(RecordingReplace, MissingDirectoryIsAnIoError) {
    ScratchDirectory dir;
    auto replaced = replace_json_document(dir.path() / "gone" / "manifest.json", "{}");
    ASSERT_FALSE(replaced);
    EXPECT_TRUE(replaced.error().is<recorder_error::Io>());
}

TEST(RecordingPaths, NamesInsideTheRootAndTheSessionDirectory) {
    const std::filesystem::path root = "/rec";
    const auto session = session_directory(root, 42);
    EXPECT_EQ(session, "/rec/session-42");
    EXPECT_EQ(pending_marker_path(root, 42), "/rec/.session-42.pending");
    EXPECT_EQ(stem_wav_relative_path("voice"), "stems/voice.wav");
    EXPECT_EQ(stem_wav_path(session, "voice"), "/rec/session-42/stems/voice.wav");
    EXPECT_EQ(stem_event_path(session, "voice"), "/rec/session-42/events/.discontinuities-voice.jsonl");
    EXPECT_EQ(discontinuities_path(session), "/rec/session-42/events/discontinuities.jsonl");
    EXPECT_EQ(permissions_path(session), "/rec/session-42/events/permissions.jsonl");
    EXPECT_EQ(destinations_path(session), "/rec/session-42/metrics/destinations.jsonl");
    EXPECT_EQ(manifest_path(session), "/rec/session-42/manifest.json");
    EXPECT_EQ(summary_path(session), "/rec/session-42/metrics/summary.json");
}

// Labels become file and thread names: only the bytes that are safe in both, up to 64 of them.
TEST(RecordingPaths, StemLabels) {
    for (const std::string& label : std::vector<std::string>{"a", "voice_2", "mic-left", std::string(64, 'z')}) {
        EXPECT_TRUE(is_valid_stem_label(label)) << label;
    }
    const std::vector<std::string> refused = {"", std::string(65, 'z'), "Voice", "a.b", "../x", "a/b", "a b",
                                              "caf\xc3\xa9", std::string("a\0b", 3)};
    for (const std::string& label : refused) {
        EXPECT_FALSE(is_valid_stem_label(label)) << label;
    }
    EXPECT_EQ(check_stem_label("a.b").error().to_string(),
              "invalid stem label 'a.b': a stem label is 1 to 64 characters, each a lower-case letter a-z, a digit "
              "0-9, '-' or '_'");
}

TEST(RecordingRecords, DiscontinuityAndPermissionLines) {
    DiscontinuityRecord gap{.stem_id = 3,
                            .label = "voice",
                            .kind = DiscontinuityKind::TimestampGap,
                            .timestamp_start_ns = 20'000'000,
                            .timestamp_end_ns = 80'000'000,
                            .sequence_start = 10,
                            .sequence_end = 12};
    EXPECT_EQ(jsonl_line(gap).value(),
              R"({"stem_id":3,"label":"voice","kind":"timestamp_gap","timestamp_start_ns":20000000,)"
              R"("timestamp_end_ns":80000000,"sequence_start":10,"sequence_end":12})");
    DiscontinuityRecord overlap{.stem_id = 3, .label = "voice", .kind = DiscontinuityKind::OverlapRejected};
    EXPECT_EQ(jsonl_line(overlap).value(),
              R"({"stem_id":3,"label":"voice","kind":"overlap_rejected","timestamp_start_ns":0,)"
              R"("timestamp_end_ns":0,"sequence_start":null,"sequence_end":null})");
    EXPECT_EQ(to_string(DiscontinuityKind::SequenceGap), "sequence_gap");

    PermissionRecord permission{.session_id = 7, .source_id = 18446744073709551615ull, .stem_id = 3,
                                .permission_epoch = 2};
    EXPECT_EQ(jsonl_line(permission).value(),
              R"({"session_id":7,"source_id":18446744073709551615,"stem_id":3,"permission_epoch":2,)"
              R"("scope":"session_capture_grant","decision":"allowed"})");
}

TEST(RecordingRecords, TextThatIsNotUtf8IsAJsonError) {
    DiscontinuityRecord record{.label = std::string("bad\xff")};
    auto line = jsonl_line(record);
    ASSERT_FALSE(line);
    EXPECT_TRUE(line.error().is<recorder_error::Json>());
    EXPECT_TRUE(line.error().to_string().starts_with("JSON error: "));
}

TEST(RecordingDropRate, NumberForms) {
    struct Case {
        double value;
        const char* text;
    };
    const Case cases[] = {
        {0.0, "0.0"},
        {50.0, "50.0"},
        {100.0, "100.0"},
        {100.0 / 3.0, "33.333333333333336"},
        {1.0 / 3.0 * 100.0, "33.33333333333333"},
        {34.0 / 167.0 * 100.0, "20.35928143712575"},  // the shortest form, 16 digits
        {1e-300, "1e-300"},
        {std::numeric_limits<double>::quiet_NaN(), "null"},
        {std::numeric_limits<double>::infinity(), "null"},
        {-std::numeric_limits<double>::infinity(), "null"},
    };
    for (const Case& c : cases) {
        const std::string text = format_drop_rate_pct(c.value);
        EXPECT_EQ(text, c.text);
        if (std::isfinite(c.value)) {
            EXPECT_EQ(std::stod(text), c.value) << text;
        }
    }
}

TEST(RecordingDropRate, FromTheEdgeSnapshot) {
    runtime::plan::EdgeTelemetrySnapshot edge;
    EXPECT_EQ(drop_rate_pct(edge), 0.0);
    edge.frames_enqueued_total = 40;
    edge.frames_dropped_total = 40;
    EXPECT_EQ(drop_rate_pct(edge), 50.0);
    edge.frames_enqueued_total = std::numeric_limits<std::uint64_t>::max();
    EXPECT_EQ(frames_attempted_total(edge), std::numeric_limits<std::uint64_t>::max());
}

runtime::plan::EdgeTelemetrySnapshot numbered_snapshot() {
    // Every field a different value, so a swapped key shows.
    std::array<std::uint64_t, 34> fields{};
    for (std::uint64_t i = 0; i < fields.size(); ++i) fields[i] = i + 1;
    auto e = std::bit_cast<runtime::plan::EdgeTelemetrySnapshot>(fields);
    e.frames_enqueued_total = 133;
    e.frames_dropped_total = 34;
    return e;
}

TEST(RecordingRecords, DestinationLineHasItsFixedOrder) {
    const DestinationRecord record{.label = "voice", .edge = numbered_snapshot()};
    EXPECT_EQ(jsonl_line(record).value(),
              R"({"label":"voice","enqueue_to_receive_latency_boundary":"edge-enqueue-to-receiver-pop",)"
              R"("source_timestamp_latency_boundary":"frame-source-timestamp-to-edge-receive",)"
              R"("queue_capacity_frames":1,"queue_depth_frames":2,"queue_peak_frames":3,)"
              R"("frames_enqueued_total":133,"frames_delivered_total":5,"frames_dropped_total":34,)"
              R"("frames_attempted_total":167,"drop_rate_pct":20.35928143712575,)"
              R"("overruns_total":7,"receiver_unavailable_drops_total":8,"queue_full_drops_total":9,)"
              R"("shared_reference_exhausted_drops_total":10,"branch_pool_exhausted_drops_total":11,)"
              R"("invalid_copy_policy_drops_total":12,"freeze_failed_drops_total":13,"discontinuities_total":14,)"
              R"("source_identity_discontinuities_total":15,"sequence_discontinuities_total":16,)"
              R"("timestamp_discontinuities_total":17,"manually_reported_discontinuities_total":19,)"
              R"("enqueue_to_receive_samples_total":20,"enqueue_to_receive_invalid_order_total":21,)"
              R"("enqueue_to_receive_p50_ns":22,"enqueue_to_receive_p95_ns":23,"enqueue_to_receive_p99_ns":24,)"
              R"("enqueue_to_receive_max_ns":25,"source_timestamp_to_receive_samples_total":26,)"
              R"("source_timestamp_to_receive_missing_total":27,"source_timestamp_to_receive_future_total":28,)"
              R"("source_timestamp_to_receive_p50_ns":29,"source_timestamp_to_receive_p95_ns":30,)"
              R"("source_timestamp_to_receive_p99_ns":31,"source_timestamp_to_receive_max_ns":32,)"
              R"("worker_failures_total":33,"shutdown_discarded_total":34})");
}

TEST(RecordingRecords, DestinationOfAnIdleEdgeHasZeroDropRate) {
    const std::string line = jsonl_line(DestinationRecord{.label = "music", .edge = {}}).value();
    EXPECT_NE(line.find(R"("frames_attempted_total":0,"drop_rate_pct":0.0,"overruns_total":0)"), std::string::npos);
}

class RecordingSessionFiles : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* sub : {"stems", "events", "metrics"}) std::filesystem::create_directories(session() / sub);
    }
    [[nodiscard]] std::filesystem::path session() const { return dir_.path() / "session-1"; }

private:
    ScratchDirectory dir_;
};

TEST_F(RecordingSessionFiles, JsonlFilesHoldOneLinePerRecord) {
    const PermissionRecord permissions[] = {{.session_id = 1, .source_id = 5, .stem_id = 1, .permission_epoch = 0},
                                            {.session_id = 1, .source_id = 6, .stem_id = 2, .permission_epoch = 4}};
    ASSERT_TRUE(write_permissions(session(), permissions));
    EXPECT_EQ(read_file(permissions_path(session())),
              jsonl_line(permissions[0]).value() + "\n" + jsonl_line(permissions[1]).value() + "\n");

    const DestinationRecord destinations[] = {{.label = "a", .edge = {}}, {.label = "b", .edge = numbered_snapshot()}};
    ASSERT_TRUE(write_destinations(session(), destinations));
    EXPECT_EQ(read_file(destinations_path(session())),
              jsonl_line(destinations[0]).value() + "\n" + jsonl_line(destinations[1]).value() + "\n");

    ASSERT_TRUE(write_permissions(session(), {}));
    EXPECT_EQ(read_file(permissions_path(session())), "");
}

TEST_F(RecordingSessionFiles, MergeCopiesStemFilesInOrderAndDeletesThem) {
    const std::string music(20000, 'm');  // longer than one copy chunk
    write_file(stem_event_path(session(), "music"), music);
    write_file(stem_event_path(session(), "voice"), "{\"v\":1}\n{\"v\":2}\n");
    const std::vector<std::string> labels = {"voice", "silent", "music"};
    ASSERT_TRUE(merge_discontinuity_files(session(), labels));
    EXPECT_EQ(read_file(discontinuities_path(session())), "{\"v\":1}\n{\"v\":2}\n" + music);
    EXPECT_FALSE(std::filesystem::exists(stem_event_path(session(), "music")));
    EXPECT_FALSE(std::filesystem::exists(stem_event_path(session(), "voice")));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(session() / "events"), {}), 1);
}

TEST_F(RecordingSessionFiles, MergeWithoutStemFilesWritesAnEmptyFile) {
    const std::vector<std::string> labels = {"voice"};
    ASSERT_TRUE(merge_discontinuity_files(session(), labels));
    EXPECT_EQ(read_file(discontinuities_path(session())), "");
}

}  // namespace
}  // namespace tindervox::recording
