// One stem's writing: fixing its lineage from the first frame, checking every frame against it,
// laying frames on one continuous recording timeline (silence for gaps, rejection of overlaps,
// bounded discontinuity records) and finalizing the WAV file with its size and checksum.
// Everything here runs on the stem's own writer thread; nothing is shared but the counters.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "engine/model/frame/audio_frame.h"
#include "engine/model/frame/lineaged_audio_frame.h"
#include "engine/recording/file_io.h"
#include "engine/recording/limits.h"
#include "engine/recording/recorder_error.h"
#include "engine/recording/recording_records.h"
#include "engine/recording/stem_types.h"
#include "engine/recording/wav_writer.h"

namespace tindervox::recording {

// The parts of a lineaged frame the writer reads, from the exclusive or the shared form alike.
// Borrowed: valid while the frame is.
class StemFrameView {
public:
    // Implicit, so either frame form can be passed where a view is expected.
    StemFrameView(const frame::LineagedAudioFrame& frame) noexcept
        : StemFrameView(frame.lineage(), frame.frame().info(), frame.frame().samples()) {}
    StemFrameView(const frame::SharedLineagedAudioFrame& frame) noexcept
        : StemFrameView(frame.lineage(), frame.frame().info(), frame.frame().samples()) {}
    StemFrameView(const frame::FrameLineage& lineage, const frame::AudioFrameInfo& info,
                  std::span<const float> samples) noexcept
        : lineage_(&lineage), info_(&info), samples_(samples) {}

    [[nodiscard]] const frame::FrameLineage& lineage() const noexcept { return *lineage_; }
    [[nodiscard]] const frame::AudioFrameInfo& info() const noexcept { return *info_; }
    [[nodiscard]] std::span<const float> samples() const noexcept { return samples_; }

private:
    const frame::FrameLineage* lineage_;
    const frame::AudioFrameInfo* info_;
    std::span<const float> samples_;
};

// One frame or one run of gap silence as written into the WAV data, by where it ends there.
struct StemPiece {
    std::uint64_t end_data_bytes = 0;
    std::uint64_t samples = 0;
    bool frame = false;
};

// The last pieces a stem wrote, newest last. A write buffer that never reached the file holds at
// most its own size of them, each at least one sample long; besides those, only the piece a failed
// write left in part and the one the file ends in did not wholly reach it. So a stem whose file
// failed can tell which pieces reached the disk, whatever its frame size.
class StemPieceLog {
public:
    static constexpr std::size_t capacity = file_buffer_bytes / wav_bytes_per_sample + 2;

    // Takes its memory once, here, never while the stem writes.
    StemPieceLog() : ring_(capacity) {}

    void push(const StemPiece& piece) noexcept;
    void pop() noexcept;
    [[nodiscard]] bool empty() const noexcept { return count_ == 0; }
    [[nodiscard]] const StemPiece& newest() const noexcept;

private:
    std::vector<StemPiece> ring_;
    std::size_t next_ = 0;
    std::size_t count_ = 0;
};

// Where the stem stands on its recording timeline, and what it has written and recorded so far.
class StemWriteState {
public:
    // Recording-timeline ns where the next contiguous frame starts; unknown before the first write.
    std::optional<std::uint64_t> expected_next_timestamp_ns;
    // Unknown before the first write and after sequence number 2^64 - 1.
    std::optional<std::uint64_t> expected_next_sequence;
    // The source's own clock, which a frame after missing ones is placed on, so that a source whose
    // clock runs off the session's (its frames then lie further apart, or closer, than their
    // samples) is not taken for a gap or an overlap: its first frame's stamp, and the last frame's
    // stamp, where it begins in the file and the sample frames it and the silence its gaps left
    // after it take there.
    struct SourceClock {
        std::uint64_t first_ns = 0;
        std::uint64_t last_ns = 0;
        std::uint64_t last_position = 0;
        std::uint64_t last_sample_frames = 0;
    };
    std::optional<SourceClock> source_clock;
    std::optional<std::uint64_t> first_timestamp_ns;
    // The first `max_stem_discontinuities` records; the ones after are counted in
    // `discontinuities_left_out`. Every record goes to the discontinuity file.
    std::vector<DiscontinuityRecord> discontinuities;
    std::uint64_t discontinuities_left_out = 0;
    std::uint64_t written_frames = 0;
    std::uint64_t silence_filled_samples = 0;
    std::uint64_t stale_frames = 0;
    // The WAV data bytes of the frames and silence counted above, and the last pieces of them.
    std::uint64_t data_bytes = 0;
    StemPieceLog recent;

