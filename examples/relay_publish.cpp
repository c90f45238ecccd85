// Relay publishing example: one session publishes a pushed 440 Hz tone as the AudioBus "tone" to a
// relay. The relay is the loopback stand-in from the tests (its aiortc side answers and measures
// what arrives), started here as a child process. The tone is pushed for 3 s at real-time pace;
// the session then stops with a drain, and the example prints the route's result and the
// stand-in's report. Exits 0 only when the route has no error, about 150 packets went out and
// arrived without gaps, the stand-in heard 440 Hz within 2 Hz, and the publisher said LEAVE.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/relay/connector/relay_connector.h"
#include "engine/session_engine/session.h"
#include "examples/usage.h"

// Runs a child relay process, pushes a generated tone into a session routed to it, then judges the
// run from two independent accounts: the connector's route result and the child's JSON report.
// Control runs straight down run(): the child must have given its port before the route can be
// built, the route must be declared before the session starts, and the session must stop before
// either account is read. Both end in a single exit status. The report directory and the token are
// shared with the child through its arguments.
extern char** environ;

namespace {

using namespace std::chrono_literals;
namespace tdv = tindervox;
namespace pcm = tindervox::session::extensions::audio_input;
namespace relay = tindervox_relay;

constexpr std::uint32_t sample_rate_hz = 48000;
// 960 samples at 48000 Hz last 20 ms, the pace push_tone keeps; 150 such frames make the 3 s.
constexpr std::uint64_t frame_samples = 960;
constexpr std::uint64_t frames = 150;
constexpr double tone_hz = 440.0;
constexpr std::string_view source_token = "example-source-token";

constexpr std::string_view usage = R"(usage: tdv_relay_publish [--help]

Starts the loopback relay stand-in of the tests (tests/relay_standin/relay_standin.py, which needs
python3-aiortc) on 127.0.0.1 and publishes to it a pushed 440 Hz mono tone, 48 kHz in 20 ms frames,
for 3 s in real time as the AudioBus "tone"; then stops with a drain and prints the route's result
and what the stand-in received. Exits 0 when the route has no error, 150 packets (within 2) went out
and arrived without gaps, the stand-in heard 440 Hz within 2 Hz and the publisher said LEAVE, 1
otherwise.
)";

// The stand-in relay as a child process: it prints its port first, and keeps a JSON report.
class StandInRelay {
public:
    // Waits in the constructor until the child has printed its port. Failure is not thrown from
    // the pipe or spawn steps: port_ stays 0, which run() tests.
    explicit StandInRelay(std::filesystem::path report) : report_(std::move(report)) {
        std::vector<std::string> args{"/usr/bin/python3", TDV_RELAY_STANDIN, "--mode", "answerer",
                                      "--report", report_.string(), "--expected-token", std::string(source_token)};
        int fds[2];
        // O_CLOEXEC keeps both pipe ends from surviving the exec in the child; the copy that dup2
        // makes on its standard output does not carry the flag, so that one stays open.
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        std::vector<char*> argv;
        // argv holds pointers into the strings of args, so args must stay alive and unchanged
        // until the spawn returns.
        for (auto& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        const int spawned = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        std::string line;
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        // Ends on a full line, on the 30 s deadline, or when the read finds end of file because
        // the child quit. End of file can only show up because the parent closes its own write end
        // first.
        while (spawned == 0 && line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            pollfd entry{fds[0], POLLIN, 0};
            // The 100 ms timeout brings a silent child back to the deadline check instead of
            // blocking in read.
            if (::poll(&entry, 1, 100) <= 0) continue;
            char c = 0;
            if (::read(fds[0], &c, 1) != 1) break;
            line += c;
        }
        ::close(fds[0]);
        // The pid is not meaningful after a failed spawn; -1 makes the destructor skip the kill
        // and the wait.
        if (spawned != 0) pid_ = -1;
        // A line without its newline may be cut short, so it is not parsed: "40123\n" gives port
        // 40123, while "401" at end of file leaves 0.
        if (line.find('\n') != std::string::npos) port_ = static_cast<std::uint16_t>(std::stoi(line));
    }
    // A copy would signal and wait for the same pid a second time.
    StandInRelay(const StandInRelay&) = delete;
    StandInRelay& operator=(const StandInRelay&) = delete;
    // Waits for the child after SIGTERM, so it has exited and been reaped once the object is gone.
    ~StandInRelay() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }

