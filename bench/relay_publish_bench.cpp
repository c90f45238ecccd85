// Relay publishing on a facade session against the loopback stand-in's aiortc answerer, each case
// one publication of pushed audio at real-time pace.
//
// CPU: the CPU time of the publisher's threads (OS names "tdv-connector-w", "tdv-relay-bus-f",
// "tdv-encoder", read from /proc/self/task while they run) per second of audio, beside the CPU
// time of encoding the same audio with `OpusEncoder::encode_into` on one thread, for one mono bus
// and for 16 stereo buses. The encoding is measured twice: back to back after the publication, and
// at the audio's pace during it (one frame of every bus per 20 ms tick on a thread of its own,
// only the encode calls timed). The paced figure is the encoding the publisher itself does: its
// encoders wake once per frame, their caches cold, which on a shared machine costs about half
// again what a back-to-back loop costs. The limits are on the ratio to the paced encoding: at one
// mono bus it is meant to stay at or below 4 (the publish loop's own wake-ups and sends beside one
// encoder), at 16 stereo buses at or below 1.2, with every drop counter 0 at standard latency. The
// ratio to the back-to-back encoding is printed beside it.
//
// Two buses beside aiortc: the same CPU figure, each bus's packet inter-arrival deviation and the
// push-to-arrival latency (p50, p95, max; pushed = handed to the session, arrived = seen by the
// stand-in, both on the machine's monotonic clock), beside the stand-in's own aiortc publisher
// sending two tones for as long against a second stand-in, each with its ratio. Our CPU is meant to
// stay at or below 0.3 of aiortc's, and our p95 under one packet (20 ms). The stand-ins write their figures only at the end: each rewrite
// holds up their event loop, and with it the arrival times taken meanwhile.
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <numeric>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "bench/opus_bench_signal.h"
#include "engine/codec/opus_encoder.h"
#include "engine/relay/audio/encoder_profile.h"
#include "relay/relay_session_support.h"
#include "relay/relay_standin_support.h"

namespace {

using namespace std::chrono_literals;
namespace relay = tindervox_relay;
namespace audio = tindervox_relay::audio;
namespace codec = tindervox::codec::encoder;
using relay::testing::ToneClock;
using relay::testing::ToneFeed;

constexpr double kMaxCpuRatio = 1.2;
constexpr double kMaxOneMonoBusCpuRatio = 4.0;
constexpr double kMaxCpuRatioBesideAiortc = 0.3;
constexpr double kMaxP95Ms = 20.0;
const char* const kPublisherThreads[] = {"tdv-connector-w", "tdv-relay-bus-f", "tdv-encoder"};

// CPU time of this process's threads whose OS names are among `kPublisherThreads`, kept per thread
// from the latest of the samples taken every few milliseconds while they run (a thread's figures
// vanish with it).
class PublisherCpu {
public:
    PublisherCpu() : sampler_([this] {
        while (!done_.load()) {
            sample();
            std::this_thread::sleep_for(5ms);
        }
    }) {}
    ~PublisherCpu() { finish(); }

    void finish() {
        done_.store(true);
        if (sampler_.joinable()) sampler_.join();
    }

    void sample() {
        DIR* dir = ::opendir("/proc/self/task");
        if (dir == nullptr) return;
        while (const dirent* entry = ::readdir(dir)) {
            const std::string tid = entry->d_name;
            if (tid == "." || tid == "..") continue;
            std::ifstream comm_file("/proc/self/task/" + tid + "/comm");
            std::string comm;
            std::getline(comm_file, comm);
            if (std::ranges::find(kPublisherThreads, comm) == std::end(kPublisherThreads)) continue;
            // The first field: nanoseconds on the CPU.
            std::ifstream sched("/proc/self/task/" + tid + "/schedstat");
            std::uint64_t ns = 0;
            if (sched >> ns) {
                std::lock_guard lock(mutex_);
                auto& kept = ns_by_thread_[tid];
                kept = std::max(kept, ns);
            }
        }
        ::closedir(dir);
    }

