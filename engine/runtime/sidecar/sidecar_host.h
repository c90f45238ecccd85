// SidecarHost: runs one sidecar child beside a running session. It starts the program on piped
// standard input and output, moves frames through a writer and a reader thread, performs the
// Hello / Manifest / Configure / Ready handshake, carries Signal messages both ways through bounded
// queues, and shuts the child down with Close or Cancel, a bounded wait and, when needed, a kill.
// The child leads a process group of its own, which every kill and every reap ends whole, and dies
// with the writer thread that started it.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/runtime/sidecar/sidecar_child_process.h"
#include "engine/runtime/sidecar/sidecar_host_error.h"
#include "engine/runtime/sidecar/sidecar_protocol.h"
#include "engine/runtime/sidecar/unique_fd.h"
#include "engine/util/channel.h"
#include "engine/util/doorbell.h"
#include "engine/util/named_thread.h"
#include "engine/util/result.h"

namespace tindervox::runtime::sidecar {

// Largest accepted payload limit: one frame body must be read into memory whole.
inline constexpr std::uint64_t kMaxSidecarPayloadLimitBytes = 16ull * 1024 * 1024;
// Largest accepted limit for each text field (signal id, role, schema).
inline constexpr std::uint64_t kMaxSidecarTextLimitBytes = 64ull * 1024;
// Capacity of the outbound control queue and of the reader event queue.
inline constexpr std::size_t kSidecarControlQueueCapacity = 4;
// Largest accepted ready and shutdown timeout: 10 minutes. A start or a stop is never bounded by
// more than that.
inline constexpr std::uint64_t kMaxSidecarTimeoutMs = 600'000;
// How long the output of a sidecar that has exited is still read: what it wrote before it went is
// delivered; whatever keeps writing to its pipe after that (something it started) is not waited for.
inline constexpr std::chrono::milliseconds kSidecarExitDrainGrace{100};
// Longest text kept of the last Error message a running sidecar sent.
inline constexpr std::size_t kMaxSidecarErrorTextBytes = 4096;
// The signal id of every control message the host sends.
inline constexpr std::string_view kSidecarControlSignalId = "tdv.sidecar.control.v1";

struct SidecarProcessSpec {
    std::string program;
    std::vector<std::string> arguments;
    // Sent as the payload of the Configure message.
    std::vector<std::uint8_t> configuration;
    // Each must be non-zero; the ready and shutdown timeouts at most kMaxSidecarTimeoutMs. The
    // ready timeout bounds the whole handshake, the shutdown timeout the whole shutdown.
    std::uint64_t ready_timeout_ms = 0;
    // Validated and kept; no operation of the host waits on it.
    std::uint64_t processing_timeout_ms = 0;
    std::uint64_t shutdown_timeout_ms = 0;
    std::uint64_t id = 0;
    // Capacity of each data queue (outbound and inbound).
    std::uint64_t data_capacity_messages = 0;
    std::uint64_t max_signal_id_bytes = 0;
    std::uint64_t max_role_bytes = 0;
    std::uint64_t max_schema_bytes = 0;
    std::uint64_t max_payload_bytes = 0;

    [[nodiscard]] SidecarLimits limits() const noexcept {
        return {max_signal_id_bytes, max_role_bytes, max_schema_bytes, max_payload_bytes};
    }
};

// Why a sidecar's declared limits cannot carry a message the host itself sends: the control id of every
// control message, and the configuration that Configure carries as its payload. Names the limit
// and the size; none when both fit.
[[nodiscard]] std::optional<std::string> host_message_limit_error(const SidecarProcessSpec& spec);

// A copy of the shared state record, read without locks.
struct SidecarStateSnapshot {
    std::uint64_t sidecar_id = 0;
    // Bit i is set once state i has been entered.
    std::uint64_t visited = 0;
    // State changes after the first state, one per `enter`.
    std::uint64_t state_transitions = 0;
    std::uint64_t data_enqueued_total = 0;
    std::uint64_t data_received_total = 0;
    std::uint64_t data_dropped_total = 0;
    std::uint64_t protocol_failures_total = 0;
    std::uint64_t timeouts_total = 0;
    std::uint64_t forced_kills_total = 0;
    std::uint64_t reaps_total = 0;
    // Observation and Error messages the running sidecar sent (counted, then let go).
    std::uint64_t observations_received_total = 0;
    std::uint64_t errors_received_total = 0;
    // The payload of the last Error message the running sidecar sent (cut to
    // kMaxSidecarErrorTextBytes), none before the first.
    std::optional<std::string> last_error;
    SidecarHostState state = SidecarHostState::Spawned;
    // How the child ended, once it has been reaped.
    std::optional<SidecarExitStatus> exit_status;
};

// The record shared by the host, its reader thread and the session's metrics. Counters only grow.
class SidecarSharedState {
public:
    SidecarSharedState() noexcept = default;
    SidecarSharedState(const SidecarSharedState&) = delete;
    SidecarSharedState& operator=(const SidecarSharedState&) = delete;

