// A stem's frame placement and files, without threads or plan edges: the placement table, the
// lineage and format checks, the bounded record count, and what a failed or finished stem leaves.
#include <algorithm>
#include <cstdint>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/model/frame/audio_buffer_pool.h"
#include "engine/model/frame/audio_frame.h"
#include "engine/model/frame/lineaged_audio_frame.h"
#include "engine/recording/recording_files.h"
#include "engine/recording/recording_paths.h"
#include "engine/recording/stem_writer.h"
#include "engine/util/sample_time.h"
#include "recording_test_support.h"

namespace tindervox::recording {
namespace {

using test::read_file;
using test::ScratchDirectory;

constexpr std::uint64_t ms = 1'000'000;
constexpr std::uint64_t hour_ns = 3'600'000'000'000;
constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();

struct FrameSpec {
    std::uint64_t sequence;
    // Offset from the Session timeline origin; negative for frames stamped before it.
    std::int64_t offset_ns;
};

class StemFixture {
public:
    explicit StemFixture(SessionStemDeclaration declaration) : declaration_(std::move(declaration)) {
        for (const char* sub : {"stems", "events", "metrics"}) std::filesystem::create_directories(session() / sub);
    }

    [[nodiscard]] std::filesystem::path session() const { return dir_.path(); }
    [[nodiscard]] const SessionStemDeclaration& declaration() const { return declaration_; }
    StemCounters counters;

    [[nodiscard]] frame::FrameLineage lineage(std::uint64_t sequence, std::uint64_t timestamp_ns) const {
        return {.session_id = declaration_.session_id,
                .source_id = 55,
                .stem_id = declaration_.stem_id,
                .sequence_number = sequence,
                .timestamp_ns = timestamp_ns,
                .duration_ns = 20 * ms,
                .permission_epoch = 4,
                .clock_id = 1,
                .source_generation = 2};
    }

    // A 20 ms frame whose samples carry its sequence number, so misplaced frames show.
    [[nodiscard]] frame::LineagedAudioFrame make(const frame::FrameLineage& lineage,
                                                 std::optional<std::vector<float>> samples = std::nullopt) {
        const std::uint32_t rate = declaration_.sample_rate_hz;
        const std::uint8_t channels = declaration_.channels;
        if (!samples) samples = std::vector<float>(rate / 50 * channels, sample_value(lineage.sequence_number));
        auto buffer = pool_->acquire();
        EXPECT_TRUE(buffer.has_value());
        EXPECT_TRUE(buffer->try_copy_from_slice(*samples));
        auto audio = frame::AudioFrame::try_new({.stream_id = 1,
                                                 .source_id = lineage.source_id,
                                                 .sequence_number = lineage.sequence_number,
                                                 .timestamp_ns = lineage.timestamp_ns,
                                                 .sample_rate_hz = rate,
                                                 .channels = channels},
                                                std::move(*buffer));
        EXPECT_TRUE(audio.has_value());
        auto lineaged = frame::LineagedAudioFrame::try_new(std::move(*audio), lineage);
        EXPECT_TRUE(lineaged.has_value());
        return std::move(*lineaged);
    }

    [[nodiscard]] frame::LineagedAudioFrame at(FrameSpec spec) {
        const std::uint64_t ts = declaration_.session_timeline_origin_ns + static_cast<std::uint64_t>(spec.offset_ns);
        return make(lineage(spec.sequence, ts));
    }

    static float sample_value(std::uint64_t sequence) { return 0.001f * static_cast<float>(sequence + 1); }

