// The module's running session as a Python script drives it, from an embedded interpreter:
// - polled batches: a ramp microphone on the simulated host's manual clock queues N 20 ms frames
//   (50 or 200 asked for; the polled-audio queue holds 32, so fewer), then `poll_audio()` takes
//   them all (in batches of at most 8) and an `np.frombuffer` view is made of each (b); beside it
//   the round trip of one poll that finds nothing (a) and memoryview copies of the same bytes,
//   frame by frame (c). b holds one round trip per batch, k of them: (b − k·a) / c, what the
//   frames cost beyond the round trips, is printed beside its limit, 25, and (b − a) / c with it.
// - a pushed frame: `try_write` of 960 samples beside a memoryview copy of its 3840 bytes, both
//   called straight from C++; the ratio is printed beside its limit, 30.
// Without numpy the views are memoryview casts, which the output says.
#include <Python.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bench/python_interpreter.h"
#include "python/binding/gil.h"
#include "python/binding/ref.h"

namespace {

using Clock = std::chrono::steady_clock;
using tindervox::python::binding::PyRef;

constexpr double kBatchLimit = 25.0;
constexpr double kWriteLimit = 30.0;

// What every benchmark here runs in: a namespace of the shared interpreter holding the module's
// classes and the helpers below.
constexpr const char* kHelpers = R"py(
import ctypes, json, time
_vhost = ctypes.CDLL("libtindervox-vhost.so")

def host(**fields):
    reply = ctypes.create_string_buffer(1 << 16)
    _vhost.tdvtest_command(json.dumps(fields).encode(), reply, len(reply))
    answer = json.loads(reply.value)
    if not answer["ok"]:
        raise RuntimeError(answer)
    return answer

try:
    import numpy as np
    view = lambda data: np.frombuffer(data, dtype="<f4")
    VIEW = "np.frombuffer"
except ImportError:
    view = lambda data: memoryview(data).cast("f")
    VIEW = "memoryview cast (numpy is not importable)"
)py";

struct Interpreter {
    PyRef globals;
};

PyRef run(const Interpreter& py, const std::string& code, int mode = Py_file_input) {
    PyRef compiled = PyRef::steal(Py_CompileString(code.c_str(), "<bench>", mode));
    PyRef result = compiled ? PyRef::steal(PyEval_EvalCode(compiled.get(), py.globals.get(), py.globals.get())) : PyRef();
    if (!result) PyErr_Print();
    return result;
}

// This file's namespace in the shared interpreter; made by the first benchmark, lock held.
Interpreter& interpreter(const tindervox::bench::PythonScope& python) {
    static auto* py = new Interpreter{python.run_in_new_namespace(kHelpers)};
    return *py;
}

// Nanoseconds of one call of a Python function of no arguments; its result is dropped.
double timed_call(PyObject* function, bool& failed) {
    const auto start = Clock::now();
    PyRef result = PyRef::steal(PyObject_CallNoArgs(function));
    const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
    if (!result) {
        PyErr_Print();
        failed = true;
    }
    return ns;
}

double median(std::vector<double> values) {
    std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
    return values[values.size() / 2];
}

PyRef function(const Interpreter& py, const char* name) {
    return PyRef::borrow(PyDict_GetItemString(py.globals.get(), name));
}

constexpr const char* kBatchSetUp = R"py(
host(cmd="reset")
host(cmd="add_microphone", uid="bench-mic", name="bench-mic", input_device_id="BENCH-UID",
     formats=[dict(sample_rate_hz=48000, channels=1, sample_format="f32")])
host(cmd="set_microphone_signal", uid="bench-mic", signal=dict(kind="ramp"))
host(cmd="set_default_input", uid="bench-mic")
host(cmd="use_manual_clock", start_ns=1_000_000_000)
session = Session()
stem = session.capture(Source.microphone_default())
stem.send(session.polled_audio())
rs = session.start()
while rs.wait_event(1000).lifecycle_state != "running":
    pass
frames = min(WANTED, rs.metrics().audio_queue_capacity_frames)
sources = [bytes(3840) for _ in range(frames)]
targets = [memoryview(bytearray(3840)) for _ in range(frames)]

