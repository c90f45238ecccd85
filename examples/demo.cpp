// Demo: one session through the public engine interface, on the simulated audio host. A simulated
// microphone (44.1 kHz stereo 16-bit, playing 440 Hz) is captured as stem "mic"; a pushed PCM
// source gets one second of a 1 kHz tone at real-time pace from a feeder thread as stem "voice".
// Both are recorded and both are polled. The demo polls until it has 50 frames of each, stops, and
// prints the events, the stop outcome, the dominant frequency of each polled stem, the recording
// and the session trace. Exits 0 only when both tones are within 2 Hz, the recording is complete
// with "voice" exactly one second long and "mic" at least that, and the trace validates.
#include <stdlib.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <numbers>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "engine/model/graph/enum_text.h"
#include "engine/model/graph/overloaded.h"
#include "engine/session_engine/session.h"
#include "engine/session_engine/trace/session_trace.h"
#include "engine/runtime/plan/recording_declaration.h"
#include "examples/usage.h"
#include "platform/virtual/virtual_host.h"

namespace {

using namespace std::chrono_literals;
namespace tdv = tindervox;
namespace vhost = tdv::platform::vhost;
namespace ev = tdv::session::lifecycle::events;
namespace pcm = tdv::session::extensions::audio_input;
using Clock = std::chrono::steady_clock;

// Runs a session end to end and turns everything it observes into one exit status. After the host
// and the routes are set up, a feeder thread pushes the voice tone while the main thread collects
// polled frames by endpoint. The feeder is joined before the session stops, and events, recording
// and trace are read after the stop. From then on a wrong result clears a flag instead of
// returning, so the remaining reports still print. main() owns the output folder and decides from
// the status whether it stays.
constexpr std::uint32_t sample_rate_hz = 48'000;
// 960 samples at 48,000 Hz last 20 ms, the pace that feed_voice() keeps.
constexpr std::uint64_t frame_samples = 960;
// 50 frames of 960 samples make 48,000 samples, exactly one second.
constexpr std::uint64_t voice_frames = 50;
// The feeder sends no more than voice_frames, the same number, so losing a single voice frame
// keeps the poll loop running to its deadline.
constexpr std::uint64_t frames_to_poll = 50;
constexpr double mic_tone_hz = 440.0;
constexpr double voice_tone_hz = 1000.0;
constexpr double tolerance_hz = 2.0;

// Returns 1 so that a caller can report and leave with that exit status in one statement.
int fail(std::string_view step, const std::string& why) {
    fmt::print(stderr, "tindervox demo: {} failed: {}\n", step, why);
    return 1;
}

// The strongest frequency between 20 Hz and 4 kHz: a 1 Hz scan, then a finer one around its peak.
double dominant_frequency(const std::vector<float>& samples) {
    // Goertzel's algorithm: one pass over the samples through a two-state resonator tuned to hz
    // gives the squared magnitude at that frequency. It is not scaled by the sample count, so
    // values compare only within the same samples.
    const auto power = [&](double hz) {
        const double w = 2.0 * std::numbers::pi * hz / sample_rate_hz;
        const double coeff = 2.0 * std::cos(w);
        double s1 = 0.0;
        double s2 = 0.0;
        for (const float x : samples) {
            const double s0 = x + coeff * s1 - s2;
            s2 = s1;
            s1 = s0;
        }
        return s1 * s1 + s2 * s2 - coeff * s1 * s2;
    };
    double best_hz = 0.0;
    // Any power beats -1, so silence or an empty vector settles on the first candidate, 20 Hz, and
    // not on 0.
    double best = -1.0;
    for (double hz = 20.0; hz <= 4000.0; hz += 1.0) {
        if (const double p = power(hz); p > best) best = p, best_hz = hz;
    }
    const double coarse = best_hz;
    // A coarse peak at 440 is searched again from 439 to 441 in steps of 0.05. best carries over
    // from the first scan, so the result moves only to a stronger frequency.
    for (double hz = coarse - 1.0; hz <= coarse + 1.0; hz += 0.05) {
        if (const double p = power(hz); p > best) best = p, best_hz = hz;
    }
    return best_hz;
}

// The pushed source's host side: one 20 ms frame of the tone every 20 ms, waiting for a free
// buffer when the session is behind.
void feed_voice(pcm::AudioInput& input, const std::atomic<bool>& give_up, std::string& error) {
    std::vector<float> samples(frame_samples);
    const auto start = Clock::now();
    for (std::uint64_t k = 0; k < voice_frames && !give_up; ++k) {
        // Due times count from the common start, not from the previous frame: frame 10 is due at
        // 200 ms. A delay therefore does not add up, and late frames go out without a pause.
        std::this_thread::sleep_until(start + k * 20ms);
        for (std::uint64_t i = 0; i < frame_samples; ++i) {
            // Time runs on across frames, so the sine has no phase jump where they meet: frame 1
            // starts at sample 960, t = 0.02 s.
            const double t = static_cast<double>(k * frame_samples + i) / sample_rate_hz;
            samples[i] = static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * voice_tone_hz * t));
        }
        for (;;) {
            auto buffer = input.try_acquire();
            if (!buffer) {
                // A full queue is the one condition worth retrying. Once give_up is set it ends
                // the feeder too; otherwise the join in run() could wait forever on a session that
                // nobody drains.
                if (!buffer.error().is<pcm::audio_input_write_error::Full>() || give_up) {
                    error = tdv::util::display(buffer.error());
                    return;
                }
                std::this_thread::sleep_for(1ms);
                continue;
            }
            if (auto copied = buffer->try_copy_from_slice(samples); !copied) {
                error = tdv::util::display(copied.error());
                return;
            }
            // The buffer is moved into the call, so after a Full the loop acquires another and
            // copies the same samples again. The frame is retried, not skipped.
            auto sent = input.try_send(std::move(*buffer));
            if (sent) break;
            if (!sent.error().error.is<pcm::audio_input_write_error::Full>() || give_up) {
                error = tdv::util::display(sent.error().error);
                return;
            }
            std::this_thread::sleep_for(1ms);
        }
    }
}

