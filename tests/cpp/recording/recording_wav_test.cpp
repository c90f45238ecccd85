// The stem WAV writer: exact header bytes, samples readable by an independent reader, valid sizes
// after a drop or a refused write, and silence written without allocating.
#include <algorithm>
#include <array>
#include <fstream>
#include <utility>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sndfile.h>

#if defined(__linux__)
#include <sys/inotify.h>
#include <unistd.h>
#endif

#include "engine/recording/wav_writer.h"
#include "recording_test_support.h"
#include "support/alloc_counter.h"

namespace tindervox::recording {
namespace {

using test::read_file;
using test::read_wav_with_sndfile;
using test::ScratchDirectory;

std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) out.push_back(static_cast<char>(v));
    return out;
}

std::string le_floats(std::initializer_list<float> values) {
    std::string out;
    for (float v : values) {
        std::uint32_t bits;
        std::memcpy(&bits, &v, 4);
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((bits >> (8 * i)) & 0xFF));
    }
    return out;
}

// Written out field by field from the format description, not from the writer.
std::string golden_header(int channels_lo, std::initializer_list<int> byte_rate, int block_align, int mask,
                          std::initializer_list<int> riff_size, std::initializer_list<int> data_size) {
    return "RIFF" + bytes(riff_size) + "WAVE" + "fmt " + bytes({40, 0, 0, 0}) + bytes({0xFE, 0xFF}) +
           bytes({channels_lo, 0}) + bytes({0x80, 0xBB, 0x00, 0x00}) /* 48000 */ + bytes(byte_rate) +
           bytes({block_align, 0}) + bytes({32, 0}) + bytes({22, 0}) + bytes({32, 0}) + bytes({mask, 0, 0, 0}) +
           bytes({0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}) +
           "data" + bytes(data_size);
}

TEST(RecordingWav, MonoFileHasGoldenBytes) {
    ScratchDirectory dir;
    const auto path = dir.path() / "mono.wav";
    auto writer = WavWriter::create(path, {.channels = 1, .sample_rate_hz = 48000});
    ASSERT_TRUE(writer) << writer.error().message;
    ASSERT_TRUE(writer->write_samples(std::vector<float>{1.0f, -0.5f, 0.25f}));
    ASSERT_TRUE(std::move(*writer).finalize());

    const std::string expected = golden_header(1, {0x00, 0xEE, 0x02, 0x00} /* 192000 */, 4, 0x1, {72, 0, 0, 0},
                                               {12, 0, 0, 0}) +
                                 le_floats({1.0f, -0.5f, 0.25f});
    EXPECT_EQ(read_file(path), expected);
}

TEST(RecordingWav, StereoFileHasGoldenBytes) {
    ScratchDirectory dir;
    const auto path = dir.path() / "stereo.wav";
    auto writer = WavWriter::create(path, {.channels = 2, .sample_rate_hz = 48000});
    ASSERT_TRUE(writer);
    ASSERT_TRUE(writer->write_samples(std::vector<float>{1.0f, -1.0f, 0.5f, -0.5f}));
    ASSERT_TRUE(std::move(*writer).finalize());

    const std::string expected = golden_header(2, {0x00, 0xDC, 0x05, 0x00} /* 384000 */, 8, 0x3, {76, 0, 0, 0},
                                               {16, 0, 0, 0}) +
                                 le_floats({1.0f, -1.0f, 0.5f, -0.5f});
    EXPECT_EQ(read_file(path), expected);
}

TEST(RecordingWav, HeaderOfEmptyStemAndChannelMaskCap) {
    const auto empty = wav_header({.channels = 1, .sample_rate_hz = 48000}, 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(empty.data()), empty.size()),
              golden_header(1, {0x00, 0xEE, 0x02, 0x00}, 4, 0x1, {60, 0, 0, 0}, {0, 0, 0, 0}));

    // Only 18 speaker positions exist; more channels keep the lowest 18 bits set.
    const auto wide = wav_header({.channels = 20, .sample_rate_hz = 8000}, 0);
    std::uint32_t mask = 0;
    std::memcpy(&mask, wide.data() + 40, 4);
    EXPECT_EQ(mask, 0x3FFFFu);
}

