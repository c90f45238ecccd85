// tindervox-loopback-writer: stands in for the loopback driver on a development machine. Creates the
// shared-memory ring, writes a known signal into it in real time, injects the driver's faults at
// given times, and unlinks the ring when it ends (after --seconds, or on SIGINT or SIGTERM).
#include <signal.h>
#include <time.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "platform/virtual/loopback_writer.h"

namespace {

using namespace tindervox::platform;
using namespace tindervox::platform::vhost;

// Printed to stderr after the error line whenever parse_options refuses the command line. The
// defaults quoted here are plain text, so a change to a default in the writer's configuration has
// to be repeated by hand.
constexpr std::string_view usage = R"(usage: tindervox-loopback-writer [options]
  --name NAME            shared-memory object (default /tindervox-loopback-v3)
  --rate HZ              sample rate (default 48000)
  --channels N           channel count written to the header (default 2)
  --chunk-frames N       frames per write (default 480)
  --signal KIND          ramp, silence, sine:HZ or noise:SEED (default ramp)
  --seconds S            stop after S seconds (default: run until SIGINT or SIGTERM)
  --replace              replace an object of the same name; the new object has no reader
                         claim, so this also frees a claim left by a reader that died
  --object-size BYTES    create the object with another size
  --header FIELD=VALUE   write a header field at start: sample_rate, channels, magic, version, size
  --gap MS:FRAMES        at MS milliseconds, jump the timeline by FRAMES (negative goes back)
  --drop MS:FRAMES       at MS milliseconds, lose FRAMES frames (counted as dropped)
  --reject MS            at MS milliseconds, reject a timeline
  --inactive MS          at MS milliseconds, mark the driver inactive
)";

// One fault to inject while the signal is being written. Times count from the moment main reads
// the clock after the writer has started, not from process start.
struct TimedFault {
    std::uint64_t at_ms = 0;
    enum class Kind { gap, drop, reject, inactive } kind = Kind::gap;
    // Signed because a gap may move the timeline back. A drop is held to zero or more by
    // parse_options, and reject and inactive leave it at 0.
    std::int64_t frames = 0;
};

// The parsed command line. Repeating a plain option overwrites the earlier value, whereas header
// fields and faults accumulate. Header fields keep command-line order, so for a repeated field the
// last value is written last.
struct Options {
    LoopbackWriterConfig writer;
    std::optional<double> seconds;
    std::vector<std::pair<LoopbackHeaderField, std::uint32_t>> header_fields;
    std::vector<TimedFault> faults;
};