    [[nodiscard]] std::uint16_t port() const noexcept { return port_; }

    // The report once the publisher's connection has ended (the final figures), or the last one
    // read within 10 s.
    [[nodiscard]] nlohmann::json final_report() const {
        nlohmann::json report;
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        do {
            std::ifstream in(report_);
            std::stringstream text;
            text << in.rdbuf();
            // With exceptions off, a missing, empty or half-written file parses to a discarded
            // value, which is not an object, so the loop just reads again.
            report = nlohmann::json::parse(text.str(), nullptr, false);
            if (report.is_object() && report.value("disconnects", 0) >= 1) break;
            std::this_thread::sleep_for(20ms);
        } while (std::chrono::steady_clock::now() < deadline);
        // After the 10 s this may be a report without a disconnect, or no object at all.
        return report;
    }

private:
    std::filesystem::path report_;
    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
};

// One 20 ms frame of the tone every 20 ms, waiting for a free buffer when the session is behind.
std::optional<std::string> push_tone(pcm::AudioInput& input) {
    std::vector<float> samples(frame_samples);
    const auto start = std::chrono::steady_clock::now();
    for (std::uint64_t k = 0; k < frames; ++k) {
        // Each deadline counts from start, not from the previous frame, so delays do not add up:
        // frame 149 is due at 2.98 s, and a late frame is followed at once by the next.
        std::this_thread::sleep_until(start + k * 20ms);
        for (std::uint64_t i = 0; i < frame_samples; ++i) {
            // Time comes from the sample's index in the whole tone, which keeps the phase
            // continuous. A frame spans 8.8 cycles of 440 Hz, so restarting at 0 in each frame
            // would make a jump at every boundary.
            const double t = static_cast<double>(k * frame_samples + i) / sample_rate_hz;
            samples[i] = static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * tone_hz * t));
        }
        // Full, from either the acquire or the send, means try again after 1 ms with a newly
        // acquired buffer; any other error ends the push with its text. The same samples are
        // copied again, so no frame is skipped.
        for (;;) {
            auto buffer = input.try_acquire();
            if (buffer) {
                if (auto copied = buffer->try_copy_from_slice(samples); !copied) return tdv::util::display(copied.error());
                auto sent = input.try_send(std::move(*buffer));
                if (sent) break;
                if (!sent.error().error.is<pcm::audio_input_write_error::Full>()) {
                    return tdv::util::display(sent.error().error);
                }
            } else if (!buffer.error().is<pcm::audio_input_write_error::Full>()) {
                return tdv::util::display(buffer.error());
            }
            std::this_thread::sleep_for(1ms);
        }
    }
    return std::nullopt;
}