    // Sets the state and records it in `visited`.
    void enter(SidecarHostState state) noexcept;
    // `enter(next)` only while the state is `expected`; false when it was not.
    bool enter_from(SidecarHostState expected, SidecarHostState next) noexcept;
    // The child has been reaped: keeps its status and counts the reap.
    void record_exit(const SidecarExitStatus& status) noexcept;
    // Counts one Error message of the running sidecar and keeps its payload as the last error.
    void record_error(const std::vector<std::uint8_t>& payload);
    // Whether the child has been reaped.
    [[nodiscard]] bool exited() const noexcept;
    [[nodiscard]] SidecarHostState state() const noexcept;
    [[nodiscard]] SidecarStateSnapshot snapshot(std::uint64_t sidecar_id) const;

    std::atomic<std::uint64_t> visited{1};
    std::atomic<std::uint64_t> state_transitions{0};
    std::atomic<std::uint64_t> data_enqueued_total{0};
    std::atomic<std::uint64_t> data_received_total{0};
    std::atomic<std::uint64_t> data_dropped_total{0};
    std::atomic<std::uint64_t> protocol_failures_total{0};
    std::atomic<std::uint64_t> timeouts_total{0};
    std::atomic<std::uint64_t> forced_kills_total{0};
    std::atomic<std::uint64_t> reaps_total{0};
    std::atomic<std::uint64_t> observations_received_total{0};
    std::atomic<std::uint64_t> errors_received_total{0};
    // Rung (one sleeper) for each Signal message the reader queues and (every sleeper) as it stops
    // queueing: what a thread waiting for the owner's next receive sleeps on.
    const std::shared_ptr<util::Doorbell> inbound_arrivals = std::make_shared<util::Doorbell>();

private:
    std::atomic<std::uint8_t> state_{static_cast<std::uint8_t>(SidecarHostState::Spawned)};
    // -1 when the child did not end that way; read only once `exited_` is set.
    std::atomic<int> exit_code_{-1};
    std::atomic<int> exit_signal_{-1};
    std::atomic<bool> exited_{false};
    mutable std::mutex last_error_mutex_;
    std::optional<std::string> last_error_;
};

enum class SidecarShutdownMode : std::uint8_t {
    // An ordinary stop: Close, state Closing.
    Close,
    // A cancel: Cancel, state Cancelling.
    Cancel,
};

// What the reader thread hands the host: a non-Signal message, or the read failure (end of
// output included) that ended it.
using SidecarReaderEvent = util::Result<SidecarMessage, SidecarHostError>;

namespace detail {
struct SidecarIo;
struct SidecarShutdown;
}  // namespace detail

using SidecarShutdownOutcome = util::Result<SidecarExitStatus, SidecarHostError>;

// Threads: one owner thread calls every method; the writer and reader threads share only the
// queues, the stop descriptor, the child and the state record with it. The writer thread starts
// the child and lives until the child has been reaped, since the child dies with that thread; the
// reader collects a child that exits while nobody is shutting it down.
class SidecarHost {
public:
    // Starts the child and runs the handshake, the whole of it bounded by the ready timeout; a
    // cancellation of the calling thread's scope (util::cancellation_requested) ends it early,
    // with a timeout error that the caller reports as its own cancellation. `state`
    // lets the caller watch the record even when the start fails; a fresh one is made when null.
    [[nodiscard]] static util::Result<SidecarHost, SidecarHostError> spawn(
        const SidecarProcessSpec& spec, std::shared_ptr<SidecarSharedState> state = nullptr);

    SidecarHost(SidecarHost&& other) noexcept;
    SidecarHost& operator=(SidecarHost&&) = delete;
    SidecarHost(const SidecarHost&) = delete;
    SidecarHost& operator=(const SidecarHost&) = delete;
    // A host that was not reaped force-reaps its child.
    ~SidecarHost();

    // Queues one outbound Signal without blocking; only while Running. A message the size limits
    // would refuse is refused here, so it can never end the writer.
    [[nodiscard]] util::Result<void, SidecarHostError> try_send_signal(SidecarMessage message);

    // Takes the next inbound Signal message, without blocking / waiting at most `timeout`.
    [[nodiscard]] std::optional<SidecarMessage> try_recv_signal();
    [[nodiscard]] std::optional<SidecarMessage> recv_signal_timeout(std::chrono::nanoseconds timeout);
    // Like `try_recv_signal`, but tells an empty queue (none) from one that will never fill again:
    // "sidecar channel is closed" once the reader has ended and everything it queued was taken.
    [[nodiscard]] util::Result<std::optional<SidecarMessage>, SidecarHostError> try_receive_signal();

