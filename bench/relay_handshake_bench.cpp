// The relay handshake, from the first connection attempt to an established ICE and DTLS
// connection, against the loopback stand-in's aiortc answerer; printed beside aiortc's own
// publisher doing the same against the same stand-in in the same run. Both sides' figures are
// medians of 20 handshakes; the answerer's ICE pacing dominates both, so the ratio is expected to
// stay at or below 1.5, and ours well under a second.
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/relay/rtc/handshake.h"
#include "relay/relay_standin_support.h"

namespace {

using namespace std::chrono_literals;
namespace rtc = tindervox_relay::rtc;

constexpr int kRuns = 20;

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const auto n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// aiortc's publisher: `kRuns` handshakes against the stand-in, its median from its report.
double aiortc_publisher_median_ms(std::uint16_t port) {
    tindervox::test::ScratchDirectory dir("tdv-relay-bench");
    const auto report_path = (dir.path() / "publisher.json").string();
    std::vector<std::string> args{"/usr/bin/python3", TDV_RELAY_STANDIN, "--mode", "publisher", "--url",
                                  fmt::format("ws://127.0.0.1:{}/v1/signal", port), "--report", report_path,
                                  "--runs", std::to_string(kRuns), "--duration-ms", "50"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
        throw std::runtime_error("cannot start the aiortc publisher");
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    std::ifstream in(report_path);
    std::stringstream text;
    text << in.rdbuf();
    const auto report = nlohmann::json::parse(text.str());
    if (!report.value("all_connected", false)) throw std::runtime_error("the aiortc publisher did not connect");
    return report["median_handshake_ms"].get<double>();
}

void BM_RelayHandshakeAgainstAiortcPublisher(benchmark::State& state) {
    tindervox_relay::testing::StandIn stand_in({.mode = "answerer"});
    if (!stand_in.started()) {
        state.SkipWithError("the relay stand-in did not start");
        return;
    }
    const std::vector<rtc::PublishMedia> buses = {{"1", 48, false}, {"2", 48, false}};
    const auto url = fmt::format("http://127.0.0.1:{}", stand_in.port());
    double ours_ms = 0;
    double aiortc_ms = 0;
    for (auto _ : state) {
        std::vector<double> ours;
        for (int run = 0; run < kRuns; ++run) {
            const auto start = std::chrono::steady_clock::now();
            auto result = rtc::run_handshake(url, "bench", tindervox::util::SecretString("token"), buses, {}, 10s);
            const auto took = std::chrono::steady_clock::now() - start;
            if (!result) {
                state.SkipWithError(result.error().c_str());
                return;
            }
            ours.push_back(std::chrono::duration<double, std::milli>(took).count());
            (void)rtc::cancel_handshake(std::move(*result), "bench");
        }
        ours_ms = median(ours);
        aiortc_ms = aiortc_publisher_median_ms(stand_in.port());
    }
    state.counters["ours_median_ms"] = ours_ms;
    state.counters["aiortc_median_ms"] = aiortc_ms;
    state.counters["ratio"] = ours_ms / aiortc_ms;
    state.SetLabel(fmt::format("ours {:.1f} ms (limit 1000), aiortc {:.1f} ms, ratio {:.2f} (limit 1.5)", ours_ms,
                               aiortc_ms, ours_ms / aiortc_ms));
}
BENCHMARK(BM_RelayHandshakeAgainstAiortcPublisher)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