std::string describe(const ev::SessionEvent& event) {
    // std::visit compiles only when each payload alternative has a matching lambda, so a new event
    // type needs its own entry here.
    return std::visit(tdv::graph::detail::Overloaded{
                          [](ev::SessionLifecycleState s) { return fmt::format("lifecycle {}", tdv::graph::to_text(s)); },
                          [](const ev::SessionSourceFailure&) { return std::string("source failure"); },
                          [](const ev::SessionEndpointFailure& f) {
                              return fmt::format("endpoint failure on route {}", f.route_id.value());
                          },
                          [](const ev::SessionRollbackFailure& f) {
                              return fmt::format("rollback failure {}: {}", f.failure.operation, f.failure.message);
                          },
                          [](const ev::SessionFinalizationFailure& f) {
                              return fmt::format("finalization failure {}: {}", f.failure.operation, f.failure.message);
                          },
                          [](const ev::SessionTerminalOutcome& t) {
                              return fmt::format("terminal {}", t.failed() ? "failed" : "clean");
                          },
                      },
                      event.payload);
}

// The manifest's top-level "state", read as text: the first "state" key in the file is its own.
std::string manifest_state(const std::filesystem::path& path) {
    std::ifstream in(path);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The match is literal, including the one space after the colon; a manifest laid out
    // differently reads as "unreadable", as does a file that cannot be opened.
    const std::string key = "\"state\": \"";
    const auto at = text.find(key);
    if (at == std::string::npos) return "unreadable";
    const auto begin = at + key.size();
    return text.substr(begin, text.find('"', begin) - begin);
}

// What was polled from one endpoint. Samples are appended in arrival order and analysed as one
// continuous signal, so a missing frame would leave a phase jump in it.
struct PolledStem {
    std::string name;
    std::uint64_t frames = 0;
    std::vector<float> samples;
};

constexpr std::string_view usage = R"(usage: tdv_demo [--help]

Runs one session on the simulated audio host: a simulated microphone (44.1 kHz stereo 16-bit,
440 Hz) recorded as stem "mic" and a pushed 1 kHz tone (one second, in real time) as stem "voice",
both also polled; then stops and prints the events, the stop outcome, each polled stem's dominant
frequency, the recording and the session trace. Exits 0 when both tones are within 2 Hz, the
recording is complete and the trace is valid, 1 otherwise. The recording and the trace are written
in a new tindervox-demo-XXXXXX folder of the temporary directory, removed on success and kept
(its path printed) on failure.
)";