def queue():
    # One 20 ms step of the clock is one frame, which may come a step late: each step waits a
    # little for its frame before the next. A step too many only drops the oldest frame.
    deadline = time.monotonic() + 10
    depth = rs.metrics().audio_queue_depth_frames
    while depth < frames:
        if time.monotonic() > deadline:
            raise RuntimeError("the polled-audio queue did not fill")
        host(cmd="advance_clock", duration_ns=20_000_000)
        step = time.monotonic() + 0.02
        before = depth
        while depth == before and time.monotonic() < step:
            depth = rs.metrics().audio_queue_depth_frames

def settle():
    # A frame still on its way would turn an empty poll into a batch.
    while rs.poll_audio() is not None:
        pass

def empty():
    return rs.poll_audio()

def take():
    # Every queued frame, in as many batches as the endpoint hands them out in.
    views = []
    while len(views) < frames:
        batch = rs.poll_audio()
        if batch is None:
            raise RuntimeError(f"{len(views)} frames polled, not {frames}")
        views += [view(frame.samples_f32le) for frame in batch]
        polls.append(len(batch))
    return views

polls = []

def copy():
    for source, target in zip(sources, targets):
        target[:] = source
)py";

void BM_PythonPollAudioBatchWithViews(benchmark::State& state) {
    const tindervox::bench::PythonScope python;
    Interpreter& py = interpreter(python);
    if (!py.globals) {
        state.SkipWithError("the Python helpers did not run");
        return;
    }
    PyDict_SetItemString(py.globals.get(), "WANTED", PyRef::steal(PyLong_FromLongLong(state.range(0))).get());
    if (!run(py, kBatchSetUp)) {
        state.SkipWithError("the session did not start");
        return;
    }
    PyRef queue = function(py, "queue");
    PyRef empty = function(py, "empty");
    PyRef take = function(py, "take");
    PyRef copy = function(py, "copy");
    PyRef settle = function(py, "settle");
    constexpr int kEmptyPolls = 4;
    // Medians: on a shared machine a round trip now and then waits for a core.
    std::vector<double> as, bs, cs;
    bool failed = false;
    for (auto _ : state) {
        if (!PyRef::steal(PyObject_CallNoArgs(queue.get()))) {
            PyErr_Print();
            failed = true;
            break;
        }
        const double batch = timed_call(take.get(), failed);
        failed = failed || !PyRef::steal(PyObject_CallNoArgs(settle.get()));
        double nothing = 0;
        for (int i = 0; i < kEmptyPolls; ++i) nothing += timed_call(empty.get(), failed);
        const double copied = timed_call(copy.get(), failed);
        if (failed) break;
        state.SetIterationTime(batch * 1e-9);
        as.push_back(nothing / kEmptyPolls);
        bs.push_back(batch);
        cs.push_back(copied);
    }
    const long frames = PyLong_AsLong(run(py, "frames", Py_eval_input).get());
    const long polls = PyLong_AsLong(run(py, "len(polls)", Py_eval_input).get());
    const long largest = PyLong_AsLong(run(py, "max(polls, default=0)", Py_eval_input).get());
    run(py, "rs.stop()\nhost(cmd='use_real_clock')\nhost(cmd='reset')\n");
    if (failed) {
        state.SkipWithError("a Python call failed");
        return;
    }
    const double n = static_cast<double>(state.iterations());
    if (n == 0) return;
    const double a = median(as), b = median(bs), c = median(cs);
    const double per_take = static_cast<double>(polls) / n;
    const double ratio = (b - per_take * a) / c;
    const double whole = (b - a) / c;
    state.counters["frames"] = static_cast<double>(frames);
    state.counters["polls"] = per_take;
    state.counters["a_empty_poll_ns"] = a;
    state.counters["b_batch_ns"] = b;
    state.counters["c_copy_ns"] = c;
    state.counters["b_minus_ka_over_c"] = ratio;
    state.counters["b_minus_a_over_c"] = whole;
    state.counters["limit"] = kBatchLimit;
    const PyRef view = run(py, "VIEW", Py_eval_input);
    std::printf("poll_audio of %ld queued frames (asked for %ld; %.1f polls of at most %ld) with %s views: "
                "a=%.0f ns, b=%.0f ns, c=%.0f ns, (b-k*a)/c=%.2f (limit %.0f)%s, (b-a)/c=%.2f, medians\n",
                frames, static_cast<long>(state.range(0)), per_take, largest,
                view ? PyUnicode_AsUTF8AndSize(view.get(), nullptr) : "?", a, b, c, ratio, kBatchLimit,
                ratio < kBatchLimit ? "" : "  ABOVE THE LIMIT", whole);
}

