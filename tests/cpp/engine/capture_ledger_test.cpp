// A microphone recorded directly: every frame the simulated device delivered is in the stem's file
// or counted against the stem, whichever way the session ends, with the reader starved of the
// processor, with more buffers than the hand-off to the reader holds, and with the device's
// latency stamping its first frames before the recording began. What the test expects comes from
// the buffers it had the device deliver and the file's bytes.
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "capture/backend_test_support.h"
#include "engine/capture/backend/input_source.h"
#include "engine/runtime/plan/recording_declaration.h"
#include "engine/session_engine/session.h"
#include "tests/cpp/engine/start_fixtures.h"
#include "tests/cpp/support/scratch_directory.h"

namespace tindervox::session::lifecycle::running::testing::facade {
namespace {

constexpr std::uint64_t kFrame = 480;  // 10 ms at 48 kHz: one buffer of the device, one frame
constexpr std::uint64_t kFrameNs = 10'000'000;

bool succeeded(const SessionStopOutcome& o) {
    return o.capture_finalization_failures_total == 0 && o.operator_finalization_failures_total == 0 &&
           o.endpoint_finalization_failures_total == 0 && o.runtime_failures_total == 0 &&
           o.lineage_failures_total == 0 && o.source_send_rejections_total == 0 && !o.runtime_worker_panicked;
}

enum class Ending { Stop, Cancel, Release };

const char* name(Ending ending) {
    switch (ending) {
        case Ending::Stop: return "stop";
        case Ending::Cancel: return "cancel";
        case Ending::Release: return "release";
    }
    return "?";
}

// What one round left: the frames of the stem's file, those the manifest counts against it, and
// the verdicts.
struct Round {
    std::uint64_t written = 0;
    std::uint64_t counted = 0;
    bool complete = false;
    std::optional<bool> success;
    std::string errors;
};

class CaptureLedgerTest : public capture::test::SimulatedHostTest {
protected:
    void SetUp() override {
        SimulatedHostTest::SetUp();
        host().set_os_version({14, 4, 0});
    }
    void TearDown() override {
        capture::platform::macos::input::testing::hold_microphone_readers(false);
        SimulatedHostTest::TearDown();
    }

    void add_microphone(std::uint32_t latency_frames = 0) {
        platform::vhost::MicrophoneConfig mic;
        mic.uid = "mic";
        mic.name = "mic";
        mic.formats = {{48000, 1, platform::SampleFormat::f32}};
        mic.buffer_frames = kFrame;
        mic.latency_frames = latency_frames;
        mic.signal = platform::vhost::RampSignal{};
        ASSERT_TRUE(host().add_microphone(std::move(mic)));
        ASSERT_TRUE(host().set_default_input("mic"));
        ASSERT_TRUE(host().use_manual_clock(1'000'000'000));
        clock_began_ = std::chrono::steady_clock::now();
        clock_moved_ns_ = 0;
    }

    // The device's clock, moved on by hand, kept a little ahead of the real one between sessions:
    // a session takes its own time from the real clock, and a device clock behind it would stamp
    // its frames before the session began.
    void keep_clock_ahead() {
        const auto real_ns = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - clock_began_)
                .count());
        const std::uint64_t due = real_ns + 100'000'000;
        if (due > clock_moved_ns_) {
            EXPECT_TRUE(host().advance_clock(due - clock_moved_ns_));
            clock_moved_ns_ = due;
        }
    }

    void advance(std::uint64_t frames) {
        for (std::uint64_t i = 0; i < frames; ++i) EXPECT_TRUE(host().advance_clock(kFrameNs));
        clock_moved_ns_ += frames * kFrameNs;
    }

    // Each `before` buffer delivered one at a time with the reader keeping up (waited for), then
    // `burst` of them with the reader held off, then the ending.
    Round run(Ending ending, std::uint64_t before, std::uint64_t burst) {
        keep_clock_ahead();
        SessionBuilder settings;
        settings.recording_root = scratch_.path() / name(ending);
        settings.frame_duration = AudioFrameDuration::Ms10;
        Session s = std::move(settings).build();
        must(runtime::plan::record(must(s.capture(declaration::selector::Microphone{})), "mic"));
        auto running = std::move(s).start_cancellable({});
        if (!running) throw std::logic_error(running.error().message());

        // The device delivers a buffer each 10 ms, as a real one does: the engine keeps pace with a
        // device, not with a clock that races ahead of it (a stem's writer that falls behind one
        // drops what its queue cannot hold, and says so).
        const auto paced_from = std::chrono::steady_clock::now();
        for (std::uint64_t i = 0; i < before; ++i) {
            advance(1);
            wait_for_reader(*running, i + 1);
            std::this_thread::sleep_until(paced_from + std::chrono::nanoseconds((i + 1) * kFrameNs));
        }
        capture::platform::macos::input::testing::hold_microphone_readers(true);
        advance(burst);

        std::optional<::tindervox::RunningSession> session(std::move(*running));
        Round round;
        if (ending == Ending::Stop) round.success = succeeded(session->stop().outcome);
        if (ending == Ending::Cancel) round.success = succeeded(session->cancel().outcome);
        session.reset();
        read(scratch_.path() / name(ending), round);
        return round;
    }