    [[nodiscard]] double seconds() {
        std::lock_guard lock(mutex_);
        std::uint64_t total = 0;
        for (const auto& [tid, ns] : ns_by_thread_) total += ns;
        return static_cast<double>(total) * 1e-9;
    }

private:
    std::mutex mutex_;
    std::map<std::string, std::uint64_t> ns_by_thread_;
    std::atomic<bool> done_{false};
    std::thread sampler_;
};

// Encodes every bus's audio with fresh encoders of the bus's profile on a thread of its own, frame
// k of every bus at start + k * 20 ms, as the publisher's encoders receive it; only the encode
// calls are timed, so the figure holds no sleeping or waking.
class PacedEncoding {
public:
    PacedEncoding(const std::vector<std::vector<float>>& signals, audio::RelayEncoderProfile profile,
                  std::uint64_t frames)
        : thread_([this, &signals, profile, frames] { cpu_s_ = run(signals, profile, frames); }) {}
    PacedEncoding(const PacedEncoding&) = delete;
    PacedEncoding& operator=(const PacedEncoding&) = delete;
    ~PacedEncoding() {
        if (thread_.joinable()) thread_.join();
    }

    // CPU seconds of the encode calls, once every frame is encoded.
    double join() {
        thread_.join();
        return cpu_s_;
    }

private:
    static double run(const std::vector<std::vector<float>>& signals, audio::RelayEncoderProfile profile,
                      std::uint64_t frames) {
        const auto config = audio::encoder_config(profile);
        std::vector<codec::OpusEncoder> encoders;
        for (std::size_t k = 0; k < signals.size(); ++k) {
            auto encoder = codec::OpusEncoder::from_config(config);
            if (!encoder) return 0;
            encoders.push_back(std::move(*encoder));
        }
        std::vector<std::uint8_t> packet;
        double total = 0;
        const auto start = ToneClock::now();
        for (std::uint64_t i = 0; i < frames; ++i) {
            std::this_thread::sleep_until(start + i * 20ms);
            const double before = tindervox::bench::thread_cpu_seconds();
            for (std::size_t k = 0; k < signals.size(); ++k) {
                const std::size_t step = encoders[k].samples_per_frame();
                if ((i + 1) * step > signals[k].size()) continue;
                const auto frame = std::span<const float>(signals[k]).subspan(i * step, step);
                auto encoded = encoders[k].encode_into(frame, packet);
                benchmark::DoNotOptimize(encoded);
            }
            total += tindervox::bench::thread_cpu_seconds() - before;
        }
        return total;
    }