// Each iteration queues up to 32 frames a step of the clock at a time: the iterations are fixed.
BENCHMARK(BM_PythonPollAudioBatchWithViews)->Arg(50)->Arg(200)->UseManualTime()->Iterations(100);

constexpr const char* kWriteSetUp = R"py(
session = Session()
inp = session.audio_input(48000, 1, capacity_frames=63, frame_samples_per_channel=960)
inp.output.send(session.polled_audio())
rs = session.start()
samples = array.array("f", [0.25] * 960)
source = memoryview(bytes(3840))
target = memoryview(bytearray(3840))

)py";

void BM_PythonTryWrite960(benchmark::State& state) {
    const tindervox::bench::PythonScope python;
    Interpreter& py = interpreter(python);
    if (!py.globals) {
        state.SkipWithError("the Python helpers did not run");
        return;
    }
    if (!run(py, "import array\n" + std::string(kWriteSetUp))) {
        state.SkipWithError("the session did not start");
        return;
    }
    PyRef try_write = PyRef::steal(PyObject_GetAttrString(run(py, "inp", Py_eval_input).get(), "try_write"));
    PyRef samples = run(py, "samples", Py_eval_input);
    PyRef arguments = PyRef::steal(PyTuple_Pack(1, samples.get()));
    PyRef source = run(py, "source", Py_eval_input);
    PyRef target = run(py, "target", Py_eval_input);
    PyRef whole = PyRef::steal(PySlice_New(nullptr, nullptr, nullptr));
    double written = 0, copied = 0;
    bool failed = false;
    for (auto _ : state) {
        // Only an accepted write is timed; while the session catches up the input is full.
        const auto give_up = Clock::now() + std::chrono::seconds(10);
        while (!failed) {
            const auto start = Clock::now();
            PyRef result = PyRef::steal(PyObject_Call(try_write.get(), arguments.get(), nullptr));
            const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
            if (result) {
                written += ns;
                state.SetIterationTime(ns * 1e-9);
                break;
            }
            PyErr_Clear();
            failed = Clock::now() > give_up;
            tindervox::python::binding::ReleaseLock released;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        if (failed) break;
        // `target[:] = source`, called as directly as the write is.
        const auto start = Clock::now();
        const int set = PyObject_SetItem(target.get(), whole.get(), source.get());
        copied += std::chrono::duration<double, std::nano>(Clock::now() - start).count();
        if (set != 0) {
            PyErr_Print();
            failed = true;
            break;
        }
    }
    run(py, "rs.stop()\n");
    if (failed) {
        state.SkipWithError("a Python call failed");
        return;
    }
    const double n = static_cast<double>(state.iterations());
    if (n == 0) return;
    const double ratio = written / copied;
    state.counters["try_write_ns"] = written / n;
    state.counters["copy_3840_ns"] = copied / n;
    state.counters["x_copy"] = ratio;
    state.counters["limit"] = kWriteLimit;
    std::printf("try_write of 960 samples: %.0f ns; memoryview copy of 3840 bytes: %.0f ns; ratio %.2f (limit %.0f)%s\n",
                written / n, copied / n, ratio, kWriteLimit, ratio < kWriteLimit ? "" : "  ABOVE THE LIMIT");
}

BENCHMARK(BM_PythonTryWrite960)->UseManualTime()->Iterations(20000);

}  // namespace