// Accepts the text only if the whole of it is one number that fits T. "480" parses, while "480x",
// an empty string, a leading space or plus sign, and a minus sign for an unsigned T are all
// refused.
template <class T>
std::optional<T> parse_number(std::string_view text) {
    T value{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Turns "sine:440" into a 440 Hz sine and "noise:7" into noise with seed 7, both at 0.5. An
// unknown kind and a malformed number both fall through to the final nullopt, so the caller
// reports them the same way.
std::optional<Signal> parse_signal(std::string_view text) {
    if (text == "ramp") return RampSignal{};
    if (text == "silence") return SilenceSignal{};
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const auto kind = text.substr(0, colon);
    const auto value = text.substr(colon + 1);
    if (kind == "sine") {
        if (auto hz = parse_number<double>(value)) return SineSignal{*hz, 0.5f};
    } else if (kind == "noise") {
        if (auto seed = parse_number<std::uint64_t>(value)) return NoiseSignal{*seed, 0.5f};
    }
    return std::nullopt;
}

std::optional<LoopbackHeaderField> parse_field(std::string_view name) {
    if (name == "sample_rate") return LoopbackHeaderField::sample_rate;
    if (name == "channels") return LoopbackHeaderField::channels;
    if (name == "magic") return LoopbackHeaderField::magic;
    if (name == "version") return LoopbackHeaderField::version;
    if (name == "size") return LoopbackHeaderField::size;
    return std::nullopt;
}

// Parses "A<sep>B" into two numbers.
template <class A, class B>
std::optional<std::pair<A, B>> parse_pair(std::string_view text, char separator) {
    // Splits at the first separator and lets parse_number judge both halves, so "1500:-480" read
    // as unsigned and signed gives 1500 and -480, while "1500:" fails on its empty second half.
    const auto at = text.find(separator);
    if (at == std::string_view::npos) return std::nullopt;
    auto a = parse_number<A>(text.substr(0, at));
    auto b = parse_number<B>(text.substr(at + 1));
    if (!a || !b) return std::nullopt;
    return std::pair{*a, *b};
}

// Returns nothing and fills error at the first bad argument; on success error is left untouched.
std::optional<Options> parse_options(int argc, char** argv, std::string& error) {
    Options options;
    // The installed driver's name unless told otherwise: this program stands in for that driver.
    options.writer.object_name = loopback_object_name;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--replace") {
            options.writer.replace_existing = true;
            continue;
        }
        static constexpr std::string_view valued[] = {"--name",   "--rate",        "--channels", "--chunk-frames",
                                                      "--signal", "--seconds",     "--object-size", "--header",
                                                      "--gap",    "--drop",        "--reject",   "--inactive"};
        // Checked before looking for a value, so an unknown option at the end of the line is
        // reported as unknown rather than as lacking a value. It also guarantees that the last
        // else below sees only --reject or --inactive: an option added to this list needs its own
        // branch above that one.
        if (std::ranges::find(valued, arg) == std::end(valued)) {
            error = fmt::format("unknown option {}", arg);
            return std::nullopt;
        }
        if (i + 1 >= argc) {
            error = fmt::format("{} needs a value", arg);
            return std::nullopt;
        }
        // The next argument is taken whatever it looks like, which lets values begin with a dash;
        // it also means "--name --replace" names the object "--replace".
        const std::string_view value = argv[++i];
        bool ok = true;
        if (arg == "--name") {
            options.writer.object_name = value;
        } else if (arg == "--rate") {
            auto rate = parse_number<std::uint32_t>(value);
            ok = rate.has_value();
            if (ok) options.writer.sample_rate_hz = *rate;
        } else if (arg == "--channels") {
            auto channels = parse_number<std::uint32_t>(value);
            ok = channels.has_value();
            if (ok) options.writer.channels = *channels;
        } else if (arg == "--chunk-frames") {
            auto frames = parse_number<std::uint32_t>(value);
            ok = frames.has_value();
            if (ok) options.writer.chunk_frames = *frames;
        } else if (arg == "--signal") {
            auto signal = parse_signal(value);
            ok = signal.has_value();
            if (ok) options.writer.signal = *signal;
        } else if (arg == "--seconds") {
            options.seconds = parse_number<double>(value);
            // The comparison is false for NaN, which from_chars can produce, so "nan" is refused
            // along with negative values. Zero is allowed and ends the run on the first pass of
            // main's loop.
            ok = options.seconds.has_value() && *options.seconds >= 0;
        } else if (arg == "--object-size") {
            auto size = parse_number<std::uint32_t>(value);
            ok = size.has_value();
            if (ok) options.writer.object_size_bytes = *size;
        } else if (arg == "--header") {
            const auto eq = value.find('=');
            auto field = eq == std::string_view::npos ? std::nullopt : parse_field(value.substr(0, eq));
            auto number = eq == std::string_view::npos ? std::nullopt : parse_number<std::uint32_t>(value.substr(eq + 1));
            ok = field && number;
            if (ok) options.header_fields.emplace_back(*field, *number);
        } else if (arg == "--gap" || arg == "--drop") {
            auto pair = parse_pair<std::uint64_t, std::int64_t>(value, ':');
            // A negative drop is refused here because apply casts the count to unsigned, where -1
            // would become an enormous number of frames.
            ok = pair.has_value() && (arg == "--gap" || pair->second >= 0);
            if (ok) {
                options.faults.push_back({pair->first, arg == "--gap" ? TimedFault::Kind::gap : TimedFault::Kind::drop,
                                          pair->second});
            }
        } else {  // --reject, --inactive
            auto at = parse_number<std::uint64_t>(value);
            ok = at.has_value();
            if (ok) {
                options.faults.push_back(
                    {*at, arg == "--reject" ? TimedFault::Kind::reject : TimedFault::Kind::inactive, 0});
            }
        }
        if (!ok) {
            error = fmt::format("invalid value for {}: {}", arg, value);
            return std::nullopt;
        }
    }
    // The loop in main walks the faults with a single index and looks only at the next one, so
    // they must be in time order. The stable sort keeps faults given for the same millisecond in
    // command-line order.
    std::ranges::stable_sort(options.faults, {}, &TimedFault::at_ms);
    return options;
}