    double cpu_s_ = 0;
    std::thread thread_;
};

struct Publication {
    std::string error;
    double publisher_cpu_s = 0;
    // The paced encoding's CPU time, when one was asked for.
    double paced_encode_cpu_s = 0;
    double audio_s = 0;
    std::vector<relay::runtime::RelayTransportOutcome> outcomes;
    std::vector<std::vector<ToneClock::time_point>> pushed_at;
    nlohmann::json report;
};

// Publishes `signals` (one per bus, interleaved, `channels` each) as buses "bus-0", "bus-1", ... of
// one group, pushed in real time; or tones when `signals` is empty (`hz`, one per bus). With
// `paced_profile`, the same signals are encoded at the same pace beside the publication.
Publication publish(std::size_t buses, std::uint8_t channels, std::uint64_t frames,
                    const std::vector<std::vector<float>>& signals, const std::vector<double>& hz = {},
                    std::optional<audio::RelayEncoderProfile> paced_profile = std::nullopt) {
    Publication out;
    relay::testing::StandIn stand_in({.mode = "answerer", .extra_args = {"--figures-interval-ms", "60000"}});
    if (!stand_in.started()) return out.error = "the relay stand-in did not start", out;
    const auto url = fmt::format("http://127.0.0.1:{}", stand_in.port());
    auto connector = relay::connector::RelayConnector::create();
    tindervox::SessionBuilder builder;
    builder.channels = channels;
    tindervox::Session session = std::move(builder).build();
    auto registered = connector->register_on(session);
    if (!registered) return out.error = registered.error().to_string(), out;
    std::vector<relay::testing::RelayRoute> routes;
    for (std::size_t k = 0; k < buses; ++k) {
        auto pushed = session.pcm_source(relay::testing::pushed_format(channels));
        if (!pushed) return out.error = tindervox::util::display(pushed.error()), out;
        routes.push_back(relay::testing::declare_route(session, *registered, url, "bench-token",
                                                       fmt::format("bus-{}", k), std::move(*pushed)));
    }
    auto running = std::move(session).start_cancellable({});
    if (!running) return out.error = running.error().message(), out;
    std::vector<ToneFeed> feeds;
    for (std::size_t k = 0; k < buses; ++k) {
        ToneFeed feed{&routes[k].source.input, hz.empty() ? 440.0 : hz[k], channels};
        if (!signals.empty()) feed.signal = signals[k];
        feeds.push_back(feed);
    }
    {
        std::optional<PacedEncoding> paced;
        if (paced_profile) paced.emplace(signals, *paced_profile, frames);
        PublisherCpu cpu;
        if (auto failed = relay::testing::push_tones(feeds, frames)) out.error = *failed;
        if (paced) out.paced_encode_cpu_s = paced->join();
        // The last look before the stop: what the drain adds after it is a frame's work or two.
        std::this_thread::sleep_for(60ms);
        cpu.sample();
        cpu.finish();
        out.publisher_cpu_s = cpu.seconds();
    }
    (void)running->stop();
    for (const auto& route : routes) {
        auto result = connector->take_result(route.endpoint_id, route.route_id);
        out.outcomes.push_back(result ? result->outcome : relay::runtime::RelayTransportOutcome{});
    }
    for (const auto& feed : feeds) out.pushed_at.push_back(feed.pushed_at);
    out.audio_s = static_cast<double>(frames) * 0.02;
    out.report = stand_in.report_when([](const auto& r) { return r.value("disconnects", 0) >= 1; });
    return out;
}

// Encodes every bus's audio on this thread with fresh encoders of the bus's profile; CPU seconds.
double encode_cpu_seconds(const std::vector<std::vector<float>>& signals, audio::RelayEncoderProfile profile) {
    const auto config = audio::encoder_config(profile);
    std::vector<std::uint8_t> packet;
    double total = 0;
    for (const auto& signal : signals) {
        auto encoder = codec::OpusEncoder::from_config(config);
        if (!encoder) return 0;
        const std::size_t step = encoder->samples_per_frame();
        const double start = tindervox::bench::thread_cpu_seconds();
        for (std::size_t at = 0; at + step <= signal.size(); at += step) {
            auto encoded = encoder->encode_into(std::span<const float>(signal).subspan(at, step), packet);
            benchmark::DoNotOptimize(encoded);
        }
        total += tindervox::bench::thread_cpu_seconds() - start;
    }
    return total;
}

// Every drop counter of a route, by name.
std::map<std::string, std::uint64_t> drops(const relay::runtime::RelayTransportOutcome& o) {
    return {{"edge", o.receiver.frames_dropped_total},
            {"ingress", o.ingress_queue_drops_total},
            {"publisher_queue", o.publisher_queue_drops_total},
            {"superseded", o.superseded_packets_total},
            {"stale", o.stale_drops_total}};
}

void BM_RelayPublisherCpuBesideEncoding(benchmark::State& state) {
    const auto buses = static_cast<std::size_t>(state.range(0));
    const auto channels = static_cast<std::uint8_t>(state.range(1));
    constexpr std::uint64_t kFrames = 250;  // 5 s
    std::vector<std::vector<float>> signals;
    for (std::size_t k = 0; k < buses; ++k) {
        signals.push_back(tindervox::bench::music(kFrames * relay::testing::kFrameSamples, channels,
                                                  static_cast<std::uint32_t>(1000 + k)));
    }
    Publication run;
    double encode_s = 0;
    const auto profile = channels == 1 ? audio::RelayEncoderProfile::Mono : audio::RelayEncoderProfile::Stereo;
    for (auto _ : state) {
        run = publish(buses, channels, kFrames, signals, {}, profile);
        encode_s = encode_cpu_seconds(signals, profile);
    }
    if (!run.error.empty()) return state.SkipWithError(run.error.c_str());
    std::uint64_t dropped = 0;
    std::map<std::string, std::uint64_t> dropped_by_kind;
    std::uint64_t sent = 0;
    std::size_t failed = 0;
    for (const auto& outcome : run.outcomes) {
        for (const auto& [kind, count] : drops(outcome)) {
            dropped_by_kind[kind] += count;
            dropped += count;
        }
        sent += outcome.rtp_packets_sent_total;
        if (outcome.error) ++failed;
    }
    const double ours_ms = run.publisher_cpu_s * 1000 / run.audio_s;
    const double encode_ms = encode_s * 1000 / run.audio_s;
    const double paced_ms = run.paced_encode_cpu_s * 1000 / run.audio_s;
    const double ratio = ours_ms / encode_ms;
    const double paced_ratio = ours_ms / paced_ms;
    state.counters["publisher_cpu_ms_per_s"] = ours_ms;
    state.counters["encode_into_cpu_ms_per_s"] = encode_ms;
    state.counters["paced_encode_cpu_ms_per_s"] = paced_ms;
    state.counters["ratio"] = ratio;
    state.counters["ratio_to_paced"] = paced_ratio;
    state.counters["drops"] = static_cast<double>(dropped);
    state.counters["packets_sent"] = static_cast<double>(sent);
    state.counters["failed_routes"] = static_cast<double>(failed);
    state.SetLabel(fmt::format("{} {} bus(es): publisher {:.1f} ms CPU per s of audio; encode_into {:.1f} ms paced, "
                               "ratio {:.2f}{}; {:.1f} ms back to back, ratio {:.2f}; drops {} {}",
                               buses, channels == 1 ? "mono" : "stereo", ours_ms, paced_ms, paced_ratio,
                               buses == 16   ? fmt::format(" (limit {})", kMaxCpuRatio)
                               : buses == 1 && channels == 1 ? fmt::format(" (limit {})", kMaxOneMonoBusCpuRatio)
                                                             : std::string(),
                               encode_ms, ratio, dropped, fmt::join(dropped_by_kind, ", ")));
}
BENCHMARK(BM_RelayPublisherCpuBesideEncoding)
    ->Args({1, 1})
    ->Args({16, 2})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

double standard_deviation(const std::vector<double>& values) {
    if (values.size() < 2) return 0;
    const double mean = std::accumulate(values.begin(), values.end(), 0.0) / static_cast<double>(values.size());
    double sum = 0;
    for (double v : values) sum += (v - mean) * (v - mean);
    return std::sqrt(sum / static_cast<double>(values.size() - 1));
}

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(std::ceil(p * static_cast<double>(values.size()))) - 1;
    return values[std::min(index, values.size() - 1)];
}