    // Counts a piece just written into the WAV data.
    void add_piece(const StemPiece& piece) noexcept;
    // The recording-timeline position where WAV data of `end_data_bytes` bytes ends: the first
    // timestamp plus the time of its sample frames (of `align` bytes), rounded to the nanosecond;
    // none past 2^64 - 1 ns.
    [[nodiscard]] std::optional<std::uint64_t> position_after(std::uint64_t end_data_bytes, std::uint64_t align,
                                                              std::uint32_t rate_hz) const noexcept;
    // Takes back the pieces that did not wholly reach the file, which holds `on_disk_data_bytes`
    // bytes of sample data (a run of silence is kept as far as it reached, in whole sample frames
    // of `align` bytes), so that the counts, the timeline and the records listed describe exactly
    // what is on disk. Returns the data bytes the file keeps, or none when the pieces to take back go further
    // than the log remembers.
    [[nodiscard]] std::optional<std::uint64_t> keep_what_reached(std::uint64_t on_disk_data_bytes,
                                                                 std::uint64_t align, std::uint32_t rate_hz);

    // Appends one record to the stem's discontinuity file (a buffered JSONL line, which reaches the
    // file whole) and to the list;
    // past `max_stem_discontinuities` records it is counted instead of listed.
    RecorderResult<void> record_gap(const RecorderStemConfig& config, BufferedFile& events, DiscontinuityKind kind,
                                    std::uint64_t timestamp_start_ns, std::uint64_t timestamp_end_ns,
                                    std::optional<std::uint64_t> sequence_start,
                                    std::optional<std::uint64_t> sequence_end);
};

// Checks one frame against the stem's lineage and format, places it on the recording timeline and
// writes it (or rejects it as stale), then adds what changed to the shared counters. A timestamp
// gap's record goes to the discontinuity file, flushed, before its silence goes to the WAV file, so
// no header ever covers silence whose record is not in the file; when the WAV header took new
// sizes meanwhile, the discontinuity file is flushed too. An error ends the stem; what was written
// before it stays in the files.
RecorderResult<void> observe_and_write_frame(StemWriteState& state, const RecorderStemConfig& config,
                                             StemFrameView frame, WavWriter& wav, BufferedFile& events,
                                             StemCounters& counters);

// One stem from its first frame to its finalized files. Move-only; dropping an unfinished writer
// still leaves a valid WAV file (sizes of what was written) and flushes the discontinuity file.
class StemWriter {
public:
    // Checks the first frame against the declaration (session, stem, then format) and fixes the
    // stem's lineage from it. No file is touched.
    [[nodiscard]] static RecorderResult<RecorderStemConfig> establish_lineage(
        const SessionStemDeclaration& declaration, StemFrameView first_frame);

    // Creates stems/<label>.wav and the stem's discontinuity file for an established lineage, so
    // that a caller still holds the lineage when the files cannot be created.
    // `wav_data_limit_bytes` can only lower the WAV format's own 4 GiB limit.
    [[nodiscard]] static RecorderResult<StemWriter> open(RecorderStemConfig config,
                                                         const std::filesystem::path& session_dir,
                                                         StemCounters& counters,
                                                         std::uint64_t wav_data_limit_bytes = wav_max_data_bytes);

    // Both steps at once. The first frame is not written here: pass it to `write_frame` next.
    [[nodiscard]] static RecorderResult<StemWriter> open(const SessionStemDeclaration& declaration,
                                                         const std::filesystem::path& session_dir,
                                                         StemFrameView first_frame, StemCounters& counters,
                                                         std::uint64_t wav_data_limit_bytes = wav_max_data_bytes);

    RecorderResult<void> write_frame(StemFrameView frame);

    // Flushes the discontinuity file, finalizes the WAV file (sizes, sync) and reports its size and
    // checksum. Consumes the writer's files whatever the outcome.
    [[nodiscard]] RecorderResult<StemWorkerReport> finish() &&;

    // Ends a stem that failed (or whose finish failed) as well as its files allow: closes the
    // discontinuity file, brings the WAV header sizes up to what reached the disk, and reports what
    // was written with the size and checksum of the file as it now stands. Fails only when the file
    // cannot be read back.
    [[nodiscard]] RecorderResult<StemWorkerReport> salvage() &&;

    [[nodiscard]] const RecorderStemConfig& config() const noexcept { return config_; }
    [[nodiscard]] const StemWriteState& state() const noexcept { return state_; }

private:
    StemWriter(RecorderStemConfig config, std::filesystem::path wav_path, WavWriter wav, BufferedFile events,
               StemCounters& counters);
    // The report of what was written, with the WAV file's size as it stands and `checksum`.
    RecorderResult<StemWorkerReport> report(RecorderResult<std::string> checksum);

    RecorderStemConfig config_;
    std::filesystem::path wav_path_;
    WavWriter wav_;
    BufferedFile events_;
    StemCounters* counters_;
    StemWriteState state_;
};

}  // namespace tindervox::recording
