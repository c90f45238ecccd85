// The stem WAV writer. Sizes are patched in place so the file is valid whenever the writer ends.
#include "engine/recording/wav_writer.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <utility>

#include "engine/util/saturating.h"

namespace tindervox::recording {

namespace {

// Everything the RIFF size counts besides the sample data.
constexpr std::uint32_t riff_overhead_bytes = wav_header_bytes - 8;

// KSDATAFORMAT_SUBTYPE_IEEE_FLOAT as stored on disk.
constexpr std::array<std::uint8_t, 16> ieee_float_guid = {0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                                          0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

class HeaderBytes {
public:
    void text(const char (&four)[5]) {
        for (int i = 0; i < 4; ++i) put(static_cast<std::uint8_t>(four[i]));
    }
    void u16(std::uint16_t v) {
        put(static_cast<std::uint8_t>(v));
        put(static_cast<std::uint8_t>(v >> 8));
    }
    void u32(std::uint32_t v) {
        for (int shift = 0; shift < 32; shift += 8) put(static_cast<std::uint8_t>(v >> shift));
    }
    void raw(std::span<const std::uint8_t> bytes) {
        for (auto b : bytes) put(b);
    }
    [[nodiscard]] const std::array<std::byte, wav_header_bytes>& bytes() const noexcept { return out_; }

private:
    void put(std::uint8_t b) { out_[at_++] = std::byte{b}; }
    std::array<std::byte, wav_header_bytes> out_{};
    std::size_t at_ = 0;
};

std::array<std::byte, 4> le32(std::uint32_t v) {
    return {std::byte(v & 0xFF), std::byte((v >> 8) & 0xFF), std::byte((v >> 16) & 0xFF), std::byte(v >> 24)};
}

// Every failure of the file names it.
WavError os_wav_error(std::error_code error, const std::filesystem::path& path) {
    return WavError{fmt::format("{}: {}", path.string(), error.message())};
}

}  // namespace

util::Result<void, WavError> check_wav_format(WavFormat format) {
    if (format.channels == 0) return util::fail(WavError{"channel count must be non-zero"});
    if (format.sample_rate_hz == 0) return util::fail(WavError{"sample rate must be non-zero"});
    if (block_align(format) > 0xFFFF) {
        return util::fail(WavError{fmt::format("{} channels do not fit the block align field", format.channels)});
    }
    if (std::uint64_t{format.sample_rate_hz} * block_align(format) > 0xFFFF'FFFFull) {
        return util::fail(WavError{fmt::format("{} Hz with {} channels does not fit the byte rate field",
                                               format.sample_rate_hz, format.channels)});
    }
    return {};
}

std::array<std::byte, wav_header_bytes> wav_header(WavFormat format, std::uint32_t data_bytes) {
    const auto align = static_cast<std::uint16_t>(block_align(format));
    const unsigned mask_bits = std::min<unsigned>(format.channels, 18);
    HeaderBytes h;
    h.text("RIFF");
    h.u32(util::saturating_add(data_bytes, riff_overhead_bytes));
    h.text("WAVE");
    h.text("fmt ");
    h.u32(40);
    h.u16(0xFFFE);
    h.u16(format.channels);
    h.u32(format.sample_rate_hz);
    h.u32(format.sample_rate_hz * std::uint32_t{align});
    h.u16(align);
    h.u16(32);
    h.u16(22);
    h.u16(32);
    h.u32((std::uint32_t{1} << mask_bits) - 1);
    h.raw(ieee_float_guid);
    h.text("data");
    h.u32(data_bytes);
    return h.bytes();
}

util::Result<WavWriter, WavError> WavWriter::create(const std::filesystem::path& path, WavFormat format,
                                                    std::uint64_t data_limit_bytes) {
    if (auto checked = check_wav_format(format); !checked) return util::fail(checked.error());
    // The header is written under a temporary name and the file renamed into place with it, so
    // that no instant shows a file at `path` without a whole header: the file of a process killed
    // at any moment reads as a WAV, and every later size update patches a header that is there.
    std::filesystem::path temporary = path;
    temporary += ".next";
    std::error_code ignored;
    std::filesystem::remove(temporary, ignored);
    auto file = BufferedFile::create_new(temporary);
    if (!file) return util::fail(os_wav_error(file.error(), path));
    const std::uint64_t align = block_align(format);
    const std::uint64_t limit = std::min(data_limit_bytes, wav_max_data_bytes) / align * align;
    WavWriter writer(path, format, limit, std::move(*file));
    auto written = writer.file_.write(wav_header(format, 0));
    if (written) written = writer.file_.flush();
    if (written && std::rename(temporary.c_str(), path.c_str()) != 0) written = util::fail(last_os_error());
    if (!written) {
        // A stem without its header is no WAV file: nothing is left rather than a broken one.
        (void)writer.file_.close();
        std::filesystem::remove(temporary, ignored);
        return util::fail(os_wav_error(written.error(), path));
    }
    return writer;
}

WavWriter::WavWriter(std::filesystem::path path, WavFormat format, std::uint64_t data_limit_bytes, BufferedFile file)
    : path_(std::move(path)),
      format_(format),
      data_limit_bytes_(data_limit_bytes),
      bytes_per_second_(std::uint64_t{format.sample_rate_hz} * block_align(format)),
      file_(std::move(file)) {}

WavWriter& WavWriter::operator=(WavWriter&& other) noexcept {
    if (this != &other) {
        abandon();
        path_ = std::move(other.path_);
        format_ = other.format_;
        data_limit_bytes_ = other.data_limit_bytes_;
        data_bytes_ = other.data_bytes_;
        sized_at_bytes_ = other.sized_at_bytes_;
        declared_data_bytes_ = other.declared_data_bytes_;
        header_updates_ = other.header_updates_;
        bytes_per_second_ = other.bytes_per_second_;
        file_ = std::move(other.file_);
        sealed_ = other.sealed_;
        finalized_ = other.finalized_;
    }
    return *this;
}

WavWriter::~WavWriter() { abandon(); }

void WavWriter::abandon(std::uint64_t keep_data_bytes) noexcept {
    if (finalized_ || !file_.is_open()) return;
    if (file_.bytes_written() < wav_header_bytes) {
        // Only a file whose header failed to reach it; it is removed when that happens.
        (void)file_.close();
        return;
    }
    (void)file_.flush();
    if (!write_sizes(keep_data_bytes)) {
        // The header keeps the sizes it took last (a disk that refuses to rewrite it), and they
        // are all a reader goes by: what lies past the audio they cover is cut off, as far as the
        // disk allows, so that the file ends where its audio does.
        (void)file_.truncate(wav_header_bytes + declared_data_bytes_);
    }
    (void)file_.close();
}

std::uint64_t WavWriter::flush_for_abandon() noexcept {
    if (!finalized_ && file_.is_open()) (void)file_.flush();
    return whole_frames_on_disk();
}

util::Result<void, WavError> WavWriter::fail_with(std::error_code error) {
    return util::fail(os_wav_error(error, path_));
}

util::Result<void, WavError> WavWriter::reserve(std::uint64_t samples) {
    if (sealed_ || finalized_ || !file_.is_open()) return util::fail(WavError{"the file is already finalized"});
    if (samples % format_.channels != 0) {
        return util::fail(WavError{fmt::format("{} samples do not fill whole frames of {} channels", samples,
                                               format_.channels)});
    }
    const std::uint64_t bytes = util::saturating_mul(samples, wav_bytes_per_sample);
    if (bytes > data_limit_bytes_ - data_bytes_) {
        return util::fail(WavError{fmt::format("stem data would pass the WAV size limit of {} bytes",
                                               data_limit_bytes_)});
    }
    data_bytes_ += bytes;
    return {};
}

util::Result<void, WavError> WavWriter::write_samples(std::span<const float> samples) {
    if (auto reserved = reserve(samples.size()); !reserved) return reserved;
    if constexpr (std::endian::native == std::endian::little) {
        if (auto written = file_.write(std::as_bytes(samples)); !written) return fail_with(written.error());
    } else {
        for (float sample : samples) {
            auto bytes = le32(std::bit_cast<std::uint32_t>(sample));
            if (auto written = file_.write(bytes); !written) return fail_with(written.error());
        }
    }
    return keep_sizes_current();
}

util::Result<void, WavError> WavWriter::write_silence(std::uint64_t samples) {
    if (auto reserved = reserve(samples); !reserved) return reserved;
    // Positive zero is all zero bits in IEEE 754.
    if (auto written = file_.write_zeros(samples * wav_bytes_per_sample); !written) return fail_with(written.error());
    return keep_sizes_current();
}

std::uint64_t WavWriter::whole_frames_on_disk() const noexcept {
    const std::uint64_t on_disk = util::saturating_sub<std::uint64_t>(file_.bytes_written(), wav_header_bytes);
    const std::uint64_t align = block_align(format_);
    return std::min(on_disk, data_limit_bytes_) / align * align;
}

IoResult WavWriter::write_header_sizes(std::uint64_t data_bytes) {
    // The whole header in one write, so that its two sizes change together: a process killed at
    // any moment leaves them agreeing.
    if (auto sized = file_.write_at(0, wav_header(format_, static_cast<std::uint32_t>(data_bytes))); !sized) {
        return sized;
    }
    sized_at_bytes_ = file_.bytes_written();
    declared_data_bytes_ = data_bytes;
    ++header_updates_;
    return {};
}

util::Result<void, WavError> WavWriter::keep_sizes_current() {
    // Counted in what the writer took, not in what reached the file: at a low rate the buffer holds
    // more than a second of audio, so the buffer goes to the file with the sizes. The header reached
    // the file when it was created, so the sizes only ever cover what is there.
    const std::uint64_t taken = util::saturating_add<std::uint64_t>(wav_header_bytes, data_bytes_);
    if (taken < util::saturating_add(sized_at_bytes_, bytes_per_second_)) return {};
    if (auto flushed = file_.flush(); !flushed) return fail_with(flushed.error());
    if (auto sized = write_header_sizes(whole_frames_on_disk()); !sized) return fail_with(sized.error());
    return {};
}

IoResult WavWriter::write_sizes(std::uint64_t keep_data_bytes) {
    const std::uint64_t on_disk = util::saturating_sub<std::uint64_t>(file_.bytes_written(), wav_header_bytes);
    const std::uint64_t align = block_align(format_);
    const std::uint64_t whole = std::min(whole_frames_on_disk(), keep_data_bytes / align * align);
    // In the order that never lets the header declare more than the file holds, should the
    // process end between the two steps: the cut after the header that shrinks, before the one
    // that grows.
    const bool shrinks = whole < declared_data_bytes_;
    if (shrinks) {
        if (auto sized = write_header_sizes(whole); !sized) return sized;
    }
    if (whole != on_disk) {
        if (auto cut = file_.truncate(wav_header_bytes + whole); !cut) return cut;
    }
    if (shrinks) return {};
    return write_header_sizes(whole);
}

util::Result<void, WavError> WavWriter::seal() {
    if (sealed_ || finalized_ || !file_.is_open()) return util::fail(WavError{"the file is already finalized"});
    if (auto flushed = file_.flush(); !flushed) return fail_with(flushed.error());
    if (auto sized = write_sizes(); !sized) return fail_with(sized.error());
    file_.start_writeback();
    sealed_ = true;
    return {};
}

util::Result<void, WavError> WavWriter::finalize() && {
    if (finalized_ || !file_.is_open()) return util::fail(WavError{"the file is already finalized"});
    if (!sealed_) {
        if (auto sealed = seal(); !sealed) return sealed;
    }
    if (auto synced = file_.sync(); !synced) return fail_with(synced.error());
    if (auto closed = file_.close(); !closed) return fail_with(closed.error());
    finalized_ = true;
    return {};
}

}  // namespace tindervox::recording
