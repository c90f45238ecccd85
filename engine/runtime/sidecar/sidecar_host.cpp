// The sidecar host: the writer thread that starts the child, the handshake on the caller's thread,
// the reader thread that also collects a child that exits, and the Close / Cancel shutdown of one
// host or of several together that always ends with the child reaped.
#include "engine/runtime/sidecar/sidecar_host.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <thread>
#include <utility>

#include "engine/runtime/sidecar/sidecar_frame_io.h"
#include "engine/util/cancellation_scope.h"
#include "engine/util/parker.h"
#include "engine/util/saturating.h"
#include "engine/util/utf8.h"

namespace tindervox::runtime::sidecar {

namespace he = host_error;

namespace detail {

// The stop flag and descriptor and the writer's failure, shared by the host and both I/O threads.
// The host closes the descriptor only after joining both threads.
struct SidecarIo {
    explicit SidecarIo(UniqueFd event) : stop_event(std::move(event)) {}

    void request_stop() noexcept {
        stop.store(true, std::memory_order_release);
        const std::uint64_t one = 1;
        // The counter cannot overflow from one write per stop; once the threads are gone the
        // descriptor is closed and the write fails harmlessly.
        (void)!::write(stop_event.get(), &one, sizeof(one));
    }
    [[nodiscard]] bool stopping() const noexcept { return stop.load(std::memory_order_acquire); }

    void record_writer_failure(SidecarHostError error) {
        std::lock_guard lock(mutex);
        if (!writer_failure) writer_failure = std::move(error);
    }
    [[nodiscard]] std::optional<SidecarHostError> writer_failure_copy() const {
        std::lock_guard lock(mutex);
        return writer_failure;
    }

    UniqueFd stop_event;
    std::atomic<bool> stop{false};
    mutable std::mutex mutex;
    std::optional<SidecarHostError> writer_failure;
};

}  // namespace detail

namespace {

using util::atomic_saturating_add;

// How long an idle writer waits for the stop descriptor before looking at its queues again.
constexpr int kWriterIdlePollMs = 1;
// How long the reader waits for room in a full event queue before offering its last event again.
constexpr int kReaderRetryPollMs = 10;
// How often shutdown asks whether the child has exited.
constexpr auto kExitPollInterval = std::chrono::milliseconds(2);
// How often a handshake wait looks at the start's cancellation.
constexpr auto kHandshakeWaitSlice = std::chrono::milliseconds(5);
// How long a child that the host has just killed is given to exit, even past the shutdown deadline.
constexpr auto kKilledExitGrace = std::chrono::milliseconds(200);

std::chrono::nanoseconds remaining_until(std::chrono::steady_clock::time_point deadline) noexcept {
    const auto now = std::chrono::steady_clock::now();
    return deadline > now ? std::chrono::nanoseconds(deadline - now) : std::chrono::nanoseconds(0);
}

// Waits for the stop descriptor at most `timeout_ms`.
void wait_for_stop(int stop_fd, int timeout_ms) noexcept {
    pollfd fd{stop_fd, POLLIN, 0};
    (void)::poll(&fd, 1, timeout_ms);
}

SidecarMessage control_message(SidecarMessageKind kind, std::vector<std::uint8_t> payload = {}) {
    SidecarMessage message;
    message.signal_id = std::string(kSidecarControlSignalId);
    message.payload = std::move(payload);
    message.kind = kind;
    return message;
}

bool is_informational(SidecarMessageKind kind) noexcept {
    return kind == SidecarMessageKind::Observation || kind == SidecarMessageKind::Error;
}

SidecarHostError invalid(std::string reason) {
    return SidecarHostError{he::InvalidConfiguration{std::move(reason)}};
}

util::Result<void, SidecarHostError> validate_spec(const SidecarProcessSpec& spec) {
    if (spec.program.empty()) return util::fail(invalid("program is empty"));
    if (spec.data_capacity_messages == 0) {
        return util::fail(invalid("data capacity must be greater than zero messages"));
    }
    if (spec.ready_timeout_ms == 0 || spec.processing_timeout_ms == 0 ||
        spec.shutdown_timeout_ms == 0) {
        return util::fail(invalid("deadlines must be greater than zero"));
    }
    for (const auto& [name, timeout_ms] : {std::pair{"ready timeout", spec.ready_timeout_ms},
                                           std::pair{"shutdown timeout", spec.shutdown_timeout_ms}}) {
        if (timeout_ms > kMaxSidecarTimeoutMs) {
            return util::fail(invalid(fmt::format("{} {} ms exceeds {} ms", name, timeout_ms, kMaxSidecarTimeoutMs)));
        }
    }
    if (auto bound = frame_bound(spec.limits()); !bound) {
        return util::fail(SidecarHostError{he::Protocol{bound.error()}});
    }
    // One frame body is read into memory whole, so each limit is capped.
    const struct {
        std::string_view field;
        std::uint64_t limit;
        std::uint64_t cap;
    } caps[] = {
        {"signal id", spec.max_signal_id_bytes, kMaxSidecarTextLimitBytes},
        {"role", spec.max_role_bytes, kMaxSidecarTextLimitBytes},
        {"schema", spec.max_schema_bytes, kMaxSidecarTextLimitBytes},
        {"payload", spec.max_payload_bytes, kMaxSidecarPayloadLimitBytes},
    };
    for (const auto& cap : caps) {
        if (cap.limit > cap.cap) {
            return util::fail(
                invalid(fmt::format("{} limit {} exceeds {} bytes", cap.field, cap.limit, cap.cap)));
        }
    }
    // A handshake message the limits refuse could never be written: the start would only wait for
    // an answer to a message the child never got.
    if (auto refused = host_message_limit_error(spec)) return util::fail(invalid(std::move(*refused)));
    // exec takes C strings: a NUL would silently cut the program or an argument short.
    const auto has_nul = [](const std::string& text) {
        return text.find('\0') != std::string::npos;
    };
    if (has_nul(spec.program) || std::ranges::any_of(spec.arguments, has_nul)) {
        return util::fail(invalid("program and arguments must not contain NUL bytes"));
    }
    return {};
}

struct WriterState {
    std::shared_ptr<detail::SidecarIo> io;
    // Set once the writer has started the child.
    int stdin_fd = -1;
    SidecarLimits limits;
    std::optional<util::Receiver<SidecarMessage>> control_rx;
    std::optional<util::Receiver<SidecarMessage>> data_rx;
};

// Takes one message from `rx` and writes it. False when the writer must end.
enum class WriterStep { Wrote, Empty, End };

WriterStep write_next(WriterState& w, util::Receiver<SidecarMessage>& rx) {
    auto message = rx.try_recv();
    if (!message) {
        return message.error() == util::TryRecvError::Empty ? WriterStep::Empty : WriterStep::End;
    }
    if (auto written = write_message(w.stdin_fd, *message, w.limits, w.io->stop_event.get());
        !written) {
        if (!w.io->stopping()) w.io->record_writer_failure(std::move(written.error()));
        return WriterStep::End;
    }
    return WriterStep::Wrote;
}

void run_writer(WriterState& w) {
    // Writing to a child that has exited must fail with EPIPE, not kill the host.
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_only, nullptr);

