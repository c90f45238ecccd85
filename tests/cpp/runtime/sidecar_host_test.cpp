// Sidecar host against a real child process (tdv_sidecar_child) that plays well-behaved and
// misbehaving sidecars: handshake, echo, shutdown with and without a kill, reaping, descriptors,
// and the faults that must neither hang nor kill the host.
#include "engine/runtime/sidecar/sidecar_host.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/util/cancellation_scope.h"
#include "engine/util/named_thread.h"
#include "tests/cpp/support/beside_executable.h"

namespace tindervox::runtime::sidecar {
namespace {

using namespace std::chrono_literals;
using namespace std::string_view_literals;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

// How a shutdown ends for a sidecar that never answers Close.
constexpr const char* kNoClosedAnswer =
    "sidecar timed out waiting for Closed; sidecar exited with signal 9: the engine killed it, as it had not "
    "answered Close";

// Taking a string_view keeps the length beside the text, so an embedded NUL survives:
// "cfg\0bytes"sv gives 9 bytes, while a plain C string would stop after "cfg".
Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }
std::string text_of(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

std::string child_path() { return tindervox::testing::beside_executable(TDV_SIDECAR_CHILD_PATH); }

// Baseline that the tests edit field by field. The id 7 is relied on elsewhere: failed starts are
// looked up with snapshot(7), and the spawn error text ends in "sidecar 7".
SidecarProcessSpec spec_for(std::vector<std::string> arguments) {
    SidecarProcessSpec spec;
    spec.program = child_path();
    spec.arguments = std::move(arguments);
    // The NUL in the middle shows up a configuration that is cut short on its way to the child;
    // the "config" signal reads it back.
    spec.configuration = bytes_of("cfg\0bytes"sv);
    spec.ready_timeout_ms = 10'000;
    spec.processing_timeout_ms = 1'000;
    // Tests whose child never answers Close replace this with a shorter value, because they sit
    // through the whole timeout.
    spec.shutdown_timeout_ms = 5'000;
    spec.id = 7;
    spec.data_capacity_messages = 8;
    spec.max_signal_id_bytes = 256;
    spec.max_role_bytes = 64;
    spec.max_schema_bytes = 64;
    // Must stay above 1 MiB: several tests send a payload of that size to keep the writer busy,
    // and a smaller limit would refuse it at the send.
    spec.max_payload_bytes = 2 * 1024 * 1024;
    return spec;
}

// The kind is left at its default, which the data queue accepts; a test that wants a refusal sets
// another kind itself.
SidecarMessage signal(std::string id, std::string_view payload = {}) {
    SidecarMessage m;
    m.signal_id = std::move(id);
    m.payload = bytes_of(payload);
    return m;
}

// Listing the directory opens a descriptor of its own, which is counted too. It is the same one
// extra in every call, so compare two results and do not read one as an exact count.
std::size_t open_fd_count() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        ++count;
    }
    return count;
}

