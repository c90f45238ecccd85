// A microphone recorded directly: every frame the simulated device delivered is in the stem's file
// or counted against the stem, whichever way the session ends, with the reader starved of the
// processor, with more buffers than the hand-off to the reader holds, and with the device's
// latency stamping its first frames before the recording began. What the test expects comes from
// the buffers it had the device deliver and the file's bytes.
#include <algorithm>
#include <atomic>
#include <csignal>
#include <chrono>
#include <cmath>
#include <vector>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "capture/backend_test_support.h"
#include "engine/capture/backend/input_source.h"
#include "engine/runtime/plan/recording_declaration.h"
#include "engine/session_engine/session.h"
#include "tests/cpp/engine/start_fixtures.h"
#include "tests/cpp/support/scratch_directory.h"

namespace {

// Holds every microphone reader where it stands, as a scheduler that starves it of the processor
// would, so that the device can fill the hand-off: each reader thread is sent a signal whose
// handler waits until the hold ends. The engine knows nothing of it.
class ReaderHold {
public:
    static void hold(bool on) {
        if (on) {
            install();
            held.store(true);
            int sent = 0;
            for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
                std::ifstream comm(task.path() / "comm");
                std::string name;
                std::getline(comm, name);
                // The kernel keeps 15 characters of a thread's name.
                if (name.rfind("tdv-input-read", 0) != 0) continue;
                const auto tid = static_cast<pid_t>(std::stol(task.path().filename().string()));
                if (::syscall(SYS_tgkill, ::getpid(), tid, signal()) == 0) ++sent;
            }
            EXPECT_GT(sent, 0) << "no microphone reader to hold";
            wait_for_parked(sent);
        } else if (held.exchange(false)) {
            wait_for_parked(0);
        }
    }

private:
    static int signal() { return SIGRTMIN + 4; }

    static void install() {
        static const bool installed = [] {
            struct sigaction action {};
            action.sa_handler = park;
            action.sa_flags = SA_RESTART;
            sigemptyset(&action.sa_mask);
            return ::sigaction(signal(), &action, nullptr) == 0;
        }();
        EXPECT_TRUE(installed);
    }

    static void park(int) {
        parked.fetch_add(1);
        while (held.load()) {
            const timespec nap{0, 1'000'000};
            ::nanosleep(&nap, nullptr);
        }
        parked.fetch_sub(1);
    }

    static void wait_for_parked(int count) {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (parked.load() != count) {
            if (std::chrono::steady_clock::now() > give_up) {
                ADD_FAILURE() << parked.load() << " microphone readers held, not " << count;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    static inline std::atomic<bool> held{false};
    static inline std::atomic<int> parked{0};
};

void hold_readers(bool hold) { ReaderHold::hold(hold); }

}  // namespace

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
    // Where the stem's first frame lies after the session's start, in samples.
    std::uint64_t first_at = 0;
    bool complete = false;
    std::optional<bool> success;
    std::string errors;
    std::vector<float> samples;
};

// The stem's samples read as the simulated microphone's ramp (sample n is at level n mod 65536):
// the runs of the device's audio and the silences between them
// (the last one after the audio is the stop's padding of its last frame).
struct RampRuns {
    // The ramp sample each run begins with, where it begins in the file and how long it is.
    struct Run {
        std::uint64_t first;
        std::uint64_t at;
        std::uint64_t length;
    };
    std::vector<Run> runs;
    bool unbroken = true;
};

RampRuns ramp_runs(const std::vector<float>& samples) {
    RampRuns out;
    const auto level = [](float v) { return static_cast<std::uint64_t>(std::lround(v * 32768.0f) + 32768); };
    for (std::uint64_t i = 0; i < samples.size(); ++i) {
        // The ramp passes through 0 once in 65536 samples: a lone zero inside a run is the ramp's.
        const bool silent = samples[i] == 0.0f && (out.runs.empty() || out.runs.back().at + out.runs.back().length != i ||
                                                   level(samples[i - 1]) % 65536 != 32767);
        if (silent) continue;
        if (!out.runs.empty() && out.runs.back().at + out.runs.back().length == i) {
            if ((level(samples[i]) + 65536 - level(samples[i - 1])) % 65536 != 1) out.unbroken = false;
            ++out.runs.back().length;
        } else {
            out.runs.push_back({level(samples[i]), i, 1});
        }
    }
    return out;
}

class CaptureLedgerTest : public capture::test::SimulatedHostTest {
protected:
    void SetUp() override {
        SimulatedHostTest::SetUp();
        host().set_os_version({14, 4, 0});
    }
    void TearDown() override {
        hold_readers(false);
        SimulatedHostTest::TearDown();
    }

