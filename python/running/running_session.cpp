// `Session.start` hands the engine session to a new worker thread; RunningSession sends that
// thread one command per call and waits for the reply with the interpreter lock released.
#include "python/running/running_session.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "engine/model/session/declaration/session.h"
#include "engine/util/named_thread.h"
#include "engine/util/poisonable_mutex.h"
#include "python/binding/args.h"
#include "python/binding/callback_scope.h"
#include "python/binding/convert.h"
#include "python/binding/gil.h"
#include "python/binding/types.h"
#include "python/binding/values.h"
#include "python/errors.h"
#include "python/observations/session_events.h"
#include "python/observations/stage_names.h"
#include "python/observations/stop_result.h"
#include "python/observations/trace.h"
#include "python/owner_process.h"
#include "python/running/worker.h"
#include "python/session.h"
#include "python/signals/signal_objects.h"
#include "python/source_truth.h"
#include "python/sources.h"
#include "python/streams/audio_frames.h"

namespace tindervox::python::running {

namespace {

using binding::ErrorKind;
using binding::PyError;
using binding::PyRef;
using binding::PyResult;

PyTypeObject* cancellation_type = nullptr;
PyTypeObject* running_session_type = nullptr;

// ---------------------------------------------------------------------------------------------
// Workers whose RunningSession was dropped before a stop: they end on their own after the
// shutdown command and are joined when the next session starts.

struct OrphanedWorkers {
    std::mutex mutex;
    std::vector<util::NamedThread> threads;
};

// Never destroyed: a static destructor would join threads while the process exits.
OrphanedWorkers& orphaned_workers() {
    static auto* workers = new OrphanedWorkers;
    return *workers;
}

void adopt_orphan(util::NamedThread thread) {
    auto& workers = orphaned_workers();
    std::lock_guard lock(workers.mutex);
    workers.threads.push_back(std::move(thread));
}

void join_finished_orphans() {
    auto& workers = orphaned_workers();
    std::vector<util::NamedThread> finished;
    {
        std::lock_guard lock(workers.mutex);
        std::erase_if(workers.threads, [&](util::NamedThread& thread) {
            if (!thread.is_finished()) {
                return false;
            }
            finished.push_back(std::move(thread));
            return true;
        });
    }
    for (auto& thread : finished) {
        (void)thread.join();
    }
}

// ---------------------------------------------------------------------------------------------
// The native state of a RunningSession.

struct SessionWorker {
    // The thread first: members go in reverse, so the sender is gone (and the worker sees its queue
    // close) before the thread is joined.
    util::NamedThread thread;
    util::Sender<SessionCommand> commands;
};

// The reply channel of a read that Ctrl-C interrupted: the next read of the same kind (and, for
// sidecars, the same sidecar) takes its answer instead of asking again, so nothing is lost.
template <class T>
struct Stash {
    std::mutex mutex;
    std::optional<util::Receiver<T>> replies;
    std::uint64_t key = 0;

    std::optional<util::Receiver<T>> take(std::uint64_t wanted) {
        std::lock_guard lock(mutex);
        if (!replies || key != wanted) {
            return std::nullopt;
        }
        return std::exchange(replies, std::nullopt);
    }
    void keep(util::Receiver<T> receiver, std::uint64_t with) {
        std::lock_guard lock(mutex);
        replies.emplace(std::move(receiver));
        key = with;
    }
};

// A stop whose caller was interrupted while it waited: the worker goes on stopping, and the next
// stop or cancel waits for this one's result.
struct PendingStop {
    SessionWorker worker;
    util::Receiver<OwnedStopResult> replies;
    bool cancel = false;
};

struct Shared {
    std::shared_ptr<signals::SignalReceipts> receipts;
    Stash<streams::CopiedAudioBatch> audio;
    Stash<observations::CopiedSessionEvent> events;
    Stash<std::expected<sidecar::SidecarRead, std::string>> sidecar_reads;
    std::optional<PendingStop> pending_stop;
    // A StopResult whose caller was interrupted as it came back: the next stop or cancel returns it.
    // Touched only with the interpreter lock held.
    PyRef kept_stop;
    util::PoisonableMutex worker_mutex;
    std::optional<SessionWorker> worker;
    // Set by the worker as it takes up a stop, a cancel or a shutdown: the commands queued behind
    // it are never served, and the calls that sent them stop waiting.
    std::shared_ptr<std::atomic<bool>> stop_taken = std::make_shared<std::atomic<bool>>(false);
    // Set once the start has handed the session out; read with the interpreter lock held.
    tindervox::RunningSession::OperatorCancels operator_cancels;
    tindervox::RunningSession::LifecycleWatch lifecycle;
    // What the reads sleep on between polls; set with the two above.
    tindervox::RunningSession::Arrivals arrivals;
    util::PoisonableMutex terminal_mutex;
    std::optional<std::string_view> terminal_state;
};

// Every RunningSession's state, for the exit hook to reach the workers still running.
struct LiveSessions {
    std::mutex mutex;
    std::vector<std::weak_ptr<Shared>> sessions;
};

LiveSessions& live_sessions() {
    static auto* live = new LiveSessions;
    return *live;
}

void track(const std::shared_ptr<Shared>& shared) {
    auto& live = live_sessions();
    std::lock_guard lock(live.mutex);
    std::erase_if(live.sessions, [](const std::weak_ptr<Shared>& entry) { return entry.expired(); });
    live.sessions.push_back(shared);
}

struct RunningState {
    std::shared_ptr<Shared> shared;
    std::uint64_t session_id = 0;
    // Whether a route ends at polled audio: without one, no audio ever comes to a wait.
    bool polled_audio = true;
    // The process that started the session.
    OwnerProcess owner;

    RunningState(std::shared_ptr<Shared> s, std::uint64_t id, bool routes_polled_audio)
        : shared(std::move(s)), session_id(id), polled_audio(routes_polled_audio) {}
    RunningState(RunningState&&) noexcept = default;
    RunningState& operator=(RunningState&&) = delete;

    [[nodiscard]] bool forked() const noexcept { return owner.forked(); }