void apply(LoopbackDriverWriter& writer, const TimedFault& fault) {
    switch (fault.kind) {
        case TimedFault::Kind::gap: writer.skip_positions(fault.frames); break;
        case TimedFault::Kind::drop: writer.drop_frames(static_cast<std::uint64_t>(fault.frames)); break;
        case TimedFault::Kind::reject: writer.reject_timeline(); break;
        case TimedFault::Kind::inactive: writer.set_active(false); break;
    }
}

// Monotonic time, so that setting the system clock neither shifts a fault nor changes the run
// length. Fractions are cut off: 12 s and 345,678,901 ns give 12345.
std::uint64_t now_ms() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000u + static_cast<std::uint64_t>(now.tv_nsec) / 1'000'000u;
}

}  // namespace

int main(int argc, char** argv) {
    std::string error;
    const auto options = parse_options(argc, argv, error);
    if (!options) {
        std::fprintf(stderr, "tindervox-loopback-writer: %s\n%.*s", error.c_str(), static_cast<int>(usage.size()),
                     usage.data());
        return 2;
    }
    // The stop signals are taken synchronously by the main thread, so the writer always gets to
    // unlink its object; the writing thread inherits the blocked mask.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    // Must come before the writer is started, since a thread copies the mask at creation. A signal
    // that arrives during setup stays pending and is collected by the first sigtimedwait.
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    auto writer = LoopbackDriverWriter::create(options->writer);
    if (!writer) {
        std::fprintf(stderr, "tindervox-loopback-writer: %s\n", writer.error().to_string().c_str());
        return 1;
    }
    // Applied between create and start, so the overrides are in the header before writing begins.
    // The line printed below shows the configured rate and channels, not these overrides.
    for (const auto& [field, value] : options->header_fields) writer->set_header_field(field, value);
    if (auto started = writer->start(); !started) {
        std::fprintf(stderr, "tindervox-loopback-writer: %s\n", started.error().to_string().c_str());
        return 1;
    }
    std::printf("writing %s: %u Hz, %u channels, %u frames per chunk\n", writer->object_name().c_str(),
                options->writer.sample_rate_hz, options->writer.channels, options->writer.chunk_frames);
    // Output to a pipe is buffered in full, so without the flush a process waiting for this line
    // would not see it while the writer runs.
    std::fflush(stdout);

    const std::uint64_t start_ms = now_ms();
    const std::optional<std::uint64_t> end_ms =
        options->seconds ? std::optional(start_ms + static_cast<std::uint64_t>(*options->seconds * 1000.0))
                         : std::nullopt;
    std::size_t next_fault = 0;
    for (;;) {
        const std::uint64_t now = now_ms();
        // Applies every fault that is due, as several may share a time or fall within one late
        // wake-up. This runs before the end check, so with "--seconds 2" a fault at 2000 ms still
        // happens.
        while (next_fault < options->faults.size() && start_ms + options->faults[next_fault].at_ms <= now) {
            apply(*writer, options->faults[next_fault++]);
        }
        if (end_ms && now >= *end_ms) break;
        // Without an end time the loop just wakes at least once a second. Otherwise it sleeps
        // until the end or the next fault, whichever is sooner.
        std::uint64_t wake_ms = end_ms.value_or(now + 1000);
        if (next_fault < options->faults.size()) {
            wake_ms = std::min(wake_ms, start_ms + options->faults[next_fault].at_ms);
        }
        // With 200 ms elapsed, the end at 5000 and a fault at 1500, the wait is 1300 ms, passed on
        // as 1 s and 300,000,000 ns. The test keeps the unsigned subtraction from wrapping.
        const std::uint64_t wait_ms = wake_ms > now ? wake_ms - now : 0;
        const timespec timeout{static_cast<time_t>(wait_ms / 1000), static_cast<long>(wait_ms % 1000) * 1'000'000};
        // A positive result is the stop signal taken. A timeout or an interrupted wait gives -1,
        // and the loop goes round and works out the time afresh.
        if (sigtimedwait(&stop_signals, nullptr, &timeout) > 0) break;
    }
    // Returning normally, rather than calling exit, destroys the local writer.
    return 0;
}
