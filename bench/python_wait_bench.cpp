// Waiting reads of a running session from Python threads, beside threads that wait in
// `threading.Event.wait`, all in the embedded interpreter, beside an idle session (a pushed input
// routed to polled audio, nothing written):
// - the process CPU that 1, 16 and 128 threads idle in `wait_event(1000)` add to the idle session,
//   as a share of one core, beside what as many threads idle in `threading.Event.wait(1.0)` add
//   (medians over rounds, each window beside the idle windows around it); the idle session's own
//   share beside no session at all. Limit: 16 waiters add at most 2 %.
// - `poll_audio()`'s p99 from the main thread while 128 threads wait in `wait_event(1000)`,
//   beside the idle session's. Limit: at most 1 ms above it.
// - the wake-up: from the frame's arrival in the polled-audio queue to the poll of the sleeping
//   `wait_audio(1000)` that takes it (median), beside `Event.set()` to the return of `Event.wait()`;
//   and, around the first, from `try_write` to the wait's return, which also holds the session's
//   own way from the input to the queue (its runtime worker looks for pushed audio every 1 ms while
//   idle). Limit: the arrival to the poll at most 1 ms.
#include <Python.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "bench/python_interpreter.h"
#include "python/binding/ref.h"

namespace {

using tindervox::python::binding::PyRef;

// A fraction of one core, the unit `share_of_a_core` returns, so it is compared before the figures
// are multiplied by 100 for display. The printed "(limit 2 %)" in `BM_PythonIdleWaitersCpu` is
// fixed text and has to be changed along with this value.
constexpr double kAddedShareLimit = 0.02;
// In milliseconds, and applied to the difference of two p99 figures, not to either one alone. The
// report prints it with no decimals, so a fractional limit would show up rounded.
constexpr double kP99RiseLimitMs = 1.0;
constexpr double kWakeUpLimitMs = 1.0;

// `Session` is used without an import, so the namespace that runs this text must already hold it.
// In `idle_cpu` the window between the two kinds of waiters serves as a neighbour of both: with
// idle windows of 1 % and 2 % around a waiting window of 4 %, the waiters add 4 - 1.5 = 2.5 %.
// `Waiters.end` sets `done` before it calls `wake`, so that woken threads leave their loop instead
// of waiting again. In `wake_up`, `ended` is likewise set before the last `event.set()`, without
// which the sleeper would wait forever and `join` would hang.
constexpr const char* kHelpers = R"py(
import array, os, statistics, threading, time

FRAME = array.array("f", [0.25] * 480)

def idle_session():
    session = Session(frame_duration_ms=10)
    inp = session.audio_input(48000, 1)
    inp.output.send(session.polled_audio())
    rs = session.start()
    while rs.wait_event(1000).lifecycle_state != "running":
        pass
    return rs, inp

def on_cpu_ns(tids):
    """The nanoseconds the threads `tids` have run, from the scheduler's own account."""
    total = 0
    for tid in tids:
        try:
            with open(f"/proc/self/task/{tid}/schedstat") as stat:
                total += int(stat.read().split()[0])
        except OSError:
            pass  # a thread that has ended
    return total

def worker_tids():
    """The session workers ("tindervox-python-session"), which answer the waits' polls."""
    tids = []
    for tid in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{tid}/comm") as comm:
                if comm.read().startswith("tindervox-pytho"):
                    tids.append(int(tid))
        except OSError:
            pass
    return tids

def share_of_a_core(seconds, tids=()):
    """The process's CPU time over `seconds` of wall time, per second, and the share of it the
    threads `tids` ran; this thread sleeps."""
    cpu, threads, wall = time.process_time(), on_cpu_ns(tids), time.monotonic()
    time.sleep(seconds)
    elapsed = time.monotonic() - wall
    return (time.process_time() - cpu) / elapsed, (on_cpu_ns(tids) - threads) / 1e9 / elapsed

class Waiters:
    """`count` threads that wait over and over until `end()`."""

    def __init__(self, count, wait):
        self.done = threading.Event()
        def body():
            while not self.done.is_set():
                try:
                    wait()
                except RuntimeError:
                    return
        self.threads = [threading.Thread(target=body, daemon=True) for _ in range(count)]
        for thread in self.threads:
            thread.start()
        time.sleep(0.3)  # every thread inside its first wait