struct Timing {
    double cpu_ms_per_s = 0;
    double deviation_ms = 0;  // the larger of the buses' inter-arrival deviations
    std::vector<double> deviation_by_bus;
    std::vector<double> latency_ms;
};

// Inter-arrival deviation of each bus and, with `sent_at_ms(bus, k)` giving when packet k of a bus
// was made, the latency of every packet that arrived.
template <class SentAt>
void arrivals(const nlohmann::json& report, const std::vector<std::string>& buses, SentAt sent_at_ms, Timing& out) {
    const double publish_ms = report.value("publish_monotonic_ms", 0.0);
    for (std::size_t b = 0; b < buses.size(); ++b) {
        const auto& bus = report["buses"][buses[b]];
        std::vector<double> arrived;
        for (const auto& value : bus.value("arrival_ms", nlohmann::json::array())) arrived.push_back(value.get<double>());
        std::vector<double> gaps;
        for (std::size_t k = 1; k < arrived.size(); ++k) gaps.push_back(arrived[k] - arrived[k - 1]);
        out.deviation_by_bus.push_back(standard_deviation(gaps));
        out.deviation_ms = std::max(out.deviation_ms, out.deviation_by_bus.back());
        for (std::size_t k = 0; k < arrived.size(); ++k) {
            if (auto sent = sent_at_ms(b, k)) out.latency_ms.push_back(publish_ms + arrived[k] - *sent);
        }
    }
}

double monotonic_ms(ToneClock::time_point at) {
    return std::chrono::duration<double, std::milli>(at.time_since_epoch()).count();
}

// The stand-in's aiortc publisher sending two tones for `duration` to a stand-in answerer.
Timing aiortc_publisher(std::chrono::milliseconds duration, std::string& error) {
    Timing out;
    relay::testing::StandIn answerer({.mode = "answerer", .extra_args = {"--figures-interval-ms", "60000"}});
    if (!answerer.started()) return error = "the relay stand-in did not start", out;
    tindervox::test::ScratchDirectory dir("tdv-relay-publish-bench");
    const auto report_path = (dir.path() / "publisher.json").string();
    std::vector<std::string> args{"/usr/bin/python3", TDV_RELAY_STANDIN, "--mode", "publisher", "--url",
                                  fmt::format("ws://127.0.0.1:{}/v1/signal", answerer.port()), "--report",
                                  report_path, "--buses", "bus-0,bus-1", "--frequencies", "440,660",
                                  "--duration-ms", std::to_string(duration.count())};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
        return error = "cannot start the aiortc publisher", out;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    std::ifstream in(report_path);
    std::stringstream text;
    text << in.rdbuf();
    const auto publisher = nlohmann::json::parse(text.str(), nullptr, false);
    if (!publisher.is_object() || !publisher.value("all_connected", false)) {
        return error = "the aiortc publisher did not connect", out;
    }
    const auto& run = publisher["runs"].at(0);
    out.cpu_ms_per_s = run.value("media_cpu_ms", 0.0) / (static_cast<double>(duration.count()) / 1000.0);
    const auto report = answerer.report_when([](const auto& r) { return r.value("disconnects", 0) >= 1; });
    const std::vector<std::string> buses{"bus-0", "bus-1"};
    const auto starts = run["track_start_monotonic_ms"];
    arrivals(report, buses,
             [&](std::size_t b, std::size_t k) -> std::optional<double> {
                 if (!starts.contains(buses[b])) return std::nullopt;
                 // aiortc makes frame k at its track's start + k * 20 ms and sends it at once.
                 return starts[buses[b]].get<double>() + 20.0 * static_cast<double>(k);
             },
             out);
    return out;
}