    while (!w.io->stopping()) {
        // Control messages always go out before any waiting data message.
        const auto control = write_next(w, *w.control_rx);
        if (control == WriterStep::End) break;
        if (control == WriterStep::Wrote) continue;
        const auto data = write_next(w, *w.data_rx);
        if (data == WriterStep::End) break;
        if (data == WriterStep::Empty) wait_for_stop(w.io->stop_event.get(), kWriterIdlePollMs);
    }
}

// The child the writer started, or why it could not.
using LaunchOutcome = util::Result<std::shared_ptr<SidecarChildProcess>, std::string>;

// Starts the child on the writer's own thread and hands it to the host. False when there is no
// child to write to.
bool launch_child(WriterState& w, util::OneShotSender<LaunchOutcome> launch, const std::string& program,
                  const std::vector<std::string>& arguments) {
    auto spawned = SidecarChildProcess::spawn(program, arguments);
    if (!spawned) {
        (void)std::move(launch).send(util::fail(std::move(spawned.error())));
        return false;
    }
    auto child = std::make_shared<SidecarChildProcess>(std::move(*spawned));
    w.stdin_fd = child->stdin_fd();
    // A host that went away leaves the child to be killed and reaped as it is dropped.
    return static_cast<bool>(std::move(launch).send(std::move(child)));
}

struct ReaderState {
    std::shared_ptr<detail::SidecarIo> io;
    int stdout_fd;
    // Readable once the child has exited; -1 where the system cannot say.
    int exit_fd;
    SidecarLimits limits;
    std::shared_ptr<SidecarSharedState> state;
    std::shared_ptr<SidecarChildProcess> child;
    std::optional<util::Sender<SidecarMessage>> inbound_tx;
    std::optional<util::Sender<SidecarReaderEvent>> event_tx;
};

// Nothing more reaches the inbound queue: a receive tells the channel is closed once it is empty.
void close_inbound(ReaderState& r) noexcept {
    r.inbound_tx.reset();
    r.state->inbound_arrivals->ring_all();
}

bool child_has_exited(int exit_fd) noexcept {
    if (exit_fd < 0) return false;
    pollfd fd{exit_fd, POLLIN, 0};
    return ::poll(&fd, 1, 0) > 0;
}

// Offers the reader's final event until there is room, the host has gone or a stop is asked for;
// the stream has nothing more to give, so reading again would only spin.
void deliver_final_event(ReaderState& r, SidecarReaderEvent event) {
    for (;;) {
        auto sent = r.event_tx->try_send(std::move(event));
        if (sent || sent.error().kind == util::TrySendErrorKind::Disconnected) return;
        event = std::move(sent.error().item);
        wait_for_stop(r.io->stop_event.get(), kReaderRetryPollMs);
        if (r.io->stopping()) return;
    }
}

void run_reader(ReaderState& r) {
    auto& state = *r.state;
    // Once Ready has gone to the host the handshake is over; from then on Observation and Error
    // messages are only counted, so a chatty sidecar can never fill the event queue that nobody
    // reads while running.
    bool handshake_done = false;
    // Set once the child has exited: its output is read until then at most.
    std::optional<std::chrono::steady_clock::time_point> drain_deadline;
    while (!r.io->stopping()) {
        // A child that has exited is collected at once, whatever its pipe still carries; its group
        // goes with it. What it wrote is read for a short grace; something it started that still
        // writes to the pipe from outside its group is not waited for.
        if (!drain_deadline && child_has_exited(r.exit_fd)) {
            (void)r.child->try_wait();
            drain_deadline = std::chrono::steady_clock::now() + kSidecarExitDrainGrace;
        }
        if (drain_deadline && std::chrono::steady_clock::now() >= *drain_deadline) {
            close_inbound(r);
            deliver_final_event(r, util::fail(SidecarHostError{he::UnexpectedEof{}}));
            return;
        }
        // A child that has exited ends its output once what it wrote has been read, even while
        // something it started still holds the pipe.
        auto read = read_message(r.stdout_fd, r.limits, r.io->stop_event.get(), r.exit_fd);
        if (r.io->stopping()) return;
        if (read) {
            SidecarMessage& message = *read;
            if (message.kind == SidecarMessageKind::Signal) {
                auto sent = r.inbound_tx->try_send(std::move(message));
                if (sent) {
                    atomic_saturating_add(state.data_received_total, std::uint64_t{1});
                    state.inbound_arrivals->ring();
                } else if (sent.error().kind == util::TrySendErrorKind::Full) {
                    atomic_saturating_add(state.data_dropped_total, std::uint64_t{1});
                } else {
                    return;
                }
                continue;
            }
            if (handshake_done && message.kind == SidecarMessageKind::Observation) {
                atomic_saturating_add(state.observations_received_total, std::uint64_t{1});
                continue;
            }
            if (handshake_done && message.kind == SidecarMessageKind::Error) {
                state.record_error(message.payload);
                continue;
            }
            const bool ready = message.kind == SidecarMessageKind::Ready;
            if (!r.event_tx->try_send(std::move(message))) {
                atomic_saturating_add(state.protocol_failures_total, std::uint64_t{1});
                return;
            }
            handshake_done = handshake_done || ready;
            continue;
        }

        SidecarHostError error = std::move(read.error());
        const bool end_of_output = error.is<he::UnexpectedEof>();
        if (!end_of_output) atomic_saturating_add(state.protocol_failures_total, std::uint64_t{1});
        if (end_of_output || error.is<he::IoFailed>()) {
            // Nothing more will arrive: a receive now tells the channel is closed. A child that
            // has exited is collected before the host hears of it, so its status is known then.
            close_inbound(r);
            if (child_has_exited(r.exit_fd)) (void)r.child->try_wait();
            deliver_final_event(r, util::fail(std::move(error)));
            return;
        }
        // A refused frame leaves the stream readable: report it, or when there is no room for
        // the report, read on and report again.
        auto sent = r.event_tx->try_send(util::fail(std::move(error)));
        if (sent || sent.error().kind == util::TrySendErrorKind::Disconnected) return;
    }
}

// After its reading: collects the child as soon as it exits, unless the host stops first.
void collect_on_exit(ReaderState& r) {
    if (r.exit_fd < 0) return;
    while (!r.io->stopping()) {
        pollfd fds[2] = {{r.exit_fd, POLLIN, 0}, {r.io->stop_event.get(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
        if (fds[1].revents != 0) return;
        if (fds[0].revents != 0) {
            (void)r.child->try_wait();
            return;
        }
    }
}

}  // namespace

std::optional<std::string> host_message_limit_error(const SidecarProcessSpec& spec) {
    if (spec.max_signal_id_bytes < kSidecarControlSignalId.size()) {
        return fmt::format("max_signal_id_bytes {} is below the {} bytes of the control id \"{}\"",
                           spec.max_signal_id_bytes, kSidecarControlSignalId.size(), kSidecarControlSignalId);
    }
    if (spec.configuration.size() > spec.max_payload_bytes) {
        return fmt::format("configuration of {} bytes exceeds max_payload_bytes {}", spec.configuration.size(),
                           spec.max_payload_bytes);
    }
    return std::nullopt;
}

namespace detail {

// The shutdown of one host in progress.
struct SidecarShutdown {
    enum class Phase : std::uint8_t { AwaitClosed, AwaitExit };
    Phase phase = Phase::AwaitClosed;
    std::chrono::steady_clock::time_point deadline;
    // The error that the shutdown reports once the child has been reaped.
    std::optional<SidecarHostError> kept;
};

}  // namespace detail

void SidecarSharedState::enter(SidecarHostState state) noexcept {
    const auto code = static_cast<std::uint8_t>(state);
    state_.store(code, std::memory_order_seq_cst);
    visited.fetch_or(std::uint64_t{1} << code, std::memory_order_acq_rel);
    state_transitions.fetch_add(1, std::memory_order_relaxed);
}

bool SidecarSharedState::enter_from(SidecarHostState expected, SidecarHostState next) noexcept {
    auto current = static_cast<std::uint8_t>(expected);
    const auto code = static_cast<std::uint8_t>(next);
    if (!state_.compare_exchange_strong(current, code, std::memory_order_seq_cst)) return false;
    visited.fetch_or(std::uint64_t{1} << code, std::memory_order_acq_rel);
    state_transitions.fetch_add(1, std::memory_order_relaxed);
    return true;
}

void SidecarSharedState::record_exit(const SidecarExitStatus& status) noexcept {
    exit_code_.store(status.code.value_or(-1), std::memory_order_relaxed);
    exit_signal_.store(status.signal.value_or(-1), std::memory_order_relaxed);
    exited_.store(true, std::memory_order_seq_cst);
    atomic_saturating_add(reaps_total, std::uint64_t{1});
    // A child that dies while it runs reads as reaped at once; during the handshake or a shutdown
    // the host moves the state on itself.
    (void)enter_from(SidecarHostState::Running, SidecarHostState::Reaped);
}

void SidecarSharedState::record_error(const std::vector<std::uint8_t>& payload) {
    const std::size_t kept = std::min(payload.size(), kMaxSidecarErrorTextBytes);
    {
        std::lock_guard lock(last_error_mutex_);
        last_error_.emplace(payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(kept));
    }
    atomic_saturating_add(errors_received_total, std::uint64_t{1});
}

bool SidecarSharedState::exited() const noexcept { return exited_.load(std::memory_order_seq_cst); }

SidecarHostState SidecarSharedState::state() const noexcept {
    return static_cast<SidecarHostState>(state_.load(std::memory_order_acquire));
}

SidecarStateSnapshot SidecarSharedState::snapshot(std::uint64_t sidecar_id) const {
    constexpr auto kRelaxed = std::memory_order_relaxed;
    SidecarStateSnapshot s;
    s.sidecar_id = sidecar_id;
    s.visited = visited.load(kRelaxed);
    s.state_transitions = state_transitions.load(kRelaxed);
    s.data_enqueued_total = data_enqueued_total.load(kRelaxed);
    s.data_received_total = data_received_total.load(kRelaxed);
    s.data_dropped_total = data_dropped_total.load(kRelaxed);
    s.protocol_failures_total = protocol_failures_total.load(kRelaxed);
    s.timeouts_total = timeouts_total.load(kRelaxed);
    s.forced_kills_total = forced_kills_total.load(kRelaxed);
    s.reaps_total = reaps_total.load(kRelaxed);
    s.observations_received_total = observations_received_total.load(kRelaxed);
    s.errors_received_total = errors_received_total.load(kRelaxed);
    {
        std::lock_guard lock(last_error_mutex_);
        s.last_error = last_error_;
    }
    const auto code = std::min(state_.load(std::memory_order_acquire),
                               static_cast<std::uint8_t>(SidecarHostState::Failed));
    s.state = static_cast<SidecarHostState>(code);
    if (exited_.load(std::memory_order_acquire)) {
        const int exit_code = exit_code_.load(kRelaxed);
        const int exit_signal = exit_signal_.load(kRelaxed);
        s.exit_status = SidecarExitStatus{exit_code >= 0 ? std::optional<int>(exit_code) : std::nullopt,
                                          exit_signal >= 0 ? std::optional<int>(exit_signal) : std::nullopt};
    }
    return s;
}

SidecarHost::SidecarHost(const SidecarProcessSpec& spec, std::shared_ptr<SidecarSharedState> state)
    : id_(spec.id),
      limits_(spec.limits()),
      ready_timeout_ms_(spec.ready_timeout_ms),
      processing_timeout_ms_(spec.processing_timeout_ms),
      shutdown_timeout_ms_(spec.shutdown_timeout_ms),
      data_capacity_messages_(spec.data_capacity_messages),
      state_(std::move(state)) {}

SidecarHost::SidecarHost(SidecarHost&& other) noexcept = default;

util::Result<SidecarHost, SidecarHostError> SidecarHost::spawn(
    const SidecarProcessSpec& spec, std::shared_ptr<SidecarSharedState> state) {
    if (auto valid = validate_spec(spec); !valid) return util::fail(std::move(valid.error()));
    if (!state) state = std::make_shared<SidecarSharedState>();

    SidecarHost host(spec, std::move(state));
    if (auto started = host.start(spec); !started) {
        host.force_reap();
        return util::fail(std::move(started.error()));
    }
    if (auto shaken = host.handshake(spec.configuration); !shaken) {
        host.state_->enter(SidecarHostState::Failed);
        if (shaken.error().is<he::Protocol>()) {
            atomic_saturating_add(host.state_->protocol_failures_total, std::uint64_t{1});
        }
        host.force_reap();
        // A child whose output ended during the handshake has exited, and one that did not answer
        // in time was killed just now: say how, as a stop would.
        if (auto* eof = std::get_if<he::UnexpectedEof>(&shaken.error().value)) eof->ending = host.ending();
        if (auto* late = std::get_if<he::Timeout>(&shaken.error().value)) late->ending = host.ending();
        return util::fail(std::move(shaken.error()));
    }
    return host;
}

std::string SidecarHost::ending() const {
    const SidecarStateSnapshot s = snapshot();
    if (!s.exit_status) return {};
    // What the engine did it knows whatever the host's SIGCHLD setting: a status the system (or the
    // host's own wait) took reads unknown, the kill the engine sent is still told.
    const bool known = s.exit_status->known();
    const bool killed = s.forced_kills_total > 0 && (!known || s.exit_status->signal == SIGKILL);
    if (!known && !killed) return {};
    std::string text = fmt::format("sidecar exited with {}", s.exit_status->to_string());
    if (!killed) return text;
    const auto visited = [&](SidecarHostState state) {
        return (s.visited & (std::uint64_t{1} << static_cast<unsigned>(state))) != 0;
    };
    if (visited(SidecarHostState::Closed)) {
        return fmt::format("{}: the engine killed it when its shutdown timeout of {} ms ran out", text,
                           shutdown_timeout_ms_);
    }
    if (visited(SidecarHostState::Cancelling) || visited(SidecarHostState::Closing)) {
        return fmt::format("{}: the engine killed it, as it had not answered {}", text,
                           visited(SidecarHostState::Cancelling) ? "Cancel" : "Close");
    }
    return text + ": the engine killed it";
}

util::Result<void, SidecarHostError> SidecarHost::start(const SidecarProcessSpec& spec) {
    const int event = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (event < 0) {
        return util::fail(SidecarHostError{he::IoThreadSpawnFailed{system_error_text(errno)}});
    }
    io_ = std::make_shared<detail::SidecarIo>(UniqueFd(event));

    const auto capacity = static_cast<std::size_t>(data_capacity_messages_);
    auto [data_tx, data_rx] = util::make_bounded_channel<SidecarMessage>(capacity);
    auto [control_tx, control_rx] =
        util::make_bounded_channel<SidecarMessage>(kSidecarControlQueueCapacity);
    auto [inbound_tx, inbound_rx] = util::make_bounded_channel<SidecarMessage>(capacity);
    auto [event_tx, event_rx] =
        util::make_bounded_channel<SidecarReaderEvent>(kSidecarControlQueueCapacity);
    data_tx_.emplace(std::move(data_tx));
    control_tx_.emplace(std::move(control_tx));
    inbound_rx_.emplace(std::move(inbound_rx));
    events_rx_.emplace(std::move(event_rx));

    // The child dies with the thread that started it, so the writer, which lives until the child
    // has been reaped, starts it; the caller's thread may end first.
    auto [launch_tx, launch_rx] = util::make_oneshot<LaunchOutcome>();
    auto writer_state = std::make_shared<WriterState>(
        WriterState{io_, -1, limits_, std::move(control_rx), std::move(data_rx)});
    auto writer = util::NamedThread::spawn(
        "tdv-sidecar-writer", [writer_state, launch = std::move(launch_tx), program = spec.program,
                               arguments = spec.arguments]() mutable {
            bool launched = false;
            try {
                launched = launch_child(*writer_state, std::move(launch), program, arguments);
                if (launched) run_writer(*writer_state);
            } catch (const std::exception& e) {
                if (launched) writer_state->io->record_writer_failure(SidecarHostError{he::IoFailed{e.what()}});
            }
            // Dropping the receivers tells the host that nothing more will be written.
            writer_state->control_rx.reset();
            writer_state->data_rx.reset();
            // The child would die with this thread: stay until the host has reaped it and stops.
            while (launched && !writer_state->io->stopping()) wait_for_stop(writer_state->io->stop_event.get(), -1);
        });
    if (!writer) return util::fail(SidecarHostError{he::IoThreadSpawnFailed{writer.error()}});
    writer_.emplace(std::move(*writer));

    auto launched = launch_rx.recv();
    if (!launched) {
        return util::fail(SidecarHostError{he::SpawnFailed{"the writer thread ended before starting the child"}});
    }
    if (!*launched) {
        return util::fail(SidecarHostError{
            he::SpawnFailed{fmt::format("{} (program {}, sidecar {})", launched->error(), spec.program, spec.id)}});
    }
    child_ = std::move(**launched);
    pid_ = child_->pid();
    stdin_ = child_->take_stdin();
    stdout_ = child_->take_stdout();
    child_->on_collected([state = state_](const SidecarExitStatus& status) { state->record_exit(status); });

    auto reader_state = std::make_shared<ReaderState>(ReaderState{io_, stdout_.get(), child_->exit_fd(), limits_,
                                                                  state_, child_, std::move(inbound_tx),
                                                                  std::move(event_tx)});
    auto reader = util::NamedThread::spawn("tdv-sidecar-reader", [reader_state] {
        try {
            run_reader(*reader_state);
        } catch (const std::exception& e) {
            atomic_saturating_add(reader_state->state->protocol_failures_total, std::uint64_t{1});
            (void)reader_state->event_tx->try_send(
                util::fail(SidecarHostError{he::IoFailed{e.what()}}));
        }
        close_inbound(*reader_state);
        reader_state->event_tx.reset();
        collect_on_exit(*reader_state);
    });
    if (!reader) return util::fail(SidecarHostError{he::IoThreadSpawnFailed{reader.error()}});
    reader_.emplace(std::move(*reader));
    return {};
}

util::Result<void, SidecarHostError> SidecarHost::handshake(std::vector<std::uint8_t> configuration) {
    // One deadline for the three steps: a sidecar that answers each step late cannot stretch it.
    const auto deadline = util::steady_deadline_after(util::saturating_milliseconds(ready_timeout_ms_));
    if (auto sent = send_control(control_message(SidecarMessageKind::Hello)); !sent) return sent;
    if (auto hello = wait_for(SidecarMessageKind::Hello, deadline); !hello) {
        return util::fail(std::move(hello.error()));
    }
    state_->enter(SidecarHostState::Hello);

    auto manifest = wait_for(SidecarMessageKind::Manifest, deadline);
    if (!manifest) return util::fail(std::move(manifest.error()));
    manifest_ = std::move(manifest->payload);
    state_->enter(SidecarHostState::Manifest);

    if (auto sent = send_control(control_message(SidecarMessageKind::Configure, std::move(configuration)));
        !sent) {
        return sent;
    }
    state_->enter(SidecarHostState::Configure);
    if (auto ready = wait_for(SidecarMessageKind::Ready, deadline); !ready) {
        return util::fail(std::move(ready.error()));
    }
    state_->enter(SidecarHostState::Ready);
    state_->enter(SidecarHostState::Running);
    // A child that exited right after its Ready, before Running was entered, still reads as reaped.
    if (state_->exited()) (void)state_->enter_from(SidecarHostState::Running, SidecarHostState::Reaped);
    return {};
}

util::Result<SidecarMessage, SidecarHostError> SidecarHost::wait_for(
    SidecarMessageKind awaited, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        // The start that spawns this sidecar gave up: its caller reports the cancellation.
        if (util::cancellation_requested()) return util::fail(SidecarHostError{he::Timeout{awaited}});
        const auto left = remaining_until(deadline);
        auto event = events_rx_->recv_timeout(std::min<std::chrono::nanoseconds>(left, kHandshakeWaitSlice));
        if (!event) {
            if (event.error() == util::RecvTimeoutError::Disconnected) {
                return util::fail(SidecarHostError{he::ChannelClosed{}});
            }
            // A message the writer could not encode or write is never answered: its failure ends
            // the wait at once.
            if (auto failure = io_->writer_failure_copy()) return util::fail(std::move(*failure));
            if (left > kHandshakeWaitSlice) continue;
            atomic_saturating_add(state_->timeouts_total, std::uint64_t{1});
            return util::fail(SidecarHostError{he::Timeout{awaited}});
        }
        if (!*event) return util::fail(std::move(event->error()));
        SidecarMessage& message = **event;
        if (message.kind != awaited) {
            // An Error in place of the step's answer says why the sidecar cannot go on.
            std::string text;
            if (message.kind == SidecarMessageKind::Error) {
                const std::string_view payload(reinterpret_cast<const char*>(message.payload.data()),
                                               message.payload.size());
                text = util::to_valid_utf8(util::truncate_utf8(payload, kMaxSidecarErrorTextBytes));
            }
            return util::fail(SidecarHostError{he::UnexpectedMessage{awaited, message.kind, std::move(text)}});
        }
        return std::move(message);
    }
}

SidecarHostError SidecarHost::closed_channel_error() const {
    if (io_) {
        if (auto failure = io_->writer_failure_copy()) return std::move(*failure);
    }
    return SidecarHostError{he::ChannelClosed{}};
}

util::Result<void, SidecarHostError> SidecarHost::send_control(SidecarMessage message) {
    if (!control_tx_) return util::fail(SidecarHostError{he::ChannelClosed{}});
    if (auto failure = io_->writer_failure_copy()) return util::fail(std::move(*failure));
    auto sent = control_tx_->try_send(std::move(message));
    if (sent) return {};
    if (sent.error().kind == util::TrySendErrorKind::Full) {
        return util::fail(SidecarHostError{he::ControlQueueFull{}});
    }
    return util::fail(closed_channel_error());
}

util::Result<void, SidecarHostError> SidecarHost::try_send_signal(SidecarMessage message) {
    const auto current = state_->state();
    if (current != SidecarHostState::Running) {
        return util::fail(SidecarHostError{he::UnexpectedState{SidecarHostState::Running, current}});
    }
    if (message.kind != SidecarMessageKind::Signal) {
        return util::fail(SidecarHostError{he::NotASignal{message.kind}});
    }
    if (auto valid = message.validate(limits_); !valid) {
        return util::fail(SidecarHostError{he::Protocol{std::move(valid.error())}});
    }
    if (!data_tx_) return util::fail(SidecarHostError{he::ChannelClosed{}});
    // A writer that has failed takes nothing more: say why instead of queueing into the void.
    if (auto failure = io_->writer_failure_copy()) return util::fail(std::move(*failure));
    auto sent = data_tx_->try_send(std::move(message));
    if (sent) {
        atomic_saturating_add(state_->data_enqueued_total, std::uint64_t{1});
        return {};
    }
    if (sent.error().kind == util::TrySendErrorKind::Full) {
        atomic_saturating_add(state_->data_dropped_total, std::uint64_t{1});
        return util::fail(SidecarHostError{he::DataQueueFull{}});
    }
    return util::fail(closed_channel_error());
}

std::optional<SidecarMessage> SidecarHost::try_recv_signal() {
    if (!inbound_rx_) return std::nullopt;
    auto message = inbound_rx_->try_recv();
    if (!message) return std::nullopt;
    return std::move(*message);
}

util::Result<std::optional<SidecarMessage>, SidecarHostError> SidecarHost::try_receive_signal() {
    if (!inbound_rx_) return util::fail(SidecarHostError{he::ChannelClosed{}});
    auto message = inbound_rx_->try_recv();
    if (message) return std::optional<SidecarMessage>(std::move(*message));
    if (message.error() == util::TryRecvError::Disconnected) return util::fail(SidecarHostError{he::ChannelClosed{}});
    return std::optional<SidecarMessage>();
}

std::optional<SidecarMessage> SidecarHost::recv_signal_timeout(std::chrono::nanoseconds timeout) {
    if (!inbound_rx_) return std::nullopt;
    auto message = inbound_rx_->recv_timeout(timeout);
    if (!message) return std::nullopt;
    return std::move(*message);
}

SidecarShutdownOutcome SidecarHost::shutdown(SidecarShutdownMode mode) {
    return std::move(shutdown_all(std::span<SidecarHost>(this, 1), mode).front());
}

std::vector<SidecarShutdownOutcome> SidecarHost::shutdown_all(std::span<SidecarHost> hosts,
                                                              SidecarShutdownMode mode) {
    std::vector<std::optional<SidecarShutdownOutcome>> outcomes(hosts.size());
    for (std::size_t i = 0; i < hosts.size(); ++i) {
        if (hosts[i].reaped_ || !hosts[i].child_) {
            outcomes[i] = util::fail(SidecarHostError{he::AlreadyReaped{}});
        } else {
            hosts[i].begin_shutdown(mode);
        }
    }
    for (;;) {
        bool waiting = false;
        for (std::size_t i = 0; i < hosts.size(); ++i) {
            if (!outcomes[i]) outcomes[i] = hosts[i].advance_shutdown();
            waiting = waiting || !outcomes[i];
        }
        if (!waiting) break;
        std::this_thread::sleep_for(kExitPollInterval);
    }
    std::vector<SidecarShutdownOutcome> results;
    results.reserve(outcomes.size());
    for (auto& outcome : outcomes) results.push_back(std::move(*outcome));
    return results;
}

void SidecarHost::begin_shutdown(SidecarShutdownMode mode) {
    const bool cancel = mode == SidecarShutdownMode::Cancel;
    state_->enter(cancel ? SidecarHostState::Cancelling : SidecarHostState::Closing);
    shutdown_ = std::make_unique<detail::SidecarShutdown>();
    shutdown_->deadline = util::steady_deadline_after(util::saturating_milliseconds(shutdown_timeout_ms_));

    // A child that has already exited gets no Close: its own end of output is what it said last.
    auto exited = child_->try_wait();
    if (exited && *exited) return;
    if (auto sent = send_control(
            control_message(cancel ? SidecarMessageKind::Cancel : SidecarMessageKind::Close));
        !sent) {
        shutdown_->kept = std::move(sent.error());
        await_exit_after_kill();
    }
}

void SidecarHost::await_exit_after_kill() {
    // A child that did not confirm is not trusted to exit on its own. Once killed it is given a
    // moment to go, even when the shutdown's deadline has passed.
    auto exited = child_->try_wait();
    if (!exited || !*exited) {
        if (child_->kill()) {
            atomic_saturating_add(state_->forced_kills_total, std::uint64_t{1});
            shutdown_->deadline = std::max(shutdown_->deadline, std::chrono::steady_clock::now() + kKilledExitGrace);
        }
    }
    shutdown_->phase = detail::SidecarShutdown::Phase::AwaitExit;
}

std::optional<SidecarShutdownOutcome> SidecarHost::advance_shutdown() {
    detail::SidecarShutdown& s = *shutdown_;
    using Phase = detail::SidecarShutdown::Phase;
    while (s.phase == Phase::AwaitClosed) {
        auto event = events_rx_->try_recv();
        if (!event) {
            if (event.error() == util::TryRecvError::Disconnected) {
                s.kept = SidecarHostError{he::ChannelClosed{}};
            } else if (std::chrono::steady_clock::now() < s.deadline) {
                return std::nullopt;
            } else {
                atomic_saturating_add(state_->timeouts_total, std::uint64_t{1});
                s.kept = SidecarHostError{he::Timeout{SidecarMessageKind::Closed}};
            }
        } else if (!*event) {
            s.kept = std::move(event->error());
        } else if (is_informational((*event)->kind)) {
            continue;
        } else if ((*event)->kind != SidecarMessageKind::Closed) {
            s.kept = SidecarHostError{he::UnexpectedMessage{SidecarMessageKind::Closed, (*event)->kind}};
        } else {
            // The exit is awaited under the same deadline: one bound for the whole shutdown.
            state_->enter(SidecarHostState::Closed);
            s.phase = Phase::AwaitExit;
            break;
        }
        await_exit_after_kill();
    }

    auto exited = child_->try_wait();
    if (!exited) {
        shutdown_.reset();
        return util::fail(SidecarHostError{he::WaitFailed{std::move(exited.error())}});
    }
    std::optional<SidecarExitStatus> status = *exited;
    if (!status) {
        if (std::chrono::steady_clock::now() < s.deadline) return std::nullopt;
        atomic_saturating_add(state_->timeouts_total, std::uint64_t{1});
        if (auto killed = child_->kill(); !killed) {
            shutdown_.reset();
            return util::fail(SidecarHostError{he::KillFailed{std::move(killed.error())}});
        }
        atomic_saturating_add(state_->forced_kills_total, std::uint64_t{1});
        auto waited = child_->wait();
        if (!waited) {
            shutdown_.reset();
            return util::fail(SidecarHostError{he::WaitFailed{std::move(waited.error())}});
        }
        status = *waited;
    }

    std::optional<SidecarHostError> kept = std::move(s.kept);
    shutdown_.reset();
    stop_io_threads();
    close_pipes();
    reaped_ = true;
    state_->enter(SidecarHostState::Reaped);
    if (kept) {
        // A child that never answered Close (or Cancel) was killed for it: the failure says so.
        if (auto* late = std::get_if<he::Timeout>(&kept->value)) late->ending = ending();
        return util::fail(std::move(*kept));
    }
    return *status;
}

void SidecarHost::force_reap() {
    if (reaped_) return;
    if (child_) {
        auto exited = child_->try_wait();
        if (!exited || !*exited) {
            if (child_->kill()) atomic_saturating_add(state_->forced_kills_total, std::uint64_t{1});
        }
        (void)child_->wait();
    }
    reaped_ = true;
    shutdown_.reset();
    stop_io_threads();
    close_pipes();
}

void SidecarHost::stop_io_threads() {
    if (!io_) return;
    io_->request_stop();
    data_tx_.reset();
    control_tx_.reset();
    if (writer_) {
        (void)writer_->join();
        writer_.reset();
    }
    if (reader_) {
        (void)reader_->join();
        reader_.reset();
    }
    // Neither thread can touch the stop descriptor any more; a reaped host holds no descriptor.
    io_->stop_event.reset();
}

void SidecarHost::close_pipes() noexcept {
    // Only after both threads have been joined: a descriptor number closed under a thread that
    // still uses it could be reused by an unrelated open. The reaped child's exit descriptor goes
    // with it.
    stdin_.reset();
    stdout_.reset();
    child_.reset();
}

SidecarHost::~SidecarHost() { force_reap(); }

}  // namespace tindervox::runtime::sidecar