    def end(self, wake=lambda: None):
        self.done.set()
        wake()
        for thread in self.threads:
            thread.join()

def idle_cpu(count, rounds=5, seconds=1.0):
    """What `count` waiting threads add to an idle session's share of a core: each window of waits
    beside the mean of the idle windows just before and after it (the session's own cost drifts
    with the machine's load), the median over the rounds; and, free of that drift, what the waiting
    threads and the session worker that answers them ran themselves."""
    without, _ = share_of_a_core(seconds)
    rs, _ = idle_session()
    idle, waits, events, waits_own, events_own = [], [], [], [], []
    try:
        workers = worker_tids()
        for _ in range(rounds):
            before, _ = share_of_a_core(seconds)
            waiters = Waiters(count, lambda: rs.wait_event(1000))
            with_waits, own = share_of_a_core(seconds, workers + [t.native_id for t in waiters.threads])
            waits_own.append(own)
            waiters.end()
            between, _ = share_of_a_core(seconds)
            event = threading.Event()
            peers = Waiters(count, lambda: event.wait(1.0))
            with_events, own = share_of_a_core(seconds, workers + [t.native_id for t in peers.threads])
            events_own.append(own)
            peers.end(event.set)
            after, _ = share_of_a_core(seconds)
            idle += [before, between, after]
            waits.append(with_waits - (before + between) / 2)
            events.append(with_events - (between + after) / 2)
    finally:
        rs.stop()
    return dict(no_session=without, idle_session=statistics.median(idle),
                added_by_waits=statistics.median(waits), added_by_events=statistics.median(events),
                waits_own=statistics.median(waits_own), events_own=statistics.median(events_own))

def poll_p99_ms(rs, polls=3000):
    took = []
    for _ in range(polls):
        began = time.perf_counter_ns()
        rs.poll_audio()
        took.append(time.perf_counter_ns() - began)
        time.sleep(0.0002)
    took.sort()
    return took[int(len(took) * 0.99)] / 1e6

def poll_beside_waiters(count):
    rs, _ = idle_session()
    try:
        alone = poll_p99_ms(rs)
        waiters = Waiters(count, lambda: rs.wait_event(1000))
        beside = poll_p99_ms(rs)
        waiters.end()
    finally:
        rs.stop()
    return dict(alone=alone, beside=beside)

def wake_up(rounds=200):
    rs, inp = idle_session()
    returned, arrivals = [], []
    done = threading.Event()
    def reader():
        while not done.is_set():
            batch = rs.wait_audio(1000)
            if batch is not None:
                returned.append(time.perf_counter_ns())
                arrivals.extend((frame.polled_at_ns - frame.endpoint_enqueued_at_ns) / 1e6 for frame in batch)
    thread = threading.Thread(target=reader)
    thread.start()
    written = []
    try:
        time.sleep(0.1)
        for _ in range(rounds):
            written.append(time.perf_counter_ns())
            inp.try_write(FRAME)
            time.sleep(0.005)
    finally:
        done.set()
        thread.join()
        rs.stop()
    pairs = min(len(written), len(returned))
    waits = [(returned[i] - written[i]) / 1e6 for i in range(pairs)]

    event, woken, set_at = threading.Event(), [], []
    ended = threading.Event()
    def sleeper():
        while True:
            event.wait()
            woken.append(time.perf_counter_ns())
            event.clear()
            if ended.is_set():
                return
    thread = threading.Thread(target=sleeper)
    thread.start()
    time.sleep(0.1)
    for index in range(rounds):
        if index == rounds - 1:
            ended.set()
        set_at.append(time.perf_counter_ns())
        event.set()
        time.sleep(0.005)
    thread.join()
    events = [(woken[i] - set_at[i]) / 1e6 for i in range(min(len(woken), len(set_at)))]
    return dict(frames=pairs, written=len(written), write_to_return=statistics.median(waits),
                arrival_to_poll=statistics.median(arrivals), set_to_return=statistics.median(events))
)py";