void BM_RelayTwoBusesBesideAiortcPublisher(benchmark::State& state) {
    constexpr std::uint64_t kFrames = 250;  // 5 s
    Publication ours;
    Timing ours_timing;
    Timing theirs;
    std::string error;
    for (auto _ : state) {
        ours = publish(2, 1, kFrames, {}, {440.0, 660.0});
        theirs = aiortc_publisher(std::chrono::milliseconds(kFrames * 20), error);
    }
    if (!ours.error.empty()) return state.SkipWithError(ours.error.c_str());
    if (!error.empty()) return state.SkipWithError(error.c_str());
    ours_timing.cpu_ms_per_s = ours.publisher_cpu_s * 1000 / ours.audio_s;
    arrivals(ours.report, {"bus-0", "bus-1"},
             [&](std::size_t b, std::size_t k) -> std::optional<double> {
                 if (k >= ours.pushed_at[b].size()) return std::nullopt;
                 return monotonic_ms(ours.pushed_at[b][k]);
             },
             ours_timing);

    const double p50 = percentile(ours_timing.latency_ms, 0.5);
    const double p95 = percentile(ours_timing.latency_ms, 0.95);
    const double max = percentile(ours_timing.latency_ms, 1.0);
    const double their_p50 = percentile(theirs.latency_ms, 0.5);
    const double their_p95 = percentile(theirs.latency_ms, 0.95);
    const double their_max = percentile(theirs.latency_ms, 1.0);
    const auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
    state.counters["cpu_ms_per_s"] = ours_timing.cpu_ms_per_s;
    state.counters["aiortc_cpu_ms_per_s"] = theirs.cpu_ms_per_s;
    state.counters["cpu_ratio"] = ratio(ours_timing.cpu_ms_per_s, theirs.cpu_ms_per_s);
    state.counters["deviation_ms"] = ours_timing.deviation_ms;
    state.counters["aiortc_deviation_ms"] = theirs.deviation_ms;
    state.counters["latency_p50_ms"] = p50;
    state.counters["latency_p95_ms"] = p95;
    state.counters["latency_max_ms"] = max;
    state.counters["aiortc_latency_p95_ms"] = their_p95;
    state.SetLabel(fmt::format(
        "CPU {:.1f} vs aiortc {:.1f} ms/s (ratio {:.2f}, limit {}); inter-arrival deviation bus-0 {:.2f} / bus-1 {:.2f} ms vs "
        "aiortc {:.2f} / {:.2f} ms (ratio {:.2f}); push-to-arrival p50 {:.2f} / p95 {:.2f} (limit {}) / max {:.2f} ms vs "
        "aiortc {:.2f} / {:.2f} / {:.2f} ms (ratios {:.2f} / {:.2f} / {:.2f})",
        ours_timing.cpu_ms_per_s, theirs.cpu_ms_per_s, ratio(ours_timing.cpu_ms_per_s, theirs.cpu_ms_per_s),
        kMaxCpuRatioBesideAiortc,
        ours_timing.deviation_by_bus.at(0), ours_timing.deviation_by_bus.at(1), theirs.deviation_by_bus.at(0),
        theirs.deviation_by_bus.at(1), ratio(ours_timing.deviation_ms, theirs.deviation_ms), p50, p95, kMaxP95Ms, max,
        their_p50, their_p95, their_max, ratio(p50, their_p50), ratio(p95, their_p95), ratio(max, their_max)));
}
BENCHMARK(BM_RelayTwoBusesBesideAiortcPublisher)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