// The demo itself, writing into `dir`; 0 when every result is right.
int run(const std::filesystem::path& dir) {
    const auto started_at = Clock::now();

    // The simulated host: one microphone playing the tone in a format the session must convert.
    vhost::VirtualHost& host = vhost::virtual_host();
    if (auto reset = host.reset(); !reset) return fail("simulated host", reset.error().to_string());
    vhost::MicrophoneConfig mic;
    mic.uid = "demo-mic";
    mic.name = "Demo microphone";
    mic.formats = {{44'100, 2, tdv::platform::SampleFormat::i16}};
    mic.signal = vhost::SineSignal{mic_tone_hz, 0.5f};
    if (auto added = host.add_microphone(std::move(mic)); !added) return fail("microphone", added.error().to_string());

    tdv::SessionBuilder settings;
    settings.recording_root = dir / "recordings";
    settings.trace_path = dir / "session.trace";
    settings.sample_rate_hz = sample_rate_hz;
    settings.channels = 1;
    tdv::Session session = std::move(settings).build();

    // Declarations: each stem recorded and sent to polled audio.
    auto mic_stem = session.capture(tdv::session::declaration::selector::Microphone{});
    if (!mic_stem) return fail("microphone declaration", mic_stem.error().to_string());
    // Rate, single channel and frame length have to agree with what feed_voice() generates and
    // copies into each buffer.
    auto config = pcm::AudioInputConfig::create(sample_rate_hz, 1, 8, frame_samples);
    if (!config) return fail("audio input configuration", std::string(to_string(config.error())));
    auto voice = session.pcm_source(*config);
    if (!voice) return fail("pushed PCM source", voice.error().to_string());
    auto mic_polled = session.polled_audio();
    auto voice_polled = session.polled_audio();
    if (!mic_polled || !voice_polled) return fail("polled audio declaration", "draft refused");
    std::string route_error;
    // Keeps the first error alone. The later declarations still run, and one check after them
    // reports the failure.
    const auto note = [&](const auto& declared) {
        if (!declared && route_error.empty()) route_error = declared.error().to_string();
    };
    note(tdv::runtime::plan::record(*mic_stem, "mic"));
    note(mic_stem->send(*mic_polled));
    note(tdv::runtime::plan::record(voice->output, "voice"));
    note(voice->output.send(*voice_polled));
    if (!route_error.empty()) return fail("route declaration", route_error);
    // Keyed by endpoint id, which is how each polled frame names its destination in the loop
    // below.
    std::map<std::uint64_t, PolledStem> polled{{mic_polled->endpoint_id.value(), {"mic", 0, {}}},
                                               {voice_polled->endpoint_id.value(), {"voice", 0, {}}}};

    // The session is moved from here; everything after this goes through running.
    auto running = std::move(session).start_cancellable(tdv::SessionStartCancellation{});
    if (!running) return fail(fmt::format("start ({})", running.error().code()), running.error().message());

    // Written by this thread while the feeder reads it, hence atomic. feed_error is a plain string
    // and may be read only after the join.
    std::atomic<bool> give_up{false};
    std::string feed_error;
    pcm::AudioInput& input = voice->input;
    // The thread holds references to locals of run(). No return may come between here and the
    // join, because destroying a joinable std::thread terminates the program; the poll loop
    // therefore breaks on an error.
    std::thread feeder([&] { feed_voice(input, give_up, feed_error); });

    const auto deadline = Clock::now() + 10s;
    const auto enough = [&] {
        for (const auto& [id, stem] : polled) {
            if (stem.frames < frames_to_poll) return false;
        }
        return true;
    };
    std::string poll_error;
    while (!enough() && Clock::now() < deadline) {
        // The 100 ms limit lets the loop look at its deadline even when no audio arrives. An error
        // ends polling, while an empty lease just means another round.
        auto lease = running->wait_audio(100ms);
        if (!lease) {
            poll_error = fmt::format("{}", lease.error());
            break;
        }
        if (!*lease) continue;
        for (std::size_t i = 0; i < (*lease)->len(); ++i) {
            const auto frame = (*lease)->frame(i);
            auto found = polled.find(frame.binding().endpoint_id.value());
            if (found == polled.end()) continue;
            ++found->second.frames;
            const auto samples = frame.samples();
            // The samples are copied because the lease goes out of scope at the end of this round.
            found->second.samples.insert(found->second.samples.end(), samples.begin(), samples.end());
        }
    }
    // Set only when polling ended short. After a good run the feeder finishes by itself, so no
    // voice frame is abandoned.
    give_up = !enough();
    feeder.join();

    // Stopping comes before the events are drained, so that the stopping, stopped and terminal
    // events are among those printed.
    const tdv::SessionStopResult stopped = running->stop();

    fmt::print("tindervox demo: simulated microphone and pushed PCM, {} Hz mono, 20 ms frames\n", sample_rate_hz);
    for (;;) {
        auto event = running->try_recv_event();
        if (!event) break;
        fmt::print("event       {}\n", describe(*event));
    }
    const auto& o = stopped.outcome;
    fmt::print("stop        capture {}, operator {}, endpoint {}, runtime {} failures; lineage {}, rejected {}, "
               "runtime events {}, worker lost {}\n",
               o.capture_finalization_failures_total, o.operator_finalization_failures_total,
               o.endpoint_finalization_failures_total, o.runtime_failures_total, o.lineage_failures_total,
               o.source_send_rejections_total, o.runtime_events_total, o.runtime_worker_panicked);

    // Both texts must be empty, but a failure here does not skip the reports that follow.
    bool ok = feed_error.empty() && poll_error.empty();
    if (!feed_error.empty()) fmt::print("feeder      {}\n", feed_error);
    if (!poll_error.empty()) fmt::print("poll        {}\n", poll_error);
    for (const auto& [id, stem] : polled) {
        const double expected = stem.name == "mic" ? mic_tone_hz : voice_tone_hz;
        const double found = stem.samples.empty() ? 0.0 : dominant_frequency(stem.samples);
        // Both conditions count: 440.6 Hz passes for the microphone and 442.5 Hz does not, and a
        // stem with too few frames fails even on the right tone.
        const bool right = stem.frames >= frames_to_poll && std::abs(found - expected) <= tolerance_hz;
        ok = ok && right;
        fmt::print("polled      {:<5} {} frames, dominant {:.2f} Hz (expected {:.0f}){}\n", stem.name, stem.frames,
                   found, expected, right ? "" : " WRONG");
    }

    const tdv::recording::RecordingOutcome* recorded = running->recording_outcome();
    if (recorded == nullptr) {
        ok = false;
        fmt::print("recording   no outcome\n");
    } else {
        const bool complete = recorded->state == tdv::recording::RecordingState::Complete;
        ok = ok && complete;
        fmt::print("recording   {} ({})\n", recorded->session_dir.string(), to_string(recorded->state));
        // With an error code the iterator turns a folder it cannot open into an empty listing
        // instead of throwing. The listing is for display and does not affect the result.
        std::error_code listing;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(recorded->session_dir, listing)) {
            if (entry.path().extension() != ".wav") continue;
            fmt::print("            {} ({} bytes)\n",
                       std::filesystem::relative(entry.path(), recorded->session_dir).string(), entry.file_size());
        }
        // Printed for comparison; the verdict uses the state in the recording outcome.
        fmt::print("            manifest.json: state \"{}\"\n", manifest_state(recorded->manifest_path()));
        std::map<std::string, std::uint64_t> samples_by_stem;
        for (const auto& stem : recorded->stems) {
            // Frames are converted to samples per channel: 50 written frames give 48,000.
            samples_by_stem[stem.label] = stem.written_frames * frame_samples;
            fmt::print("            stem {:<5} {} samples{}\n", stem.label, stem.written_frames * frame_samples,
                       stem.error ? " error: " + *stem.error : "");
        }
        // A label that is absent reads as 0 through operator[] and fails the test. The voice must
        // match exactly because its length is fixed, while the microphone keeps playing until the
        // stop.
        ok = ok && samples_by_stem["voice"] == voice_frames * frame_samples &&
             samples_by_stem["mic"] >= voice_frames * frame_samples;
    }

    const auto& finished = running->trace_finish_result();
    // Two levels: the outer value is empty when there is no finish result at all, and the inner
    // one holds either the trace or an error.
    if (!finished || !*finished) {
        ok = false;
        fmt::print("trace       not finished{}\n", finished ? ": " + (*finished).error().to_string() : "");
    } else {
        const auto& path = (*finished)->path;
        auto trace = tdv::session::lifecycle::trace::SessionTrace::read(path);
        if (!trace) {
            ok = false;
            fmt::print("trace       {}: unreadable: {}\n", path.string(), trace.error());
        } else if (auto valid = trace->validate(); !valid) {
            ok = false;
            fmt::print("trace       {}: invalid: {}\n", path.string(), valid.error());
        } else {
            std::vector<std::string> states;
            for (const auto state : valid->lifecycle_states) states.emplace_back(tdv::graph::to_text(state));
            // The whole list is compared, so a missing, repeated or reordered state fails as well
            // as a trace marked failed.
            const bool clean = !valid->failed && states == std::vector<std::string>{"starting", "running", "stopping",
                                                                                    "stopped"};
            ok = ok && clean;
            fmt::print("trace       {}\n            valid: states=[{}] records={} failed={}\n", path.string(),
                       fmt::join(states, ", "), valid->record_count, valid->failed);
        }
    }

    fmt::print("result      {} in {} ms\n", ok ? "OK" : "FAILED",
               std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started_at).count());
    return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    // A returned status ends the program before any folder is created.
    if (const auto exit_status = tindervox_examples::usage_exit(argc, argv, usage)) return *exit_status;
    // mkdtemp replaces the six X characters in place, so the template must be a writable string;
    // dir is built from it afterwards.
    std::string dir_template = (std::filesystem::temp_directory_path() / "tindervox-demo-XXXXXX").string();
    if (mkdtemp(dir_template.data()) == nullptr) return fail("temporary directory", std::strerror(errno));
    const std::filesystem::path dir(dir_template);
    const int result = run(dir);
    if (result != 0) {
        fmt::print(stderr, "tindervox demo: kept {} for a look\n", dir.string());
        return result;
    }
    // A folder that cannot be removed is reported but does not turn a successful run into a
    // failure.
    std::error_code removing;
    std::filesystem::remove_all(dir, removing);
    if (removing) fmt::print(stderr, "tindervox demo: could not remove {}: {}\n", dir.string(), removing.message());
    return 0;
}