    // Dropped unstopped: the worker is told to shut down without waiting and its thread is
    // handed to the process-wide list, never detached.
    ~RunningState() {
        if (!shared) {
            return;
        }
        if (forked()) {
            // Left as it is: dropping it would wait for threads that only the parent has.
            (void)new std::shared_ptr<Shared>(std::move(shared));
            return;
        }
        std::optional<SessionWorker> worker;
        std::optional<PendingStop> pending;
        {
            auto guard = shared->worker_mutex.lock();
            worker = std::exchange(shared->worker, std::nullopt);
            pending = std::exchange(shared->pending_stop, std::nullopt);
        }
        if (pending) {
            // Its stop was sent: the worker ends by itself.
            adopt_orphan(std::move(pending->worker.thread));
        }
        if (!worker) {
            return;
        }
        (void)worker->commands.try_send(command::Shutdown{});
        // Gone before the thread is kept: without a Shutdown queued, the last sender's going is
        // what ends the worker.
        { auto drop = std::move(worker->commands); }
        adopt_orphan(std::move(worker->thread));
    }
};

PyError runtime(std::string text) { return PyError(ErrorKind::RuntimeError, std::move(text)); }

// `after_stop`, when given, tells where what the call would have read went once the session stopped.
PyError has_stopped(std::string_view after_stop = {}) {
    std::string text =
        "Session has stopped; a RunningSession stops once and its StopResult comes once, from the stop() or "
        "cancel() that ends it: keep that one";
    if (!after_stop.empty()) text.append("; ").append(after_stop);
    return coded(ErrorKind::RuntimeError, "session.stopped", text);
}

constexpr std::string_view audio_after_stop =
    "audio left unread at the stop was dropped and counted in "
    "StopResult.metrics.audio_frames_discarded_at_stop_total of the StopResult that stop() returned";
constexpr std::string_view metrics_after_stop =
    "the final counters are StopResult.metrics of the StopResult that stop() returned";

// Every method of a RunningSession refuses at once in a process other than the one that started it,
// before it touches a lock or a queue of the session.
template <auto F>
PyObject* owned(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    const auto& state = binding::value_of<RunningState>(self);
    if (state.forked()) {
        return binding::entry_object(
            [&]() -> PyResult<PyRef> { return std::unexpected(state.owner.refusal()); });
    }
    return F(self, args, nargs, kwnames);
}

PyResult<void> refuse_in_callback() {
    if (binding::in_session_callback()) {
        return std::unexpected(runtime("RunningSession cannot be used from a session callback"));
    }
    return {};
}

// A clone of the command sender, alive for one call.
PyResult<util::Sender<SessionCommand>> commands(Shared& shared, std::string_view after_stop = {}) {
    auto guard = session::lock_released(shared.worker_mutex);
    if (guard.poisoned()) {
        return std::unexpected(runtime("running Session state is unavailable"));
    }
    if (!shared.worker) {
        return std::unexpected(has_stopped(after_stop));
    }
    return shared.worker->commands;
}

// Waits are cut in slices so that Ctrl-C is seen; an exception the signal handlers raise ends the
// wait.
constexpr auto wait_slice = binding::interrupt_wait_slice;

enum class Waited : std::uint8_t { Done, Closed, Interrupted };

// Whether a pending signal handler raised; called with the lock held.
bool interrupted() { return PyErr_CheckSignals() != 0; }

template <class T>
Waited send_sliced(util::Sender<T>& sender, T item) {
    for (;;) {
        {
            binding::ReleaseLock released;
            auto sent = sender.send_timeout(std::move(item), wait_slice);
            if (sent) {
                return Waited::Done;
            }
            if (sent.error().kind == util::SendTimeoutErrorKind::Disconnected) {
                return Waited::Closed;
            }
            item = std::move(sent.error().item);
        }
        if (interrupted()) {
            return Waited::Interrupted;
        }
    }
}

void nothing_each_slice() {}

// `each_slice` runs before every slice of the wait, without the interpreter lock.
template <class T, class EachSlice = void (*)()>
Waited recv_sliced(util::Receiver<T>& replies, std::optional<T>& answer, EachSlice each_slice = nothing_each_slice,
                   std::chrono::milliseconds slice = wait_slice) {
    for (;;) {
        {
            binding::ReleaseLock released;
            each_slice();
            auto received = replies.recv_timeout(slice);
            if (received) {
                answer.emplace(std::move(*received));
                return Waited::Done;
            }
            if (received.error() == util::RecvTimeoutError::Disconnected) {
                return Waited::Closed;
            }
        }
        if (interrupted()) {
            return Waited::Interrupted;
        }
    }
}

// Whether an answer is worth keeping for the next read: one that found nothing is not, so the
// next read waits for itself instead of returning an old "nothing" at once.
template <class T>
bool worth_keeping(const T&) {
    return true;
}
bool worth_keeping(const streams::CopiedAudioBatch& answer) { return !answer || answer->has_value(); }
bool worth_keeping(const observations::CopiedSessionEvent& answer) { return !answer || answer->has_value(); }
bool worth_keeping(const std::expected<sidecar::SidecarRead, std::string>& answer) {
    return !answer || answer->status != sidecar::SidecarRead::Status::Empty;
}

using Clock = std::chrono::steady_clock;

// How often a caller waiting for a reply looks whether a stop has overtaken its command.
constexpr auto poll_interval = std::chrono::milliseconds(1);

enum class Replied : std::uint8_t { Came, Closed, Overtaken, Pending };

// Waits for one reply without the interpreter lock, until `until` at the latest. The worker serves
// in arrival order and marks `stop_taken` as it takes up a stop or cancel, so a reply not there by
// then never comes: the command was queued behind the stop.
template <class T>
Replied await_released(util::Receiver<T>& replies, std::optional<T>& answer, const std::atomic<bool>& stop_taken,
                       Clock::time_point until) {
    for (;;) {
        auto received = replies.recv_timeout(poll_interval);
        if (received) {
            answer.emplace(std::move(*received));
            return Replied::Came;
        }
        if (received.error() == util::RecvTimeoutError::Disconnected) {
            return stop_taken.load(std::memory_order_acquire) ? Replied::Overtaken : Replied::Closed;
        }
        if (stop_taken.load(std::memory_order_acquire)) {
            if (auto late = replies.try_recv()) {
                answer.emplace(std::move(*late));
                return Replied::Came;
            }
            return Replied::Overtaken;
        }
        if (Clock::now() >= until) {
            return Replied::Pending;
        }
    }
}

enum class Polled : std::uint8_t { Answer, SliceEnded, Stopped, NotSent, NotReturned, Unavailable };

// One slice of a read, without the interpreter lock: prompt polls through the worker, one at a
// time, until one brings something, the deadline has passed (the last answer, nothing, is then the
// read's), the slice ends, or a stop or cancel has taken the worker. Between polls it sleeps on
// `arrivals`, which what the read takes rings (and the worker, as it takes up a stop or cancel), so
// an idle read costs nothing and wakes as soon as something may have come; a sleep that ends
// without a ring (the time ran out, or a signal came) ends the slice. A poll still unanswered when
// the slice ends stays in `in_flight`.
template <class T, class Make>
Polled poll_released(Shared& shared, Make& make, util::Doorbell* arrivals, std::optional<util::Receiver<T>>& in_flight,
                     std::optional<T>& answer, Clock::time_point deadline, Clock::time_point slice_end) {
    const std::atomic<bool>& stop_taken = *shared.stop_taken;
    for (;;) {
        // Noted before the poll is sent: whatever comes after the poll looked rings a count the
        // sleep below sees. A poll already in flight (an interrupted read's) was sent before any
        // count this read could note, so its empty answer is followed by a new poll at once.
        std::optional<std::uint32_t> seen;
        if (!in_flight) {
            std::optional<util::Sender<SessionCommand>> sender;
            {
                auto guard = shared.worker_mutex.lock();
                if (guard.poisoned()) return Polled::Unavailable;
                if (!shared.worker) return Polled::Stopped;
                sender.emplace(shared.worker->commands);
            }
            seen = arrivals != nullptr ? arrivals->count() : 0;
            auto [reply, replies] = util::make_bounded_channel<T>(1);
            SessionCommand command = make(std::move(reply));
            for (;;) {
                auto sent = sender->send_timeout(std::move(command), poll_interval);
                if (sent) break;
                if (sent.error().kind == util::SendTimeoutErrorKind::Disconnected) {
                    return stop_taken.load(std::memory_order_acquire) ? Polled::Stopped : Polled::NotSent;
                }
                command = std::move(sent.error().item);
                if (stop_taken.load(std::memory_order_acquire)) return Polled::Stopped;
                if (Clock::now() >= slice_end) return Polled::SliceEnded;
            }
            in_flight.emplace(std::move(replies));
        }
        switch (await_released(*in_flight, answer, stop_taken, slice_end)) {
            case Replied::Came: in_flight.reset(); break;
            case Replied::Closed: in_flight.reset(); return Polled::NotReturned;
            case Replied::Overtaken: in_flight.reset(); return Polled::Stopped;
            case Replied::Pending: return Polled::SliceEnded;
        }
        const auto now = Clock::now();
        if (worth_keeping(*answer) || now >= deadline) return Polled::Answer;
        answer.reset();
        if (!seen) continue;
        if (now >= slice_end) return Polled::SliceEnded;
        bool rung = false;
        if (arrivals != nullptr) {
            rung = arrivals->wait_until(*seen, std::min(deadline, slice_end));
        } else {
            std::this_thread::sleep_until(std::min(deadline, slice_end));
        }
        if (stop_taken.load(std::memory_order_acquire)) return Polled::Stopped;
        if (!rung) return Polled::SliceEnded;
    }
}

// A read of audio, events or a sidecar, on the caller's thread: it asks the worker with prompt polls
// until something comes or `timeout` has passed (0: one poll), sleeping on `arrivals` between them,
// so the worker is never held by a wait and serves every other thread's calls meanwhile. A stop or
// cancel from another thread ends the read at once with "Session has stopped", as for a read after
// it; a poll answered before the stop was taken up is returned. On the thread that runs signal
// handlers Ctrl-C is seen between slices; a poll still on its way is left in `stash` under `key`,
// or the answer that came with the interrupt, so nothing is lost: the next read of the kind takes
// it first, whatever happened since (a stop included).
template <class T, class Make>
PyResult<T> read(Shared& shared, Make&& make, util::Doorbell* arrivals, std::chrono::nanoseconds timeout,
                 std::string_view did_not_return, Stash<T>& stash, std::uint64_t key,
                 std::string_view after_stop = {}) {
    if (auto refused = refuse_in_callback(); !refused) {
        return std::unexpected(std::move(refused.error()));
    }
    std::optional<util::Receiver<T>> in_flight = stash.take(key);
    std::optional<T> answer;
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        Polled polled = Polled::SliceEnded;
        const auto slice_end = binding::interrupt_slice_end();
        {
            binding::ReleaseLock released;
            polled = poll_released(shared, make, arrivals, in_flight, answer, deadline, slice_end);
        }
        switch (polled) {
            case Polled::Answer:
                // A Ctrl-C that came with the answer would be raised as this call returns, and the
                // answer dropped with it: it is raised here instead, and the answer kept.
                if (interrupted()) {
                    if (worth_keeping(*answer)) {
                        auto [keeper, kept] = util::make_bounded_channel<T>(1);
                        (void)keeper.try_send(std::move(*answer));
                        stash.keep(std::move(kept), key);
                    }
                    return binding::pending();
                }
                return std::move(*answer);
            case Polled::Stopped: return std::unexpected(has_stopped(after_stop));
            case Polled::NotSent: return std::unexpected(runtime("native Session worker has stopped"));
            case Polled::NotReturned: return std::unexpected(runtime(std::string(did_not_return)));
            case Polled::Unavailable: return std::unexpected(runtime("running Session state is unavailable"));
            case Polled::SliceEnded: break;
        }
        if (interrupted()) {
            if (in_flight) stash.keep(std::move(*in_flight), key);
            return binding::pending();
        }
    }
}

// Sends one prompt command and waits for its reply, the interpreter lock released for both. A stop
// or cancel taken up before the command ends the call with "Session has stopped".
template <class T, class Make>
PyResult<T> round_trip(Shared& shared, Make&& make, std::string_view did_not_return, std::string_view after_stop = {}) {
    if (auto refused = refuse_in_callback(); !refused) {
        return std::unexpected(std::move(refused.error()));
    }
    auto sender = commands(shared, after_stop);
    if (!sender) {
        return std::unexpected(std::move(sender.error()));
    }
    auto [reply, replies] = util::make_bounded_channel<T>(1);
    switch (send_sliced(*sender, make(std::move(reply)))) {
        case Waited::Done: break;
        case Waited::Closed:
            if (shared.stop_taken->load(std::memory_order_acquire)) return std::unexpected(has_stopped(after_stop));
            return std::unexpected(runtime("native Session worker has stopped"));
        case Waited::Interrupted: return binding::pending();
    }
    // The clone goes before the wait, so a worker can see the last sender leave.
    { auto drop = std::move(*sender); }
    std::optional<T> answer;
    for (;;) {
        Replied replied = Replied::Pending;
        {
            binding::ReleaseLock released;
            replied = await_released(replies, answer, *shared.stop_taken, Clock::now() + wait_slice);
        }
        switch (replied) {
            case Replied::Came: return std::move(*answer);
            case Replied::Closed: return std::unexpected(runtime(std::string(did_not_return)));
            case Replied::Overtaken: return std::unexpected(has_stopped(after_stop));
            case Replied::Pending: break;
        }
        if (interrupted()) {
            return binding::pending();
        }
    }
}

Shared& shared_of(PyObject* self) { return *binding::value_of<RunningState>(self).shared; }

// `timeout_ms` as an unsigned 64-bit int. A value outside that width (a negative one, say) keeps the
// conversion's OverflowError, told with the argument's name and the range a wait takes.
PyResult<std::uint64_t> timeout_argument(PyObject* value) {
    auto converted = binding::argument("timeout_ms", binding::to_uint<std::uint64_t>(value));
    if (!converted && converted.error().kind() == ErrorKind::OverflowError) {
        return std::unexpected(
            PyError(ErrorKind::OverflowError, converted.error().text() + " (timeout_ms is 0 to 1000 milliseconds)"));
    }
    return converted;
}

PyResult<std::chrono::nanoseconds> wait_timeout(const char* function, PyObject* const* args, Py_ssize_t nargs,
                                                PyObject* kwnames) {
    static constexpr std::array<const char*, 1> names = {"timeout_ms"};
    const binding::Signature signature{function, names, 1, 0};
    binding::Parsed<1> parsed;
    if (auto result = binding::parse_fast(signature, args, nargs, kwnames, parsed.values); !result) {
        return std::unexpected(std::move(result.error()));
    }
    std::uint64_t timeout_ms = 100;
    if (parsed[0] != nullptr) {
        auto converted = timeout_argument(parsed[0]);
        if (!converted) {
            return std::unexpected(std::move(converted.error()));
        }
        timeout_ms = *converted;
    }
    if (timeout_ms > 1000) return std::unexpected(wait_timeout_too_long(function, 1000));
    return std::chrono::milliseconds(timeout_ms);
}

PyResult<void> no_arguments(const char* function, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    const binding::Signature signature{function, {}, 0, 0};
    return binding::parse_fast(signature, args, nargs, kwnames, {});
}

// ---------------------------------------------------------------------------------------------
// Reading methods.

PyResult<PyRef> audio_reply(PyResult<streams::CopiedAudioBatch> reply) {
    if (!reply) {
        return std::unexpected(std::move(reply.error()));
    }
    if (!*reply) {
        return std::unexpected(runtime(std::move(reply->error())));
    }
    return streams::python_audio_batch(std::move(**reply));
}

PyResult<PyRef> event_reply(PyResult<observations::CopiedSessionEvent> reply) {
    if (!reply) {
        return std::unexpected(std::move(reply.error()));
    }
    if (!*reply) {
        return std::unexpected(runtime(std::move(reply->error())));
    }
    if (!**reply) {
        return PyRef::borrow(Py_None);
    }
    return observations::python_session_event(std::move(***reply));
}

constexpr std::string_view no_audio = "native Session worker did not return audio";
constexpr std::string_view no_event = "native Session worker did not return an event";

PyObject* poll_audio(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return binding::entry_object([&]() -> PyResult<PyRef> {
        if (auto parsed = no_arguments("poll_audio", args, nargs, kwnames); !parsed) {
            return std::unexpected(std::move(parsed.error()));
        }
        return audio_reply(read<streams::CopiedAudioBatch>(
            shared_of(self), [](auto reply) { return SessionCommand(command::PollAudio{std::move(reply)}); },
            shared_of(self).arrivals.audio.get(), std::chrono::nanoseconds(0), no_audio, shared_of(self).audio, 0,
            audio_after_stop));
    });
}

PyObject* wait_audio(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return binding::entry_object([&]() -> PyResult<PyRef> {
        auto timeout = wait_timeout("wait_audio", args, nargs, kwnames);
        if (!timeout) {
            return std::unexpected(std::move(timeout.error()));
        }
        if (!binding::value_of<RunningState>(self).polled_audio) {
            return std::unexpected(coded(ErrorKind::RuntimeError, "session.no_polled_audio",
                                         "wait_audio has nothing to wait for: this Session routes no stream to polled "
                                         "audio; route one before start, with stream.send(session.polled_audio())"));
        }
        return audio_reply(read<streams::CopiedAudioBatch>(
            shared_of(self), [](auto reply) { return SessionCommand(command::PollAudio{std::move(reply)}); },
            shared_of(self).arrivals.audio.get(), *timeout, no_audio, shared_of(self).audio, 0, audio_after_stop));
    });
}

PyObject* poll_event(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return binding::entry_object([&]() -> PyResult<PyRef> {
        if (auto parsed = no_arguments("poll_event", args, nargs, kwnames); !parsed) {
            return std::unexpected(std::move(parsed.error()));
        }
        return event_reply(read<observations::CopiedSessionEvent>(
            shared_of(self), [](auto reply) { return SessionCommand(command::PollEvent{std::move(reply)}); },
            shared_of(self).arrivals.events.get(), std::chrono::nanoseconds(0), no_event, shared_of(self).events, 0));
    });
}

PyObject* wait_event(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return binding::entry_object([&]() -> PyResult<PyRef> {
        auto timeout = wait_timeout("wait_event", args, nargs, kwnames);
        if (!timeout) {
            return std::unexpected(std::move(timeout.error()));
        }
        return event_reply(read<observations::CopiedSessionEvent>(
            shared_of(self), [](auto reply) { return SessionCommand(command::PollEvent{std::move(reply)}); },
            shared_of(self).arrivals.events.get(), *timeout, no_event, shared_of(self).events, 0));
    });
}

// ---------------------------------------------------------------------------------------------
// Signals (read on the calling thread from the subscription's receipt) and sidecars.

template <std::size_t N>
PyResult<binding::Parsed<N>> parse(const char* function, const std::array<const char*, N>& names,
                                   std::size_t required, PyObject* const* args, Py_ssize_t nargs,
                                   PyObject* kwnames) {
    const binding::Signature signature{function, names, N, required};
    binding::Parsed<N> parsed;
    if (auto result = binding::parse_fast(signature, args, nargs, kwnames, parsed.values); !result) {
        return std::unexpected(std::move(result.error()));
    }
    return parsed;
}

PyResult<std::uint64_t> optional_timeout(PyObject* value) {
    if (value == nullptr) {
        return 100;
    }
    return timeout_argument(value);
}

PyResult<std::shared_ptr<signals::SignalReceipt>> receipt_of(PyObject* self, PyObject* subscription) {
    auto declaration = binding::argument("subscription", signals::subscription_of(subscription));
    if (!declaration) {
        return std::unexpected(std::move(declaration.error()));
    }
    auto& state = binding::value_of<RunningState>(self);
    return signals::receipt(*state.shared->receipts, state.session_id, (*declaration)->session_id,
                            (*declaration)->id);
}

constexpr std::array<const char*, 1> subscription_names = {"subscription"};
constexpr std::array<const char*, 2> wait_signal_names = {"subscription", "timeout_ms"};
constexpr std::array<const char*, 1> sidecar_names = {"sidecar_id"};
constexpr std::array<const char*, 2> send_sidecar_names = {"sidecar_id", "message"};
constexpr std::array<const char*, 2> wait_sidecar_names = {"sidecar_id", "timeout_ms"};

PyObject* poll_signal(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return binding::entry_object([&]() -> PyResult<PyRef> {
        auto parsed = parse("poll_signal", subscription_names, 1, args, nargs, kwnames);
        if (!parsed) {
            return std::unexpected(std::move(parsed.error()));
        }
        auto& state = binding::value_of<RunningState>(self);
        return signals::poll_signal(*state.shared->receipts, state.session_id, (*parsed)[0]);
    });
}

PyObject* wait_signal(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return binding::entry_object([&]() -> PyResult<PyRef> {
        auto parsed = parse("wait_signal", wait_signal_names, 1, args, nargs, kwnames);
        if (!parsed) {
            return std::unexpected(std::move(parsed.error()));
        }
        auto timeout = optional_timeout((*parsed)[1]);
        if (!timeout) {
            return std::unexpected(std::move(timeout.error()));
        }
        auto& state = binding::value_of<RunningState>(self);
        return signals::wait_signal(*state.shared->receipts, state.session_id, (*parsed)[0], *timeout);
    });
}

PyObject* close_signal(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return binding::entry_object([&]() -> PyResult<PyRef> {
        auto parsed = parse("close_signal", subscription_names, 1, args, nargs, kwnames);
        if (!parsed) {
            return std::unexpected(std::move(parsed.error()));
        }
        auto receipt = receipt_of(self, (*parsed)[0]);
        if (!receipt) {
            return std::unexpected(std::move(receipt.error()));
        }
        (*receipt)->close();
        return PyRef::borrow(Py_None);
    });
}

// A worker reply that is a value or the text to raise.
template <class T, class Convert>
PyResult<PyRef> checked_reply(PyResult<std::expected<T, std::string>> reply, Convert&& convert) {
    if (!reply) {
        return std::unexpected(std::move(reply.error()));
    }
    if (!*reply) {
        return std::unexpected(sidecar::runtime_error(std::move(reply->error())));
    }
    if constexpr (std::is_void_v<T>) {
        return convert();
    } else {
        return convert(std::move(**reply));
    }
}

PyObject* signal_metrics(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return binding::entry_object([&]() -> PyResult<PyRef> {
        auto parsed = parse("signal_metrics", subscription_names, 1, args, nargs, kwnames);
        if (!parsed) {
            return std::unexpected(std::move(parsed.error()));
        }
        if (auto receipt = receipt_of(self, (*parsed)[0]); !receipt) {
            return std::unexpected(std::move(receipt.error()));
        }
        const std::uint64_t route_id = (*signals::subscription_of((*parsed)[0]))->route_id;
        using Copied = std::expected<signals::OwnedSignalSubscriptionMetrics, std::string>;
        return checked_reply(
            round_trip<Copied>(
                shared_of(self),
                [&](auto reply) { return SessionCommand(command::SignalMetrics{std::move(reply), route_id}); },
                "native Session worker did not return signal metrics"),
            [](const signals::OwnedSignalSubscriptionMetrics& metrics) {
                return signals::python_signal_metrics(metrics);
            });
    });
}

PyResult<std::uint64_t> sidecar_id_of(PyObject* value) {
    return binding::argument("sidecar_id", binding::to_uint<std::uint64_t>(value));
}

PyObject* send_sidecar(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return binding::entry_object([&]() -> PyResult<PyRef> {
        auto parsed = parse("send_sidecar", send_sidecar_names, 2, args, nargs, kwnames);
        if (!parsed) {
            return std::unexpected(std::move(parsed.error()));
        }
        auto id = sidecar_id_of((*parsed)[0]);
        if (!id) {
            return std::unexpected(std::move(id.error()));
        }
        auto message = binding::argument("message", binding::to_instance((*parsed)[1], sidecar::message_type()));
        if (!message) {
            return std::unexpected(std::move(message.error()));
        }
        using Sent = std::expected<void, std::string>;
        return checked_reply(
            round_trip<Sent>(
                shared_of(self),
                [&](auto reply) {
                    return SessionCommand(command::SendSidecar{std::move(reply), *id, sidecar::message_of(*message)});
                },
                "native Session worker did not send sidecar signal"),
            [] { return PyResult<PyRef>(PyRef::borrow(Py_None)); });
    });
}

// What the sidecar's reader rings as it queues a message; none for an id no sidecar of the session
// has (its read is refused at once).
util::Doorbell* sidecar_arrivals(const Shared& shared, std::uint64_t id) {
    for (const auto& [sidecar_id, arrivals] : shared.arrivals.sidecars) {
        if (sidecar_id == id) return arrivals.get();
    }
    return nullptr;
}

PyResult<PyRef> sidecar_read(PyObject* self, std::uint64_t id, std::chrono::milliseconds timeout) {
    using Read = std::expected<sidecar::SidecarRead, std::string>;
    return checked_reply(
        read<Read>(
            shared_of(self), [&](auto reply) { return SessionCommand(command::PollSidecar{std::move(reply), id}); },
            sidecar_arrivals(shared_of(self), id), timeout, "native Session worker did not return sidecar signal",
            shared_of(self).sidecar_reads, id),
        [](sidecar::SidecarRead read) { return sidecar::python_read(std::move(read)); });
}

PyObject* poll_sidecar(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return binding::entry_object([&]() -> PyResult<PyRef> {
        auto parsed = parse("poll_sidecar", sidecar_names, 1, args, nargs, kwnames);
        if (!parsed) {
            return std::unexpected(std::move(parsed.error()));
        }
        auto id = sidecar_id_of((*parsed)[0]);
        if (!id) {
            return std::unexpected(std::move(id.error()));
        }
        return sidecar_read(self, *id, std::chrono::milliseconds(0));
    });
}

PyObject* wait_sidecar(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return binding::entry_object([&]() -> PyResult<PyRef> {
        auto parsed = parse("wait_sidecar", wait_sidecar_names, 1, args, nargs, kwnames);
        if (!parsed) {
            return std::unexpected(std::move(parsed.error()));
        }
        auto id = sidecar_id_of((*parsed)[0]);
        if (!id) {
            return std::unexpected(std::move(id.error()));
        }
        auto timeout = optional_timeout((*parsed)[1]);
        if (!timeout) {
            return std::unexpected(std::move(timeout.error()));
        }
        if (*timeout > 1000) {
            return std::unexpected(
                coded(ErrorKind::ValueError, "sidecar.invalid_timeout", "timeout_ms must be between 0 and 1000"));
        }
        return sidecar_read(self, *id, std::chrono::milliseconds(*timeout));
    });
}

PyObject* sidecar_snapshot(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return binding::entry_object([&]() -> PyResult<PyRef> {
        auto parsed = parse("sidecar_snapshot", sidecar_names, 1, args, nargs, kwnames);
        if (!parsed) {
            return std::unexpected(std::move(parsed.error()));
        }
        auto id = sidecar_id_of((*parsed)[0]);
        if (!id) {
            return std::unexpected(std::move(id.error()));
        }
        using Snapshot = std::expected<sidecar::SidecarMetrics, std::string>;
        return checked_reply(
            round_trip<Snapshot>(
                shared_of(self),
                [&](auto reply) { return SessionCommand(command::SidecarSnapshot{std::move(reply), *id}); },
                "native Session worker did not return sidecar metrics"),
            [](const sidecar::SidecarMetrics& metrics) { return sidecar::python_snapshot(metrics); });
    });
}

PyObject* metrics(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return binding::entry_object([&]() -> PyResult<PyRef> {
        if (auto parsed = no_arguments("metrics", args, nargs, kwnames); !parsed) {
            return std::unexpected(std::move(parsed.error()));
        }
        using Copied = std::expected<observations::OwnedSessionMetrics, std::string>;
        return checked_reply(
            round_trip<Copied>(
                shared_of(self), [](auto reply) { return SessionCommand(command::Metrics{std::move(reply)}); },
                "native Session worker did not return metrics", metrics_after_stop),
            [](observations::OwnedSessionMetrics copied) {
                return observations::python_session_metrics(std::move(copied));
            });
    });
}

// ---------------------------------------------------------------------------------------------
// Microphone replacement.

constexpr std::array<const char*, 2> replacement_names = {"stem_id", "source"};

PyError not_running() {
    return coded(ErrorKind::RuntimeError, "source.session_not_running", "source replacement requires a running Session");
}

PyError runtime_stopped() {
    return coded(ErrorKind::RuntimeError, "source.runtime_stopped",
                 "Session runtime stopped before source replacement completed");
}

PyResult<PyRef> replace_microphone(PyObject* self, const char* function, bool reopen, PyObject* const* args,
                                   Py_ssize_t nargs, PyObject* kwnames) {
    auto parsed = parse(function, replacement_names, 2, args, nargs, kwnames);
    if (!parsed) {
        return std::unexpected(std::move(parsed.error()));
    }
    auto stem_id = binding::argument("stem_id", binding::to_uint<std::uint64_t>((*parsed)[0]));
    if (!stem_id) {
        return std::unexpected(std::move(stem_id.error()));
    }
    auto source = binding::argument("source", sources::declaration_of((*parsed)[1]));
    if (!source) {
        return std::unexpected(std::move(source.error()));
    }
    std::optional<std::string> device_id;
    if (const auto* chosen = std::get_if<sources::SourceDeclaration::MicrophoneId>(&(*source)->kind)) {
        device_id = chosen->device_id;
    } else if (!std::holds_alternative<sources::SourceDeclaration::MicrophoneDefault>((*source)->kind)) {
        return std::unexpected(
            coded(ErrorKind::ValueError, "source.not_microphone", "replacement requires a microphone Source"));
    }
    if (auto refused = refuse_in_callback(); !refused) {
        return std::unexpected(std::move(refused.error()));
    }
    auto sender = commands(shared_of(self));
    if (!sender) {
        return std::unexpected(not_running());
    }
    using Replaced = std::expected<::tindervox::session::lifecycle::running::SessionSourceReplacement, std::string>;
    auto [reply, replies] = util::make_bounded_channel<Replaced>(1);
    auto sent = sender->try_send(command::ReplaceMicrophone{std::move(reply), *stem_id, std::move(device_id), reopen});
    if (!sent) {
        if (sent.error().kind == util::TrySendErrorKind::Full) {
            return std::unexpected(coded(ErrorKind::RuntimeError, "source.replacement_queue_full",
                                         "Session replacement control queue is full"));
        }
        return std::unexpected(runtime_stopped());
    }
    {
        binding::ReleaseLock released;
        auto drop = std::move(*sender);
    }
    // An interrupt raises at once; the replacement, already on its way, still happens.
    std::optional<Replaced> answer;
    if (recv_sliced(replies, answer) == Waited::Interrupted) {
        return binding::pending();
    }
    if (!answer) {
        return std::unexpected(runtime_stopped());
    }
    if (!*answer) {
        return std::unexpected(runtime(std::move(answer->error())));
    }
    return source_truth::replacement(**answer);
}

PyObject* replace_microphone_source(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                    PyObject* kwnames) noexcept {
    return binding::entry_object(
        [&] { return replace_microphone(self, "replace_microphone_source", false, args, nargs, kwnames); });
}

PyObject* reopen_microphone_source(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                   PyObject* kwnames) noexcept {
    return binding::entry_object(
        [&] { return replace_microphone(self, "reopen_microphone_source", true, args, nargs, kwnames); });
}

// ---------------------------------------------------------------------------------------------
// Stop and cancel.

PyResult<void> cache_terminal_state(Shared& shared, std::string_view state) {
    auto guard = session::lock_released(shared.terminal_mutex);
    if (guard.poisoned()) {
        return std::unexpected(runtime("terminal Session state is unavailable"));
    }
    shared.terminal_state = state;
    return {};
}

// The StopResult of a worker's copy, its parts made in a fixed order; the first that cannot be
// made ends the conversion.
PyResult<PyRef> python_stop_result(OwnedStopResult owned) {
    observations::StopResultFields fields;
    if (owned.recording) {
        auto recording = observations::python_recording_outcome(std::move(*owned.recording));
        if (!recording) {
            return std::unexpected(std::move(recording.error()));
        }
        fields.recording = std::move(*recording);
    }
    for (auto& outcome : owned.relay_outcomes) {
        auto made = relay::python_relay_publish_outcome(std::move(outcome));
        if (!made) {
            return std::unexpected(std::move(made.error()));
        }
        fields.relay_outcomes.push_back(std::move(*made));
    }
    for (const auto& record : owned.sidecar_outcomes) {
        auto made = sidecar::python_snapshot(record);
        if (!made) {
            return std::unexpected(std::move(made.error()));
        }
        fields.sidecar_outcomes.push_back(std::move(*made));
    }
    if (owned.trace) {
        auto trace = observations::python_trace_recorder_outcome(*owned.trace);
        if (!trace) {
            return std::unexpected(std::move(trace.error()));
        }
        fields.trace = std::move(*trace);
    }
    if (owned.metrics) {
        auto metrics = observations::python_session_metrics(std::move(*owned.metrics));
        if (!metrics) {
            return std::unexpected(std::move(metrics.error()));
        }
        fields.metrics = std::move(*metrics);
    }
    std::optional<std::size_t> terminal;
    for (auto& event : owned.remaining_events) {
        const bool is_terminal = event.kind == "terminal";
        auto made = observations::python_session_event(std::move(event));
        if (!made) {
            return std::unexpected(std::move(made.error()));
        }
        if (is_terminal) {
            terminal = fields.remaining_events.size();
        }
        fields.remaining_events.push_back(std::move(*made));
    }
    if (terminal) {
        fields.terminal_event = PyRef::borrow(fields.remaining_events[*terminal].get());
    }
    fields.disposition = owned.disposition;
    fields.session_state = owned.session_state;
    fields.trace_error = std::move(owned.trace_error);
    fields.metrics_unavailable_reason = std::move(owned.metrics_unavailable_reason);
    const auto& counts = owned.outcome;
    fields.capture_finalization_failures_total = counts.capture_finalization_failures_total;
    fields.operator_finalization_failures_total = counts.operator_finalization_failures_total;
    fields.endpoint_finalization_failures_total = counts.endpoint_finalization_failures_total;
    fields.runtime_failures_total = counts.runtime_failures_total;
    fields.lineage_failures_total = counts.lineage_failures_total;
    fields.source_send_rejections_total = counts.source_send_rejections_total;
    fields.runtime_events_total = counts.runtime_events_total;
    fields.frames_discarded_total = counts.frames_discarded_total;
    fields.success = owned.success;
    fields.already_stopped = owned.already_stopped;
    fields.runtime_worker_panicked = counts.runtime_worker_panicked;
    return observations::python_stop_result(std::move(fields));
}

// A worker whose stop failed ends on its own once its queue has no sender left; its thread is
// kept with the other orphans.
void abandon(SessionWorker worker) {
    { auto drop = std::move(worker.commands); }
    if (worker.thread.joinable()) {
        adopt_orphan(std::move(worker.thread));
    }
}

PyResult<PyRef> stop_with(PyObject* self, bool cancel) {
    if (auto refused = refuse_in_callback(); !refused) {
        return std::unexpected(std::move(refused.error()));
    }
    Shared& shared = shared_of(self);
    std::optional<PendingStop> pending;
    std::optional<SessionWorker> worker;
    {
        auto guard = session::lock_released(shared.worker_mutex);
        if (guard.poisoned()) {
            return std::unexpected(runtime("running Session state is unavailable"));
        }
        if (shared.kept_stop) {
            return std::exchange(shared.kept_stop, PyRef());
        }
        if (shared.pending_stop) {
            pending = std::exchange(shared.pending_stop, std::nullopt);
        } else if (!shared.worker) {
            return std::unexpected(has_stopped());
        } else {
            worker = std::exchange(shared.worker, std::nullopt);
        }
    }
    std::string_view failure;
    if (!pending) {
        auto [reply, replies] = util::make_bounded_channel<OwnedStopResult>(1);
        SessionCommand order = cancel ? SessionCommand(command::Cancel{std::move(reply)})
                                      : SessionCommand(command::Stop{std::move(reply)});
        // Sent without letting the interpreter go when there is room: a cancel then becomes the
        // session's ending before any operator call waiting for the interpreter begins, and only
        // then has the operators decline their calls. One that could not be sent changes nothing.
        Waited sent = Waited::Done;
        if (auto queued = worker->commands.try_send(std::move(order)); !queued) {
            sent = queued.error().kind == util::TrySendErrorKind::Disconnected
                       ? Waited::Closed
                       : send_sliced(worker->commands, std::move(queued.error().item));
        }
        if (cancel && sent == Waited::Done) shared.operator_cancels.request();
        switch (sent) {
            case Waited::Done:
                pending.emplace(PendingStop{std::move(*worker), std::move(replies), cancel});
                break;
            case Waited::Closed:
                failure = "native Session worker has stopped";
                abandon(std::move(*worker));
                break;
            case Waited::Interrupted: {
                // Nothing was sent: the session runs on as before.
                auto guard = session::lock_released(shared.worker_mutex);
                shared.worker = std::move(worker);
                return binding::pending();
            }
        }
    }
    std::optional<OwnedStopResult> result;
    if (pending) {
        switch (recv_sliced(pending->replies, result)) {
            case Waited::Done: {
                std::expected<void, util::ThreadPanic> joined;
                {
                    binding::ReleaseLock released;
                    joined = pending->worker.thread.join();
                }
                if (!joined) {
                    failure = "native Session worker panicked";
                    result.reset();
                }
                break;
            }
            case Waited::Closed:
                failure = pending->cancel ? "native Session worker did not cancel"
                                          : "native Session worker did not finalize";
                abandon(std::move(pending->worker));
                break;
            case Waited::Interrupted: {
                // The stop goes on; the next stop or cancel returns its result.
                auto guard = session::lock_released(shared.worker_mutex);
                shared.pending_stop = std::move(pending);
                return binding::pending();
            }
        }
    }
    if (!result) {
        if (auto cached = cache_terminal_state(shared, "failed"); !cached) {
            return std::unexpected(std::move(cached.error()));
        }
        return std::unexpected(runtime(std::string(failure)));
    }
    if (auto cached = cache_terminal_state(shared, result->session_state); !cached) {
        return std::unexpected(std::move(cached.error()));
    }
    // Released first, so that as little as possible runs between the check below and the return.
    pending.reset();
    worker.reset();
    auto made = python_stop_result(std::move(*result));
    // A Ctrl-C that came with the result would be raised as this call returns, and the result lost
    // for good with the worker gone: it is raised here instead, and the result kept for the next
    // stop or cancel, as a second stop of the engine returns the first one's outcome.
    if (made && interrupted()) {
        auto guard = session::lock_released(shared.worker_mutex);
        shared.kept_stop = std::move(*made);
        return binding::pending();
    }
    return made;
}

PyObject* stop(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return binding::entry_object([&]() -> PyResult<PyRef> {
        if (auto parsed = no_arguments("stop", args, nargs, kwnames); !parsed) {
            return std::unexpected(std::move(parsed.error()));
        }
        return stop_with(self, false);
    });
}

PyObject* cancel(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return binding::entry_object([&]() -> PyResult<PyRef> {
        if (auto parsed = no_arguments("cancel", args, nargs, kwnames); !parsed) {
            return std::unexpected(std::move(parsed.error()));
        }
        return stop_with(self, true);
    });
}

// ---------------------------------------------------------------------------------------------
// Attributes.

// Answers at once from any thread, a session callback's included: while the worker is there, the
// engine's own state; once a stop or cancel took it, the state that one recorded, or "stopping"
// while it still runs.
PyObject* get_lifecycle_state(PyObject* self, void*) {
    return binding::entry_object([&]() -> PyResult<PyRef> {
        if (const auto& state = binding::value_of<RunningState>(self); state.forked()) {
            return std::unexpected(state.owner.refusal());
        }
        Shared& shared = shared_of(self);
        bool running = false;
        {
            auto guard = session::lock_released(shared.worker_mutex);
            if (guard.poisoned()) {
                return std::unexpected(runtime("running Session state is unavailable"));
            }
            running = shared.worker.has_value();
        }
        if (running) {
            return binding::to_python(observations::lifecycle_state_name(shared.lifecycle.state()));
        }
        auto terminal = session::lock_released(shared.terminal_mutex);
        if (terminal.poisoned()) {
            return std::unexpected(runtime("terminal Session state is unavailable"));
        }
        return binding::to_python(shared.terminal_state.value_or("stopping"));
    });
}

PyObject* get_session_id(PyObject* self, void*) {
    return binding::entry_object(
        [&]() -> PyResult<PyRef> { return binding::to_python(binding::value_of<RunningState>(self).session_id); });
}

PyGetSetDef running_getters[] = {
    {"session_id", get_session_id, nullptr, nullptr, nullptr},
    {"lifecycle_state", get_lifecycle_state, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

template <auto F>
constexpr PyCFunction fast() {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(F));
}

PyMethodDef running_methods[] = {
    {"poll_audio", fast<owned<poll_audio>>(), METH_FASTCALL | METH_KEYWORDS, "poll_audio($self)\n--\n\n"},
    {"wait_audio", fast<owned<wait_audio>>(), METH_FASTCALL | METH_KEYWORDS,
     "wait_audio($self, timeout_ms=100)\n--\n\n"},
    {"poll_event", fast<owned<poll_event>>(), METH_FASTCALL | METH_KEYWORDS, "poll_event($self)\n--\n\n"},
    {"wait_event", fast<owned<wait_event>>(), METH_FASTCALL | METH_KEYWORDS,
     "wait_event($self, timeout_ms=100)\n--\n\n"},
    {"poll_signal", fast<owned<poll_signal>>(), METH_FASTCALL | METH_KEYWORDS,
     "poll_signal($self, subscription)\n--\n\n"},
    {"wait_signal", fast<owned<wait_signal>>(), METH_FASTCALL | METH_KEYWORDS,
     "wait_signal($self, subscription, timeout_ms=100)\n--\n\n"},
    {"close_signal", fast<owned<close_signal>>(), METH_FASTCALL | METH_KEYWORDS,
     "close_signal($self, subscription)\n--\n\n"},
    {"signal_metrics", fast<owned<signal_metrics>>(), METH_FASTCALL | METH_KEYWORDS,
     "signal_metrics($self, subscription)\n--\n\n"},
    {"send_sidecar", fast<owned<send_sidecar>>(), METH_FASTCALL | METH_KEYWORDS,
     "send_sidecar($self, sidecar_id, message)\n--\n\n"},
    {"poll_sidecar", fast<owned<poll_sidecar>>(), METH_FASTCALL | METH_KEYWORDS,
     "poll_sidecar($self, sidecar_id)\n--\n\n"},
    {"wait_sidecar", fast<owned<wait_sidecar>>(), METH_FASTCALL | METH_KEYWORDS,
     "wait_sidecar($self, sidecar_id, timeout_ms=100)\n--\n\n"},
    {"sidecar_snapshot", fast<owned<sidecar_snapshot>>(), METH_FASTCALL | METH_KEYWORDS,
     "sidecar_snapshot($self, sidecar_id)\n--\n\n"},
    {"metrics", fast<owned<metrics>>(), METH_FASTCALL | METH_KEYWORDS, "metrics($self)\n--\n\n"},
    {"replace_microphone_source", fast<owned<replace_microphone_source>>(), METH_FASTCALL | METH_KEYWORDS,
     "replace_microphone_source($self, stem_id, source)\n--\n\n"},
    {"reopen_microphone_source", fast<owned<reopen_microphone_source>>(), METH_FASTCALL | METH_KEYWORDS,
     "reopen_microphone_source($self, stem_id, source)\n--\n\n"},
    {"stop", fast<owned<stop>>(), METH_FASTCALL | METH_KEYWORDS, "stop($self)\n--\n\n"},
    {"cancel", fast<owned<cancel>>(), METH_FASTCALL | METH_KEYWORDS, "cancel($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

const binding::TypeDef running_def{
    .spec_name = "tindervox._native.RunningSession",
    .basicsize = sizeof(binding::Object<RunningState>),
    .dealloc = binding::dealloc<RunningState>,
    .getters = running_getters,
    .methods = running_methods,
    .weak_references = true,
};

// ---------------------------------------------------------------------------------------------
// _SessionStartCancellation.

using Token = tindervox::SessionStartCancellation;

PyObject* construct_cancellation(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return binding::entry_object([&]() -> PyResult<PyRef> {
        const binding::Signature signature{"_SessionStartCancellation", {}, 0, 0};
        if (auto parsed = binding::parse_tuple(signature, args, kwargs, {}); !parsed) {
            return std::unexpected(std::move(parsed.error()));
        }
        return binding::make_instance(type, Token{});
    });
}

PyObject* request(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return binding::entry_object([&]() -> PyResult<PyRef> {
        if (auto parsed = no_arguments("request", args, nargs, kwnames); !parsed) {
            return std::unexpected(std::move(parsed.error()));
        }
        binding::value_of<Token>(self).cancel();
        return PyRef::borrow(Py_None);
    });
}

PyObject* is_requested(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return binding::entry_object([&]() -> PyResult<PyRef> {
        if (auto parsed = no_arguments("is_requested", args, nargs, kwnames); !parsed) {
            return std::unexpected(std::move(parsed.error()));
        }
        return binding::to_python(binding::value_of<Token>(self).is_cancelled());
    });
}

PyMethodDef cancellation_methods[] = {
    {"request", fast<request>(), METH_FASTCALL | METH_KEYWORDS, "request($self)\n--\n\n"},
    {"is_requested", fast<is_requested>(), METH_FASTCALL | METH_KEYWORDS, "is_requested($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

const binding::TypeDef cancellation_def{
    .spec_name = "tindervox._native._SessionStartCancellation",
    .doc = "_SessionStartCancellation()\n--\n\n",
    .basicsize = sizeof(binding::Object<Token>),
    .construct = construct_cancellation,
    .dealloc = binding::dealloc<Token>,
    .methods = cancellation_methods,
};

// ---------------------------------------------------------------------------------------------
// The exit hook: a script that never stopped its sessions, or whose stop was interrupted, still gets
// their recordings and traces finished. Every live worker is told to shut down, and all of them,
// stopping ones included, are joined within 10 s in all. A Ctrl-C during that wait (the second, for
// a script that Ctrl-C ended) gives up on it: the process exits at once, its sidecars die with it,
// and recordings and traces are left as they are.

constexpr auto exit_join_limit = std::chrono::seconds(10);

// The process that registered the hook: a forked child inherits the hook and the list of live
// sessions, but none of their threads, so it has nothing to shut down.
pid_t exit_hook_process = 0;

// A Ctrl-C that cut the wait ends the process as an unhandled KeyboardInterrupt ends a Python
// program: killed by SIGINT, once the interpreter has finalized (the C library's exit handlers run
// after it; this one, registered last, first). A supervisor reads the interrupt, not a success.
void end_as_interrupted() noexcept {
    (void)std::signal(SIGINT, SIG_DFL);
    sigset_t interrupt;
    sigemptyset(&interrupt);
    sigaddset(&interrupt, SIGINT);
    (void)pthread_sigmask(SIG_UNBLOCK, &interrupt, nullptr);
    (void)std::raise(SIGINT);
    ::_exit(128 + SIGINT);
}

PyObject* shut_down_workers(PyObject*, PyObject*) noexcept {
    return binding::entry_object([]() -> PyResult<PyRef> {
        if (::getpid() != exit_hook_process) {
            return PyRef::borrow(Py_None);
        }
        std::vector<std::shared_ptr<Shared>> sessions;
        {
            auto& live = live_sessions();
            std::lock_guard lock(live.mutex);
            for (auto& entry : live.sessions) {
                if (auto shared = entry.lock()) {
                    sessions.push_back(std::move(shared));
                }
            }
        }
        {
            binding::ReleaseLock released;
            for (auto& shared : sessions) {
                std::optional<SessionWorker> worker;
                std::optional<PendingStop> pending;
                {
                    auto guard = shared->worker_mutex.lock();
                    worker = std::exchange(shared->worker, std::nullopt);
                    pending = std::exchange(shared->pending_stop, std::nullopt);
                }
                if (worker) {
                    (void)worker->commands.try_send(command::Shutdown{});
                    abandon(std::move(*worker));
                }
                // A stop whose caller was interrupted is still finishing the recording and the
                // trace: it is waited for like a running session.
                if (pending) {
                    abandon(std::move(pending->worker));
                }
            }
        }
        const auto deadline = std::chrono::steady_clock::now() + exit_join_limit;
        auto& workers = orphaned_workers();
        for (;;) {
            bool left = false;
            {
                binding::ReleaseLock released;
                join_finished_orphans();
                {
                    std::lock_guard lock(workers.mutex);
                    left = !workers.threads.empty();
                }
                if (left && std::chrono::steady_clock::now() < deadline) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
            }
            if (!left || std::chrono::steady_clock::now() >= deadline) {
                break;
            }
            if (interrupted()) {
                PyErr_Clear();
                (void)std::atexit(end_as_interrupted);
                break;
            }
        }
        sessions.clear();
        // Engine threads still running past the deadline (or the Ctrl-C) no longer call into the interpreter,
        // and what they release is leaked rather than dropped while it finalizes.
        binding::mark_python_exiting();
        return PyRef::borrow(Py_None);
    });
}

PyMethodDef exit_hook_def = {"_shut_down_session_workers", shut_down_workers, METH_NOARGS, nullptr};

bool exit_hook_registered = false;

// Registered by the first start, with `atexit`, so it runs before the interpreter finalizes.
PyResult<void> register_exit_hook() {
    if (exit_hook_registered) {
        return {};
    }
    PyRef hook = PyRef::steal(PyCFunction_New(&exit_hook_def, nullptr));
    if (!hook) {
        return binding::pending();
    }
    PyRef atexit = PyRef::steal(PyImport_ImportModule("atexit"));
    if (!atexit) {
        return binding::pending();
    }
    PyRef registered = PyRef::steal(PyObject_CallMethod(atexit.get(), "register", "O", hook.get()));
    if (!registered) {
        return binding::pending();
    }
    exit_hook_registered = true;
    exit_hook_process = ::getpid();
    return {};
}

// ---------------------------------------------------------------------------------------------
// Session.start.

// The start looks for Ctrl-C in shorter slices than other waits: its unwinding, which the caller
// waits for, begins only once the interrupt is seen.
constexpr std::chrono::milliseconds start_wait_slice{10};

PyResult<std::optional<Token>> convert_cancellation(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr std::array<const char*, 1> names = {"cancellation"};
    const binding::Signature signature{"start", names, 1, 0};
    binding::Parsed<1> parsed;
    if (auto result = binding::parse_fast(signature, args, nargs, kwnames, parsed.values); !result) {
        return std::unexpected(std::move(result.error()));
    }
    if (parsed[0] == nullptr || parsed[0] == Py_None) {
        return std::nullopt;
    }
    auto type = binding::kept_type(cancellation_type, "_SessionStartCancellation");
    if (!type) {
        return std::unexpected(std::move(type.error()));
    }
    auto object = binding::argument("cancellation", binding::to_instance(parsed[0], *type));
    if (!object) {
        return std::unexpected(std::move(object.error()));
    }
    return binding::value_of<Token>(*object);
}

// The relay state the worker keeps until the stop: none without a declared publisher.
PyResult<std::optional<RelayRuntime>> take_relay_runtime(session::SessionState& state) {
    bool declared = false;
    {
        auto guard = session::lock_released(*state.relay_declared_mutex);
        if (guard.poisoned()) {
            return std::unexpected(runtime("relay declaration state is unavailable"));
        }
        declared = state.relay_declared;
    }
    std::vector<session::RelayRouteRegistration> routes;
    {
        auto guard = session::lock_released(state.relay_routes->mutex);
        if (guard.poisoned()) {
            return std::unexpected(runtime("relay route state is unavailable"));
        }
        routes = std::exchange(state.relay_routes->routes, {});
    }
    if (!declared) {
        return std::nullopt;
    }
    if (routes.empty()) {
        return std::unexpected(coded(ErrorKind::ValueError, "session.invalid_endpoint",
                                     "relay publisher requires at least one published AudioBus"));
    }
    auto guard = session::lock_released(state.relay_connector->mutex);
    if (guard.poisoned()) {
        return std::unexpected(runtime("relay connector state is unavailable"));
    }
    if (!state.relay_connector->connector) {
        return std::unexpected(runtime("relay connector is not registered"));
    }
    return RelayRuntime{std::move(routes), state.relay_connector->connector};
}

// What the start's thread tells the caller: that the start reached its last cancellation point
// (the caller then looks for a pending Ctrl-C and answers), or how it ended: no error when the
// session runs.
struct StartReply {
    bool at_last_look = false;
    std::optional<SessionStartError> error;
    // A started session's: what a cancel sets before it is handed to the worker, and its state.
    tindervox::RunningSession::OperatorCancels operator_cancels{};
    tindervox::RunningSession::LifecycleWatch lifecycle{};
    tindervox::RunningSession::Arrivals arrivals{};
};

// While a start that Ctrl-C interrupted unwinds, later signals still run their handlers: the
// exception the first raised is put aside for each look. True when a handler raised again; its
// exception is then the one set, with the first as its context.
bool raised_again() {
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    if (PyErr_CheckSignals() == 0) {
        PyErr_Restore(type, value, traceback);
        return false;
    }
    if (type != nullptr) {
        PyObject *raised_type = nullptr, *raised = nullptr, *raised_traceback = nullptr;
        PyErr_Fetch(&raised_type, &raised, &raised_traceback);
        PyErr_NormalizeException(&raised_type, &raised, &raised_traceback);
        PyErr_NormalizeException(&type, &value, &traceback);
        if (value != nullptr && traceback != nullptr) PyException_SetTraceback(value, traceback);
        if (raised != nullptr && value != nullptr) {
            PyException_SetContext(raised, value);  // steals `value`
            value = nullptr;
        }
        Py_XDECREF(type);
        Py_XDECREF(value);
        Py_XDECREF(traceback);
        PyErr_Restore(raised_type, raised, raised_traceback);
    }
    return true;
}

// The end of a start that leaves no running session: the session (when the start made one)
// cancelled through its ordered stop with what it wrote removed, the queue closed and the worker
// joined. Waited for in slices with the interpreter lock held between them, so that the signal
// handlers run as they come; a handler that raises leaves the rest to the worker, whose thread is
// kept with the orphans (joined at exit, as a dropped session's is), and false is returned.
// `reply` is the start's reply when it came; a reply at the start's last look is answered on
// `look_done` (the start then finds itself cancelled).
bool unwind_start(SessionWorker worker, util::Receiver<StartReply>& start_replies, util::Sender<bool>& look_done,
                  std::optional<StartReply>& reply) {
    const auto give_up = [&] {
        // The start, if it still runs, ends in a session that this Cancel stops at once.
        auto [ignored, none] = util::make_bounded_channel<OwnedStopResult>(1);
        (void)worker.commands.try_send(SessionCommand(command::Cancel{std::move(ignored), true}));
        abandon(std::move(worker));
        return false;
    };
    while (!reply) {
        std::optional<StartReply> received;
        bool closed = false;
        {
            binding::ReleaseLock released;
            if (auto next = start_replies.recv_timeout(wait_slice)) {
                received.emplace(std::move(*next));
            } else {
                closed = next.error() == util::RecvTimeoutError::Disconnected;
            }
        }
        if (received && received->at_last_look) {
            (void)look_done.try_send(true);
        } else if (received) {
            reply = std::move(received);
        }
        if (closed) break;
        if (raised_again()) return give_up();
    }
    if (reply && !reply->error) {
        auto [stopped, stop_replies] = util::make_bounded_channel<OwnedStopResult>(1);
        if (worker.commands.try_send(SessionCommand(command::Cancel{std::move(stopped), true}))) {
            for (;;) {
                bool waiting = false;
                {
                    binding::ReleaseLock released;
                    auto result = stop_replies.recv_timeout(wait_slice);
                    waiting = !result && result.error() == util::RecvTimeoutError::Timeout;
                }
                if (!waiting) break;
                if (raised_again()) return give_up();
            }
        }
    }
    { auto drop = std::move(worker.commands); }
    for (;;) {
        {
            binding::ReleaseLock released;
            const auto slice_end = std::chrono::steady_clock::now() + wait_slice;
            while (!worker.thread.is_finished() && std::chrono::steady_clock::now() < slice_end) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            if (worker.thread.is_finished()) {
                (void)worker.thread.join();
                return true;
            }
        }
        if (raised_again()) return give_up();
    }
}

// Whether a route of the session ends at a polled-audio endpoint. A draft that cannot be read is
// taken to have one: the start that follows reports it.
bool routes_polled_audio(const tindervox::Session& engine) {
    namespace draft = ::tindervox::session::declaration::draft;
    auto locked = engine.draft().shared()->lock();
    if (!locked) return true;
    const auto& endpoints = (*locked)->endpoints;
    return std::ranges::any_of((*locked)->connections, [&](const auto& connection) {
        const auto* endpoint_id = std::get_if<::tindervox::graph::EndpointId>(&connection.target);
        return endpoint_id != nullptr && std::ranges::any_of(endpoints, [&](const auto& endpoint) {
                   return endpoint.endpoint_id == *endpoint_id &&
                          endpoint.operator_id == draft::polled_audio_operator_id;
               });
    });
}

PyResult<PyRef> start_session(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    auto token = convert_cancellation(args, nargs, kwnames);
    if (!token) {
        return std::unexpected(std::move(token.error()));
    }
    // Before anything is taken or started: a Ctrl-C that fails it here leaves nothing to undo.
    if (auto hooked = register_exit_hook(); !hooked) {
        return std::unexpected(std::move(hooked.error()));
    }
    auto& state = binding::value_of<session::SessionState>(self);
    std::optional<tindervox::Session> engine;
    {
        auto guard = session::lock_released(state.draft->mutex);
        if (guard.poisoned()) {
            return std::unexpected(session::state_unavailable());
        }
        if (!state.draft->session) {
            return std::unexpected(session::draft_frozen(*state.draft));
        }
        engine.emplace(std::move(*state.draft->session));
        state.draft->session.reset();
        // Until the start has succeeded, below.
        state.draft->start_failed.store(true, std::memory_order_release);
    }
    auto relay = take_relay_runtime(state);
    if (!relay) {
        return std::unexpected(std::move(relay.error()));
    }
    const std::uint64_t session_id = engine->session_id();
    const bool polled_audio = routes_polled_audio(*engine);
    auto running_type = binding::kept_type(running_session_type, "RunningSession");
    if (!running_type) {
        return std::unexpected(std::move(running_type.error()));
    }
    auto shared = std::make_shared<Shared>();
    shared->receipts = state.signal_receipts;
    // Made before the engine starts, so that nothing can fail once the session runs.
    auto instance = binding::make_instance(*running_type, RunningState(shared, session_id, polled_audio));
    if (!instance) {
        return std::unexpected(std::move(instance.error()));
    }

    // The start runs on the worker thread, which then serves the session; this thread waits for it
    // in slices, so that Ctrl-C cancels it. The engine gets a token of its own: the caller's is
    // passed on when requested, and an interrupt never marks the caller's as requested.
    const std::optional<Token> requested = std::move(*token);
    const Token cancellation;
    if (requested && requested->is_cancelled()) {
        cancellation.cancel();
    }
    auto [start_reply, start_replies] = util::make_bounded_channel<StartReply>(1);
    auto [look_done, look_dones] = util::make_bounded_channel<bool>(1);
    auto [sender, receiver] = util::make_bounded_channel<SessionCommand>(command_capacity);
    std::expected<util::NamedThread, std::string> thread = std::unexpected(std::string());
    {
        binding::ReleaseLock released;
        join_finished_orphans();
        thread = util::NamedThread::spawn(
            std::string(worker_thread_name),
            [engine = std::move(*engine), cancellation, relay = std::move(*relay), receiver = std::move(receiver),
             start_reply = std::move(start_reply), look_dones = std::move(look_dones),
             stop_taken = shared->stop_taken]() mutable {
                // Before the session is handed out, the caller looks for a pending Ctrl-C; one
                // found there cancels the start through the engine's own unwinding.
                cancellation.set_last_look([&] {
                    if (start_reply.try_send(StartReply{true, std::nullopt})) (void)look_dones.recv();
                });
                auto started = std::move(engine).start_cancellable(cancellation);
                cancellation.set_last_look({});
                if (!started) {
                    (void)start_reply.try_send(StartReply{false, std::move(started.error())});
                    return;
                }
                (void)start_reply.try_send(StartReply{.at_last_look = false,
                                                      .error = std::nullopt,
                                                      .operator_cancels = started->operator_cancels(),
                                                      .lifecycle = started->lifecycle_watch(),
                                                      .arrivals = started->arrivals()});
                { auto sent = std::move(start_reply); }
                session_worker(std::move(*started), std::move(relay), std::move(receiver), std::move(stop_taken));
            });
        engine.reset();
    }
    if (!thread) {
        return std::unexpected(runtime("failed to start Session worker: " + thread.error()));
    }
    SessionWorker worker{std::move(*thread), std::move(sender)};

    // A Ctrl-C cancels the start: its unwinding is then waited for whole, unless a second one comes.
    // The exception the signal handlers raised stays set until this call returns.
    bool interrupted_start = false;
    std::optional<StartReply> reply;
    for (;;) {
        reply.reset();
        interrupted_start = recv_sliced(
                                start_replies, reply,
                                [&] {
                                    if (requested && requested->is_cancelled()) cancellation.cancel();
                                },
                                start_wait_slice) == Waited::Interrupted;
        if (interrupted_start || !reply || !reply->at_last_look) {
            break;
        }
        // A Ctrl-C that came while the start's reply was on its way is seen here, in time to
        // cancel the start.
        if (interrupted()) {
            interrupted_start = true;
            cancellation.cancel();
            reply.reset();
        }
        (void)look_done.try_send(true);
        if (interrupted_start) {
            break;
        }
    }
    if (interrupted_start) {
        cancellation.cancel();
    }
    const bool started = reply && !reply->error;
    // One that came after the last look still finds the session cancelled before it is raised.
    if (started && !interrupted_start && interrupted()) {
        interrupted_start = true;
    }

    if (started && !interrupted_start) {
        {
            auto guard = session::lock_released(shared->worker_mutex);
            shared->worker.emplace(std::move(worker));
            shared->operator_cancels = std::move(reply->operator_cancels);
            shared->lifecycle = std::move(reply->lifecycle);
            shared->arrivals = std::move(reply->arrivals);
        }
        track(shared);
        state.draft->start_failed.store(false, std::memory_order_release);
        return std::move(*instance);
    }
    // A Ctrl-C, here or met by a Python callback during the start, is what the caller sees.
    if (!unwind_start(std::move(worker), start_replies, look_done, reply) || interrupted_start || interrupted()) {
        return binding::pending();
    }
    if (!reply) {
        return std::unexpected(runtime("native Session worker panicked"));
    }
    return std::unexpected(session_start_error(std::move(*reply->error)));
}

}  // namespace

PyObject* start(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return binding::entry_object([&]() -> PyResult<PyRef> { return start_session(self, args, nargs, kwnames); });
}

namespace {
const PyMethodDef start_methods[] = {
    {"start", fast<start>(), METH_FASTCALL | METH_KEYWORDS, "start($self, cancellation=None)\n--\n\n"},
};
}  // namespace

std::span<const PyMethodDef> session_methods() noexcept { return start_methods; }

PyResult<void> register_types(PyObject* module) {
    if (auto added = binding::add_type(module, cancellation_def, cancellation_type); !added) {
        return added;
    }
    return binding::add_type(module, running_def, running_session_type);
}

}  // namespace tindervox::python::running
