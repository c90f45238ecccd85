// Stem writer throughput beside the disk's own: 500 stereo 20 ms frames written through a stem
// writer and finished (header sizes, fsync, checksum read-back), and the same bytes written raw in
// 8192-byte write() calls followed by one fsync, alternating in the same run. Prints both rates and
// the ratios of the write phase and of the whole finish to the raw figures. The stems directory is
// synced once per recording, not per stem, so neither side syncs a directory here.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "engine/model/frame/lineaged_audio_frame.h"
#include "engine/recording/stem_writer.h"

namespace {

namespace fs = std::filesystem;
namespace frame = tindervox::frame;
namespace recording = tindervox::recording;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kRate = 48000;
constexpr std::uint8_t kChannels = 2;
constexpr std::uint32_t kSamples = 960 * kChannels;  // 20 ms stereo
constexpr std::uint64_t kFrames = 500;
// 960 samples per channel at 48000 Hz last 20,000,000 ns, so 500 frames are 10 seconds of audio
// and 500 × 1920 × 4 = 3,840,000 sample bytes.
constexpr std::uint64_t kFrameNs = 20'000'000;
constexpr std::uint64_t kOrigin = 1'000;
constexpr std::size_t kHeaderBytes = 68;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The process id in the name keeps concurrent runs apart, and the removal clears what an earlier
// process with the same id may have left. The filesystem calls used here throw on failure.
fs::path fresh_dir(const char* name) {
    fs::path dir = fs::temp_directory_path() / (std::string(name) + "-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "stems");
    fs::create_directories(dir / "events");
    return dir;
}

// Running totals over all iterations, not the times of one pass. The whole phase includes the
// write phase, so the two must not be added.
struct Phases {
    Clock::duration write{};
    Clock::duration whole{};
};

// Opening the writer counts as part of the write phase, as opening the file does in write_raw. An
// early return on failure adds nothing to the totals.
bool write_stem(const fs::path& dir, const std::vector<float>& samples, Phases& phases) {
    const recording::SessionStemDeclaration declaration{.label = "bench", .session_id = 1, .stem_id = 2,
                                                        .session_timeline_origin_ns = kOrigin,
                                                        .sample_rate_hz = kRate, .channels = kChannels};
    recording::StemCounters counters;
    const auto start = Clock::now();
    // Opening needs a view of the first frame, so the writer starts empty and is filled inside the
    // loop.
    std::optional<recording::StemWriter> writer;
    for (std::uint64_t i = 0; i < kFrames; ++i) {
        // Timestamps run without gaps from the origin: frame 2 starts at 1,000 + 2 × 20,000,000 =
        // 40,001,000 ns.
        const frame::FrameLineage lineage{.session_id = 1, .source_id = 7, .stem_id = 2, .sequence_number = i,
                                          .timestamp_ns = kOrigin + i * kFrameNs, .duration_ns = kFrameNs,
                                          .clock_id = 1};
        const frame::AudioFrameInfo info{.stream_id = 1, .source_id = 7, .sequence_number = i,
                                         .timestamp_ns = lineage.timestamp_ns, .sample_rate_hz = kRate,
                                         .channels = kChannels};
        const recording::StemFrameView view(lineage, info, samples);
        if (!writer) {
            auto opened = recording::StemWriter::open(declaration, dir, view, counters);
            if (!opened) return false;
            writer.emplace(std::move(*opened));
        }
        // The frame that opened the writer is written here too, so all 500 frames pass through
        // write_frame.
        if (!writer->write_frame(view)) return false;
    }
    const auto written = Clock::now();
    auto report = std::move(*writer).finish();
    const auto finished = Clock::now();
    phases.write += written - start;
    phases.whole += finished - start;
    return report.has_value();
}

// The baseline: 68 + 3,840,000 bytes leave as 468 full writes of 8192 bytes and a last one of
// 6,212.
bool write_raw(const fs::path& dir, const std::vector<float>& samples, Phases& phases) {
    const fs::path path = dir / "raw.bin";
    const auto start = Clock::now();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    // The same byte stream as the stem, cut into full 8192-byte writes.
    std::vector<std::byte> buffer(8192);
    // Starting at 68 leaves room for a header of zero bytes, so the sample data sits at the same
    // offset in each write as it would behind a real header.
    std::size_t used = kHeaderBytes;
    const auto* bytes = reinterpret_cast<const std::byte*>(samples.data());
    const std::size_t frame_bytes = samples.size() * sizeof(float);
    bool ok = true;
    // Fills the buffer and writes it out whenever it is full. The first 7680-byte frame brings it
    // from 68 to 7748; the second gives 444 bytes to complete 8192, and its other 7236 start the
    // next block.
    const auto put = [&](const std::byte* data, std::size_t size) {
        while (size > 0) {
            const std::size_t take = std::min(size, buffer.size() - used);
            std::memcpy(buffer.data() + used, data, take);
            used += take;
            data += take;
            size -= take;
            if (used == buffer.size()) {
                // A short write counts as a failure. After one, no further write is issued, but
                // the buffer is still emptied so that the loop can end.
                ok = ok && ::write(fd, buffer.data(), used) == static_cast<ssize_t>(used);
                used = 0;
            }
        }
    };
    for (std::uint64_t i = 0; i < kFrames; ++i) put(bytes, frame_bytes);
    if (used > 0) ok = ok && ::write(fd, buffer.data(), used) == static_cast<ssize_t>(used);
    const auto written = Clock::now();
    ok = ok && ::fsync(fd) == 0;
    // The close stands on the left of the && so that the descriptor is released even after a
    // failed write or fsync.
    ok = ::close(fd) == 0 && ok;
    const auto finished = Clock::now();
    phases.write += written - start;
    phases.whole += finished - start;
    fs::remove(path);
    return ok;
}

void BM_StemWriterBesideRawWrites(benchmark::State& state) {
    const fs::path dir = fresh_dir("tdv-stem-bench");
    std::vector<float> samples(kSamples);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(i % 97) / 97.0F;
    Phases stem;
    Phases raw;
    for (auto _ : state) {
        // Removed before either clock starts, so each pass creates its stem anew. On the first
        // pass there is nothing to remove, which is not an error.
        fs::remove(dir / "stems" / "bench.wav");
        if (!write_stem(dir, samples, stem)) state.SkipWithError("stem writer failed");
        if (!write_raw(dir, samples, raw)) state.SkipWithError("raw write failed");
    }
    fs::remove_all(dir);
    // Megabytes of 10^6 bytes, 3.84 per iteration; header bytes are left out on both sides.
    const double mb = static_cast<double>(kFrames * kSamples * sizeof(float)) * static_cast<double>(state.iterations()) / 1e6;
    state.counters["stem_write_MBps"] = mb / seconds(stem.write);
    state.counters["raw_write_MBps"] = mb / seconds(raw.write);
    state.counters["stem_finish_MBps"] = mb / seconds(stem.whole);
    state.counters["raw_fsync_MBps"] = mb / seconds(raw.whole);
    // Stem rate over raw rate, written as inverted times: 0.5 means the stem writer took twice as
    // long, and above 1 means it was faster.
    state.counters["write_x_raw"] = seconds(raw.write) / seconds(stem.write);
    state.counters["finish_x_raw"] = seconds(raw.whole) / seconds(stem.whole);
}

// The time the library itself reports covers both sides and the file removals, so the comparison
// has to be read from the counters.
BENCHMARK(BM_StemWriterBesideRawWrites)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
