// The per-signal cost of operators and sources written in Python, printed beside the same Python
// method called from Python in the same run. The operator body upper-cases a 32-character text into
// one emission; the source's `next` returns one emission made beforehand. The engine side calls from
// a thread that does not hold the interpreter lock, as the operator and source threads do, so the
// difference is what the bridge adds per signal: the lock, the envelope or cancellation object, the
// call and the copies in and out. `ratio` is bridge time over Python time.
#include <benchmark/benchmark.h>

#include <Python.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "engine/model/contract/source/source_contract.h"
#include "engine/model/graph/node_config.h"
#include "engine/model/graph/signal_envelope.h"
#include "python/binding/gil.h"
#include "python/binding/held_ref.h"
#include "python/binding/ref.h"
#include "bench/python_interpreter.h"
#include "python/operator_authoring/driver.h"
#include "python/source_authoring/driver.h"

namespace {

namespace graph = tindervox::graph;
namespace ops = tindervox::graph::operators;
namespace src = tindervox::session::extensions::source;
namespace binding = tindervox::python::binding;
using binding::PyRef;

constexpr std::uint32_t kSignals = 1024;  // per benchmark iteration and side

// Runs with the module bound as `native`.
constexpr const char* kPython = R"(
SPEC = native._SignalSpec("text", "utf8")
PORT_IN = native._PortSpec("in", "input", SPEC, native._MediaCaps("text"), "one", True)
PORT_OUT = native._PortSpec("out", "output", SPEC, native._MediaCaps("text"), "one", True)
manifest = native._OperatorManifest("bench.upper", [PORT_IN], [PORT_OUT])

class Upper:
    def process(self, port, env):
        return [native._OperatorEmission.text(env.text.upper(), SPEC)]

class Standin:
    text = "abcdefghijklmnopqrstuvwxyz012345"

EMISSION = native._SourceEmission.text("out", "tick", SPEC)

class Ticker:
    def prepare(self, context):
        pass
    def next(self, cancellation):
        return EMISSION

upper = Upper()
ticker = Ticker()

def operator_from_python(n):
    process, env = upper.process, Standin()
    for _ in range(n):
        process("in", env)

def source_from_python(n):
    next_ = ticker.next
    for _ in range(n):
        next_(None)
)";

// The code above run in the shared interpreter; its lock is held only inside `locked` and `call`.
class Interpreter {
public:
    // Never destroyed: its objects would be released without the lock as the process exits.
    static Interpreter& get() {
        static auto* interpreter = new Interpreter;
        return *interpreter;
    }

    // Runs `body` with the lock held.
    template <class F>
    auto locked(F&& body) {
        const tindervox::bench::PythonScope python;
        return body();
    }

    PyObject* attribute(const char* name) {
        PyObject* value = PyDict_GetItemString(namespace_.get(), name);
        if (value == nullptr) throw std::logic_error(std::string("benchmark namespace lacks ") + name);
        return value;
    }

    void call(const char* name, std::uint32_t n) {
        locked([&] {
            PyRef result = PyRef::steal(PyObject_CallFunction(attribute(name), "I", n));
            if (!result) {
                PyErr_Print();
                throw std::logic_error("the Python side of the benchmark failed");
            }
        });
    }

private:
    Interpreter() {
        const tindervox::bench::PythonScope python;
        namespace_ = python.run_in_new_namespace(kPython);
        if (!namespace_) throw std::logic_error("embedding failed");
    }

    PyRef namespace_;
};

graph::SignalEnvelope text_envelope() {
    auto lineage = graph::SignalLineage::try_new({.session_id = 1, .stream_id = 2, .source_id = 3, .clock_id = 1,
                                                  .sequence_number = 0, .source_generation = 1,
                                                  .discontinuity_epoch = 0, .policy_epoch = 0});
    auto timing = graph::SignalTiming::try_new({.source_timestamp_ns = 10, .session_timestamp_ns = 20,
                                                .observed_timestamp_ns = std::nullopt, .duration_ns = std::nullopt});
    return graph::SignalEnvelope{graph::SignalSpec{graph::SignalClass::text(graph::TextFormat::Utf8)},
                                 graph::SignalPayload::text("abcdefghijklmnopqrstuvwxyz012345"), *lineage, *timing,
                                 std::nullopt};
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Sets the per-signal figures of both sides and their ratio.
void report(benchmark::State& state, double bridge_s, double python_s) {
    const double signals = static_cast<double>(state.iterations()) * kSignals;
    state.counters["bridge_ns_per_signal"] = bridge_s * 1e9 / signals;
    state.counters["python_ns_per_signal"] = python_s * 1e9 / signals;
    state.counters["ratio"] = python_s > 0 ? bridge_s / python_s : 0;
}

void BM_PythonOperatorProcessPort(benchmark::State& state) {
    Interpreter& python = Interpreter::get();
    auto node = python.locked([&] {
        const auto& manifest =
            **tindervox::python::operator_authoring::operator_manifest_in(python.attribute("manifest"));
        return std::make_unique<tindervox::python::operator_authoring::PythonOperatorNode>(
            binding::HeldRef::borrow(python.attribute("upper")), manifest, std::nullopt);
    });
    const graph::SignalEnvelope input = text_envelope();
    double bridge_s = 0;
    double python_s = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        for (std::uint32_t i = 0; i < kSignals; ++i) {
            auto out = node->process_port("in", input).take_ready();
            if (!out) throw std::logic_error(out.error().to_string());
            benchmark::DoNotOptimize(out);
        }
        bridge_s += seconds_since(start);
        start = std::chrono::steady_clock::now();
        python.call("operator_from_python", kSignals);
        python_s += seconds_since(start);
    }
    report(state, bridge_s, python_s);
    python.locked([&] { node.reset(); });
}
BENCHMARK(BM_PythonOperatorProcessPort)->Unit(benchmark::kMillisecond);

void BM_PythonSourceNext(benchmark::State& state) {
    Interpreter& python = Interpreter::get();
    auto driver = python.locked([&] {
        return std::make_unique<tindervox::python::source_authoring::PythonSourceDriver>(
            binding::HeldRef::borrow(python.attribute("ticker")));
    });
    src::SourcePrepareContext context{
        .source_type_id = src::SourceTypeId::create("io.example.source.bench.v1").value(),
        .revision = 1,
        .implementation_generation = 1,
        .outputs = {},
        .partition = graph::ExecutionPartition::BlockingWorker,
        .safety = graph::ExecutionSafety::AllocationAllowed,
        .session = src::SourceSessionContext{.session_id = 1, .source_id = 2, .outputs = {{"out", 3}}},
    };
    if (!driver->prepare(context)) throw std::logic_error("prepare failed");
    const src::SourceCancellation cancellation;
    double bridge_s = 0;
    double python_s = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        for (std::uint32_t i = 0; i < kSignals; ++i) {
            auto next = driver->next(cancellation);
            if (!next) throw std::logic_error(next.error());
            benchmark::DoNotOptimize(next);
        }
        bridge_s += seconds_since(start);
        start = std::chrono::steady_clock::now();
        python.call("source_from_python", kSignals);
        python_s += seconds_since(start);
    }
    report(state, bridge_s, python_s);
    python.locked([&] { driver.reset(); });
}
BENCHMARK(BM_PythonSourceNext)->Unit(benchmark::kMillisecond);

}  // namespace