    // Sends Close or Cancel, waits up to the shutdown timeout for Closed, kills a child that did
    // not confirm (or did not exit in time), reaps it and stops the I/O threads. Returns the exit
    // status, or the error met on the way (the child is reaped all the same, unless waiting for
    // or killing it failed).
    [[nodiscard]] SidecarShutdownOutcome shutdown(SidecarShutdownMode mode);
    // Shuts several hosts down together: Close or Cancel goes to every one first, then all are
    // waited for at once, so the whole takes about the longest shutdown timeout, not their sum.
    // One outcome per host, in order, each as `shutdown` gives it.
    [[nodiscard]] static std::vector<SidecarShutdownOutcome> shutdown_all(std::span<SidecarHost> hosts,
                                                                          SidecarShutdownMode mode);

    // Kills the child if it still runs, waits for it and stops the I/O threads.
    void force_reap();

    [[nodiscard]] std::uint64_t id() const noexcept { return id_; }
    [[nodiscard]] pid_t pid() const noexcept { return pid_; }
    [[nodiscard]] const std::vector<std::uint8_t>& manifest() const noexcept { return manifest_; }
    [[nodiscard]] SidecarHostState state() const noexcept { return state_->state(); }
    [[nodiscard]] SidecarStateSnapshot snapshot() const { return state_->snapshot(id_); }
    [[nodiscard]] std::shared_ptr<const SidecarSharedState> shared_state() const noexcept {
        return state_;
    }
    [[nodiscard]] std::uint64_t processing_timeout_ms() const noexcept {
        return processing_timeout_ms_;
    }
    // How the child ended, once it has: "sidecar exited with exit code 3", "sidecar exited with
    // signal 6", or, when the engine killed it, "sidecar exited with signal 9: the engine killed it
    // when its shutdown timeout of 2000 ms ran out" (after a Closed answer), "...: the engine
    // killed it, as it had not answered Close" (or Cancel), "...: the engine killed it" (during the
    // handshake). A child the engine killed whose status the system took (SIGCHLD ignored, or the
    // host's own wait) reads "sidecar exited with unknown exit status: the engine killed it ...".
    // Empty while it runs, and when its status is unknown and the engine did not kill it.
    [[nodiscard]] std::string ending() const;

private:
    explicit SidecarHost(const SidecarProcessSpec& spec, std::shared_ptr<SidecarSharedState> state);

    // Starts the writer, which starts the child, then the reader.
    util::Result<void, SidecarHostError> start(const SidecarProcessSpec& spec);
    util::Result<void, SidecarHostError> handshake(std::vector<std::uint8_t> configuration);
    // The two halves of `shutdown`: send Close or Cancel, then move the wait on without blocking;
    // `advance_shutdown` gives the outcome once the child has been reaped.
    void begin_shutdown(SidecarShutdownMode mode);
    std::optional<SidecarShutdownOutcome> advance_shutdown();
    // Kills a child that has not exited and starts the wait for its exit.
    void await_exit_after_kill();
    // Stops and joins the writer and the reader; their outcomes are discarded. Only once the child
    // has been reaped: the child dies with the writer.
    void stop_io_threads();
    util::Result<void, SidecarHostError> send_control(SidecarMessage message);
    // Waits for one reader event of kind `awaited` until `deadline`, in slices that give up once
    // the calling thread's cancellation is requested.
    util::Result<SidecarMessage, SidecarHostError> wait_for(SidecarMessageKind awaited,
                                                            std::chrono::steady_clock::time_point deadline);
    // The writer's own failure when it has ended with one, else "channel is closed".
    SidecarHostError closed_channel_error() const;
    void close_pipes() noexcept;

    std::uint64_t id_;
    SidecarLimits limits_;
    std::uint64_t ready_timeout_ms_;
    std::uint64_t processing_timeout_ms_;
    std::uint64_t shutdown_timeout_ms_;
    std::uint64_t data_capacity_messages_;

    // Shared with the reader, which collects a child that exits on its own.
    std::shared_ptr<SidecarChildProcess> child_;
    pid_t pid_ = -1;
    UniqueFd stdin_;
    UniqueFd stdout_;

    std::optional<util::Sender<SidecarMessage>> data_tx_;
    std::optional<util::Sender<SidecarMessage>> control_tx_;
    std::optional<util::Receiver<SidecarMessage>> inbound_rx_;
    std::optional<util::Receiver<SidecarReaderEvent>> events_rx_;
    std::optional<util::NamedThread> writer_;
    std::optional<util::NamedThread> reader_;
    // Stop flag and descriptor and the writer's failure; shared with both threads.
    std::shared_ptr<detail::SidecarIo> io_;
    std::shared_ptr<SidecarSharedState> state_;
    std::vector<std::uint8_t> manifest_;
    // The shutdown under way, between `begin_shutdown` and its outcome.
    std::unique_ptr<detail::SidecarShutdown> shutdown_;
    bool reaped_ = false;
};

}  // namespace tindervox::runtime::sidecar