// This file's namespace in the shared interpreter; made by the first benchmark, lock held.
PyObject* helpers(const tindervox::bench::PythonScope& python) {
    // Created once and never deleted, so no destructor releases the Python reference at process
    // exit, outside any `PythonScope`. A null result is kept as well: if the helper text fails, it
    // is not run again and each later benchmark skips itself.
    static auto* names = new PyRef(python.run_in_new_namespace(kHelpers));
    // A borrowed pointer: the static `PyRef` keeps the reference, and callers must not release it.
    return names->get();
}

// `call` run in the helpers' namespace: a dict of floats, or null with the error printed.
PyRef measure(PyObject* names, const std::string& call) {
    // `Py_eval_input` accepts a single expression, which is why callers pass one helper call such
    // as "idle_cpu(16)" and not statements.
    PyRef compiled = PyRef::steal(Py_CompileString(call.c_str(), "<bench>", Py_eval_input));
    // The same dict serves as globals and locals, so the expression sees the helper functions. If
    // compiling failed, evaluation is skipped and the compile error stays pending for the print
    // below.
    PyRef result = compiled ? PyRef::steal(PyEval_EvalCode(compiled.get(), names, names)) : PyRef();
    // Printing also clears the pending exception, so the next call into the interpreter does not
    // start with an old error set.
    if (!result) PyErr_Print();
    return result;
}

// `name` must match a keyword in the `dict(...)` that the helper returns. The dict item is a
// borrowed reference, so nothing is released here, and integers such as "frames" are converted to
// double too.
double field(PyObject* figures, const char* name) { return PyFloat_AsDouble(PyDict_GetItemString(figures, name)); }

// Only text for the printed line: exceeding a limit does not make the benchmark fail. The leading
// spaces let it be appended directly to the message.
const char* verdict(bool within) { return within ? "" : "  ABOVE THE LIMIT"; }

// The measuring happens inside `idle_cpu`, which starts its own session, runs its rounds and
// returns medians. This side only turns the shares into percentages, counters and a printed line.
void BM_PythonIdleWaitersCpu(benchmark::State& state) {
    // Declared first so that it is destroyed last: the `PyRef` results in the loop drop their
    // references while the scope is still alive.
    const tindervox::bench::PythonScope python;
    PyObject* names = helpers(python);
    // `SkipWithError` does not leave the function by itself, so a `return` follows it here and in
    // the loop, before a null object could be used.
    if (names == nullptr) {
        state.SkipWithError("the Python helpers did not run");
        return;
    }
    const long count = static_cast<long>(state.range(0));
    for (auto _ : state) {
        PyRef figures = measure(names, "idle_cpu(" + std::to_string(count) + ")");
        if (!figures) {
            state.SkipWithError("a Python call failed");
            return;
        }
        // A difference between windows, so it can come out slightly negative when the idle windows
        // around the waits happened to be busier.
        const double waits = field(figures.get(), "added_by_waits");
        const double events = field(figures.get(), "added_by_events");
        const double idle = field(figures.get(), "idle_session");
        const double none = field(figures.get(), "no_session");
        // Taken from the per-thread scheduler figures of the waiting threads and the session
        // workers, not from a difference with idle windows, so it can differ from
        // `added_by_waits`.
        const double waits_own = field(figures.get(), "waits_own");
        const double events_own = field(figures.get(), "events_own");
        // Manual timing needs a time for each iteration, but the results here are shares of a
        // core. A constant one second is reported, and the real figures are in the counters.
        state.SetIterationTime(1.0);
        state.counters["idle_session_pct"] = idle * 100;
        state.counters["added_by_waits_pct"] = waits * 100;
        state.counters["added_by_events_pct"] = events * 100;
        state.counters["waits_and_worker_pct"] = waits_own * 100;
        state.counters["events_and_worker_pct"] = events_own * 100;
        // The limit is the 16 waiters'; fewer must stay under it too, more are shown beside the peer.
        const bool limited = count <= 16;
        // The verdict tests the added share, not the threads' own share: 0.013 prints as 1.30 %
        // and passes, and exactly 0.02 still passes. With 128 threads both trailing strings are
        // empty.
        std::printf("%ld idle threads in wait_event(1000) add %.2f %% of a core to an idle session's %.2f %% "
                    "(no session: %.2f %%), the waiting threads and the session worker running %.3f %%; in "
                    "threading.Event.wait(1.0) they add %.2f %%, running %.3f %%%s%s\n",
                    count, waits * 100, idle * 100, none * 100, waits_own * 100, events * 100, events_own * 100,
                    limited ? " (limit 2 %)" : "", limited ? verdict(waits <= kAddedShareLimit) : "");
    }
}

