// Placement of a stem's frames on the recording timeline and the stem's file lifecycle.
#include "engine/recording/stem_writer.h"

#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "engine/recording/limits.h"
#include "engine/recording/recording_files.h"
#include "engine/recording/recording_paths.h"
#include "engine/util/named_thread.h"
#include "engine/util/sample_time.h"
#include "engine/util/saturating.h"

namespace tindervox::recording {

namespace {

namespace err = recorder_error;

// The helper that puts a finished stem's WAV file on disk while its checksum is read back.
constexpr std::string_view wav_sync_thread_name = "tdv-wav-sync";

constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();

RecorderError wav_error(const WavError& error) { return err::Wav{error.message}; }

RecorderResult<void> check_lineage(const RecorderStemConfig& config, const frame::FrameLineage& lineage) {
    const std::pair<LineageField, std::pair<std::uint64_t, std::uint64_t>> fields[] = {
        {LineageField::Session, {lineage.session_id, config.session_id}},
        {LineageField::Source, {lineage.source_id, config.source_id}},
        {LineageField::Stem, {lineage.stem_id, config.stem_id}},
        {LineageField::Clock, {lineage.clock_id, config.clock_id}},
        {LineageField::SourceGeneration, {lineage.source_generation, config.source_generation}},
        {LineageField::PermissionEpoch, {lineage.permission_epoch, config.permission_epoch}},
    };
    for (const auto& [field, values] : fields) {
        if (values.first != values.second) {
            return util::fail(RecorderError(err::LineageMismatch{config.label, field, values.first, values.second}));
        }
    }
    return {};
}

RecorderError spec_mismatch(const std::string& label, const frame::AudioFrameInfo& info, std::uint32_t rate,
                            std::uint8_t channels) {
    return err::FrameSpecMismatch{label, info.sample_rate_hz, info.channels, rate, channels};
}

}  // namespace

void StemPieceLog::push(const StemPiece& piece) noexcept {
    ring_[next_] = piece;
    next_ = (next_ + 1) % capacity;
    if (count_ < capacity) ++count_;
}

void StemPieceLog::pop() noexcept {
    if (count_ == 0) return;
    next_ = (next_ + capacity - 1) % capacity;
    --count_;
}

const StemPiece& StemPieceLog::newest() const noexcept { return ring_[(next_ + capacity - 1) % capacity]; }

void StemWriteState::add_piece(const StemPiece& piece) noexcept {
    data_bytes = piece.end_data_bytes;
    recent.push(piece);
}

std::optional<std::uint64_t> StemWriteState::position_after(std::uint64_t end_data_bytes, std::uint64_t align,
                                                            std::uint32_t rate_hz) const noexcept {
    return util::time_after_samples(first_timestamp_ns.value_or(0), end_data_bytes / align, rate_hz);
}

std::optional<std::uint64_t> StemWriteState::keep_what_reached(std::uint64_t on_disk_data_bytes,
                                                               std::uint64_t align, std::uint32_t rate_hz) {
    const std::uint64_t keep = std::min(on_disk_data_bytes, data_bytes);
    while (data_bytes > keep) {
        if (recent.empty()) return std::nullopt;
        const StemPiece piece = recent.newest();
        recent.pop();
        const std::uint64_t start = piece.end_data_bytes - piece.samples * wav_bytes_per_sample;
        if (piece.frame) {
            written_frames -= 1;
            data_bytes = start;
            continue;
        }
        const std::uint64_t kept = keep > start ? (keep - start) / align * align : 0;
        silence_filled_samples -= piece.samples - kept / wav_bytes_per_sample;
        data_bytes = start + kept;
    }
    if (written_frames == 0) {
        first_timestamp_ns.reset();
        expected_next_timestamp_ns.reset();
    } else {
        // Taking pieces back only moves the end of the timeline back, so its position exists.
        expected_next_timestamp_ns = position_after(data_bytes, align, rate_hz);
    }
    // The records listed describe only what the file covers: none reaches past its end. A gap the
    // file holds in part keeps the part it holds, so that the silence left in the file is explained.
    const std::uint64_t covered_ns = expected_next_timestamp_ns.value_or(0);
    std::erase_if(discontinuities, [&](DiscontinuityRecord& record) {
        if (!expected_next_timestamp_ns) return true;
        if (record.timestamp_end_ns <= covered_ns) return false;
        if (record.kind == DiscontinuityKind::OverlapRejected || record.timestamp_start_ns >= covered_ns) return true;
        record.timestamp_end_ns = covered_ns;
        return false;
    });
    return data_bytes;
}

RecorderResult<void> StemWriteState::record_gap(const RecorderStemConfig& config, BufferedFile& events,
                                                DiscontinuityKind kind, std::uint64_t timestamp_start_ns,
                                                std::uint64_t timestamp_end_ns,
                                                std::optional<std::uint64_t> sequence_start,
                                                std::optional<std::uint64_t> sequence_end) {
    DiscontinuityRecord record{.stem_id = config.stem_id,
                               .label = config.label,
                               .kind = kind,
                               .timestamp_start_ns = timestamp_start_ns,
                               .timestamp_end_ns = timestamp_end_ns,
                               .sequence_start = sequence_start,
                               .sequence_end = sequence_end};
    auto line = jsonl_line(record);
    if (!line) return util::fail(line.error());
    line->push_back('\n');
    // Whole lines only: the file of a killed process ends with the last record it took, never
    // inside one.
    if (auto written = events.write_whole(*line); !written) {
        return util::fail(RecorderError::io(written.error(), events.path()));
    }
    if (discontinuities.size() < max_stem_discontinuities) {
        discontinuities.push_back(std::move(record));
    } else {
        discontinuities_left_out = util::saturating_add<std::uint64_t>(discontinuities_left_out, 1);
    }
    return {};
}

RecorderResult<void> observe_and_write_frame(StemWriteState& state, const RecorderStemConfig& config,
                                             StemFrameView frame, WavWriter& wav, BufferedFile& events,
                                             StemCounters& counters) {
    const frame::AudioFrameInfo& info = frame.info();
    const std::span<const float> samples = frame.samples();
    util::atomic_saturating_add<std::uint64_t>(counters.frames_received_total, 1);

    if (auto checked = check_lineage(config, frame.lineage()); !checked) return checked;
    if (info.source_id != frame.lineage().source_id) {
        return util::fail(RecorderError(err::SourceMismatch{config.label, info.source_id, frame.lineage().source_id}));
    }
    if (info.sample_rate_hz != config.sample_rate_hz || info.channels != config.channels) {
        return util::fail(spec_mismatch(config.label, info, config.sample_rate_hz, config.channels));
    }
    if (config.channels == 0 || samples.size() % config.channels != 0) {
        return util::fail(RecorderError(err::ChannelMisaligned{config.label}));
    }

    const std::uint64_t header_updates_before = wav.header_updates();
    const std::uint64_t written_before = state.written_frames;
    const std::uint64_t stale_before = state.stale_frames;
    auto records = [&] { return state.discontinuities.size() + state.discontinuities_left_out; };
    const std::uint64_t records_before = records();
    auto publish = [&] {
        util::atomic_saturating_add(counters.frames_written_total, state.written_frames - written_before);
        util::atomic_saturating_add(counters.stale_frames_total, state.stale_frames - stale_before);
        util::atomic_saturating_add<std::uint64_t>(counters.discontinuities_total, records() - records_before);
    };

    const std::uint64_t s = info.sequence_number;
    const std::optional<std::uint64_t> e = state.expected_next_sequence;
    const std::optional<std::uint64_t> x = state.expected_next_timestamp_ns;
    const bool discontinuous = e && s != *e;
    // A contiguous frame follows its predecessor directly, whatever its own timestamp says, so
    // clock jitter never turns into silence or overlaps.
    const bool follows_predecessor = x && !discontinuous;

    const __int128 normalized = static_cast<__int128>(config.session_timeline_origin_ns) +
                                static_cast<__int128>(info.timestamp_ns) -
                                static_cast<__int128>(config.source_timeline_origin_ns);
    if (normalized > static_cast<__int128>(u64_max)) {
        return util::fail(RecorderError(err::TimestampNotNormalizable{config.label}));
    }
    if (normalized < 0 && !follows_predecessor) {
        // A high-latency input can stamp its first frames before the recording began. Only that
        // frame is lost; failing here would lose the whole stem. A frame that follows its
        // predecessor has a place whatever its stamp, so it is kept.
        state.stale_frames = util::saturating_add<std::uint64_t>(state.stale_frames, 1);
        publish();
        return {};
    }
    // Below zero only for a frame that follows its predecessor, which never reads it.
    const std::uint64_t t = normalized < 0 ? 0 : static_cast<std::uint64_t>(normalized);

    if (e && s > *e) {
        if (auto recorded = state.record_gap(config, events, DiscontinuityKind::SequenceGap, t, t, *e, s - 1);
            !recorded) {
            return recorded;
        }
    }
    const std::uint64_t p = follows_predecessor ? *x : t;

    const std::uint64_t align = std::uint64_t{config.channels} * wav_bytes_per_sample;
    if (x && discontinuous) {
        // The source's rate, as its stamps over the samples since its first frame tell it when that
        // lies within a thousandth of the nominal rate (as any device's clock does): the samples
        // that `ns` of its time hold are `ns` × `per_ns_num` / `per_ns_den`.
        __int128 per_ns_num = config.sample_rate_hz;
        __int128 per_ns_den = util::ns_per_second;
        const std::optional<StemWriteState::SourceClock>& clock = state.source_clock;
        if (clock && clock->last_position > 0 && clock->last_ns > clock->first_ns) {
            const __int128 elapsed = clock->last_ns - clock->first_ns;
            const __int128 nominal = elapsed * config.sample_rate_hz;
            const __int128 told = static_cast<__int128>(clock->last_position) * util::ns_per_second;
            if ((told > nominal ? told - nominal : nominal - told) * 1000 <= nominal) {
                per_ns_num = clock->last_position;
                per_ns_den = elapsed;
            }
        }
        // Source time to the file's, and the samples' time on the source's clock.
        const auto to_file_ns = [&](std::uint64_t ns) {
            // Beyond any gap a file takes, where the difference of the rates no longer matters.
            if (ns > 2 * max_silence_gap_ns) return ns;
            return static_cast<std::uint64_t>((static_cast<unsigned __int128>(ns) * per_ns_num * util::ns_per_second +
                                               per_ns_den * config.sample_rate_hz / 2) /
                                              (per_ns_den * config.sample_rate_hz));
        };
        const auto source_ns = [&](std::uint64_t sample_frames) {
            return static_cast<std::uint64_t>((static_cast<unsigned __int128>(sample_frames) * per_ns_den + per_ns_num / 2) /
                                              per_ns_num);
        };
        // Measured on the source's own clock, from where its last frame ended (and after the
        // silence the frame tells before itself); placed on the file's.
        const std::uint64_t due =
            clock ? util::saturating_add(clock->last_ns, source_ns(clock->last_sample_frames + info.gap_before))
                  : *x;
        // Less than a sample before where the file stands is where it stands: two clocks' rounding
        // (a device whose rate is not the file's stamps instants between its samples), no overlap.
        if (t < due && due - t >= source_ns(1)) {
            state.stale_frames = util::saturating_add<std::uint64_t>(state.stale_frames, 1);
            const std::uint64_t overlap = std::min(to_file_ns(due - t), *x);
            if (auto recorded =
                    state.record_gap(config, events, DiscontinuityKind::OverlapRejected, *x - overlap, *x, s, s);
                !recorded) {
                return recorded;
            }
            publish();
            return {};
        }
        if (t > due) {
            const std::uint64_t g = to_file_ns(t - due);
            if (g > max_silence_gap_ns) return util::fail(RecorderError(err::GapTooLong{config.label, g}));
            // The gap's record reaches the file before its silence does: writing the silence may
            // bring the header's sizes up to date, and a header never covers silence whose record
            // a killed process would not leave behind.
            const std::optional<std::uint64_t> sequence_end = s > 0 ? std::optional(s - 1) : std::nullopt;
            if (auto recorded = state.record_gap(config, events, DiscontinuityKind::TimestampGap, *x,
                                                 util::saturating_add(*x, g), e, sequence_end);
                !recorded) {
                return recorded;
            }
            if (auto flushed = events.flush(); !flushed) {
                return util::fail(RecorderError::io(flushed.error(), events.path()));
            }
            // The silence holds the samples the gap holds, to the nearest one: whatever the
            // rate, a gap of whole missing frames is filled with exactly their samples.
            const std::uint64_t n = config.channels * util::samples_in_time(g, config.sample_rate_hz);
            if (n > 0) {
                if (auto silenced = wav.write_silence(n); !silenced) return util::fail(wav_error(silenced.error()));
                state.add_piece({.end_data_bytes = state.data_bytes + n * wav_bytes_per_sample,
                                 .samples = n,
                                 .frame = false});
            }
            state.silence_filled_samples = util::saturating_add(state.silence_filled_samples, n);
        }
    }

    // The gaps the frame tells: silence before it, and silence its source made that begins in it.
    // Each one's record covers all of its silence (also what this writer adds after the frame) and
    // reaches the file before any of that silence does, for the same reason.
    const std::uint64_t frame_sample_frames = samples.size() / config.channels;
    const std::uint64_t gap_after = info.gap_after(frame_sample_frames);
    // A stem's first frame begins it: silence before it is not the stem's.
    const std::uint32_t lead = state.first_timestamp_ns ? info.gap_before : 0;
    if (lead > 0 || info.gap_count > 0) {
        const std::uint64_t anchor_ns = state.first_timestamp_ns.value_or(p);
        const std::uint64_t frame_start = state.data_bytes / align;
        std::array<frame::FrameGap, frame::max_frame_gaps + 1> told{};
        std::size_t count = 0;
        if (lead > 0) told[count++] = {0, lead};
        for (const frame::FrameGap& gap : info.frame_gaps()) {
            told[count++] = {static_cast<std::uint32_t>(std::min<std::uint64_t>(
                                 std::uint64_t{lead} + gap.offset, std::numeric_limits<std::uint32_t>::max())),
                             gap.sample_frames};
        }
        for (const frame::FrameGap& gap : std::span(told.data(), count)) {
            if (util::time_of_samples(gap.sample_frames, config.sample_rate_hz) > max_silence_gap_ns) {
                return util::fail(RecorderError(err::GapTooLong{
                    config.label, util::time_of_samples(gap.sample_frames, config.sample_rate_hz)}));
            }
            const std::uint64_t begins = frame_start + gap.offset;
            const auto start_ns = util::time_after_samples(anchor_ns, begins, config.sample_rate_hz);
            const auto end_ns = util::time_after_samples(anchor_ns, begins + gap.sample_frames, config.sample_rate_hz);
            if (!start_ns || !end_ns) return util::fail(RecorderError(err::TimestampNotNormalizable{config.label}));
            if (auto recorded =
                    state.record_gap(config, events, DiscontinuityKind::TimestampGap, *start_ns, *end_ns, s, s);
                !recorded) {
                return recorded;
            }
        }
        if (auto flushed = events.flush(); !flushed) return util::fail(RecorderError::io(flushed.error(), events.path()));
    }
    if (lead > 0) {
        const std::uint64_t n = config.channels * std::uint64_t{lead};
        if (auto silenced = wav.write_silence(n); !silenced) return util::fail(wav_error(silenced.error()));
        state.add_piece({.end_data_bytes = state.data_bytes + n * wav_bytes_per_sample, .samples = n, .frame = false});
        state.silence_filled_samples = util::saturating_add(state.silence_filled_samples, n);
    }

    if (auto written = wav.write_samples(samples); !written) return util::fail(wav_error(written.error()));
    if (!state.first_timestamp_ns) state.first_timestamp_ns = p;
    const std::uint64_t frame_end_data_bytes = state.data_bytes + samples.size() * wav_bytes_per_sample;
    // The timeline is kept in samples: the next frame starts where the samples written so far end,
    // counted from the first frame, so durations that are no whole number of nanoseconds never
    // add up to a drift.
    const std::optional<std::uint64_t> next = state.position_after(
        frame_end_data_bytes + gap_after * align, align, config.sample_rate_hz);
    if (!next) return util::fail(RecorderError(err::TimestampNotNormalizable{config.label}));
    state.expected_next_sequence = s == u64_max ? std::nullopt : std::optional(s + 1);
    state.written_frames = util::saturating_add<std::uint64_t>(state.written_frames, 1);
    state.add_piece({.end_data_bytes = frame_end_data_bytes, .samples = samples.size(), .frame = true});
    if (gap_after > 0) {
        const std::uint64_t n = config.channels * gap_after;
        if (auto silenced = wav.write_silence(n); !silenced) return util::fail(wav_error(silenced.error()));
        state.add_piece({.end_data_bytes = state.data_bytes + n * wav_bytes_per_sample, .samples = n, .frame = false});
        state.silence_filled_samples = util::saturating_add(state.silence_filled_samples, n);
    }
    state.expected_next_timestamp_ns = next;
    state.source_clock = StemWriteState::SourceClock{
        .first_ns = state.source_clock ? state.source_clock->first_ns : t,
        .last_ns = t,
        .last_position = frame_end_data_bytes / align - frame_sample_frames,
        .last_sample_frames = frame_sample_frames + gap_after,
    };
    publish();
    // The other records (sequence gaps, rejected overlaps) go to the file whenever the header takes
    // new sizes (at least once per second of audio), so that they keep up with the audio on disk.
    if (wav.header_updates() != header_updates_before) {
        if (auto flushed = events.flush(); !flushed) return util::fail(RecorderError::io(flushed.error(), events.path()));
    }
    return {};
}

StemWriter::StemWriter(RecorderStemConfig config, std::filesystem::path wav_path, WavWriter wav,
                       BufferedFile events, StemCounters& counters)
    : config_(std::move(config)),
      wav_path_(std::move(wav_path)),
      wav_(std::move(wav)),
      events_(std::move(events)),
      counters_(&counters) {}

RecorderResult<RecorderStemConfig> StemWriter::establish_lineage(const SessionStemDeclaration& declaration,
                                                                 StemFrameView first_frame) {
    const frame::FrameLineage& lineage = first_frame.lineage();
    const frame::AudioFrameInfo& info = first_frame.info();
    if (lineage.session_id != declaration.session_id) {
        return util::fail(RecorderError(
            err::LineageMismatch{declaration.label, LineageField::Session, lineage.session_id, declaration.session_id}));
    }
    if (lineage.stem_id != declaration.stem_id) {
        return util::fail(RecorderError(
            err::LineageMismatch{declaration.label, LineageField::Stem, lineage.stem_id, declaration.stem_id}));
    }
    if (info.sample_rate_hz != declaration.sample_rate_hz || info.channels != declaration.channels) {
        return util::fail(spec_mismatch(declaration.label, info, declaration.sample_rate_hz, declaration.channels));
    }
    return RecorderStemConfig{.label = declaration.label,
                              .session_id = declaration.session_id,
                              .source_id = lineage.source_id,
                              .stem_id = declaration.stem_id,
                              .permission_epoch = lineage.permission_epoch,
                              .source_timeline_origin_ns = declaration.session_timeline_origin_ns,
                              .session_timeline_origin_ns = 0,
                              .clock_id = lineage.clock_id,
                              .source_generation = lineage.source_generation,
                              .sample_rate_hz = declaration.sample_rate_hz,
                              .permission_decision = PermissionDecision::Allowed,
                              .channels = declaration.channels};
}

RecorderResult<StemWriter> StemWriter::open(RecorderStemConfig config, const std::filesystem::path& session_dir,
                                            StemCounters& counters, std::uint64_t wav_data_limit_bytes) {
    std::filesystem::path wav_path = stem_wav_path(session_dir, config.label);
    auto wav = WavWriter::create(wav_path, {.channels = config.channels, .sample_rate_hz = config.sample_rate_hz},
                                 wav_data_limit_bytes);
    if (!wav) return util::fail(wav_error(wav.error()));
    std::filesystem::path events_path = stem_event_path(session_dir, config.label);
    auto events = BufferedFile::create(events_path);
    if (!events) return util::fail(RecorderError::io(events.error(), events_path));
    return StemWriter(std::move(config), std::move(wav_path), std::move(*wav), std::move(*events), counters);
}

RecorderResult<StemWriter> StemWriter::open(const SessionStemDeclaration& declaration,
                                            const std::filesystem::path& session_dir, StemFrameView first_frame,
                                            StemCounters& counters, std::uint64_t wav_data_limit_bytes) {
    auto config = establish_lineage(declaration, first_frame);
    if (!config) return util::fail(std::move(config.error()));
    return open(std::move(*config), session_dir, counters, wav_data_limit_bytes);
}

RecorderResult<void> StemWriter::write_frame(StemFrameView frame) {
    return observe_and_write_frame(state_, config_, frame, wav_, events_, *counters_);
}

RecorderResult<StemWorkerReport> StemWriter::finish() && {
    if (auto closed = events_.close(); !closed) return util::fail(RecorderError::io(closed.error(), events_.path()));
    if (auto sealed = wav_.seal(); !sealed) return util::fail(wav_error(sealed.error()));
    // The contents are final once sealed, so the checksum reads them back (from the page cache,
    // hashing on this thread) while a helper waits for the device to take them; without a helper
    // the two run one after the other. A failed sync still outranks a failed read-back.
    std::optional<util::Result<void, WavError>> finalized;
    auto syncer = util::NamedThread::spawn(std::string(wav_sync_thread_name),
                                           [this, &finalized] { finalized.emplace(std::move(wav_).finalize()); });
    if (!syncer) finalized.emplace(std::move(wav_).finalize());
    auto checksum = checksum_fnv1a64(wav_path_);
    if (syncer) {
        if (auto joined = syncer->join(); !joined) return util::fail(wav_error(WavError{joined.error().message}));
    }
    if (!*finalized) return util::fail(wav_error(finalized->error()));
    return report(std::move(checksum));
}

RecorderResult<StemWorkerReport> StemWriter::salvage() && {
    if (events_.is_open()) (void)events_.close();
    // What a failed write left in the buffer never reached the file: the pieces it held are taken
    // back, and whatever of them did reach it is cut off, so the counts describe the file.
    const std::uint64_t on_disk = wav_.flush_for_abandon();
    const std::uint64_t align = block_align(wav_.format());
    std::optional<std::uint64_t> kept = state_.keep_what_reached(on_disk, align, config_.sample_rate_hz);
    wav_.abandon(kept.value_or(on_disk));
    // A header the disk would not let take the new sizes keeps the ones it took last, and a reader
    // of the file gets only the audio they cover: that is what the stem has written.
    if (kept && wav_.declared_data_bytes() < *kept) {
        kept = state_.keep_what_reached(wav_.declared_data_bytes(), align, config_.sample_rate_hz);
    }
    if (!kept) return util::fail(RecorderError(err::Wav{"the written audio cannot be told apart from what was lost"}));
    return report(checksum_fnv1a64(wav_path_));
}

RecorderResult<StemWorkerReport> StemWriter::report(RecorderResult<std::string> checksum) {
    std::error_code size_error;
    const std::uintmax_t wav_bytes = std::filesystem::file_size(wav_path_, size_error);
    if (size_error) return util::fail(RecorderError::io(size_error, wav_path_));
    if (!checksum) return util::fail(checksum.error());
    return StemWorkerReport{.first_timestamp_ns = state_.first_timestamp_ns,
                            .final_timestamp_ns = state_.expected_next_timestamp_ns,
                            .discontinuities = std::move(state_.discontinuities),
                            .discontinuities_left_out = state_.discontinuities_left_out,
                            .checksum = std::move(*checksum),
                            .written_frames = state_.written_frames,
                            .silence_filled_samples = state_.silence_filled_samples,
                            .stale_frames = state_.stale_frames,
                            .wav_bytes = wav_bytes};
}

}  // namespace tindervox::recording