    RecorderResult<StemWriter> open(const frame::LineagedAudioFrame& first,
                                    std::uint64_t wav_data_limit_bytes = wav_max_data_bytes) {
        return StemWriter::open(declaration_, session(), first, counters, wav_data_limit_bytes);
    }

private:
    ScratchDirectory dir_;
    SessionStemDeclaration declaration_;
    std::shared_ptr<frame::AudioBufferPool> pool_ = frame::AudioBufferPool::create(4, 48000 / 50 * 2);
};

SessionStemDeclaration voice_at(std::uint32_t rate, std::uint64_t origin_ns = 1'000 * ms) {
    return {.label = "voice",
            .session_id = 7,
            .stem_id = 3,
            .session_timeline_origin_ns = origin_ns,
            .sample_rate_hz = rate,
            .channels = 1};
}

DiscontinuityRecord record(DiscontinuityKind kind, std::uint64_t start, std::uint64_t end,
                           std::optional<std::uint64_t> sequence_start, std::optional<std::uint64_t> sequence_end) {
    return {.stem_id = 3,
            .label = "voice",
            .kind = kind,
            .timestamp_start_ns = start,
            .timestamp_end_ns = end,
            .sequence_start = sequence_start,
            .sequence_end = sequence_end};
}

struct PlacementCase {
    const char* name;
    std::uint32_t rate;
    std::uint64_t origin_ns;
    std::vector<FrameSpec> frames;
    std::vector<DiscontinuityRecord> records;
    std::uint64_t written;
    std::uint64_t silence;
    std::uint64_t stale;
    std::optional<std::uint64_t> first_ns;
    std::optional<std::uint64_t> next_ns;
    // The error of the last frame; every frame before it is accepted.
    std::optional<std::string> error{};
};

std::int64_t off(std::uint64_t ns) { return static_cast<std::int64_t>(ns); }

constexpr auto Seq = DiscontinuityKind::SequenceGap;
constexpr auto Ts = DiscontinuityKind::TimestampGap;
constexpr auto Overlap = DiscontinuityKind::OverlapRejected;

const std::vector<PlacementCase>& placement_cases() {
    static const std::vector<PlacementCase> cases = {
        {.name = "consecutive sequences with jittered timestamps lie back to back",
         .rate = 48000, .origin_ns = 1'000 * ms,
         .frames = {{0, 0}, {1, off(20 * ms + 300)}, {2, off(40 * ms - 500)}, {3, off(60 * ms + 7000)}},
         .records = {}, .written = 4, .silence = 0, .stale = 0, .first_ns = 0, .next_ns = 80 * ms},
        {.name = "sequence 10 to 13 sixty milliseconds late",
         .rate = 48000, .origin_ns = 1'000 * ms,
         .frames = {{8, 0}, {9, off(20 * ms)}, {13, off(100 * ms)}},
         .records = {record(Seq, 100 * ms, 100 * ms, 10, 12), record(Ts, 40 * ms, 100 * ms, 10, 12)},
         .written = 3, .silence = 2880, .stale = 0, .first_ns = 0, .next_ns = 120 * ms},
        {.name = "an earlier sequence starting before the expected position is rejected",
         .rate = 48000, .origin_ns = 1'000 * ms,
         .frames = {{0, 0}, {1, off(20 * ms)}, {0, off(10 * ms)}},
         .records = {record(Overlap, 10 * ms, 40 * ms, 0, 0)},
         .written = 2, .silence = 0, .stale = 1, .first_ns = 0, .next_ns = 40 * ms},
        {.name = "a discontinuous frame less than a sample before the expected position follows on",
         .rate = 48000, .origin_ns = 1'000 * ms,
         .frames = {{0, 0}, {2, off(20 * ms - 20'000)}},
         .records = {record(Seq, 20 * ms - 20'000, 20 * ms - 20'000, 1, 1)},
         .written = 2, .silence = 0, .stale = 0, .first_ns = 0, .next_ns = 40 * ms},
        {.name = "a sequence jump that overlaps records both",
         .rate = 48000, .origin_ns = 1'000 * ms,
         .frames = {{0, 0}, {5, off(10 * ms)}},
         .records = {record(Seq, 10 * ms, 10 * ms, 1, 4), record(Overlap, 10 * ms, 20 * ms, 5, 5)},
         .written = 1, .silence = 0, .stale = 1, .first_ns = 0, .next_ns = 20 * ms},
        {.name = "a gap of exactly one hour is filled",
         .rate = 1000, .origin_ns = 1'000 * ms,
         .frames = {{0, 0}, {2, off(20 * ms + hour_ns)}},
         .records = {record(Seq, 20 * ms + hour_ns, 20 * ms + hour_ns, 1, 1),
                     record(Ts, 20 * ms, 20 * ms + hour_ns, 1, 1)},
         .written = 2, .silence = 3'600'000, .stale = 0, .first_ns = 0, .next_ns = 40 * ms + hour_ns},
        {.name = "a gap of one hour and one nanosecond fails the stem",
         .rate = 1000, .origin_ns = 1'000 * ms,
         .frames = {{0, 0}, {2, off(20 * ms + hour_ns + 1)}},
         .records = {record(Seq, 20 * ms + hour_ns + 1, 20 * ms + hour_ns + 1, 1, 1)},
         .written = 1, .silence = 0, .stale = 0, .first_ns = 0, .next_ns = 20 * ms,
         .error = "stem 'voice' gap 3600000000001 ns exceeds the one-hour proof limit"},
        {.name = "a gap shorter than half a sample is recorded without samples",
         .rate = 48000, .origin_ns = 1'000 * ms,
         .frames = {{0, 0}, {2, off(20 * ms + 10'000)}},
         .records = {record(Seq, 20 * ms + 10'000, 20 * ms + 10'000, 1, 1),
                     record(Ts, 20 * ms, 20 * ms + 10'000, 1, 1)},
         .written = 2, .silence = 0, .stale = 0, .first_ns = 0, .next_ns = 40 * ms},
        {.name = "a gap of more than half a sample writes one sample",
         .rate = 48000, .origin_ns = 1'000 * ms,
         .frames = {{0, 0}, {2, off(20 * ms + 20'000)}},
         .records = {record(Seq, 20 * ms + 20'000, 20 * ms + 20'000, 1, 1),
                     record(Ts, 20 * ms, 20 * ms + 20'000, 1, 1)},
         .written = 2, .silence = 1, .stale = 0, .first_ns = 0, .next_ns = 40'020'833},
        {.name = "a gap just over one sample period writes one sample",
         .rate = 48000, .origin_ns = 1'000 * ms,
         .frames = {{0, 0}, {2, off(20 * ms + 20'834)}},
         .records = {record(Seq, 20 * ms + 20'834, 20 * ms + 20'834, 1, 1),
                     record(Ts, 20 * ms, 20 * ms + 20'834, 1, 1)},
         .written = 2, .silence = 1, .stale = 0, .first_ns = 0, .next_ns = 40'020'833},
        {.name = "a backward sequence after the expected position fills the gap",
         .rate = 48000, .origin_ns = 1'000 * ms,
         .frames = {{5, 0}, {0, off(40 * ms)}},
         .records = {record(Ts, 20 * ms, 40 * ms, 6, std::nullopt)},
         .written = 2, .silence = 960, .stale = 0, .first_ns = 0, .next_ns = 60 * ms},
        {.name = "a frame stamped before the origin is dropped as stale and the rest kept",
         .rate = 48000, .origin_ns = 1'000 * ms,
         .frames = {{0, -off(5 * ms)}, {1, off(15 * ms)}, {2, off(35 * ms)}},
         .records = {}, .written = 2, .silence = 0, .stale = 1, .first_ns = 15 * ms, .next_ns = 55 * ms},
        {.name = "a contiguous frame jittered to just before the origin follows its predecessor",
         .rate = 48000, .origin_ns = 1'000 * ms,
         .frames = {{0, off(2 * ms)}, {1, -off(1 * ms)}, {2, off(42 * ms)}},
         .records = {}, .written = 3, .silence = 0, .stale = 0, .first_ns = 2 * ms, .next_ns = 62 * ms},
        {.name = "a discontinuous frame stamped before the origin is dropped after a predecessor",
         .rate = 48000, .origin_ns = 1'000 * ms,
         .frames = {{0, 0}, {7, -off(3 * ms)}, {1, off(20 * ms)}},
         .records = {}, .written = 2, .silence = 0, .stale = 1, .first_ns = 0, .next_ns = 40 * ms},
        {.name = "a position past the end of the timeline fails after writing the frame",
         .rate = 48000, .origin_ns = 0,
         .frames = {{0, off(u64_max - 10 * ms)}},
         .records = {}, .written = 0, .silence = 0, .stale = 0, .first_ns = u64_max - 10 * ms,
         .next_ns = std::nullopt, .error = "stem 'voice' timestamp cannot be normalized"},
    };
    return cases;
}

TEST(RecordingStemPlacement, Table) {
    for (const PlacementCase& c : placement_cases()) {
        SCOPED_TRACE(c.name);
        StemFixture stem(voice_at(c.rate, c.origin_ns));
        auto first = stem.at(c.frames.front());
        auto writer = stem.open(first);
        ASSERT_TRUE(writer) << writer.error().to_string();
        std::optional<std::string> error;
        for (std::size_t i = 0; i < c.frames.size(); ++i) {
            auto written = writer->write_frame(stem.at(c.frames[i]));
            if (!written) {
                EXPECT_EQ(i + 1, c.frames.size()) << "failed early: " << written.error().to_string();
                error = written.error().to_string();
                break;
            }
        }
        EXPECT_EQ(error, c.error);
        const StemWriteState& state = writer->state();
        EXPECT_EQ(state.discontinuities, c.records);
        EXPECT_EQ(state.written_frames, c.written);
        EXPECT_EQ(state.silence_filled_samples, c.silence);
        EXPECT_EQ(state.stale_frames, c.stale);
        EXPECT_EQ(state.first_timestamp_ns, c.first_ns);
        EXPECT_EQ(state.expected_next_timestamp_ns, c.next_ns);

        const std::uint64_t frame_samples = c.rate / 50;
        const std::uint64_t data_bytes = writer->state().written_frames * frame_samples * 4 + c.silence * 4;
        if (c.error) continue;
        EXPECT_EQ(stem.counters.frames_received_total.load(), c.frames.size());
        EXPECT_EQ(stem.counters.frames_written_total.load(), c.written);
        EXPECT_EQ(stem.counters.stale_frames_total.load(), c.stale);
        EXPECT_EQ(stem.counters.discontinuities_total.load(), c.records.size());
        auto report = std::move(*writer).finish();
        ASSERT_TRUE(report) << report.error().to_string();
        EXPECT_EQ(report->wav_bytes, wav_header_bytes + data_bytes);
    }
}

TEST(RecordingStemPlacement, SequenceJumpLaysSilenceBetweenTheFrames) {
    StemFixture stem(voice_at(48000));
    auto writer = stem.open(stem.at({9, 0}));
    ASSERT_TRUE(writer);
    ASSERT_TRUE(writer->write_frame(stem.at({9, 0})));
    ASSERT_TRUE(writer->write_frame(stem.at({13, off(80 * ms)})));
    auto report = std::move(*writer).finish();
    ASSERT_TRUE(report);

    const std::vector<float> samples = test::read_wav_with_sndfile(stem_wav_path(stem.session(), "voice")).samples;

    std::vector<float> expected(960, StemFixture::sample_value(9));
    expected.insert(expected.end(), 2880, 0.0f);
    expected.insert(expected.end(), 960, StemFixture::sample_value(13));
    EXPECT_EQ(samples, expected);
    EXPECT_EQ(report->silence_filled_samples, 2880u);
    EXPECT_EQ(report->first_timestamp_ns, 0u);
    EXPECT_EQ(report->final_timestamp_ns, 100 * ms);
}

TEST(RecordingStemWriter, FinishReportsTheFileAndLeavesTheRecordsOnDisk) {
    StemFixture stem(voice_at(48000));
    auto writer = stem.open(stem.at({0, 0}));
    ASSERT_TRUE(writer);
    ASSERT_TRUE(writer->write_frame(stem.at({0, 0})));
    ASSERT_TRUE(writer->write_frame(stem.at({2, off(40 * ms)})));
    ASSERT_TRUE(writer->write_frame(stem.at({1, off(10 * ms)})));  // overlap
    const RecorderStemConfig config = writer->config();
    auto report = std::move(*writer).finish();
    ASSERT_TRUE(report) << report.error().to_string();

    EXPECT_EQ(config.source_id, 55u);
    EXPECT_EQ(config.source_timeline_origin_ns, 1'000 * ms);
    EXPECT_EQ(config.session_timeline_origin_ns, 0u);
    EXPECT_EQ(config.permission_epoch, 4u);
    EXPECT_EQ(config.clock_id, 1u);
    EXPECT_EQ(config.source_generation, 2u);

    const std::string wav = read_file(stem_wav_path(stem.session(), "voice"));
    EXPECT_EQ(report->wav_bytes, wav.size());
    EXPECT_EQ(report->checksum, format_checksum(test::reference_fnv1a64(wav)));
    EXPECT_EQ(report->written_frames, 2u);
    EXPECT_EQ(report->stale_frames, 1u);
    EXPECT_EQ(report->silence_filled_samples, 960u);
    EXPECT_EQ(report->first_timestamp_ns, 0u);
    EXPECT_EQ(report->final_timestamp_ns, 60 * ms);

    ASSERT_EQ(report->discontinuities.size(), 3u);
    std::string lines;
    for (const auto& r : report->discontinuities) lines += jsonl_line(r).value() + "\n";
    EXPECT_EQ(read_file(stem_event_path(stem.session(), "voice")), lines);
    EXPECT_EQ(stem.counters.frames_received_total.load(), 3u);
    EXPECT_EQ(stem.counters.failures_total.load(), 0u);
}

TEST(RecordingStemWriter, SharedFramesAreWrittenLikeExclusiveOnes) {
    StemFixture stem(voice_at(48000));
    auto shared = stem.at({0, 0}).freeze();
    ASSERT_TRUE(shared);
    auto writer = stem.open(stem.at({0, 0}));
    ASSERT_TRUE(writer);
    ASSERT_TRUE(writer->write_frame(*shared));
    EXPECT_EQ(writer->state().written_frames, 1u);
}

// The list of records stays bounded, but the stem keeps recording: the records past the bound are
// counted, and every one of them still reaches the discontinuity file.
TEST(RecordingStemWriter, RecordsPastTheBoundAreCountedAndTheStemGoesOn) {
    StemFixture stem(voice_at(48000));
    auto writer = stem.open(stem.at({0, 0}));
    ASSERT_TRUE(writer);
    ASSERT_TRUE(writer->write_frame(stem.at({0, 0})));
    // Every frame skips one sequence number and lies exactly where expected: one record each.
    std::uint64_t sequence = 0;
    for (std::uint64_t i = 1; i <= 1100; ++i) {
        sequence += 2;
        ASSERT_TRUE(writer->write_frame(stem.at({sequence, off(i * 20 * ms)}))) << i;
    }
    EXPECT_EQ(writer->state().discontinuities.size(), 1024u);
    EXPECT_EQ(writer->state().discontinuities_left_out, 76u);
    EXPECT_EQ(stem.counters.discontinuities_total.load(), 1100u);
    auto report = std::move(*writer).finish();
    ASSERT_TRUE(report) << report.error().to_string();
    EXPECT_EQ(report->written_frames, 1101u);
    EXPECT_EQ(report->discontinuities.size(), 1024u);
    EXPECT_EQ(report->discontinuities_left_out, 76u);
    EXPECT_EQ(test::read_wav_with_sndfile(stem_wav_path(stem.session(), "voice")).info.frames, 1101 * 960);
    const std::string lines = read_file(stem_event_path(stem.session(), "voice"));
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1100);
}

// While a stem records, its header follows the audio on disk: a reader of the file at any moment
// (a killed process leaves it so) gets all but at most about a second of what is there.
TEST(RecordingStemWriter, TheHeaderFollowsTheAudioOnDiskWithinASecond) {
    StemFixture stem(voice_at(48000));
    auto writer = stem.open(stem.at({0, 0}));
    ASSERT_TRUE(writer);
    const std::uint64_t second = 48000 * 4;
    std::uint32_t declared = 0;
    for (std::uint64_t i = 0; i < 200; ++i) {  // 4 s
        ASSERT_TRUE(writer->write_frame(stem.at({i, off(i * 20 * ms)})));
        const std::string wav = read_file(stem_wav_path(stem.session(), "voice"));
        std::uint32_t riff = 0;
        std::memcpy(&riff, wav.data() + 4, 4);
        std::memcpy(&declared, wav.data() + 64, 4);
        const std::uint64_t on_disk = wav.size() - wav_header_bytes;
        ASSERT_EQ(riff, declared + wav_header_bytes - 8) << i;
        ASSERT_LE(declared, on_disk) << i;
        ASSERT_LT(on_disk - declared, second + 8192) << i;
    }
    EXPECT_GE(declared, 3 * second);
}

// The stem's discontinuity file goes to disk with the WAV header's sizes: a reader of the two files
// at any moment (a killed process leaves them so) finds the record of every gap whose silence the
// header covers, whatever the rate.
TEST(RecordingStemWriter, TheRecordsFollowTheAudioTheHeaderCovers) {
    for (const std::uint32_t rate : {48000u, 1000u}) {
        SCOPED_TRACE(rate);
        StemFixture stem(voice_at(rate));
        const std::filesystem::path wav_path = stem_wav_path(stem.session(), "voice");
        const std::filesystem::path events_path = stem_event_path(stem.session(), "voice");
        auto writer = stem.open(stem.at({0, 0}));
        ASSERT_TRUE(writer);
        // Every tenth frame is missing: a sequence gap and a timestamp gap of 20 ms each time,
        // the lines of what the stem met so far in `lines`, with where each gap ends.
        std::string lines;
        std::vector<std::pair<std::uint64_t, std::size_t>> gap_end_and_lines;
        std::uint64_t covered_at_end = 0;
        for (std::uint64_t sequence = 0; sequence < 200; ++sequence) {
            if (sequence % 10 == 9) continue;
            const std::uint64_t t = sequence * 20 * ms;
            if (sequence % 10 == 0 && sequence > 0) {
                lines += jsonl_line(record(Seq, t, t, sequence - 1, sequence - 1)).value() + "\n";
                lines += jsonl_line(record(Ts, t - 20 * ms, t, sequence - 1, sequence - 1)).value() + "\n";
                gap_end_and_lines.emplace_back(t, lines.size());
            }
            ASSERT_TRUE(writer->write_frame(stem.at({sequence, off(t)})));

            const std::string wav = read_file(wav_path);
            std::uint32_t declared = 0;
            std::memcpy(&declared, wav.data() + 64, 4);
            const std::uint64_t covered_ns = std::uint64_t{declared} / 4 * 1'000'000'000 / rate;
            std::size_t due = 0;
            for (const auto& [end_ns, size] : gap_end_and_lines) {
                if (end_ns <= covered_ns) due = size;
            }
            const std::string on_disk = read_file(events_path);
            ASSERT_TRUE(lines.starts_with(on_disk)) << sequence;
            ASSERT_GE(on_disk.size(), due) << "frame " << sequence << ": the header covers " << covered_ns << " ns";
            covered_at_end = covered_ns;
        }
        EXPECT_GE(covered_at_end, 3'000 * ms);
    }
}

// The WAV file's two header sizes, as a reader finds them.
struct HeaderSizes {
    std::uint32_t riff = 0;
    std::uint32_t data = 0;
};

HeaderSizes header_sizes(const std::string& wav) {
    HeaderSizes sizes;
    EXPECT_GE(wav.size(), wav_header_bytes);
    if (wav.size() < wav_header_bytes) return sizes;
    std::memcpy(&sizes.riff, wav.data() + 4, 4);
    std::memcpy(&sizes.data, wav.data() + 64, 4);
    return sizes;
}

// Watches every change the stem's writer makes to its files for the guard's scope, calling `check`
// with the instant's files as a process killed right then leaves them.
class FileChanges {
public:
    explicit FileChanges(std::function<void(const std::filesystem::path&)> check) : observer_(std::move(check)) {
        testing::set_file_change_observer(&observer_);
    }
    ~FileChanges() { testing::set_file_change_observer(nullptr); }
    FileChanges(const FileChanges&) = delete;
    FileChanges& operator=(const FileChanges&) = delete;

private:
    testing::FileChangeObserver observer_;
};

// The whole lines of a discontinuity file as it stands, parsed; a last line without its line feed
// fails the test.
std::vector<nlohmann::json> whole_lines(const std::string& text) {
    std::vector<nlohmann::json> lines;
    if (!text.empty()) {
        EXPECT_EQ(text.back(), '\n') << "the file ends inside a line: " << text.substr(text.rfind('\n') + 1);
    }
    std::size_t at = 0;
    for (std::size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', at)) {
        lines.push_back(nlohmann::json::parse(text.substr(at, end - at)));
        at = end + 1;
    }
    return lines;
}

// Every run of silence that a stem's WAV header covers has its timestamp gap's record in the
// discontinuity file, at every instant the writer changes either file, so a kill at any of them
// leaves no unexplained silence: the record goes to the file before the silence. Gaps of one frame
// and gaps longer than a second (whose silence alone brings the header up to date), at a rate whose
// second of audio fills the write buffer many times and one whose second is less than a buffer.
// The silence is read from the WAV's bytes (every frame's samples are non-zero), the records from
// the discontinuity file's lines.
TEST(RecordingStemWriter, TheRecordOfAGapIsOnDiskBeforeAnyHeaderCoversItsSilence) {
    for (const std::uint32_t rate : {48000u, 1000u}) {
        SCOPED_TRACE(rate);
        StemFixture stem(voice_at(rate));
        const std::filesystem::path wav_path = stem_wav_path(stem.session(), "voice");
        const std::filesystem::path events_path = stem_event_path(stem.session(), "voice");
        std::uint64_t looks = 0;
        std::uint64_t covered_silences = 0;
        const auto check = [&](const std::filesystem::path&) {
            if (!std::filesystem::exists(wav_path) || !std::filesystem::exists(events_path)) return;
            ++looks;
            const std::string wav = read_file(wav_path);
            const std::uint64_t declared = header_sizes(wav).data;
            ASSERT_LE(wav_header_bytes + declared, wav.size());
            std::vector<float> samples(declared / 4);
            if (!samples.empty()) std::memcpy(samples.data(), wav.data() + wav_header_bytes, samples.size() * 4);
            // Where each recorded gap begins, in samples, and how many it holds.
            std::map<std::uint64_t, std::uint64_t> gaps;
            for (const nlohmann::json& line : whole_lines(read_file(events_path))) {
                if (line["kind"] != "timestamp_gap") continue;
                const std::uint64_t start = line["timestamp_start_ns"];
                const std::uint64_t end = line["timestamp_end_ns"];
                const auto to_samples = [&](std::uint64_t ns) {
                    return static_cast<std::uint64_t>(std::llround(static_cast<double>(ns) * rate / 1e9));
                };
                gaps[to_samples(start)] = to_samples(end - start);
            }
            for (std::size_t i = 0; i < samples.size(); ++i) {
                if (samples[i] != 0.0f || (i > 0 && samples[i - 1] == 0.0f)) continue;
                std::size_t end = i;
                while (end < samples.size() && samples[end] == 0.0f) ++end;
                ++covered_silences;
                const auto gap = gaps.find(i);
                ASSERT_NE(gap, gaps.end()) << "the header covers silence at sample " << i << " (" << end - i
                                           << " samples) with no record of its gap on disk";
                ASSERT_LE(end - i, gap->second) << "at sample " << i;
            }
        };

        auto writer = stem.open(stem.at({0, 0}));
        ASSERT_TRUE(writer);
        {
            const FileChanges changes(check);
            // Every seventh frame is missing, and two runs of 60 and 65 frames (1.2 and 1.3 s).
            for (std::uint64_t sequence = 0; sequence < 300; ++sequence) {
                if (sequence % 7 == 6 || (sequence >= 60 && sequence < 120) || (sequence >= 180 && sequence < 245)) {
                    continue;
                }
                ASSERT_TRUE(writer->write_frame(stem.at({sequence, off(sequence * 20 * ms)}))) << sequence;
                if (HasFatalFailure()) return;
            }
            ASSERT_TRUE(std::move(*writer).finish());
        }
        EXPECT_GT(looks, 20u);
        // Many instants saw silence under the header; each was checked above.
        EXPECT_GT(covered_silences, 20u);
    }
}

// Gaps a source tells with its frames (silence before a frame, and silence it made that begins in
// a frame, inside it or running on past its end): at every change to the files, each run of
// silence the header covers has its record on disk, and once finished each record converts back to
// exactly its run, all of it, at its place.
TEST(RecordingStemWriter, GapsAFrameTellsAreRecordedWholeBeforeAnyHeaderCoversThem) {
    constexpr std::uint64_t frame_samples = 960;
    StemFixture stem(voice_at(48000));
    const std::filesystem::path wav_path = stem_wav_path(stem.session(), "voice");
    const std::filesystem::path events_path = stem_event_path(stem.session(), "voice");
    // Where each gap's silence begins in the file and its length, as the frames tell them.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> told;
    const auto recorded = [&] {
        std::map<std::uint64_t, std::uint64_t> gaps;
        for (const nlohmann::json& line : whole_lines(read_file(events_path))) {
            if (line["kind"] != "timestamp_gap") continue;
            const auto to_samples = [](std::uint64_t ns) {
                return static_cast<std::uint64_t>(std::llround(static_cast<double>(ns) * 48000 / 1e9));
            };
            const std::uint64_t start = line["timestamp_start_ns"];
            const std::uint64_t end = line["timestamp_end_ns"];
            gaps[to_samples(start)] = to_samples(end - start);
        }
        return gaps;
    };
    const auto silences = [](const std::vector<float>& samples) {
        std::map<std::uint64_t, std::uint64_t> runs;
        for (std::size_t i = 0; i < samples.size(); ++i) {
            if (samples[i] != 0.0f || (i > 0 && samples[i - 1] == 0.0f)) continue;
            std::size_t end = i;
            while (end < samples.size() && samples[end] == 0.0f) ++end;
            runs[i] = end - i;
        }
        return runs;
    };
    std::uint64_t looks = 0;
    const auto check = [&](const std::filesystem::path&) {
        if (!std::filesystem::exists(wav_path) || !std::filesystem::exists(events_path)) return;
        ++looks;
        const std::string wav = read_file(wav_path);
        const std::uint64_t declared = header_sizes(wav).data;
        ASSERT_LE(wav_header_bytes + declared, wav.size());
        std::vector<float> samples(declared / 4);
        if (!samples.empty()) std::memcpy(samples.data(), wav.data() + wav_header_bytes, samples.size() * 4);
        const auto gaps = recorded();
        for (const auto& [at, length] : silences(samples)) {
            const auto gap = gaps.find(at);
            ASSERT_NE(gap, gaps.end()) << "the header covers silence at sample " << at << " (" << length
                                       << " samples) with no record of its gap on disk";
            ASSERT_LE(length, gap->second) << "at sample " << at;
        }
    };

    auto writer = stem.open(stem.at({0, 0}));
    ASSERT_TRUE(writer);
    {
        const FileChanges changes(check);
        std::uint64_t place = 0;  // where the next frame begins in the file
        for (std::uint64_t sequence = 0; sequence < 300; ++sequence) {
            std::vector<float> samples(frame_samples, StemFixture::sample_value(sequence));
            auto lineaged = stem.make(stem.lineage(sequence, 1'000 * ms + place * 20 * ms / frame_samples), samples);
            frame::AudioFrameInfo info = lineaged.frame().info();
            // Every fifth frame: a gap of 100 to 1 900 samples from a place inside it; every
            // eleventh, unless the one before told a gap: 300 samples before it, which its stamp
            // lies after.
            if (sequence % 11 == 10 && sequence % 5 != 0) info.gap_before = 300;
            if (sequence % 5 == 4) {
                const std::uint32_t offset = static_cast<std::uint32_t>(sequence * 37 % 900 + 1);
                const std::uint32_t length = static_cast<std::uint32_t>(sequence * 91 % 1800 + 100);
                info.gaps[0] = {offset, length};
                info.gap_count = 1;
                std::fill(samples.begin() + offset, samples.begin() + std::min<std::uint64_t>(offset + length, frame_samples),
                          0.0f);
            }
            place += info.gap_before;
            if (info.gap_before > 0) told.emplace_back(place - info.gap_before, info.gap_before);
            info.timestamp_ns = 1'000 * ms + util::time_of_samples(place, 48000);
            if (info.gap_count > 0) told.emplace_back(place + info.gaps[0].offset, info.gaps[0].sample_frames);
            place += frame_samples + info.gap_after(frame_samples);
            frame::FrameLineage lineage = lineaged.lineage();
            lineage.timestamp_ns = info.timestamp_ns;
            ASSERT_TRUE(writer->write_frame(StemFrameView(lineage, info, samples))) << sequence;
            if (HasFatalFailure()) return;
        }
        ASSERT_TRUE(std::move(*writer).finish());
    }
    EXPECT_GT(looks, 20u);
    const std::vector<float> samples = test::read_wav_with_sndfile(wav_path).samples;
    const auto runs = silences(samples);
    using Runs = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
    EXPECT_EQ(Runs(runs.begin(), runs.end()), told);
    const auto gaps = recorded();
    EXPECT_EQ(Runs(gaps.begin(), gaps.end()), told);
}

// A source whose clock runs 500 ppm fast or slow against the session's: its frames' stamps lie
// that much closer or further apart than their samples. Frames missing after forty seconds of them
// (20 ms of drift) leave exactly their own samples of silence, not those of the drift, and nothing
// is refused.
TEST(RecordingStemPlacement, MissingFramesOfADriftingSourceLeaveExactlyTheirSamples) {
    for (const std::int64_t ppm : {500, -500}) {
        SCOPED_TRACE(ppm);
        StemFixture stem(voice_at(48000));
        // The stamp of frame k: its first sample on the source's clock.
        const auto stamp = [&](std::uint64_t k) {
            return 1'000 * ms + static_cast<std::uint64_t>(static_cast<unsigned __int128>(k) * 20 * ms * 1'000'000 /
                                                           static_cast<std::uint64_t>(1'000'000 + ppm));
        };
        auto writer = stem.open(stem.make(stem.lineage(0, stamp(0))));
        ASSERT_TRUE(writer);
        constexpr std::uint64_t frames = 2'000;
        for (std::uint64_t k = 0; k < frames; ++k) {
            if (k == frames - 10 || k == frames - 9) continue;
            ASSERT_TRUE(writer->write_frame(stem.make(stem.lineage(k, stamp(k))))) << k;
        }
        const StemWriteState& state = writer->state();
        EXPECT_EQ(state.stale_frames, 0u);
        EXPECT_EQ(state.written_frames, frames - 2);
        EXPECT_EQ(state.silence_filled_samples, 2 * 960u);
        EXPECT_EQ(state.data_bytes, frames * 960 * 4);
    }
}

// The discontinuity file is written in whole lines: after every change to it, a process killed
// then leaves lines that all parse, the last one ended, each one the next of the records the stem
// met. Most records here neither come with silence nor with a new header size, so they fill the
// write buffer many times over between flushes.
TEST(RecordingStemWriter, TheDiscontinuityFileTakesOnlyWholeLines) {
    for (const std::uint32_t rate : {48000u, 1000u}) {
        SCOPED_TRACE(rate);
        StemFixture stem(voice_at(rate));
        const std::filesystem::path events_path = stem_event_path(stem.session(), "voice");
        std::vector<std::string> seen;
        const auto check = [&](const std::filesystem::path& changed) {
            if (changed != events_path) return;
            const std::string text = read_file(events_path);
            (void)whole_lines(text);
            seen.push_back(text);
        };
        auto writer = stem.open(stem.at({0, 0}));
        ASSERT_TRUE(writer);
        std::optional<StemWorkerReport> report;
        {
            const FileChanges changes(check);
            ASSERT_TRUE(writer->write_frame(stem.at({0, 0})));
            // Each frame skips a sequence number at its expected place (a sequence gap); every
            // fifth is followed by a late copy of an earlier one (a rejected overlap) and every
            // thirty-first skips 20 ms as well (a timestamp gap).
            std::uint64_t sequence = 0;
            std::uint64_t at = 20 * ms;
            for (std::uint64_t i = 1; i <= 900; ++i) {
                sequence += 2;
                if (i % 31 == 0) at += 20 * ms;
                ASSERT_TRUE(writer->write_frame(stem.at({sequence, off(at)}))) << i;
                at += 20 * ms;
                if (i % 5 == 0) {
                    ASSERT_TRUE(writer->write_frame(stem.at({sequence - 1, off(at - 30 * ms)}))) << i;
                }
            }
            auto finished = std::move(*writer).finish();
            ASSERT_TRUE(finished) << finished.error().to_string();
            report = std::move(*finished);
        }
        const std::string final_text = read_file(events_path);
        const std::size_t records = report->discontinuities.size() + report->discontinuities_left_out;
        EXPECT_EQ(static_cast<std::size_t>(std::count(final_text.begin(), final_text.end(), '\n')), records);
        EXPECT_GT(records, 1000u);
        // The file grew by whole lines: every state seen was the start of the final one.
        EXPECT_GT(seen.size(), 10u);
        for (const std::string& text : seen) EXPECT_TRUE(final_text.starts_with(text));
    }
}

// A stem that fails after it began writing is salvaged: its header covers what reached the file,
// and its report counts what was written, with the file's size and checksum.
TEST(RecordingStemWriter, AFailedStemIsSalvagedWithItsAccounting) {
    StemFixture stem(voice_at(48000));
    auto writer = stem.open(stem.at({0, 0}));
    ASSERT_TRUE(writer);
    ASSERT_TRUE(writer->write_frame(stem.at({0, 0})));
    ASSERT_TRUE(writer->write_frame(stem.at({2, off(40 * ms)})));  // 20 ms of silence, two records
    frame::FrameLineage moved = stem.lineage(3, 1'060 * ms);
    moved.permission_epoch = 5;
    ASSERT_FALSE(writer->write_frame(stem.make(moved)));
    auto report = std::move(*writer).salvage();
    ASSERT_TRUE(report) << report.error().to_string();

    const std::string wav = read_file(stem_wav_path(stem.session(), "voice"));
    ASSERT_EQ(wav.size(), wav_header_bytes + 3 * 960 * 4);
    std::uint32_t data = 0;
    std::memcpy(&data, wav.data() + 64, 4);
    EXPECT_EQ(data, 3u * 960 * 4);
    EXPECT_EQ(report->wav_bytes, wav.size());
    EXPECT_EQ(report->checksum, format_checksum(test::reference_fnv1a64(wav)));
    EXPECT_EQ(report->written_frames, 2u);
    EXPECT_EQ(report->silence_filled_samples, 960u);
    EXPECT_EQ(report->discontinuities.size(), 2u);
    EXPECT_EQ(report->first_timestamp_ns, 0u);
    EXPECT_EQ(report->final_timestamp_ns, 60 * ms);
    EXPECT_EQ(read_file(stem_event_path(stem.session(), "voice")),
              jsonl_line(report->discontinuities[0]).value() + "\n" + jsonl_line(report->discontinuities[1]).value() +
                  "\n");
}

// No frame duration here is a whole number of nanoseconds. Frames are stamped as a pushed input
// stamps them (the k-th frame of F sample frames at the first one's time plus k x F sample periods,
// rounded to the nanosecond), or as a source that adds up whole-nanosecond durations does. Frames
// that never arrive (two runs of them) leave exactly their samples as silence, every later frame
// sits at its own sample, and each gap record converts back (rate x length / 10^9, rounded) to the
// silence it stands for, also when the file holds it in part.
TEST(RecordingStemPlacement, SilenceEqualsTheSamplesOfTheMissingFrames) {
    struct Case {
        std::uint32_t rate;
        std::uint64_t frame_samples;
        std::uint64_t missing;
        bool added_durations;
    };
    const Case rates[] = {{11'025, 110, 3, false}, {150, 1, 1, false}, {44'099, 440, 7, false}, {8'001, 160, 2, false}};
    std::vector<Case> cases;
    for (bool added : {false, true}) {
        for (Case c : rates) {
            c.added_durations = added;
            cases.push_back(c);
        }
    }
    const auto samples_in = [](std::uint64_t ns, std::uint32_t rate) {
        return (static_cast<unsigned __int128>(ns) * rate + 500'000'000) / 1'000'000'000;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{} Hz, {}-sample frames, {} missing{}", c.rate, c.frame_samples, c.missing,
                                 c.added_durations ? ", stamped by added durations" : ""));
        const std::uint64_t origin = 1'000 * ms;
        StemFixture stem(voice_at(c.rate, origin));
        const std::uint64_t whole_ns_duration = c.frame_samples * 1'000'000'000 / c.rate;
        auto frame_at = [&](std::uint64_t k) {
            const std::uint64_t offset =
                c.added_durations
                    ? k * whole_ns_duration
                    : static_cast<std::uint64_t>(
                          (static_cast<unsigned __int128>(k * c.frame_samples) * 1'000'000'000 + c.rate / 2) / c.rate);
            return stem.make(stem.lineage(k, origin + offset),
                             std::vector<float>(c.frame_samples, StemFixture::sample_value(k)));
        };
        // Frames 0..4, a gap, 5 more frames, a gap, 5 more frames.
        std::vector<std::uint64_t> sent;
        for (std::uint64_t k = 0; sent.size() < 15; ++k) {
            const bool missing = (k >= 5 && k < 5 + c.missing) || (k >= 10 + c.missing && k < 10 + 2 * c.missing);
            if (!missing) sent.push_back(k);
        }
        auto writer = stem.open(frame_at(0));
        ASSERT_TRUE(writer) << writer.error().to_string();
        for (std::uint64_t k : sent) ASSERT_TRUE(writer->write_frame(frame_at(k)));
        const StemWriteState state = writer->state();
        const std::uint64_t total = (sent.back() + 1) * c.frame_samples;
        EXPECT_EQ(state.silence_filled_samples, 2 * c.missing * c.frame_samples);
        EXPECT_EQ(state.expected_next_timestamp_ns,
                  static_cast<std::uint64_t>((static_cast<unsigned __int128>(total) * 1'000'000'000 + c.rate / 2) /
                                             c.rate));
        std::vector<DiscontinuityRecord> gaps;
        for (const DiscontinuityRecord& r : state.discontinuities) {
            if (r.kind == Ts) gaps.push_back(r);
        }
        ASSERT_EQ(gaps.size(), 2u);
        for (const DiscontinuityRecord& gap : gaps) {
            EXPECT_EQ(samples_in(gap.timestamp_end_ns - gap.timestamp_start_ns, c.rate), c.missing * c.frame_samples);
        }
        // The file holds the second gap's silence in part: its record is cut to what is there.
        const std::uint64_t kept_silence = c.missing * c.frame_samples / 2 + 1;
        const std::uint64_t before_second_gap = (10 + c.missing) * c.frame_samples;
        StemWriteState cut = state;
        ASSERT_EQ(cut.keep_what_reached((before_second_gap + kept_silence) * 4, 4, c.rate),
                  (before_second_gap + kept_silence) * 4);
        const DiscontinuityRecord& cut_gap = cut.discontinuities.back();
        ASSERT_EQ(cut_gap.kind, Ts);
        EXPECT_EQ(samples_in(cut_gap.timestamp_end_ns - cut_gap.timestamp_start_ns, c.rate), kept_silence);

        auto report = std::move(*writer).finish();
        ASSERT_TRUE(report) << report.error().to_string();
        const std::vector<float> samples = test::read_wav_with_sndfile(stem_wav_path(stem.session(), "voice")).samples;
        ASSERT_EQ(samples.size(), total);
        for (std::uint64_t k = 0; k <= sent.back(); ++k) {
            const bool was_sent = std::find(sent.begin(), sent.end(), k) != sent.end();
            EXPECT_EQ(samples[k * c.frame_samples], was_sent ? StemFixture::sample_value(k) : 0.0f) << "frame " << k;
        }
    }
}

// A write buffer that never reached the file takes back the pieces it held: the counts, the
// timeline and the records then describe exactly the sample data on disk.
TEST(RecordingStemWriteState, PiecesThatDidNotReachTheFileAreTakenBack) {
    // The end of 960 + 290 sample frames, to the nearest nanosecond.
    const std::uint64_t partial_silence_ns = (1'250 * 1'000'000'000ull + 24'000) / 48'000;
    const std::vector<DiscontinuityRecord> records = {record(Ts, 20 * ms, 40 * ms, 0, 0),
                                                      record(Overlap, 50 * ms, 60 * ms, 3, 3)};
    struct Case {
        const char* name;
        std::uint64_t on_disk;
        std::optional<std::uint64_t> kept;
        std::uint64_t frames;
        std::uint64_t silence;
        std::optional<std::uint64_t> next_ns;
        // The records that stay listed: those the file covers, a gap it holds in part cut to that part.
        std::vector<DiscontinuityRecord> listed;
    };
    const Case cases[] = {
        {"everything on disk", 11'520, 11'520, 2, 960, 60 * ms, records},
        {"the last frame lost in part", 9'000, 7'680, 1, 960, 40 * ms, {records[0]}},
        {"the silence reached in part", 5'000, 5'000, 1, 290, partial_silence_ns,
         {record(Ts, 20 * ms, partial_silence_ns, 0, 0)}},
        {"nothing whole on disk", 100, 0, 0, 0, std::nullopt, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StemWriteState state;
        state.first_timestamp_ns = 0;
        state.written_frames = 2;
        state.silence_filled_samples = 960;
        state.expected_next_timestamp_ns = 60 * ms;
        state.discontinuities = records;
        state.add_piece({.end_data_bytes = 3'840, .samples = 960, .frame = true});
        state.add_piece({.end_data_bytes = 7'680, .samples = 960, .frame = false});
        state.add_piece({.end_data_bytes = 11'520, .samples = 960, .frame = true});
        EXPECT_EQ(state.keep_what_reached(c.on_disk, 4, 48000), c.kept);
        EXPECT_EQ(state.written_frames, c.frames);
        EXPECT_EQ(state.silence_filled_samples, c.silence);
        EXPECT_EQ(state.expected_next_timestamp_ns, c.next_ns);
        EXPECT_EQ(state.first_timestamp_ns.has_value(), c.frames > 0);
        EXPECT_EQ(state.discontinuities, c.listed);
    }
    // Pieces lost further back than the log remembers leave the counts unknown.
    StemWriteState state;
    for (std::uint64_t i = 1; i <= StemPieceLog::capacity + 6; ++i) {
        state.written_frames = i;
        state.add_piece({.end_data_bytes = i * 3'840, .samples = 960, .frame = true});
    }
    EXPECT_EQ(state.keep_what_reached(3'840, 4, 48000), std::nullopt);
}

struct MismatchCase {
    const char* name;
    void (*mutate)(frame::FrameLineage&, frame::AudioFrameInfo&, std::vector<float>&);
    const char* error;
};

TEST(RecordingStemWriter, MismatchesByField) {
    const MismatchCase cases[] = {
        {"session", [](auto& l, auto&, auto&) { l.session_id = 8; }, "stem 'voice' frame lineage Session is 8, expected 7"},
        {"source", [](auto& l, auto& i, auto&) { l.source_id = i.source_id = 56; },
         "stem 'voice' frame lineage Source is 56, expected 55"},
        {"stem", [](auto& l, auto&, auto&) { l.stem_id = 4; }, "stem 'voice' frame lineage Stem is 4, expected 3"},
        {"clock", [](auto& l, auto&, auto&) { l.clock_id = 9; }, "stem 'voice' frame lineage Clock is 9, expected 1"},
        {"source generation", [](auto& l, auto&, auto&) { l.source_generation = 3; },
         "stem 'voice' frame lineage SourceGeneration is 3, expected 2"},
        {"permission epoch", [](auto& l, auto&, auto&) { l.permission_epoch = 5; },
         "stem 'voice' frame lineage PermissionEpoch is 5, expected 4"},
        {"lineage checked before the frame's own source", [](auto& l, auto& i, auto&) { l.clock_id = 9; i.source_id = 1; },
         "stem 'voice' frame lineage Clock is 9, expected 1"},
        {"frame source differs from its lineage", [](auto&, auto& i, auto&) { i.source_id = 1; },
         "stem 'voice' received source 1, expected 55"},
        {"sample rate", [](auto&, auto& i, auto&) { i.sample_rate_hz = 44100; },
         "stem 'voice' frame spec is 44100 Hz/1 ch, expected 48000 Hz/1 ch"},
        {"channels", [](auto&, auto& i, auto& s) { i.channels = 2; s.resize(1920); },
         "stem 'voice' frame spec is 48000 Hz/2 ch, expected 48000 Hz/1 ch"},
    };
    for (const MismatchCase& c : cases) {
        SCOPED_TRACE(c.name);
        StemFixture stem(voice_at(48000));
        auto writer = stem.open(stem.at({0, 0}));
        ASSERT_TRUE(writer);
        ASSERT_TRUE(writer->write_frame(stem.at({0, 0})));
        frame::FrameLineage lineage = stem.lineage(1, 1'020 * ms);
        frame::AudioFrameInfo info{.stream_id = 1, .source_id = 55, .sequence_number = 1,
                                   .timestamp_ns = 1'020 * ms, .sample_rate_hz = 48000, .channels = 1};
        std::vector<float> samples(960, 0.5f);
        c.mutate(lineage, info, samples);
        auto failed = writer->write_frame(StemFrameView(lineage, info, samples));
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().to_string(), c.error);
        EXPECT_EQ(writer->state().written_frames, 1u);
        EXPECT_EQ(stem.counters.frames_received_total.load(), 2u);
    }
}

TEST(RecordingStemWriter, SamplesThatAreNotChannelAlignedFail) {
    SessionStemDeclaration stereo = voice_at(48000);
    stereo.channels = 2;
    StemFixture stem(stereo);
    auto writer = stem.open(stem.at({0, 0}));
    ASSERT_TRUE(writer);
    const frame::FrameLineage lineage = stem.lineage(0, 1'000 * ms);
    const frame::AudioFrameInfo info{.stream_id = 1, .source_id = 55, .sequence_number = 0,
                                     .timestamp_ns = 1'000 * ms, .sample_rate_hz = 48000, .channels = 2};
    const std::vector<float> samples(3, 0.5f);
    auto failed = writer->write_frame(StemFrameView(lineage, info, samples));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().to_string(), "stem 'voice' has a frame whose samples are not channel-aligned");
}

TEST(RecordingStemWriter, FirstFrameIsCheckedAgainstTheDeclarationBeforeAnyFileExists) {
    struct Case {
        const char* name;
        frame::FrameLineage lineage;
        std::uint32_t rate;
        const char* error;
    };
    StemFixture stem(voice_at(48000));
    frame::FrameLineage other_session = stem.lineage(0, 1'000 * ms);
    other_session.session_id = 9;
    other_session.stem_id = 8;  // the session is checked first
    frame::FrameLineage other_stem = stem.lineage(0, 1'000 * ms);
    other_stem.stem_id = 8;
    const Case cases[] = {
        {"session", other_session, 48000, "stem 'voice' frame lineage Session is 9, expected 7"},
        {"stem", other_stem, 48000, "stem 'voice' frame lineage Stem is 8, expected 3"},
        {"format", stem.lineage(0, 1'000 * ms), 16000, "stem 'voice' frame spec is 16000 Hz/1 ch, expected 48000 Hz/1 ch"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const frame::AudioFrameInfo info{.stream_id = 1, .source_id = 55, .sequence_number = 0,
                                         .timestamp_ns = c.lineage.timestamp_ns, .sample_rate_hz = c.rate,
                                         .channels = 1};
        const std::vector<float> samples(320, 0.0f);
        auto writer = StemWriter::open(stem.declaration(), stem.session(), StemFrameView(c.lineage, info, samples),
                                       stem.counters);
        ASSERT_FALSE(writer);
        EXPECT_EQ(writer.error().to_string(), c.error);
        EXPECT_FALSE(std::filesystem::exists(stem_wav_path(stem.session(), "voice")));
        EXPECT_FALSE(std::filesystem::exists(stem_event_path(stem.session(), "voice")));
    }
}

TEST(RecordingStemWriter, MissingStemsDirectoryIsAWavError) {
    StemFixture stem(voice_at(48000));
    std::filesystem::remove_all(stem.session() / "stems");
    auto writer = stem.open(stem.at({0, 0}));
    ASSERT_FALSE(writer);
    EXPECT_EQ(writer.error().to_string(),
              fmt::format("WAV error: {}: No such file or directory", stem_wav_path(stem.session(), "voice").string()));
}

TEST(RecordingStemWriter, FailedStemKeepsAValidWavAndItsRecords) {
    StemFixture stem(voice_at(48000));
    {
        auto writer = stem.open(stem.at({0, 0}));
        ASSERT_TRUE(writer);
        ASSERT_TRUE(writer->write_frame(stem.at({0, 0})));
        ASSERT_TRUE(writer->write_frame(stem.at({2, off(20 * ms)})));  // one sequence gap record
        frame::FrameLineage moved = stem.lineage(3, 1'040 * ms);
        moved.permission_epoch = 5;
        ASSERT_FALSE(writer->write_frame(stem.make(moved)));
    }
    const std::string wav = read_file(stem_wav_path(stem.session(), "voice"));
    std::uint32_t riff = 0, data = 0;
    ASSERT_EQ(wav.size(), wav_header_bytes + 2 * 960 * 4);
    std::memcpy(&riff, wav.data() + 4, 4);
    std::memcpy(&data, wav.data() + 64, 4);
    EXPECT_EQ(riff, wav.size() - 8);
    EXPECT_EQ(data, 2u * 960 * 4);

    std::vector<float> expected(960, StemFixture::sample_value(0));
    expected.insert(expected.end(), 960, StemFixture::sample_value(2));
    EXPECT_EQ(test::read_wav_with_sndfile(stem_wav_path(stem.session(), "voice")).samples, expected);
    EXPECT_EQ(read_file(stem_event_path(stem.session(), "voice")),
              jsonl_line(record(Seq, 20 * ms, 20 * ms, 1, 1)).value() + "\n");
}

// A file of the stem that cannot be written is named in its error.
TEST(RecordingStemWriter, AFailedDiscontinuityFileIsNamedInTheError) {
    StemFixture stem(voice_at(48000));
    const std::filesystem::path events = stem_event_path(stem.session(), "voice");
    std::filesystem::create_symlink("/dev/full", events);
    auto writer = stem.open(stem.at({0, 0}));
    ASSERT_TRUE(writer) << writer.error().to_string();
    ASSERT_TRUE(writer->write_frame(stem.at({0, 0})));
    ASSERT_TRUE(writer->write_frame(stem.at({2, off(20 * ms)})));  // one record, still buffered
    auto report = std::move(*writer).finish();
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error().to_string(), fmt::format("I/O error: {}: No space left on device", events.string()));
}

// The disk stays full for the guard's scope only.
class DiskFull {
public:
    explicit DiskFull(testing::WavDiskFull fault) { testing::set_wav_disk_full(fault); }
    ~DiskFull() { testing::set_wav_disk_full(std::nullopt); }
    DiskFull(const DiskFull&) = delete;
    DiskFull& operator=(const DiskFull&) = delete;
};

// The disk fills while a stem records. A failed stem reports what its WAV holds as a reader sees
// it: the audio its header declares. When the header cannot be rewritten any more (a copy-on-write
// or quota-bound file system, a dying disk), that is what the header declared before, and the file
// is cut to it, so that nothing lies past the audio its header covers.
TEST(RecordingStemWriter, AStemOnAFullDiskCountsWhatItsHeaderDeclares) {
    constexpr std::uint64_t frame_bytes = 960 * 4;
    constexpr std::uint64_t room_enough = std::uint64_t{1} << 40;
    struct Case {
        const char* name;
        // Frames written before the disk fills; 50 make a second, whose size the header takes.
        std::uint64_t frames_before;
        // What the full disk still takes past the file's size when it fills.
        std::uint64_t room_bytes;
        bool rewrites_fail;
        // Frames written after the disk filled, then the stem is finished; none: the stem writes
        // until a write fails.
        std::optional<std::uint64_t> frames_then_finish;
    };
    const Case cases[] = {
        {"a write fails before the header took any size", 0, 26 * frame_bytes + 100, true, std::nullopt},
        {"a write fails after the header took a second", 50, 2 * frame_bytes + 1'000, true, std::nullopt},
        {"the finish meets the full disk", 50, 5'000, true, 1},
        {"only the rewrite of the header fails", 50, room_enough, true, std::nullopt},
        {"control: the header can still be rewritten", 50, 2 * frame_bytes + 1'000, false, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StemFixture stem(voice_at(48000));
        const std::filesystem::path wav_path = stem_wav_path(stem.session(), "voice");
        auto writer = stem.open(stem.at({0, 0}));
        ASSERT_TRUE(writer);
        for (std::uint64_t i = 0; i < c.frames_before; ++i) {
            ASSERT_TRUE(writer->write_frame(stem.at({i, off(i * 20 * ms)})));
        }
        const std::string before = read_file(wav_path);
        const std::uint32_t declared_before = header_sizes(before).data;
        std::optional<StemWorkerReport> report;
        {
            DiskFull disk({.space_bytes = before.size() + c.room_bytes, .rewrites_fail = c.rewrites_fail});
            // The first frame after the fill skips a sequence number and 20 ms: silence and records
            // that the WAV may or may not keep.
            bool failed = false;
            const std::uint64_t writes = c.frames_then_finish.value_or(500);
            for (std::uint64_t k = 0; k < writes && !failed; ++k) {
                const std::uint64_t sequence = c.frames_before + 1 + k;
                failed = !writer->write_frame(stem.at({sequence, off(sequence * 20 * ms)}));
            }
            if (c.frames_then_finish) {
                ASSERT_FALSE(failed);
                auto finished = std::move(*writer).finish();
                ASSERT_FALSE(finished);
                EXPECT_EQ(finished.error().to_string(),
                          fmt::format("WAV error: {}: No space left on device", wav_path.string()));
            } else {
                ASSERT_TRUE(failed);
            }
            auto salvaged = std::move(*writer).salvage();
            ASSERT_TRUE(salvaged) << salvaged.error().to_string();
            report = std::move(*salvaged);
        }

        const std::string wav = read_file(wav_path);
        const HeaderSizes sizes = header_sizes(wav);
        EXPECT_EQ(sizes.riff, sizes.data + wav_header_bytes - 8);
        if (c.rewrites_fail) {
            EXPECT_EQ(sizes.data, declared_before);
        } else {
            EXPECT_GT(sizes.data, declared_before);
        }
        EXPECT_EQ(wav.size(), wav_header_bytes + sizes.data) << "nothing lies past the audio the header covers";
        EXPECT_EQ(report->written_frames * frame_bytes + report->silence_filled_samples * 4, sizes.data);
        EXPECT_EQ(report->wav_bytes, wav.size());
        EXPECT_EQ(report->checksum, format_checksum(test::reference_fnv1a64(wav)));
        const std::uint64_t declared_ns = std::uint64_t{sizes.data} / 4 * 1'000'000'000 / 48'000;
        if (sizes.data == 0) {
            EXPECT_EQ(report->written_frames, 0u);
            EXPECT_EQ(report->final_timestamp_ns, std::nullopt);
        } else {
            EXPECT_EQ(report->final_timestamp_ns, declared_ns);
        }
        for (const DiscontinuityRecord& r : report->discontinuities) EXPECT_LE(r.timestamp_end_ns, declared_ns);
        EXPECT_EQ(test::read_wav_with_sndfile(wav_path).info.frames, sizes.data / 4);
    }
}

TEST(RecordingStemWriter, StemThatWouldPassTheWavLimitStopsWithAValidFile) {
    StemFixture stem(voice_at(48000));
    const std::uint64_t three_frames = 3 * 960 * 4;
    {
        auto writer = stem.open(stem.at({0, 0}), three_frames);
        ASSERT_TRUE(writer);
        for (std::uint64_t i = 0; i < 3; ++i) ASSERT_TRUE(writer->write_frame(stem.at({i, off(i * 20 * ms)})));
        auto failed = writer->write_frame(stem.at({3, off(60 * ms)}));
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().to_string(), "WAV error: stem data would pass the WAV size limit of 11520 bytes");
        EXPECT_EQ(writer->state().written_frames, 3u);
    }
    const test::WavReadback read = test::read_wav_with_sndfile(stem_wav_path(stem.session(), "voice"));
    EXPECT_EQ(read.info.frames, 3 * 960);
    EXPECT_EQ(read.samples.back(), StemFixture::sample_value(2));
}

TEST(RecordingStemWriter, SilenceThatWouldPassTheWavLimitIsNotWritten) {
    StemFixture stem(voice_at(48000));
    {
        auto writer = stem.open(stem.at({0, 0}), 3 * 960 * 4);
        ASSERT_TRUE(writer);
        ASSERT_TRUE(writer->write_frame(stem.at({0, 0})));
        auto failed = writer->write_frame(stem.at({2, off(80 * ms)}));  // 60 ms of silence needed
        ASSERT_FALSE(failed);
        EXPECT_TRUE(failed.error().is<recorder_error::Wav>());
    }
    EXPECT_EQ(test::read_wav_with_sndfile(stem_wav_path(stem.session(), "voice")).info.frames, 960);
}

}  // namespace
}  // namespace tindervox::recording
