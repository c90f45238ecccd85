// Waiting reads of a running session from Python threads, beside threads that wait in
// `threading.Event.wait`, all in the embedded interpreter, beside an idle session (a pushed input
// routed to polled audio, nothing written):
// - the process CPU that 1, 16 and 128 threads idle in `wait_event(1000)` add to the idle session,
//   as a share of one core, beside what as many threads idle in `threading.Event.wait(1.0)` add;
//   the idle session's own share beside no session at all. Limit: 16 waiters add at most 2 %.
// - `poll_audio()`'s p99 from the main thread while 128 threads wait in `wait_event(1000)`,
//   beside the idle session's. Limit: at most 1 ms above it.
// - the wake-up: from `try_write` of a frame to the return of the `wait_audio(1000)` that takes
//   it (median), beside `Event.set()` to the return of `Event.wait()`; and, within the first, the
//   time from the frame's arrival in the polled-audio queue to the poll that took it. Limit: the
//   write to the return at most 1 ms.
#include <Python.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "bench/python_interpreter.h"
#include "python/binding/ref.h"

namespace {

using tindervox::python::binding::PyRef;

constexpr double kAddedShareLimit = 0.02;
constexpr double kP99RiseLimitMs = 1.0;
constexpr double kWakeUpLimitMs = 1.0;

constexpr const char* kHelpers = R"py(
import array, statistics, threading, time

FRAME = array.array("f", [0.25] * 480)

def idle_session():
    session = Session(frame_duration_ms=10)
    inp = session.audio_input(48000, 1)
    inp.output.send(session.polled_audio())
    rs = session.start()
    while rs.wait_event(1000).lifecycle_state != "running":
        pass
    return rs, inp

def share_of_a_core(seconds):
    """The process's CPU time over `seconds` of wall time, per second; this thread sleeps."""
    cpu, wall = time.process_time(), time.monotonic()
    time.sleep(seconds)
    return (time.process_time() - cpu) / (time.monotonic() - wall)

class Waiters:
    """`count` threads that wait over and over, each wait ending at its timeout."""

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

    def end(self):
        self.done.set()
        for thread in self.threads:
            thread.join()

def idle_cpu(count, seconds=2.0):
    without = share_of_a_core(seconds)
    rs, _ = idle_session()
    try:
        idle = share_of_a_core(seconds)
        waiters = Waiters(count, lambda: rs.wait_event(1000))
        with_waits = share_of_a_core(seconds)
        waiters.end()
        event = threading.Event()
        peers = Waiters(count, lambda: event.wait(1.0))
        with_events = share_of_a_core(seconds)
        peers.end()
    finally:
        rs.stop()
    return dict(no_session=without, idle_session=idle, added_by_waits=with_waits - idle,
                added_by_events=with_events - idle)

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
    static auto* names = new PyRef(python.run_in_new_namespace(kHelpers));
    return names->get();
}

// `call` run in the helpers' namespace: a dict of floats, or null with the error printed.
PyRef measure(PyObject* names, const std::string& call) {
    PyRef compiled = PyRef::steal(Py_CompileString(call.c_str(), "<bench>", Py_eval_input));
    PyRef result = compiled ? PyRef::steal(PyEval_EvalCode(compiled.get(), names, names)) : PyRef();
    if (!result) PyErr_Print();
    return result;
}

double field(PyObject* figures, const char* name) { return PyFloat_AsDouble(PyDict_GetItemString(figures, name)); }

const char* verdict(bool within) { return within ? "" : "  ABOVE THE LIMIT"; }

void BM_PythonIdleWaitersCpu(benchmark::State& state) {
    const tindervox::bench::PythonScope python;
    PyObject* names = helpers(python);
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
        const double waits = field(figures.get(), "added_by_waits");
        const double events = field(figures.get(), "added_by_events");
        const double idle = field(figures.get(), "idle_session");
        const double none = field(figures.get(), "no_session");
        state.SetIterationTime(2.0);
        state.counters["idle_session_pct"] = idle * 100;
        state.counters["added_by_waits_pct"] = waits * 100;
        state.counters["added_by_events_pct"] = events * 100;
        // The limit is the 16 waiters'; fewer must stay under it too, more are shown beside the peer.
        const bool limited = count <= 16;
        std::printf("%ld idle threads in wait_event(1000) add %.2f %% of a core to an idle session's %.2f %% "
                    "(no session: %.2f %%); in threading.Event.wait(1.0) they add %.2f %%%s%s\n",
                    count, waits * 100, idle * 100, none * 100, events * 100, limited ? " (limit 2 %)" : "",
                    limited ? verdict(waits <= kAddedShareLimit) : "");
    }
}

BENCHMARK(BM_PythonIdleWaitersCpu)->Arg(1)->Arg(16)->Arg(128)->UseManualTime()->Iterations(1);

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
        state.SetIterationTime(beside * 1e-3);
        state.counters["p99_alone_ms"] = alone;
        state.counters["p99_beside_ms"] = beside;
        std::printf("poll_audio p99: %.3f ms beside %ld threads idle in wait_event(1000), %.3f ms on an idle "
                    "session: %+.3f ms (limit +%.0f ms)%s\n",
                    beside, count, alone, beside - alone, kP99RiseLimitMs,
                    verdict(beside - alone <= kP99RiseLimitMs));
    }
}

BENCHMARK(BM_PythonPollAudioBesideWaiters)->Arg(128)->UseManualTime()->Iterations(1);

void BM_PythonWaitWakeUp(benchmark::State& state) {
    const tindervox::bench::PythonScope python;
    PyObject* names = helpers(python);
    if (names == nullptr) {
        state.SkipWithError("the Python helpers did not run");
        return;
    }
    for (auto _ : state) {
        PyRef figures = measure(names, "wake_up()");
        if (!figures) {
            state.SkipWithError("a Python call failed");
            return;
        }
        const double write = field(figures.get(), "write_to_return");
        const double arrival = field(figures.get(), "arrival_to_poll");
        const double event = field(figures.get(), "set_to_return");
        state.SetIterationTime(write * 1e-3);
        state.counters["write_to_return_ms"] = write;
        state.counters["arrival_to_poll_ms"] = arrival;
        state.counters["event_set_to_return_ms"] = event;
        std::printf("wait_audio(1000) returns %.3f ms after try_write (median of %.0f frames; %.3f ms from the "
                    "frame's arrival in the polled-audio queue to the poll that took it); threading.Event.wait "
                    "returns %.3f ms after set() (limit %.0f ms)%s\n",
                    write, field(figures.get(), "frames"), arrival, event, kWakeUpLimitMs,
                    verdict(write <= kWakeUpLimitMs));
    }
}

BENCHMARK(BM_PythonWaitWakeUp)->UseManualTime()->Iterations(1);

}  // namespace