int run() {
    // The process id keeps runs at the same time from sharing a report file.
    const auto dir = std::filesystem::temp_directory_path() / fmt::format("tdv-relay-example-{}", ::getpid());
    std::filesystem::create_directories(dir);
    int status = 1;
    {
        // The enclosing block ends the child before the directory holding its report is removed.
        // Declared first, it also outlives the connector and the session.
        StandInRelay stand_in(dir / "report.json");
        if (stand_in.port() == 0) {
            fmt::print("the stand-in relay did not start\n");
            std::filesystem::remove_all(dir);
            return 1;
        }
        const auto relay_url = fmt::format("http://127.0.0.1:{}", stand_in.port());
        fmt::print("relay       {}\n", relay_url);

        // One connector per session that publishes; each published AudioBus is one declared route.
        auto connector = relay::connector::RelayConnector::create();
        tdv::Session session = tdv::SessionBuilder{}.build();
        auto registered = connector->register_on(session);
        if (!registered) return fmt::print("register: {}\n", registered.error().to_string()), 1;
        auto source = session.pcm_source(*pcm::AudioInputConfig::create(sample_rate_hz, 1, 16, frame_samples));
        if (!source) return fmt::print("pushed source: {}\n", tdv::util::display(source.error())), 1;
        // The child was given the same token to expect, and "tone" is the key its report is
        // searched for below.
        auto route = relay::configuration::RelayRouteConfiguration::create(
            relay_url, "room-1", *relay::configuration::ConnectorSecret::create(source_token), "tone");
        if (!route) return fmt::print("route: {}\n", tdv::util::display(route.error())), 1;
        auto endpoint = registered->declare(session, *route->connector_configuration(), std::nullopt);
        if (!endpoint) return fmt::print("declare: {}\n", tdv::util::display(endpoint.error())), 1;
        auto route_id = source->output.send(*endpoint);
        if (!route_id) return fmt::print("route to relay: {}\n", tdv::util::display(route_id.error())), 1;

        // The start returns once the relay handshake has connected.
        auto running = std::move(session).start_cancellable({});
        if (!running) return fmt::print("start: {}\n", running.error().message()), 1;
        // A push error is kept rather than returned, so the session is still stopped and both
        // accounts are still printed; it fails the verdict later.
        const auto pushed = push_tone(source->input);
        const auto stopped = running->stop();
        if (pushed) fmt::print("push        {}\n", *pushed);
        fmt::print("stop        endpoint finalization failures {}\n", stopped.outcome.endpoint_finalization_failures_total);

        const auto result = connector->take_result(endpoint->endpoint_id.value(), route_id->value());
        if (!result) return fmt::print("route result: none\n"), 1;
        const auto& outcome = result->outcome;
        fmt::print("route       error {}\n", outcome.error ? outcome.error->to_string() : std::string("none"));
        fmt::print("            frames received {}, packets encoded {}, RTP packets sent {} ({} payload bytes)\n",
                   outcome.receiver.frames_delivered_total, outcome.packets_encoded_total,
                   outcome.rtp_packets_sent_total, outcome.rtp_payload_bytes_sent_total);
        fmt::print("            published for {} ms; drops: ingress {}, publisher queue {}, superseded {}\n",
                   outcome.publish_elapsed_ms, outcome.ingress_queue_drops_total, outcome.publisher_queue_drops_total,
                   outcome.superseded_packets_total);

        const auto report = stand_in.final_report();
        // A bus missing from the report becomes an empty object, so the defaults below apply: -1
        // sequence gaps and a 0 Hz peak, both of which fail the verdict.
        const auto bus = report.is_object() ? report["buses"].value("tone", nlohmann::json::object())
                                            : nlohmann::json::object();
        const auto& levels = bus.value("audio_levels", nlohmann::json::array());
        fmt::print("stand-in    connected {}, LEAVE {}, token matched {}\n", report.value("connected", false),
                   report.value("leave_seen", false), report.value("token_matches", false));
        fmt::print("            bus \"tone\": {} packets, {} sequence gaps, timestamp steps {}, peak {} Hz, "
                   "first level {}\n",
                   bus.value("packets", 0), bus.value("sequence_gaps", -1), bus.value("timestamp_steps", nlohmann::json::object()).dump(),
                   bus.value("peak_hz", 0.0), levels.empty() ? -1 : levels.front().get<int>());

        const auto packets = outcome.rtp_packets_sent_total;
        // Accepts 148 to 152 packets and a peak from 438 to 442 Hz.
        const bool ok = !pushed && !outcome.error && packets >= frames - 2 && packets <= frames + 2 &&
                        bus.value("sequence_gaps", -1) == 0 && std::abs(bus.value("peak_hz", 0.0) - tone_hz) <= 2.0 &&
                        report.value("leave_seen", false) && report.value("token_matches", false);
        fmt::print("{}\n", ok ? "ok" : "FAILED");
        status = ok ? 0 : 1;
    }
    std::filesystem::remove_all(dir);
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    // Any argument ends the program here, before a child or directory exists: 0 for help, 2 for
    // anything else, which stays distinct from the 1 of a failed run.
    if (const auto exit_status = tindervox_examples::usage_exit(argc, argv, usage)) return *exit_status;
    return run();
}