TEST(RecordingWav, IndependentReaderReadsSamplesBack) {
    ScratchDirectory dir;
    const auto path = dir.path() / "ramp.wav";
    std::vector<float> samples;
    for (int i = 0; i < 3000; ++i) samples.push_back(static_cast<float>(i) / 3000.0f - 0.5f);
    auto writer = WavWriter::create(path, {.channels = 2, .sample_rate_hz = 44100});
    ASSERT_TRUE(writer);
    // Uneven pieces cross the write buffer's boundary.
    ASSERT_TRUE(writer->write_samples(std::span(samples).first(998)));
    ASSERT_TRUE(writer->write_silence(4));
    ASSERT_TRUE(writer->write_samples(std::span(samples).subspan(998)));
    ASSERT_TRUE(std::move(*writer).finalize());

    auto read = read_wav_with_sndfile(path);
    EXPECT_EQ(read.info.channels, 2);
    EXPECT_EQ(read.info.samplerate, 44100);
    EXPECT_EQ(read.info.format, SF_FORMAT_WAVEX | SF_FORMAT_FLOAT);
    std::vector<float> expected(samples.begin(), samples.begin() + 998);
    expected.insert(expected.end(), 4, 0.0f);
    expected.insert(expected.end(), samples.begin() + 998, samples.end());
    EXPECT_EQ(read.samples, expected);
}

TEST(RecordingWav, DroppedWriterLeavesValidSizes) {
    ScratchDirectory dir;
    const auto path = dir.path() / "dropped.wav";
    {
        auto writer = WavWriter::create(path, {.channels = 1, .sample_rate_hz = 16000});
        ASSERT_TRUE(writer);
        ASSERT_TRUE(writer->write_samples(std::vector<float>(5000, 0.125f)));
    }
    const std::string file = read_file(path);
    ASSERT_EQ(file.size(), wav_header_bytes + 20000);
    std::uint32_t riff = 0, data = 0;
    std::memcpy(&riff, file.data() + 4, 4);
    std::memcpy(&data, file.data() + 64, 4);
    EXPECT_EQ(riff, file.size() - 8);
    EXPECT_EQ(data, 20000u);
    EXPECT_EQ(read_wav_with_sndfile(path).samples, std::vector<float>(5000, 0.125f));
}

// A sealed file is read back (for its checksum) before finalize: it must already be the final file.
// What is on disk reads as a WAV at every moment a process could be killed: the header is there
// from the start, and its sizes never claim more than reached the file. At 1 Hz each write holds ten
// seconds of audio, so each one reaches the file with the sizes that cover it.
TEST(RecordingWav, TheFileOnDiskIsAWavAfterEveryWrite) {
    ScratchDirectory dir;
    const auto path = dir.path() / "slow.wav";
    auto writer = WavWriter::create(path, {.channels = 1, .sample_rate_hz = 1});
    ASSERT_TRUE(writer) << writer.error().message;
    const std::vector<float> frame(10, 0.5f);
    for (int i = 0; i <= 450; ++i) {  // 18 KB: across the first two write buffers and into the third
        SCOPED_TRACE(i);
        const std::string wav = read_file(path);
        ASSERT_GE(wav.size(), wav_header_bytes);
        EXPECT_EQ(wav.substr(0, 4), "RIFF");
        EXPECT_EQ(wav.substr(8, 8), "WAVEfmt ");
        EXPECT_EQ(wav.substr(60, 4), "data");
        std::uint32_t riff = 0, data = 0;
        std::memcpy(&riff, wav.data() + 4, 4);
        std::memcpy(&data, wav.data() + 64, 4);
        EXPECT_EQ(riff, data + wav_header_bytes - 8);
        EXPECT_LE(data, wav.size() - wav_header_bytes);
        EXPECT_EQ(data, static_cast<std::uint32_t>(i) * 40);
        if (i < 450) {
            ASSERT_TRUE(writer->write_samples(frame));
        }
    }
    EXPECT_EQ(std::filesystem::file_size(path), wav_header_bytes + 450 * 40);
}