// One iteration is enough because `idle_cpu` repeats internally: five rounds of five one-second
// windows plus the window without a session, so at least 26 s for each thread count.
BENCHMARK(BM_PythonIdleWaitersCpu)->Arg(1)->Arg(16)->Arg(128)->UseManualTime()->Iterations(1);

// Both p99 figures come from the same session, first alone and then with the waiters running, so
// the rise is not a difference between two sessions. Each is taken from 3000 sorted polls at index
// 2970, which leaves 29 slower ones above it.
void BM_PythonPollAudioBesideWaiters(benchmark::State& state) {
    const tindervox::bench::PythonScope python;
    PyObject* names = helpers(python);
    if (names == nullptr) {
        state.SkipWithError("the Python helpers did not run");
        return;
    }
    const long count = static_cast<long>(state.range(0));
    for (auto _ : state) {
        PyRef figures = measure(names, "poll_beside_waiters(" + std::to_string(count) + ")");
        if (!figures) {
            state.SkipWithError("a Python call failed");
            return;
        }
        const double alone = field(figures.get(), "alone");
        const double beside = field(figures.get(), "beside");
        // Google Benchmark expects seconds, and the helper gives milliseconds: 0.25 ms is reported
        // as 0.00025 s.
        state.SetIterationTime(beside * 1e-3);
        state.counters["p99_alone_ms"] = alone;
        state.counters["p99_beside_ms"] = beside;
        // The rise is what is judged: 0.020 ms alone and 0.350 ms beside the waiters prints +0.330
        // ms, within the limit.
        std::printf("poll_audio p99: %.3f ms beside %ld threads idle in wait_event(1000), %.3f ms on an idle "
                    "session: %+.3f ms (limit +%.0f ms)%s\n",
                    beside, count, alone, beside - alone, kP99RiseLimitMs,
                    verdict(beside - alone <= kP99RiseLimitMs));
    }
}

BENCHMARK(BM_PythonPollAudioBesideWaiters)->Arg(128)->UseManualTime()->Iterations(1);

// The arrival figure uses the two timestamps carried by each frame, so it excludes the return into
// Python code. The write and event figures use `perf_counter_ns` readings taken in the Python
// threads, and so include it.
void BM_PythonWaitWakeUp(benchmark::State& state) {
    const tindervox::bench::PythonScope python;
    PyObject* names = helpers(python);
    if (names == nullptr) {
        state.SkipWithError("the Python helpers did not run");
        return;
    }
    for (auto _ : state) {
        // Uses the default of 200 rounds, one 10 ms frame (480 samples at 48 kHz) written in each,
        // with a 5 ms sleep between writes.
        PyRef figures = measure(names, "wake_up()");
        if (!figures) {
            state.SkipWithError("a Python call failed");
            return;
        }
        const double write = field(figures.get(), "write_to_return");
        const double arrival = field(figures.get(), "arrival_to_poll");
        const double event = field(figures.get(), "set_to_return");
        // The arrival-to-poll median becomes the benchmark's reported time, converted from
        // milliseconds to seconds, because it is the figure the limit applies to. The other two
        // are for comparison only.
        state.SetIterationTime(arrival * 1e-3);
        state.counters["write_to_return_ms"] = write;
        state.counters["arrival_to_poll_ms"] = arrival;
        state.counters["event_set_to_return_ms"] = event;
        // "frames" is the number of write and return pairs, the smaller of the two counts. It
        // passes through `field` as a double, hence `%.0f`.
        std::printf("wait_audio(1000) polls a frame %.3f ms after its arrival in the polled-audio queue "
                    "(limit %.0f ms)%s; threading.Event.wait returns %.3f ms after set(); from try_write to "
                    "the wait's return: %.3f ms (medians of %.0f frames)\n",
                    arrival, kWakeUpLimitMs, verdict(arrival <= kWakeUpLimitMs), event, write,
                    field(figures.get(), "frames"));
    }
}

// A single iteration, since the medians are already taken over the helper's own rounds.
BENCHMARK(BM_PythonWaitWakeUp)->UseManualTime()->Iterations(1);

}  // namespace