// True once nothing of the child is left to wait for: no zombie remains.
bool fully_reaped(pid_t pid) {
    // With WNOHANG, waitpid gives 0 for a child that still runs, the pid for a zombie and -1 with
    // ECHILD when there is no such child. The zombie case also collects it, so a second call would
    // return true: the first answer is the one that counts.
    errno = 0;
    return ::waitpid(pid, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

// Counts across the whole process, so a host left over from elsewhere would show here too. A
// running host accounts for two, its writer and its reader; 0 after a shutdown means both have
// ended.
std::size_t live_sidecar_threads() {
    const auto names = util::live_thread_names();
    return static_cast<std::size_t>(std::ranges::count_if(names, [](const std::string& n) {
        return n == "tdv-sidecar-writer" || n == "tdv-sidecar-reader";
    }));
}

// Blocks until the child has exited, without reaping it; a child the host has already collected
// has exited too.
void wait_until_exited(pid_t pid) {
    siginfo_t info{};
    // WNOWAIT leaves the exit status in place, so the host's own wait can still fetch it. There is
    // no timeout: a child that never exits blocks the test here.
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0) {
        // ECHILD is the one accepted failure. A failed ASSERT in a helper returns from the helper
        // alone, so the calling test carries on after it.
        ASSERT_EQ(errno, ECHILD);
    }
}

// Works for the results of spawn, sends and shutdown alike. The "ok" makes a comparison with an
// expected error fail with a readable text, where calling error() on a success would not be valid.
std::string error_text(const auto& result) { return result ? std::string("ok") : result.error().to_string(); }

class SidecarHostTest : public ::testing::Test {
protected:
    // A fatal failure in SetUp keeps the test body from running, so a missing child gives this
    // message and not a string of spawn errors.
    void SetUp() override {
        ASSERT_TRUE(std::filesystem::exists(child_path()))
            << "the sidecar test child is not built: " << child_path();
    }
};

// The edit is a plain function pointer, so the lambdas in the table cannot capture anything.
struct InvalidSpecCase {
    const char* name;
    void (*edit)(SidecarProcessSpec&);
    const char* expected;
};

// Does not derive from SidecarHostTest: these cases put in a program that does not exist, so they
// need no built child.
class SidecarHostInvalidSpec : public ::testing::TestWithParam<InvalidSpecCase> {};

TEST_P(SidecarHostInvalidSpec, IsRefusedBeforeAnyProcessStarts) {
    auto spec = spec_for({"echo"});
    // Would fail to start if the checks let it through.
    spec.program = "/nonexistent/sidecar";
    // Runs after the program has been replaced, so that the empty_program case can still clear it.
    GetParam().edit(spec);
    auto host = SidecarHost::spawn(spec);
    ASSERT_FALSE(host);
    // Comparing the whole text tells which check refused the spec; a failed start would read
    // "sidecar spawn failed" instead.
    EXPECT_EQ(host.error().to_string(), GetParam().expected);
}

// Some rows break two rules at once to pin the order of the checks: an empty program is reported
// before a zero capacity, and a zero capacity before a zero deadline. In the same way a payload
// limit near the top of 64 bits is reported as an overflowing frame length, although it is above
// the 16 MiB limit too.
INSTANTIATE_TEST_SUITE_P(
    Specs, SidecarHostInvalidSpec,
    ::testing::Values(
        InvalidSpecCase{"empty_program",
                        [](SidecarProcessSpec& s) { s.program.clear(); s.data_capacity_messages = 0; },
                        "sidecar configuration is invalid: program is empty"},
        InvalidSpecCase{"zero_capacity",
                        [](SidecarProcessSpec& s) { s.data_capacity_messages = 0; s.ready_timeout_ms = 0; },
                        "sidecar configuration is invalid: data capacity must be greater than zero messages"},
        InvalidSpecCase{"zero_ready_timeout", [](SidecarProcessSpec& s) { s.ready_timeout_ms = 0; },
                        "sidecar configuration is invalid: deadlines must be greater than zero"},
        InvalidSpecCase{"zero_processing_timeout",
                        [](SidecarProcessSpec& s) { s.processing_timeout_ms = 0; },
                        "sidecar configuration is invalid: deadlines must be greater than zero"},
        InvalidSpecCase{"zero_shutdown_timeout",
                        [](SidecarProcessSpec& s) { s.shutdown_timeout_ms = 0; },
                        "sidecar configuration is invalid: deadlines must be greater than zero"},
        InvalidSpecCase{"frame_bound_overflows",
                        [](SidecarProcessSpec& s) { s.max_payload_bytes = ~0ull - 10; },
                        "sidecar protocol failed: sidecar frame length overflowed"},
        InvalidSpecCase{"payload_limit_above_16_mib",
                        [](SidecarProcessSpec& s) { s.max_payload_bytes = 16 * 1024 * 1024 + 1; },
                        "sidecar configuration is invalid: payload limit 16777217 exceeds 16777216 bytes"},
        InvalidSpecCase{"role_limit_above_64_kib",
                        [](SidecarProcessSpec& s) { s.max_role_bytes = 65537; },
                        "sidecar configuration is invalid: role limit 65537 exceeds 65536 bytes"},
        InvalidSpecCase{"ready_timeout_above_10_minutes",
                        [](SidecarProcessSpec& s) { s.ready_timeout_ms = 600'001; },
                        "sidecar configuration is invalid: ready timeout 600001 ms exceeds 600000 ms"},
        InvalidSpecCase{"shutdown_timeout_at_u64_max",
                        [](SidecarProcessSpec& s) { s.shutdown_timeout_ms = ~0ull; },
                        "sidecar configuration is invalid: shutdown timeout 18446744073709551615 ms exceeds 600000 ms"},
        InvalidSpecCase{"control_id_above_the_signal_id_limit",
                        [](SidecarProcessSpec& s) { s.max_signal_id_bytes = 21; },
                        "sidecar configuration is invalid: max_signal_id_bytes 21 is below the 22 bytes of the "
                        "control id \"tdv.sidecar.control.v1\""},
        InvalidSpecCase{"signal_id_limit_of_one", [](SidecarProcessSpec& s) { s.max_signal_id_bytes = 1; },
                        "sidecar configuration is invalid: max_signal_id_bytes 1 is below the 22 bytes of the "
                        "control id \"tdv.sidecar.control.v1\""},
        InvalidSpecCase{"configuration_above_the_payload_limit",
                        [](SidecarProcessSpec& s) {
                            // One byte more than the limit set next. Exactly 64 bytes under a
                            // limit of 64 is accepted, as LimitsThatJustCarryTheHandshakeStart
                            // shows.
                            s.configuration.assign(65, 0x5a);
                            s.max_payload_bytes = 64;
                        },
                        "sidecar configuration is invalid: configuration of 65 bytes exceeds max_payload_bytes 64"},
        InvalidSpecCase{"nul_in_argument",
                        [](SidecarProcessSpec& s) { s.arguments.push_back(std::string("a\0b", 3)); },
                        "sidecar configuration is invalid: program and arguments must not contain NUL bytes"}),
    [](const auto& info) { return std::string(info.param.name); });

// Limits that just carry the host's own messages: the control id fills the signal id limit and
// the configuration the payload limit. The child gets the configuration whole.
TEST_F(SidecarHostTest, LimitsThatJustCarryTheHandshakeStart) {
    auto spec = spec_for({"echo"});
    // "tdv.sidecar.control.v1" is 22 bytes long; the table of invalid specs has 21 refused.
    spec.max_signal_id_bytes = 22;
    spec.max_payload_bytes = 64;
    spec.configuration.assign(64, 0);
    // Bytes 0 to 63 in order, so a lost, shifted or repeated byte changes the comparison, and the
    // leading 0 catches a copy that treats the configuration as text.
    for (std::size_t i = 0; i < spec.configuration.size(); ++i) spec.configuration[i] = static_cast<std::uint8_t>(i);
    auto host = SidecarHost::spawn(spec);
    ASSERT_TRUE(host) << error_text(host);
    // The child answers a signal named "config" with the configuration it was given, not with the
    // signal's own payload, which is empty here.
    ASSERT_TRUE(host->try_send_signal(signal("config")));
    auto echoed = host->recv_signal_timeout(10s);
    ASSERT_TRUE(echoed);
    EXPECT_EQ(echoed->payload, spec.configuration);
    auto status = host->shutdown(SidecarShutdownMode::Close);
    ASSERT_TRUE(status) << error_text(status);
    EXPECT_EQ(status->code, 0);
}

// A handshake message the writer cannot write (the child closed its input after Hello, so
// Configure meets a broken pipe) is never answered: the start fails at once with the writer's
// error, not after the ready timeout as if the child had not answered.
TEST_F(SidecarHostTest, AHandshakeMessageThatCannotBeWrittenEndsTheStartAtOnce) {
    auto spec = spec_for({"closes-input-after-hello"});
    // Same value as the baseline, repeated because the 5 s bound below is half of it.
    spec.ready_timeout_ms = 10'000;
    const auto began = Clock::now();
    // A failed spawn returns no host to ask, so the test passes in the shared state and reads the
    // counters from there.
    auto state = std::make_shared<SidecarSharedState>();
    auto host = SidecarHost::spawn(spec, state);
    const auto took = Clock::now() - began;
    ASSERT_FALSE(host);
    // The broken pipe arrives as an error from the write. Had the write raised SIGPIPE with its
    // default action, the test process would have ended here.
    EXPECT_EQ(host.error().to_string(), "sidecar I/O failed: Broken pipe");
    // Half the ready timeout: a start that waited for an answer would take all of it.
    EXPECT_LT(took, 5s);
    const SidecarStateSnapshot snapshot = state->snapshot(spec.id);
    EXPECT_EQ(snapshot.state, SidecarHostState::Failed);
    // Tells the writer's failure apart from a wait that ran out, which would count one timeout.
    EXPECT_EQ(snapshot.timeouts_total, 0u);
    // A failed start must end its threads before it returns, since the caller gets no host to shut
    // down.
    EXPECT_EQ(live_sidecar_threads(), 0u);
}

TEST_F(SidecarHostTest, MissingProgramFailsToSpawn) {
    auto spec = spec_for({});
    spec.program = "/nonexistent/sidecar";
    auto host = SidecarHost::spawn(spec);
    ASSERT_FALSE(host);
    // The failure to start the program is the spawn's own error, not a child that seems to start
    // and then closes its stdout. The text carries the program and the id from the spec.
    EXPECT_EQ(host.error().to_string(),
              "sidecar spawn failed: No such file or directory (program /nonexistent/sidecar, sidecar 7)");
}

// A handshake that fails because the sidecar ended, or said why it cannot go on, tells how.
TEST_F(SidecarHostTest, AFailedHandshakeSaysHowTheSidecarEnded) {
    // The first three end without a message, so the error adds the exit status; 6 is SIGABRT. The
    // last one explains itself with an Error message, and its text is passed on without any
    // status.
    const struct {
        std::vector<std::string> arguments;
        const char* error;
    } cases[] = {
        {{"exit-in-handshake", "3"}, "sidecar stdout closed unexpectedly; sidecar exited with exit code 3"},
        {{"exit-in-handshake", "0"}, "sidecar stdout closed unexpectedly; sidecar exited with exit code 0"},
        {{"exit-in-handshake", "abort"}, "sidecar stdout closed unexpectedly; sidecar exited with signal 6"},
        {{"error-in-handshake", "cannot load model xyz"},
         "sidecar expected Manifest but received Error: cannot load model xyz"},
    };
    for (const auto& c : cases) {
        // The last argument differs in each row, so it is enough to name the failing case.
        SCOPED_TRACE(c.arguments.back());
        auto host = SidecarHost::spawn(spec_for(c.arguments));
        ASSERT_FALSE(host);
        EXPECT_EQ(host.error().to_string(), c.error);
    }
    EXPECT_EQ(live_sidecar_threads(), 0u);
}

// The passing state is the one that this mode alone goes through on the way to the end; the test
// turns its number into a bit of the visited mask.
struct ShutdownCase {
    SidecarShutdownMode mode;
    SidecarHostState passing_state;
};

class SidecarHostEcho : public SidecarHostTest, public ::testing::WithParamInterface<ShutdownCase> {};

TEST_P(SidecarHostEcho, EchoesSignalsAndClosesWithoutAKill) {
    // Taken before the spawn and compared while the host object is still alive, so it is the
    // shutdown, not the destructor, that has to close the pipes.
    const std::size_t fds_before = open_fd_count();
    auto host = SidecarHost::spawn(spec_for({"echo"}));
    ASSERT_TRUE(host) << host.error().to_string();
    EXPECT_EQ(host->state(), SidecarHostState::Running);
    EXPECT_EQ(text_of(host->manifest()), "echo-manifest");
    // One writer and one reader.
    EXPECT_EQ(live_sidecar_threads(), 2u);

    std::vector<SidecarMessage> sent;
    // The 300,000 bytes are more than a Linux pipe holds by default, 64 KiB, so the frame has to
    // cross in several pieces. The fields set below take distinct values, so one that is lost or
    // swapped on the way breaks the comparison of the whole message.
    SidecarMessage full = signal("audio.level.v1", std::string(300'000, '\x7f'));
    full.role = "meter";
    full.schema = "level.v2";
    full.stream_id = 3;
    full.sequence_number = 99;
    full.timestamp_ns = 123'456;
    full.terminal = true;
    sent.push_back(full);
    sent.push_back(signal("a"));
    sent.push_back(signal("b", "payload"));
    // All three are sent before the first is received. The queue takes 8 messages, so none can be
    // dropped, and the echoes must come back in the order sent.
    for (const auto& m : sent) ASSERT_TRUE(host->try_send_signal(m));
    for (const auto& m : sent) {
        auto echoed = host->recv_signal_timeout(10s);
        ASSERT_TRUE(echoed);
        EXPECT_EQ(*echoed, m);
    }
    // Fourth and last data message, which is why the totals below are 4 and not 3.
    ASSERT_TRUE(host->try_send_signal(signal("config")));
    auto config = host->recv_signal_timeout(10s);
    ASSERT_TRUE(config);
    EXPECT_EQ(config->payload, bytes_of("cfg\0bytes"sv));

    // Kept for the check after the shutdown that nothing is left to wait for.
    const pid_t pid = host->pid();
    auto status = host->shutdown(GetParam().mode);
    ASSERT_TRUE(status) << status.error().to_string();
    EXPECT_EQ(status->code, 0);

    const auto s = host->snapshot();
    EXPECT_EQ(s.sidecar_id, 7u);
    EXPECT_EQ(s.state, SidecarHostState::Reaped);
    // Bit n of the mask stands for the state numbered n. The base has bits 0 to 5, 8 and 9, and
    // the mode adds its passing state: a state numbered 6 would give 0b1101111111. The test is for
    // equality, so one state too many fails as well as one missing, and bit 10, Failed, must stay
    // clear.
    const std::uint64_t expected_visited = 0b1100111111 | (1u << static_cast<int>(GetParam().passing_state));
    EXPECT_EQ(s.visited, expected_visited);
    EXPECT_EQ(s.data_enqueued_total, 4u);
    EXPECT_EQ(s.data_received_total, 4u);
    EXPECT_EQ(s.data_dropped_total, 0u);
    // No kill but one reap: the child ended by itself after Close or Cancel and was then
    // collected.
    EXPECT_EQ(s.forced_kills_total, 0u);
    EXPECT_EQ(s.timeouts_total, 0u);
    EXPECT_EQ(s.protocol_failures_total, 0u);
    EXPECT_EQ(s.reaps_total, 1u);
    EXPECT_TRUE(fully_reaped(pid));
    EXPECT_EQ(live_sidecar_threads(), 0u);
    EXPECT_EQ(open_fd_count(), fds_before);

    // A second shutdown returns an error at once and does not wait for a pid that may by now
    // belong to another process.
    EXPECT_EQ(error_text(host->shutdown(GetParam().mode)), "sidecar process was already reaped");
    EXPECT_EQ(error_text(host->try_send_signal(signal("late"))),
              "sidecar expected state Running but is Reaped");
}

INSTANTIATE_TEST_SUITE_P(Modes, SidecarHostEcho,
                         ::testing::Values(ShutdownCase{SidecarShutdownMode::Close, SidecarHostState::Closing},
                                           ShutdownCase{SidecarShutdownMode::Cancel,
                                                        SidecarHostState::Cancelling}),
                         [](const auto& info) {
                             return std::string(info.param.mode == SidecarShutdownMode::Close ? "Close"
                                                                                              : "Cancel");
                         });

TEST_F(SidecarHostTest, RefusedSendsLeaveTheSidecarRunning) {
    auto spec = spec_for({"echo"});
    // The 9 bytes of the baseline configuration still fit; a limit below 9 would have the spawn
    // itself refused.
    spec.max_payload_bytes = 16;
    auto host = SidecarHost::spawn(spec);
    ASSERT_TRUE(host) << host.error().to_string();

    SidecarMessage observation = signal("o");
    observation.kind = SidecarMessageKind::Observation;
    EXPECT_EQ(error_text(host->try_send_signal(observation)),
              "sidecar data queue accepts Signal messages, not Observation");
    // One byte over the limit. The refusal comes back from the send itself, so the child never
    // sees the oversized frame and the connection stays usable.
    EXPECT_EQ(error_text(host->try_send_signal(signal("big", std::string(17, 'x')))),
              "sidecar protocol failed: sidecar payload length 17 exceeds 16");

    ASSERT_TRUE(host->try_send_signal(signal("after")));
    auto echoed = host->recv_signal_timeout(10s);
    ASSERT_TRUE(echoed);
    EXPECT_EQ(echoed->signal_id, "after");
    // Counts "after" alone: the two refused messages never entered the queue.
    EXPECT_EQ(host->snapshot().data_enqueued_total, 1u);
    EXPECT_TRUE(host->shutdown(SidecarShutdownMode::Close));
}

TEST_F(SidecarHostTest, TimeoutsAtTheirCapsDoNotExpireAtOnce) {
    auto spec = spec_for({"echo"});
    spec.ready_timeout_ms = kMaxSidecarTimeoutMs;
    // Unlike the other two timeouts this one is accepted at any size. Added unclamped to a clock
    // that counts nanoseconds in 64 bits, it would wrap around and could expire at once.
    spec.processing_timeout_ms = ~0ull;
    spec.shutdown_timeout_ms = kMaxSidecarTimeoutMs;
    auto host = SidecarHost::spawn(spec);
    ASSERT_TRUE(host) << host.error().to_string();
    auto status = host->shutdown(SidecarShutdownMode::Close);
    ASSERT_TRUE(status) << status.error().to_string();
    EXPECT_EQ(host->snapshot().timeouts_total, 0u);
}

TEST_F(SidecarHostTest, ManifestBeforeHelloFailsTheSpawn) {
    auto state = std::make_shared<SidecarSharedState>();
    auto host = SidecarHost::spawn(spec_for({"manifest-first"}), state);
    ASSERT_FALSE(host);
    EXPECT_EQ(host.error().to_string(), "sidecar expected Hello but received Manifest");
    const auto s = state->snapshot(7);
    EXPECT_EQ(s.state, SidecarHostState::Failed);
    // Bit 0 is the state at the start and bit 10 is Failed: the start broke off at the first
    // message and passed through nothing in between.
    EXPECT_EQ(s.visited, (1u << 0) | (1u << 10));
    // The child of a failed start is collected too, but the state stays Failed and does not move
    // on to Reaped; this counter is what shows the reap.
    EXPECT_EQ(s.reaps_total, 1u);
    // A well-formed message that comes out of turn is not counted as a protocol failure.
    EXPECT_EQ(s.protocol_failures_total, 0u);
    EXPECT_EQ(live_sidecar_threads(), 0u);
}

TEST_F(SidecarHostTest, OneReadyTimeoutBoundsTheWholeHandshake) {
    // Each step answered 2 s late: one timeout per step would let it through after 6 s.
    auto spec = spec_for({"slow-steps", "2000"});
    // Hello arrives after 2 s and Manifest would be due at 4 s, so the single 3 s limit runs out
    // between them. That is why the error names Manifest and not Hello.
    spec.ready_timeout_ms = 3'000;
    auto state = std::make_shared<SidecarSharedState>();
    const auto started = Clock::now();
    auto host = SidecarHost::spawn(spec, state);
    const auto elapsed = Clock::now() - started;
    ASSERT_FALSE(host);
    EXPECT_EQ(host.error().to_string(),
              "sidecar timed out waiting for Manifest; sidecar exited with signal 9: the engine killed it");
    // The one timeout and a margin for the kill and the reap on a busy machine.
    EXPECT_LT(elapsed, 3000ms + 2s);
    EXPECT_EQ(state->snapshot(7).timeouts_total, 1u);
}

TEST_F(SidecarHostTest, ACancelledStartEndsTheHandshakeWait) {
    auto spec = spec_for({"silent"});
    // Far above the time the test should take, so an early return can only come from the cancel.
    spec.ready_timeout_ms = 30'000;
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    // The flag is captured as a shared_ptr by value, so it stays valid however long this thread
    // runs.
    std::thread canceller([cancelled] {
        std::this_thread::sleep_for(200ms);
        cancelled->store(true);
    });
    auto state = std::make_shared<SidecarSharedState>();
    const auto started = Clock::now();
    // Optional so that the result can be created inside the scope below and checked after it has
    // ended.
    std::optional<util::Result<SidecarHost, SidecarHostError>> host;
    {
        // The spawn takes no cancel argument; it finds the flag through this scope, which has to
        // be in place before the call and covers nothing else in the test.
        const util::CancellationScope scope(cancelled);
        host.emplace(SidecarHost::spawn(spec, state));
    }
    const auto elapsed = Clock::now() - started;
    // Has to come before the first ASSERT: leaving the test with a thread that is still joinable
    // would call std::terminate.
    canceller.join();
    ASSERT_FALSE(*host);
    // The cancel at 200 ms and a margin for a busy machine, far short of the 30 s handshake.
    EXPECT_LT(elapsed, 200ms + 3s);
    const auto s = state->snapshot(7);
    // A cancelled wait is not counted as a timeout, although it ends the start in the same Failed
    // state.
    EXPECT_EQ(s.timeouts_total, 0u);
    EXPECT_EQ(s.state, SidecarHostState::Failed);
    EXPECT_EQ(s.reaps_total, 1u);
}

TEST_F(SidecarHostTest, SilentChildTimesOutAtHello) {
    auto spec = spec_for({"silent"});
    spec.ready_timeout_ms = 300;
    auto state = std::make_shared<SidecarSharedState>();
    const auto started = Clock::now();
    auto host = SidecarHost::spawn(spec, state);
    const auto elapsed = Clock::now() - started;
    ASSERT_FALSE(host);
    EXPECT_EQ(host.error().to_string(),
              "sidecar timed out waiting for Hello; sidecar exited with signal 9: the engine killed it");
    // The lower bound catches a start that gives up before its timeout; the upper one is loose and
    // just shows that it ends.
    EXPECT_GE(elapsed, 300ms);
    EXPECT_LT(elapsed, 20s);
    const auto s = state->snapshot(7);
    EXPECT_EQ(s.timeouts_total, 1u);
    EXPECT_EQ(s.state, SidecarHostState::Failed);
    EXPECT_EQ(s.forced_kills_total, 1u);
    EXPECT_EQ(s.reaps_total, 1u);
}

TEST_F(SidecarHostTest, ChildIgnoringCloseIsKilledAndReaped) {
    const std::size_t fds_before = open_fd_count();
    auto spec = spec_for({"deaf"});
    // The test runs this out in full, so it is kept short.
    spec.shutdown_timeout_ms = 300;
    auto host = SidecarHost::spawn(spec);
    ASSERT_TRUE(host) << host.error().to_string();
    const pid_t pid = host->pid();

    EXPECT_EQ(error_text(host->shutdown(SidecarShutdownMode::Close)), kNoClosedAnswer);
    const auto s = host->snapshot();
    EXPECT_EQ(s.state, SidecarHostState::Reaped);
    EXPECT_EQ(s.timeouts_total, 1u);
    EXPECT_EQ(s.forced_kills_total, 1u);
    EXPECT_EQ(s.reaps_total, 1u);
    // Bit 8 is the Closed state. A killed child ends as Reaped without ever having been there.
    EXPECT_EQ(s.visited & (1u << 8), 0u) << "never confirmed Closed";
    EXPECT_TRUE(fully_reaped(pid));
    EXPECT_EQ(live_sidecar_threads(), 0u);
    EXPECT_EQ(open_fd_count(), fds_before);
}

TEST_F(SidecarHostTest, DroppingARunningHostReapsItsChild) {
    const std::size_t fds_before = open_fd_count();
    pid_t pid = -1;
    {
        auto host = SidecarHost::spawn(spec_for({"deaf"}));
        ASSERT_TRUE(host) << host.error().to_string();
        pid = host->pid();
        // Both objects are destroyed at the end of the block. The moved-from host must leave the
        // child and the descriptors to the new owner, whose destructor then has to end a child
        // that ignores Close.
        SidecarHost moved = std::move(*host);
        EXPECT_EQ(moved.pid(), pid);
    }
    EXPECT_TRUE(fully_reaped(pid));
    EXPECT_EQ(live_sidecar_threads(), 0u);
    EXPECT_EQ(open_fd_count(), fds_before);
}

TEST_F(SidecarHostTest, FullDataQueueDropsAndCounts) {
    auto spec = spec_for({"deaf"});
    // With one place in the queue and the writer held up by the big message, a refusal comes after
    // very few sends.
    spec.data_capacity_messages = 1;
    spec.shutdown_timeout_ms = 200;
    auto host = SidecarHost::spawn(spec);
    ASSERT_TRUE(host) << host.error().to_string();

    // Far more than a pipe holds: the writer stays inside this write.
    ASSERT_TRUE(host->try_send_signal(signal("big", std::string(1024 * 1024, 'x'))));
    std::string last_error;
    const auto deadline = Clock::now() + 20s;
    // Starts at 1 for the big message, so that it can be compared with the host's own total.
    std::uint64_t accepted = 1;
    while (Clock::now() < deadline) {
        auto sent = host->try_send_signal(signal("small"));
        if (!sent) {
            last_error = sent.error().to_string();
            break;
        }
        ++accepted;
    }
    EXPECT_EQ(last_error, "sidecar data queue is full");
    const auto s = host->snapshot();
    // Exactly one, because the loop stops at the first refusal.
    EXPECT_EQ(s.data_dropped_total, 1u);
    EXPECT_EQ(s.data_enqueued_total, accepted);
    // The big message in the writer's hands and one small message in the queue make 2; the bound
    // leaves room for one more.
    EXPECT_LE(accepted, 3u);
    // The writer is still held up by the child that does not read, yet the shutdown has to end by
    // its own timeout and not wait for that write.
    EXPECT_EQ(error_text(host->shutdown(SidecarShutdownMode::Close)), kNoClosedAnswer);
}

TEST_F(SidecarHostTest, ChildExitingMidWriteLeavesTheHostAlive) {
    auto host = SidecarHost::spawn(spec_for({"exit-mid-read"}));
    ASSERT_TRUE(host) << host.error().to_string();
    const pid_t pid = host->pid();
    ASSERT_TRUE(host->try_send_signal(signal("big", std::string(1024 * 1024, 'x'))));
    wait_until_exited(pid);

    // The writer meets the closed pipe; later sends report why instead of vanishing.
    std::string last_error;
    const auto deadline = Clock::now() + 20s;
    while (Clock::now() < deadline) {
        auto sent = host->try_send_signal(signal("small"));
        // A full queue is a passing condition while the writer has not yet met the closed pipe, so
        // the loop tries again and stops at the first error of another kind.
        if (!sent && !sent.error().is<host_error::DataQueueFull>()) {
            last_error = sent.error().to_string();
            break;
        }
        std::this_thread::sleep_for(2ms);
    }
    // Whichever the host met first: the writer's failure, or the child already collected.
    EXPECT_TRUE(last_error == "sidecar I/O failed: Broken pipe" ||
                last_error == "sidecar expected state Running but is Reaped")
        << last_error;
    // A child that has exited gets no Close; what it left behind is the end of its output.
    EXPECT_EQ(error_text(host->shutdown(SidecarShutdownMode::Close)), "sidecar stdout closed unexpectedly");
    const auto s = host->snapshot();
    EXPECT_EQ(s.forced_kills_total, 0u);
    EXPECT_EQ(s.reaps_total, 1u);
    EXPECT_TRUE(fully_reaped(pid));
}

// True once `pid` has ended (gone, or a zombie waiting for whoever adopted it), within `timeout`.
bool ends_within(pid_t pid, std::chrono::milliseconds timeout) {
    // The test uses this for a process that is not its own child, so waitpid cannot tell and /proc
    // is read instead.
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        // The entry is gone once the process has been collected, so failing to open or read it
        // counts as ended.
        if (!stat || !std::getline(stat, line)) return true;
        // The name stands in parentheses and may contain spaces and parentheses itself, so the
        // last one is searched for. In "42 (a) b) S 1" that is the one after b, and two characters
        // on is the state, S.
        const auto name_end = line.rfind(')');
        if (name_end == std::string::npos || name_end + 2 >= line.size()) return true;
        const char state = line[name_end + 2];
        if (state == 'Z' || state == 'X') return true;
        // Checked after the state has been read, so even a timeout of zero looks once.
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
}

struct GrandchildCase {
    const char* mode;
    // What the shutdown returns: "exit code 0", or the error's text.
    const char* outcome;
    // Also chooses the shutdown timeout and the time limit in the test, since a shutdown that ends
    // in a kill has to run out its timeout first.
    std::uint64_t forced_kills;
    // The application ignores SIGCHLD, as a daemon may.
    bool sigchld_ignored = false;
};

// SIGCHLD ignored while one lives.
class ScopedSigchldIgnored {
public:
    explicit ScopedSigchldIgnored(bool active) : active_(active) {
        // An inactive object changes nothing, so the test can declare one in every case.
        if (!active_) return;
        struct sigaction ignore {};
        // While SIGCHLD is ignored the kernel collects children as they exit. A later wait finds
        // no child and the exit status is lost.
        ignore.sa_handler = SIG_IGN;
        EXPECT_EQ(::sigaction(SIGCHLD, &ignore, &previous_), 0);
    }
    ~ScopedSigchldIgnored() {
        // The saved action is filled in only when active; restoring the blank one would reset
        // SIGCHLD to its default.
        if (active_) ::sigaction(SIGCHLD, &previous_, nullptr);
    }
    // A copy would restore the old action a second time, perhaps while another object still needs
    // SIGCHLD ignored.
    ScopedSigchldIgnored(const ScopedSigchldIgnored&) = delete;
    ScopedSigchldIgnored& operator=(const ScopedSigchldIgnored&) = delete;

private:
    bool active_;
    struct sigaction previous_ {};
};

class SidecarHostGrandchild : public SidecarHostTest, public ::testing::WithParamInterface<GrandchildCase> {};

TEST_P(SidecarHostGrandchild, NothingTheSidecarStartedOutlivesItsShutdown) {
    // Declared first and so destroyed last: SIGCHLD goes back to normal after the host has been
    // destroyed.
    const ScopedSigchldIgnored ignored(GetParam().sigchld_ignored);
    auto spec = spec_for({GetParam().mode});
    // A sidecar that has exited is not waited for: its shutdown takes far less than this timeout,
    // which a shutdown waiting for the grandchild's pipe would run out.
    constexpr auto shutdown_timeout = 6s;
    // With no kill expected the timeout is 6000 ms and the shutdown must end within half of it, 3
    // s. With a kill it has to run out first, so it is cut to 3000 ms and the limit is a loose 20
    // s.
    spec.shutdown_timeout_ms = GetParam().forced_kills == 0 ? std::chrono::milliseconds(shutdown_timeout).count() : 3'000;
    auto host = SidecarHost::spawn(spec);
    ASSERT_TRUE(host) << host.error().to_string();
    const pid_t pid = host->pid();
    // In these modes the manifest is the grandchild's pid as decimal text.
    const pid_t grandchild = std::stoi(text_of(host->manifest()));
    // Guards the kill further down: a pid of 0 would signal the test's own process group, and -1
    // every process it may signal.
    ASSERT_GT(grandchild, 0);
    // The sidecar leads a process group of its own, and its children start in it.
    EXPECT_EQ(::getpgid(pid), pid);
    // Being in the same group lets one signal to the group reach both processes, even when the
    // sidecar has already gone.
    EXPECT_EQ(::getpgid(grandchild), pid);

    const auto started = Clock::now();
    auto status = host->shutdown(SidecarShutdownMode::Close);
    // Taken before the wait for the grandchild, which may add up to 5 s and must not count as
    // shutdown time.
    const auto elapsed = Clock::now() - started;
    const bool grandchild_ended = ends_within(grandchild, 5s);
    // Clears away a survivor before the checks report it, so that a failing run leaves no process
    // behind.
    if (!grandchild_ended) ::kill(grandchild, SIGKILL);
    EXPECT_TRUE(grandchild_ended) << "the grandchild still runs after the shutdown";
    EXPECT_EQ(status ? status->to_string() : status.error().to_string(), GetParam().outcome);
    // The grandchild would have kept the pipes open for a minute; a sidecar that has exited is
    // not waited for until the shutdown timeout (half of it is the margin for a busy machine).
    EXPECT_LT(elapsed, GetParam().forced_kills == 0 ? std::chrono::nanoseconds(shutdown_timeout / 2)
                                                    : std::chrono::nanoseconds(20s));
    EXPECT_EQ(host->snapshot().forced_kills_total, GetParam().forced_kills);
    EXPECT_TRUE(fully_reaped(pid));
    EXPECT_EQ(live_sidecar_threads(), 0u);
}

// The last two rows repeat earlier modes with SIGCHLD ignored. A clean close then still succeeds
// but its "exit code 0" becomes "unknown exit status"; the sidecar that exits by itself keeps the
// same error, which never depended on the status.
INSTANTIATE_TEST_SUITE_P(
    Sidecars, SidecarHostGrandchild,
    ::testing::Values(GrandchildCase{"grandchild", "exit code 0", 0},
                      GrandchildCase{"grandchild-deaf", kNoClosedAnswer, 1},
                      GrandchildCase{"grandchild-exit", "sidecar stdout closed unexpectedly", 0},
                      GrandchildCase{"grandchild", "unknown exit status", 0, true},
                      GrandchildCase{"grandchild-exit", "sidecar stdout closed unexpectedly", 0, true}),
    [](const auto& info) {
        // The suffix keeps the names of the repeated modes apart, as names within a suite must be
        // unique.
        std::string name = std::string(info.param.mode) + (info.param.sigchld_ignored ? "-sigchld-ignored" : "");
        // Test names may hold letters, digits and underscores, so the hyphens of the modes have to
        // go.
        std::ranges::replace(name, '-', '_');
        return name;
    });

TEST_F(SidecarHostTest, ShuttingDownSeveralWaitsForThemTogether) {
    std::vector<SidecarHost> hosts;
    // Three deaf sidecars shut down in turn would take at least 6 s and together about 2 s. The
    // limit of 5 s below lies between the two.
    constexpr auto shutdown_timeout = 2s;
    for (const char* mode : {"deaf", "echo", "deaf", "exit-status", "deaf"}) {
        // The "3" is the exit code for the exit-status mode; the others are given it as well and
        // end as if it were not there.
        auto spec = spec_for({mode, "3"});
        spec.shutdown_timeout_ms = std::chrono::milliseconds(shutdown_timeout).count();
        auto host = SidecarHost::spawn(spec);
        ASSERT_TRUE(host) << host.error().to_string();
        hosts.push_back(std::move(*host));
    }
    const auto started = Clock::now();
    auto outcomes = SidecarHost::shutdown_all(hosts, SidecarShutdownMode::Close);
    const auto elapsed = Clock::now() - started;
    // Bounded by one shutdown timeout and a margin for a busy machine, not by the three deaf
    // sidecars' sum.
    EXPECT_LT(elapsed, shutdown_timeout + 3s);
    std::vector<std::string> texts;
    for (const auto& outcome : outcomes) {
        texts.push_back(outcome ? outcome->to_string() : outcome.error().to_string());
    }
    // The outcomes stand in the order of the hosts, whichever ended first. A non-zero exit code
    // after Close is returned as a status, not as an error.
    EXPECT_EQ(texts, (std::vector<std::string>{kNoClosedAnswer, "exit code 0", kNoClosedAnswer, "exit code 3",
                                               kNoClosedAnswer}));
    for (const auto& host : hosts) {
        EXPECT_EQ(host.snapshot().state, SidecarHostState::Reaped);
        EXPECT_EQ(host.snapshot().reaps_total, 1u);
    }
    EXPECT_EQ(live_sidecar_threads(), 0u);
}

class SidecarHostFlood : public SidecarHostTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(SidecarHostFlood, AChildThatExitsUnderAFloodingGrandchildIsReapedAtOnce) {
    auto spec = spec_for({GetParam()});
    spec.shutdown_timeout_ms = 2'000;
    auto host = SidecarHost::spawn(spec);
    ASSERT_TRUE(host) << host.error().to_string();
    const pid_t pid = host->pid();
    wait_until_exited(pid);
    // Started after the wait has returned, so it measures how long the host takes to notice the
    // exit and not how long the child took to reach it.
    const auto exited = Clock::now();
    // Gives up after 5 s, well past the 400 ms that are allowed, so a slow reap is still told
    // apart from one that never comes.
    while (host->snapshot().state != SidecarHostState::Reaped && Clock::now() < exited + 5s) {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_LT(Clock::now() - exited, 400ms);
    ASSERT_EQ(host->snapshot().state, SidecarHostState::Reaped);
    // Code 0 and no signal. The grandchild still writes to the pipe, so the host must learn of the
    // exit without waiting for the end of the output.
    EXPECT_EQ(host->snapshot().exit_status, (SidecarExitStatus{0, std::nullopt}));

    const auto stopping = Clock::now();
    EXPECT_EQ(error_text(host->shutdown(SidecarShutdownMode::Close)), "sidecar stdout closed unexpectedly");
    // A quarter of the 2000 ms timeout: with the child already collected there is nothing to wait
    // for, though output keeps coming.
    EXPECT_LT(Clock::now() - stopping, 500ms);
    const auto s = host->snapshot();
    EXPECT_EQ(s.timeouts_total, 0u);
    EXPECT_EQ(s.forced_kills_total, 0u);
    EXPECT_EQ(s.reaps_total, 1u);
    // Proves that the flood did reach the host, without which the test would show nothing.
    EXPECT_GT(s.observations_received_total, 0u);
    EXPECT_EQ(live_sidecar_threads(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Grandchildren, SidecarHostFlood,
                         ::testing::Values("flood-then-exit", "flood-then-exit-setsid"), [](const auto& info) {
                             std::string name = info.param;
                             std::ranges::replace(name, '-', '_');
                             return name;
                         });

TEST_F(SidecarHostTest, ALateClosedDoesNotStretchTheShutdown) {
    // Closed comes 1.5 s into a 2 s shutdown; the child then lingers for 10 s.
    auto spec = spec_for({"late-closed", "1500", "10000"});
    // Closed uses up 1.5 s of this, leaving 0.5 s for the exit, so the kill comes at about 2 s. A
    // fresh 2 s counted from Closed would end at 3.5 s and miss the 3 s limit below.
    spec.shutdown_timeout_ms = 2'000;
    auto host = SidecarHost::spawn(spec);
    ASSERT_TRUE(host) << host.error().to_string();
    const auto started = Clock::now();
    auto status = host->shutdown(SidecarShutdownMode::Close);
    EXPECT_LT(Clock::now() - started, 3s);
    // Closed was received, so the shutdown succeeds even though the child had to be killed; the
    // kill shows in the status and in the counters.
    ASSERT_TRUE(status) << status.error().to_string();
    EXPECT_EQ(status->signal, SIGKILL);
    const auto s = host->snapshot();
    EXPECT_NE(s.visited & (1u << static_cast<unsigned>(SidecarHostState::Closed)), 0u);
    EXPECT_EQ(s.forced_kills_total, 1u);
    EXPECT_EQ(s.timeouts_total, 1u);
}

TEST_F(SidecarHostTest, AChildTheSystemReapedIsReapedWithAnUnknownStatus) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction previous {};
    ASSERT_EQ(::sigaction(SIGCHLD, &ignore, &previous), 0);
    auto host = SidecarHost::spawn(spec_for({"echo"}));
    // Holds the result until SIGCHLD has been restored. An ASSERT before that would return from
    // the test and leave the signal ignored for the tests that follow in this process.
    std::optional<SidecarShutdownOutcome> status;
    if (host) status.emplace(host->shutdown(SidecarShutdownMode::Close));
    ::sigaction(SIGCHLD, &previous, nullptr);
    ASSERT_TRUE(host) << host.error().to_string();
    ASSERT_TRUE(*status) << status->error().to_string();
    EXPECT_FALSE((*status)->known());
    EXPECT_EQ((*status)->to_string(), "unknown exit status");
    const auto s = host->snapshot();
    EXPECT_EQ(s.state, SidecarHostState::Reaped);
    // Counted once although the kernel did the collecting: the total says that the host is done
    // with the child, not who fetched the status.
    EXPECT_EQ(s.reaps_total, 1u);
    EXPECT_EQ(s.forced_kills_total, 0u);
}

TEST_F(SidecarHostTest, AChildThatDiesWhileRunningIsReapedWithItsStatus) {
    auto host = SidecarHost::spawn(spec_for({"exit-mid-read"}));
    ASSERT_TRUE(host) << host.error().to_string();
    const pid_t pid = host->pid();
    // Empty while the child runs, so a value later on means that it was collected.
    EXPECT_FALSE(host->snapshot().exit_status);
    ASSERT_TRUE(host->try_send_signal(signal("go")));

    // Nobody calls into the host: the child is still collected once it has exited.
    const auto deadline = Clock::now() + 10s;
    while (host->snapshot().state != SidecarHostState::Reaped && Clock::now() < deadline) {
        std::this_thread::sleep_for(2ms);
    }
    const auto s = host->snapshot();
    EXPECT_EQ(s.state, SidecarHostState::Reaped);
    ASSERT_TRUE(s.exit_status);
    // The status is kept in the snapshot, where it can be read without calling shutdown, whose
    // error below does not contain it.
    EXPECT_EQ(s.exit_status->code, 3);
    EXPECT_EQ(s.reaps_total, 1u);
    EXPECT_TRUE(fully_reaped(pid));
    EXPECT_EQ(error_text(host->try_send_signal(signal("late"))),
              "sidecar expected state Running but is Reaped");

    // The stop still reports how the sidecar ended, and reaps nothing twice.
    EXPECT_EQ(error_text(host->shutdown(SidecarShutdownMode::Close)), "sidecar stdout closed unexpectedly");
    EXPECT_EQ(host->snapshot().reaps_total, 1u);
    EXPECT_EQ(host->snapshot().forced_kills_total, 0u);
}

TEST_F(SidecarHostTest, InformationalMessagesDoNotStallSignals) {
    // The child sends 20 Observations and one Error for each signal, as the totals at the end
    // show.
    auto host = SidecarHost::spawn(spec_for({"chatty", "20"}));
    ASSERT_TRUE(host) << host.error().to_string();
    constexpr int kSignals = 100;
    // One signal at a time: each echo has to get through the informational messages around it
    // before the next is sent.
    for (int i = 0; i < kSignals; ++i) {
        ASSERT_TRUE(host->try_send_signal(signal("n" + std::to_string(i))));
        auto echoed = host->recv_signal_timeout(10s);
        ASSERT_TRUE(echoed) << "signal " << i << " never came back";
        EXPECT_EQ(echoed->signal_id, "n" + std::to_string(i));
    }
    // The child sends one more Observation just before Closed.
    auto status = host->shutdown(SidecarShutdownMode::Close);
    ASSERT_TRUE(status) << status.error().to_string();
    const auto s = host->snapshot();
    EXPECT_EQ(s.data_received_total, std::uint64_t{kSignals});
    // 100 signals with 20 each, and the one before Closed: 2001.
    EXPECT_EQ(s.observations_received_total, std::uint64_t{kSignals * 20 + 1});
    // An Error while running is counted and its text kept, but the host goes on. During the
    // handshake the same kind of message ends the start.
    EXPECT_EQ(s.errors_received_total, std::uint64_t{kSignals});
    EXPECT_EQ(s.last_error, "not really");
    EXPECT_EQ(s.protocol_failures_total, 0u);
    EXPECT_EQ(s.forced_kills_total, 0u);
}

TEST_F(SidecarHostTest, ChildInheritsOnlyStandardStreamsAndDefaultSignals) {
    // What a host process may have set up: an inheritable descriptor, SIGPIPE ignored, and a
    // blocked signal on the spawning thread.
    const int stray = ::open("/dev/null", O_RDONLY);
    // Opened without O_CLOEXEC, so it would stay open in the child's program unless the host sees
    // to it.
    ASSERT_GE(stray, 0);
    struct sigaction ignore {};
    // An ignored signal stays ignored across exec, whereas a handler would be reset to the
    // default; that is why the child's "sigpipe=default" needs work from the host.
    ignore.sa_handler = SIG_IGN;
    struct sigaction previous {};
    ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &previous), 0);
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    sigset_t old_mask;
    // The mask belongs to the calling thread and passes to the child through fork and exec, so the
    // spawn has to clear it for the child.
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &usr1, &old_mask), 0);

    auto host = SidecarHost::spawn(spec_for({"inherit"}));

    // Everything is put back before the first check of the host, so a failed ASSERT cannot leave
    // the changes to later tests.
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    ::sigaction(SIGPIPE, &previous, nullptr);
    ::close(stray);
    ASSERT_TRUE(host) << host.error().to_string();
    // The child looks at its own descriptors and signal settings and reports them in the manifest.
    EXPECT_EQ(text_of(host->manifest()), "fds=0,1,2;sigpipe=default;mask=empty;stderr=/dev/null");
    EXPECT_TRUE(host->shutdown(SidecarShutdownMode::Close));
}

// Adds up the CPU time of all threads, so a reader or writer that spins shows here, while sleeping
// adds next to nothing.
double process_cpu_seconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

TEST_F(SidecarHostTest, AReceiveTellsAnEmptyQueueFromAClosedChannel) {
    auto host = SidecarHost::spawn(spec_for({"exit-mid-read"}));
    ASSERT_TRUE(host) << host.error().to_string();
    const pid_t pid = host->pid();
    // Two layers: an error says that the channel is closed, and a success without a message says
    // that nothing has arrived yet.
    auto empty = host->try_receive_signal();
    ASSERT_TRUE(empty) << empty.error().to_string();
    EXPECT_FALSE(*empty);

    // The child exits once it sees the signal; its reader then ends with nothing queued.
    ASSERT_TRUE(host->try_send_signal(signal("go")));
    wait_until_exited(pid);
    std::string closed;
    const auto deadline = Clock::now() + 20s;
    // The reader may end a little after the child does, so a first success without a message is no
    // fault; the loop goes on until the error comes.
    while (closed.empty() && Clock::now() < deadline) {
        auto received = host->try_receive_signal();
        if (!received) closed = received.error().to_string();
        std::this_thread::sleep_for(2ms);
    }
    EXPECT_EQ(closed, "sidecar channel is closed");
    // try_recv_signal gives nothing here and no reason either, so a caller that must know when to
    // stop polling needs try_receive_signal.
    EXPECT_FALSE(host->try_recv_signal());
    (void)host->shutdown(SidecarShutdownMode::Close);
    EXPECT_TRUE(fully_reaped(pid));
}

TEST_F(SidecarHostTest, EndOfOutputBehindAFullEventQueueWaitsQuietly) {
    auto host = SidecarHost::spawn(spec_for({"stray-then-exit"}));
    ASSERT_TRUE(host) << host.error().to_string();
    const pid_t pid = host->pid();
    ASSERT_TRUE(host->try_send_signal(signal("go")));
    wait_until_exited(pid);
    // Four stray messages fill the event queue; the end of output waits behind them.
    std::this_thread::sleep_for(100ms);
    const double cpu_before = process_cpu_seconds();
    std::this_thread::sleep_for(1s);
    const double cpu_used = process_cpu_seconds() - cpu_before;
    // The process should be idle for this second. A spinning thread would use about 1 s of CPU
    // time, four times the limit.
    EXPECT_LT(cpu_used, 0.25) << "a thread spins on the closed output";

    // The stray messages are read first and the first of them decides the outcome, so the error
    // names Hello and not the end of output behind it.
    EXPECT_EQ(error_text(host->shutdown(SidecarShutdownMode::Close)),
              "sidecar expected Closed but received Hello");
    const auto s = host->snapshot();
    EXPECT_EQ(s.forced_kills_total, 0u);
    EXPECT_EQ(s.protocol_failures_total, 0u);
    EXPECT_EQ(s.reaps_total, 1u);
    EXPECT_EQ(live_sidecar_threads(), 0u);
}

}  // namespace
}  // namespace tindervox::runtime::sidecar