// What the header's sizes cover is on disk at least once per second of audio, whatever the rate:
// the file of a process killed while its writer sits idle, read here while the writer lives, holds
// every sample but those of the last second, each one as written.
void expect_all_but_the_last_second_on_disk(WavFormat format) {
    SCOPED_TRACE(fmt::format("{} Hz, {} channels", format.sample_rate_hz, format.channels));
    ScratchDirectory dir;
    const auto path = dir.path() / "low.wav";
    auto writer = WavWriter::create(path, format);
    ASSERT_TRUE(writer) << writer.error().message;
    // 20 ms frames (one sample frame at 1 Hz), 20 s of audio; every sample its own value.
    const std::size_t frame_samples = std::max<std::size_t>(1, format.sample_rate_hz / 50) * format.channels;
    const std::size_t second_bytes = std::size_t{format.sample_rate_hz} * format.channels * 4;
    const int frames = format.sample_rate_hz == 1 ? 20 : 20 * 50;
    std::vector<float> written;
    for (int i = 0; i < frames; ++i) {
        std::vector<float> frame(frame_samples);
        for (std::size_t k = 0; k < frame.size(); ++k) frame[k] = static_cast<float>(written.size() + k + 1);
        written.insert(written.end(), frame.begin(), frame.end());
        ASSERT_TRUE(writer->write_samples(frame));
        if (format.sample_rate_hz > 150 && i % 50 != 49) continue;
        SCOPED_TRACE(i);
        const std::string wav = read_file(path);
        ASSERT_GE(wav.size(), wav_header_bytes);
        std::uint32_t riff = 0, data = 0;
        std::memcpy(&riff, wav.data() + 4, 4);
        std::memcpy(&data, wav.data() + 64, 4);
        EXPECT_EQ(riff, data + wav_header_bytes - 8);
        ASSERT_LE(data, wav.size() - wav_header_bytes);
        ASSERT_LT(written.size() * 4 - data, second_bytes) << "the file lacks more than its last second";
        ASSERT_EQ(std::memcmp(wav.data() + wav_header_bytes, written.data(), data), 0) << "the samples differ";
    }
}

TEST(RecordingWav, TheFileOnDiskHoldsAllButTheLastSecondAtAnyRate) {
    const std::initializer_list<WavFormat> formats = {{1, 1}, {1, 150}, {1, 1000}, {2, 1000}, {1, 48000}};
    for (const WavFormat format : formats) {
        expect_all_but_the_last_second_on_disk(format);
    }
}

#if defined(__linux__)
// The stem's name never stands for a file without its whole header: the file reaches that name by a
// rename once the header is in it, never by being created there empty. A stale file under the
// temporary name does not stop it.
TEST(RecordingWav, TheStemsNameAppearsOnlyWithAWholeHeader) {
    ScratchDirectory dir;
    const auto path = dir.path() / "voice.wav";
    {
        std::ofstream stale(dir.path() / "voice.wav.next");
        stale << "torn";
    }
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, dir.path().c_str(), IN_CREATE | IN_MOVED_TO), 0);
    auto writer = WavWriter::create(path, {.channels = 1, .sample_rate_hz = 48000});
    ASSERT_TRUE(writer) << writer.error().message;

    std::vector<std::pair<std::uint32_t, std::string>> events;
    alignas(inotify_event) std::array<char, 4096> buffer{};
    for (ssize_t n; (n = ::read(watch, buffer.data(), buffer.size())) > 0;) {
        for (ssize_t at = 0; at < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + at);
            if (event->len > 0) events.emplace_back(event->mask & (IN_CREATE | IN_MOVED_TO), event->name);
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
    ::close(watch);
    for (const auto& [mask, name] : events) EXPECT_FALSE(mask == IN_CREATE && name == "voice.wav") << "created empty";
    EXPECT_NE(std::find(events.begin(), events.end(), std::pair<std::uint32_t, std::string>{IN_MOVED_TO, "voice.wav"}),
              events.end());
    EXPECT_EQ(read_file(path).size(), wav_header_bytes);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "voice.wav.next"));
}
#endif

TEST(RecordingWav, SealedFileIsFinalBeforeItIsFinalized) {
    ScratchDirectory dir;
    const auto path = dir.path() / "sealed.wav";
    auto writer = WavWriter::create(path, {.channels = 2, .sample_rate_hz = 48000});
    ASSERT_TRUE(writer);
    ASSERT_TRUE(writer->write_samples(std::vector<float>{1.0f, -1.0f, 0.5f, -0.5f}));
    ASSERT_TRUE(writer->seal());
    const std::string expected = golden_header(2, {0x00, 0xDC, 0x05, 0x00} /* 384000 */, 8, 0x3, {76, 0, 0, 0},
                                               {16, 0, 0, 0}) +
                                 le_floats({1.0f, -1.0f, 0.5f, -0.5f});
    EXPECT_EQ(read_file(path), expected);

    const auto late = writer->write_samples(std::vector<float>{0.0f, 0.0f});
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().message, "the file is already finalized");
    EXPECT_FALSE(writer->seal());
    ASSERT_TRUE(std::move(*writer).finalize());
    EXPECT_EQ(read_file(path), expected);
}