    void add_microphone(std::uint32_t latency_frames = 0, std::uint32_t buffer_frames = kFrame) {
        platform::vhost::MicrophoneConfig mic;
        mic.uid = "mic";
        mic.name = "mic";
        mic.formats = {{48000, 1, platform::SampleFormat::f32}};
        mic.buffer_frames = buffer_frames;
        buffer_frames_ = buffer_frames;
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

    // `buffers` of the device's buffers, one cycle at a time.
    void advance(std::uint64_t buffers) {
        for (std::uint64_t i = 0; i < buffers; ++i) {
            // The device's deadlines are its sample times rounded to the nearest nanosecond.
            const auto at = [&](std::uint64_t n) { return (n * buffer_frames_ * 1'000'000'000 + 24'000) / 48'000; };
            const std::uint64_t before = at(buffers_delivered_);
            ++buffers_delivered_;
            const std::uint64_t after = at(buffers_delivered_);
            EXPECT_TRUE(host().advance_clock(after - before));
            clock_moved_ns_ += after - before;
        }
    }

    // Each `before` buffer delivered one at a time with the reader keeping up (waited for), then
    // `burst` of them with the reader held off, then the ending.
    Round run(Ending ending, std::uint64_t before, std::uint64_t burst, std::uint64_t after = 0) {
        keep_clock_ahead();
        buffers_delivered_ = 0;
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
        const auto buffer_ns = std::chrono::nanoseconds(std::uint64_t{buffer_frames_} * 1'000'000'000 / 48000);
        const auto paced = [&](std::uint64_t buffers, std::uint64_t taken_before) {
            const auto paced_from = std::chrono::steady_clock::now();
            for (std::uint64_t i = 0; i < buffers; ++i) {
                advance(1);
                wait_for_reader(*running, taken_before + i + 1);
                std::this_thread::sleep_until(paced_from + (i + 1) * buffer_ns);
            }
        };
        paced(before, 0);
        hold_readers(true);
        advance(burst);
        if (after > 0) {
            // The reader catches up with what the hand-off kept, then the device goes on as before.
            // The ring's packets; the one held back goes on with the next callback.
            hold_readers(false);
            wait_for_reader(*running, before + std::min<std::uint64_t>(burst, 8));
            paced(after, before + std::min<std::uint64_t>(burst, 9));
        }

        // A reader still held goes on once the ending has stopped the device: the ending finds the
        // hand-off as the burst left it.
        std::thread release_readers;
        if (after == 0) {
            release_readers = std::thread([this] {
                const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
                while (std::ranges::any_of(host().snapshot().input_streams, [](const auto& s) { return s.playing; }) &&
                       std::chrono::steady_clock::now() < give_up) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                hold_readers(false);
            });
        }
        std::optional<::tindervox::RunningSession> session(std::move(*running));
        Round round;
        if (ending == Ending::Stop) round.success = succeeded(session->stop().outcome);
        if (ending == Ending::Cancel) round.success = succeeded(session->cancel().outcome);
        session.reset();
        if (release_readers.joinable()) release_readers.join();
        read(scratch_.path() / name(ending), round);
        return round;
    }

    // Waits until the microphone's reader has taken `buffers` of the device's buffers and the stem's
    // writer everything that reached its queue, however long a busy machine (or a busy disk, when
    // the writer opens its files) keeps them from running: the burst must find the hand-off and
    // the stem's queue empty.
    static void wait_for_reader(const ::tindervox::RunningSession& session, std::uint64_t buffers) {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (;;) {
            const auto metrics = session.metrics_snapshot();
            if (metrics && metrics->sources.size() == 1 &&
                metrics->sources.front().capture.backend.capture_buffers_handed_on_total >= buffers &&
                std::ranges::all_of(metrics->routes, [](const auto& r) { return r.edge.queue_depth_frames == 0; })) {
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
        round.first_at = (stem.at("first_timestamp_ns").get<std::uint64_t>() * 48000 + 500'000'000) / 1'000'000'000;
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
        // Whole frames, and the silence the stem put between two where the hand-off lost samples
        // (the frames after a gap are placed to the sample).
        EXPECT_EQ(data_bytes, 4 * (stem.at("written_frames").get<std::uint64_t>() * kFrame +
                                   stem.at("silence_filled_samples").get<std::uint64_t>()))
            << "whole frames";
        round.written = data_bytes / (4 * kFrame);
        round.samples.resize(data_bytes / 4);
        std::memcpy(round.samples.data(), wav.data() + 68, data_bytes);
    }

    ::tindervox::test::ScratchDirectory scratch_{"tdv-capture-ledger"};
    std::uint32_t buffer_frames_ = kFrame;
    std::uint64_t buffers_delivered_ = 0;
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
            hold_readers(false);
            const std::uint64_t delivered = 10 + c.burst;
            EXPECT_EQ(round.written + round.counted, delivered) << round.errors;
            if (ending != Ending::Cancel) {
                EXPECT_EQ(round.written, delivered - c.lost) << round.errors;
            }
            EXPECT_EQ(round.complete, round.counted == 0) << round.errors;
            if (ending == Ending::Stop) {
                EXPECT_EQ(*round.success, c.lost == 0) << round.errors;
            }
            // The hand-off lost them during the burst, before the ending, though the reader
            // counted them only at its end: the capture's loss, whatever the ending.
            if (c.lost > 0) {
                EXPECT_NE(round.errors.find(std::to_string(c.lost) +
                                            " frames that the capture lost before its reader had them"),
                          std::string::npos)
                    << round.errors;
            }
        }
    }
}

// Device buffers of any size, the reader held off for a burst (the hand-off keeps 8 packets and holds
// one back, the rest is lost), then the device goes on and the session stops. What the device
// delivered is in the file at its own place, the ramp unbroken within each run, and the silence
// between two runs is exactly the samples the hand-off lost (the ramp jumps by its length); those
// count against the stem in the frame slots they touch, and only a loss fails the stop.
TEST_F(CaptureLedgerTest, EverySampleTheDeviceDeliveredIsWrittenAtItsPlaceOrCountedInTheSlotsItTouches) {
    struct Case {
        std::uint32_t buffer_frames;
        std::uint64_t burst;
    };
    for (const Case c : {Case{512, 9}, Case{256, 9}, Case{2048, 9}, Case{512, 20}, Case{150, 10}, Case{240, 15},
                         Case{2048, 12}}) {
        SCOPED_TRACE(::testing::Message() << c.buffer_frames << "-sample buffers, a burst of " << c.burst);
        SimulatedHostTest::TearDown();
        SimulatedHostTest::SetUp();
        host().set_os_version({14, 4, 0});
        add_microphone(0, c.buffer_frames);
        std::filesystem::remove_all(scratch_.path() / "stop");
        const std::uint64_t before = 12, after = 10;
        const Round round = run(Ending::Stop, before, c.burst, after);
        const std::uint64_t lost_buffers = c.burst > 9 ? c.burst - 9 : 0;
        const std::uint64_t lost = lost_buffers * c.buffer_frames;
        const std::uint64_t delivered = (before + c.burst + after) * c.buffer_frames;

        const RampRuns found = ramp_runs(round.samples);
        EXPECT_TRUE(found.unbroken) << round.errors;
        ASSERT_EQ(found.runs.size(), lost > 0 ? 2u : 1u) << round.errors;
        std::uint64_t written = 0;
        for (const auto& run : found.runs) written += run.length;
        EXPECT_EQ(written, delivered - lost) << round.errors;
        EXPECT_EQ(found.runs.front().first, 0u) << "the file begins with the device's first sample";
        if (lost > 0) {
            const auto& [first, second] = std::pair{found.runs[0], found.runs[1]};
            // The silence between the runs holds exactly the lost samples, and the ramp jumps by as many.
            EXPECT_EQ(second.at - (first.at + first.length), lost);
            EXPECT_EQ((second.first + 65536 - (first.first + first.length) % 65536) % 65536, lost % 65536);
            const std::uint64_t gap_at = first.at + first.length;
            const std::uint64_t slots = (gap_at + lost - 1) / kFrame - gap_at / kFrame + 1;
            EXPECT_EQ(round.counted, slots) << round.errors;
        } else {
            EXPECT_EQ(round.counted, 0u) << round.errors;
        }
        // Whole frames: the stop's last one completed with silence after the device's last sample.
        EXPECT_LT(round.samples.size() - (found.runs.back().at + found.runs.back().length), kFrame);
        EXPECT_EQ(round.complete, lost == 0) << round.errors;
        EXPECT_EQ(*round.success, lost == 0) << round.errors;
        EXPECT_EQ(round.errors.find("deadline"), std::string::npos) << round.errors;
    }
}

// A device whose latency stamps its first audio before the session began: that audio is not the
// session's and is trimmed, and the rest is placed from the session's start: no frame is stale,
// nothing is lost, the stop succeeds. Buffers the hand-off lost among that audio (a reader held
// off from the start) were not the session's either: only the samples lost after the start count,
// which the stem's first frame shows as the time between the start and itself.
TEST_F(CaptureLedgerTest, AudioCapturedBeforeTheSessionBeganIsTrimmedNotCountedAsStale) {
    struct Case {
        const char* what;
        std::uint32_t latency_frames;
        std::uint64_t before, burst, after;
    };
    // 20 buffers (200 ms) and a half before the start: the hand-off loses the 10th to the 20th, and
    // the 21st, which carries their count, straddles the start.
    for (const Case c : {Case{"the reader keeping up", 24000, 100, 0, 0},
                         Case{"the hand-off losing buffers captured before the start", 20 * 480 + 240, 0, 20, 50}}) {
        SCOPED_TRACE(c.what);
        SimulatedHostTest::TearDown();
        SimulatedHostTest::SetUp();
        host().set_os_version({14, 4, 0});
        add_microphone(c.latency_frames);
        std::filesystem::remove_all(scratch_.path() / "stop");
        const Round round = run(Ending::Stop, c.before, c.burst, c.after);
        hold_readers(false);
        const std::uint64_t lost_after_start = (round.first_at + kFrame - 1) / kFrame;
        EXPECT_EQ(round.counted, lost_after_start) << round.errors;
        EXPECT_EQ(round.complete, lost_after_start == 0) << round.errors;
        EXPECT_EQ(*round.success, lost_after_start == 0) << round.errors;
        EXPECT_EQ(round.errors.find("stale"), std::string::npos) << round.errors;
        const RampRuns found = ramp_runs(round.samples);
        ASSERT_EQ(found.runs.size(), 1u);
        EXPECT_TRUE(found.unbroken);
        // What remains ends with the device's last sample and lacks only what came before the start.
        const std::uint64_t delivered = (c.before + c.burst + c.after) * kFrame;
        const auto& run = found.runs.front();
        EXPECT_EQ((run.first + run.length - 1) % 65536, (delivered - 1) % 65536);
        EXPECT_LT(run.length, delivered);
    }
}

}  // namespace
}  // namespace tindervox::session::lifecycle::running::testing::facade