    // Waits until the microphone's reader has taken `buffers` of the device's buffers, however long
    // a busy machine keeps it from running: the burst must find the hand-off empty.
    static void wait_for_reader(const ::tindervox::RunningSession& session, std::uint64_t buffers) {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (;;) {
            const auto metrics = session.metrics_snapshot();
            if (metrics && metrics->sources.size() == 1 &&
                metrics->sources.front().capture.backend.capture_buffers_handed_on_total >= buffers) {
                return;
            }
            if (std::chrono::steady_clock::now() > give_up) {
                ADD_FAILURE() << "the reader took fewer than " << buffers << " buffers in 30 s";
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    // The stem's file and the manifest of the one session under `root`.
    static void read(const std::filesystem::path& root, Round& round) {
        std::filesystem::path dir;
        for (const auto& entry : std::filesystem::directory_iterator(root)) dir = entry.path();
        std::ifstream manifest_file(dir / "manifest.json");
        const nlohmann::json manifest = nlohmann::json::parse(manifest_file);
        const nlohmann::json& stem = manifest.at("stems").at(0);
        round.complete = stem.at("finalization_state") == "complete";
        // One error can tell several losses of the stem, joined by "; ".
        const std::regex counted(R"((?:^|; )stem 'mic' (?:missed|dropped|rejected) (\d+) frames)");
        for (const auto& error : manifest.at("errors")) {
            const std::string text = error.get<std::string>();
            round.errors += text + " | ";
            for (auto found = std::sregex_iterator(text.begin(), text.end(), counted); found != std::sregex_iterator();
                 ++found) {
                round.counted += std::stoull((*found)[1].str());
            }
        }
        std::ifstream in(dir / stem.at("wav_path").get<std::string>(), std::ios::binary);
        if (!in) return;  // a stem that never received a frame has no file
        const std::string wav{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        std::uint32_t data_bytes = 0;
        std::memcpy(&data_bytes, wav.data() + 64, 4);
        EXPECT_EQ(wav.size(), 68u + data_bytes);
        EXPECT_EQ(data_bytes % (4 * kFrame), 0u) << "whole frames";
        round.written = data_bytes / (4 * kFrame);
    }

    ::tindervox::test::ScratchDirectory scratch_{"tdv-capture-ledger"};
    std::chrono::steady_clock::time_point clock_began_;
    std::uint64_t clock_moved_ns_ = 0;
};

// The reader held off while the device delivers a few buffers (fewer than the hand-off holds), or
// more than the hand-off holds (one more is held back for want of room, the rest are lost), then
// the session ends: a stop writes everything the device delivered but what the hand-off lost, which
// counts against the stem; a cancel or a release may discard what is still on its way, counted.
TEST_F(CaptureLedgerTest, EveryBufferTheDeviceDeliveredIsWrittenOrCountedHoweverTheSessionEnds) {
    add_microphone();
    struct Case {
        std::uint64_t burst;
        // What the hand-off lost: all but the 8 its ring holds and the one held back.
        std::uint64_t lost;
    };
    for (const Case c : {Case{5, 0}, Case{9, 0}, Case{20, 11}}) {
        for (const Ending ending : {Ending::Stop, Ending::Cancel, Ending::Release}) {
            SCOPED_TRACE(::testing::Message() << name(ending) << ", a burst of " << c.burst);
            std::filesystem::remove_all(scratch_.path() / name(ending));
            const Round round = run(ending, 10, c.burst);
            capture::platform::macos::input::testing::hold_microphone_readers(false);
            const std::uint64_t delivered = 10 + c.burst;
            EXPECT_EQ(round.written + round.counted, delivered) << round.errors;
            if (ending != Ending::Cancel) {
                EXPECT_EQ(round.written, delivered - c.lost) << round.errors;
            }
            EXPECT_EQ(round.complete, round.counted == 0) << round.errors;
            if (ending == Ending::Stop) {
                EXPECT_EQ(*round.success, c.lost == 0) << round.errors;
            }
        }
    }
}

// A device whose latency stamps its first half second before the recording began: those frames
// are rejected as stale, and say so, as any stem's would.
TEST_F(CaptureLedgerTest, StaleFramesOfACapturedStemCountAgainstIt) {
    add_microphone(24000);
    const Round round = run(Ending::Stop, 100, 0);
    EXPECT_GT(round.counted, 0u) << round.errors;
    EXPECT_EQ(round.written + round.counted, 100u) << round.errors;
    EXPECT_FALSE(round.complete);
    EXPECT_FALSE(*round.success);
    EXPECT_NE(round.errors.find("frames as stale"), std::string::npos) << round.errors;
}

}  // namespace
}  // namespace tindervox::session::lifecycle::running::testing::facade