TEST(RecordingWav, WriteThatWouldPassTheLimitFailsAndKeepsAValidFile) {
    ScratchDirectory dir;
    const auto path = dir.path() / "limit.wav";
    {
        // A lowered limit stands in for the 4 GiB of the size fields; it is rounded to whole frames.
        auto writer = WavWriter::create(path, {.channels = 2, .sample_rate_hz = 8000}, 8 * 10 + 3);
        ASSERT_TRUE(writer);
        EXPECT_EQ(writer->data_limit_bytes(), 80u);
        ASSERT_TRUE(writer->write_samples(std::vector<float>(16, 0.5f)));
        auto refused = writer->write_samples(std::vector<float>(6, 0.25f));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message, "stem data would pass the WAV size limit of 80 bytes");
        auto refused_silence = writer->write_silence(6);
        ASSERT_FALSE(refused_silence);
        ASSERT_TRUE(writer->write_samples(std::vector<float>(4, 0.25f)));  // exactly up to the limit
        EXPECT_EQ(writer->data_bytes(), 80u);
    }
    std::vector<float> expected(16, 0.5f);
    expected.insert(expected.end(), 4, 0.25f);
    EXPECT_EQ(read_wav_with_sndfile(path).samples, expected);
}

TEST(RecordingWav, DefaultLimitIsTheLargestWholeFrameCountTheSizeFieldsHold) {
    ScratchDirectory dir;
    auto mono = WavWriter::create(dir.path() / "a.wav", {.channels = 1, .sample_rate_hz = 48000});
    auto five = WavWriter::create(dir.path() / "b.wav", {.channels = 5, .sample_rate_hz = 48000});
    auto raised = WavWriter::create(dir.path() / "c.wav", {.channels = 1, .sample_rate_hz = 48000}, 1ull << 40);
    ASSERT_TRUE(mono && five && raised);
    // 60 header bytes count inside the RIFF size; the rest is cut to whole sample frames.
    EXPECT_EQ(mono->data_limit_bytes(), 0xFFFFFFFFull - 63);
    EXPECT_EQ(five->data_limit_bytes(), 0xFFFFFFFFull - 75);
    EXPECT_EQ(raised->data_limit_bytes(), mono->data_limit_bytes());
}

TEST(RecordingWav, SilenceIsWrittenWithoutAllocating) {
    ScratchDirectory dir;
    const auto path = dir.path() / "silence.wav";
    auto writer = WavWriter::create(path, {.channels = 1, .sample_rate_hz = 48000});
    ASSERT_TRUE(writer);
    {
        tindervox::test::AllocationScope scope;
        ASSERT_TRUE(writer->write_silence(1'000'000));
        EXPECT_EQ(scope.allocations(), 0u);
    }
    ASSERT_TRUE(std::move(*writer).finalize());
    const std::string file = read_file(path);
    ASSERT_EQ(file.size(), wav_header_bytes + 4'000'000);
    EXPECT_EQ(file.find_first_not_of('\0', wav_header_bytes), std::string::npos);
}

TEST(RecordingWav, RefusesWhatTheHeaderCannotDescribe) {
    ScratchDirectory dir;
    struct Case {
        WavFormat format;
        const char* message;
    };
    const Case cases[] = {
        {{.channels = 0, .sample_rate_hz = 48000}, "channel count must be non-zero"},
        {{.channels = 1, .sample_rate_hz = 0}, "sample rate must be non-zero"},
        {{.channels = 255, .sample_rate_hz = 4'300'000}, "4300000 Hz with 255 channels does not fit the byte rate field"},
    };
    for (const Case& c : cases) {
        auto writer = WavWriter::create(dir.path() / "bad.wav", c.format);
        ASSERT_FALSE(writer);
        EXPECT_EQ(writer.error().message, c.message);
    }
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "bad.wav"));

    auto stereo = WavWriter::create(dir.path() / "s.wav", {.channels = 2, .sample_rate_hz = 48000});
    ASSERT_TRUE(stereo);
    auto misaligned = stereo->write_samples(std::vector<float>(3, 0.0f));
    ASSERT_FALSE(misaligned);
    EXPECT_EQ(misaligned.error().message, "3 samples do not fill whole frames of 2 channels");

    const std::filesystem::path absent = dir.path() / "no-such-dir" / "x.wav";
    auto missing = WavWriter::create(absent, {.channels = 1, .sample_rate_hz = 48000});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, absent.string() + ": No such file or directory");
}

}  // namespace
}  // namespace tindervox::recording
