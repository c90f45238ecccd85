// The per-item cost of a connector written in Python, through both bridges, printed beside the
// same Python body called from Python on a stand-in item with the same bytes, in the same run. The
// body turns the item's sample bytes into an `array('f')` and adds up its length. The per-item
// bridge is called from a thread that does not hold the interpreter lock, as the engine's worker
// calls it; the batch bridge drains an edge in batches of 64. The difference to the stand-in is
// what the bridge adds per item: the lock, the item and context objects and the frame copy.
#include <benchmark/benchmark.h>

#include <Python.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "connector/connector_fakes.h"
#include "engine/connector/driver.h"
#include "engine/connector/worker.h"
#include "engine/model/frame/audio_buffer_pool.h"
#include "engine/model/frame/lineaged_audio_frame.h"
#include "engine/runtime/plan/endpoint_audio_receiver.h"
#include "engine/runtime/plan/plan_edge.h"
#include "python/binding/gil.h"
#include "python/binding/ref.h"
#include "python/connector/bridges.h"
#include "python/module.h"

namespace {

namespace connector = tindervox::connector;
namespace driver = tindervox::connector::worker::driver;
namespace frame = tindervox::frame;
namespace graph = tindervox::graph;
namespace plan = tindervox::runtime::plan;
namespace pyconnector = tindervox::python::pyconnector;
using tindervox::python::binding::PyRef;
using connector::worker::ConnectorContext;

constexpr std::uint32_t kSamples = 480;  // 10 ms at 48 kHz, mono
constexpr std::uint32_t kBatchItems = 64;
constexpr std::uint32_t kEdgeFrames = 1024;
constexpr std::uint32_t kItems = 1024;  // per benchmark iteration and side

constexpr const char* kPython = R"(
from array import array

class Sink:
    def __init__(self):
        self.total = 0
    def start(self, context):
        pass
    def deliver(self, item, context):
        self.total += len(array('f', item.audio.samples_f32le))
    def deliver_batch(self, items, context):
        for item in items:
            self.total += len(array('f', item.audio.samples_f32le))
    def shutdown(self, mode, context):
        pass

class Factory:
    def preparation_group(self, configuration):
        return None
    def prepare(self, inputs):
        return Sink()

class Audio:
    def __init__(self, samples):
        self.samples_f32le = samples

class Item:
    def __init__(self, samples):
        self.audio = Audio(samples)

standin = Item(bytes(4 * 480))
sink = Sink()

def per_item(n):
    deliver = sink.deliver
    for _ in range(n):
        deliver(standin, None)

def batches(n):
    items = [standin] * 64
    deliver_batch = sink.deliver_batch
    for _ in range(n):
        deliver_batch(items, None)
)";

// The interpreter with the module loaded and the code above run, its lock released for the engine
// side; started once per process.
class Interpreter {
public:
    static Interpreter& get() {
        static Interpreter interpreter;
        return interpreter;
    }

    // Calls `name(n)` from Python with the lock held.
    void call(const char* name, std::uint32_t n) {
        PyGILState_STATE state = PyGILState_Ensure();
        {
            tindervox::python::binding::HeldByCaller held;
            PyRef function = PyRef::steal(PyObject_GetAttrString(main_, name));
            PyRef result = PyRef::steal(PyObject_CallFunction(function.get(), "I", n));
            if (!result) {
                PyErr_Print();
                throw std::logic_error("the Python side of the benchmark failed");
            }
        }
        PyGILState_Release(state);
    }

    // A new reference to the factory object, for a bridge to keep.
    PyRef factory() {
        PyGILState_STATE state = PyGILState_Ensure();
        PyRef made;
        {
            tindervox::python::binding::HeldByCaller held;
            PyRef factory_class = PyRef::steal(PyObject_GetAttrString(main_, "Factory"));
            made = PyRef::steal(PyObject_CallNoArgs(factory_class.get()));
        }
        PyGILState_Release(state);
        return made;
    }

private:
    // The module and `__main__` live as long as the process; the lock is released at the end.
    Interpreter() {
        Py_InitializeEx(0);
        {
            tindervox::python::binding::HeldByCaller held;
            auto* def = reinterpret_cast<PyModuleDef*>(PyInit__native());
            PyRef types = PyRef::steal(PyImport_ImportModule("types"));
            PyRef make = PyRef::steal(PyObject_GetAttrString(types.get(), "SimpleNamespace"));
            PyRef kwargs = PyRef::steal(Py_BuildValue("{s:s}", "name", "tindervox._native"));
            PyRef args = PyRef::steal(PyTuple_New(0));
            PyRef spec = PyRef::steal(PyObject_Call(make.get(), args.get(), kwargs.get()));
            module_ = PyModule_FromDefAndSpec(def, spec.get());
            main_ = PyImport_AddModule("__main__");
            PyRef code = PyRef::steal(Py_CompileString(kPython, "<bench>", Py_file_input));
            PyObject* globals = main_ != nullptr ? PyModule_GetDict(main_) : nullptr;
            PyRef ran = code && globals != nullptr ? PyRef::steal(PyEval_EvalCode(code.get(), globals, globals)) : PyRef();
            if (module_ == nullptr || !ran) {
                PyErr_Print();
                throw std::logic_error("embedding failed");
            }
        }
        PyEval_SaveThread();
    }

    PyObject* module_ = nullptr;
    PyObject* main_ = nullptr;  // borrowed
};

frame::SharedLineagedAudioFrame shared_frame(const std::shared_ptr<frame::AudioBufferPool>& pool) {
    const frame::FrameLineage lineage{.source_id = 7, .sequence_number = 0, .timestamp_ns = 1, .clock_id = 1};
    auto audio = frame::AudioFrame::try_new(
        {.stream_id = 1, .source_id = 7, .sequence_number = 0, .timestamp_ns = 1, .sample_rate_hz = 48000, .channels = 1},
        *pool->acquire());
    return *std::move(*frame::LineagedAudioFrame::try_new(std::move(*audio), lineage)).freeze();
}

driver::ConnectorInputDescriptor descriptor() {
    auto schema = *connector::configuration::ConnectorConfigurationSchema::create(1, {});
    return driver::ConnectorInputDescriptor{
        .endpoint_id = graph::EndpointId(1),
        .connector_id = 1,
        .route_id = graph::RouteId(1),
        .port_name = "in",
        .signal = graph::SignalSpec{graph::SignalClass::pcm_audio(), {}, {}},
        .media = graph::MediaCaps::audio(graph::AudioCaps{}),
        .route_settings = {},
        .configuration = *schema.resolve({}),
    };
}

ConnectorContext context(std::shared_ptr<connector::observations::ConnectorStopToken> stop) {
    return ConnectorContext(connector::testing::policy_of(), std::move(stop),
                            connector::observations::ConnectorWorkerState(
                                connector::observations::ConnectorObservationHandle::create(),
                                std::make_shared<connector::observations::ConnectorRuntimeCounters>()),
                            std::make_shared<connector::worker::ReadinessProbeState>());
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void report(benchmark::State& state, const char* bridge, double bridge_s, double python_s, std::uint64_t items) {
    const double bridge_ns = bridge_s * 1e9 / static_cast<double>(items);
    const double python_ns = python_s * 1e9 / static_cast<double>(items);
    state.counters[std::string(bridge) + "_ns_per_item"] = bridge_ns;
    state.counters["python_ns_per_item"] = python_ns;
    state.counters[std::string(bridge) + "_to_python"] = bridge_ns / python_ns;
    state.SetItemsProcessed(static_cast<std::int64_t>(items));
}

void BM_PythonDriverDeliverVsPython(benchmark::State& state) {
    Interpreter& python = Interpreter::get();
    auto factory = pyconnector::python_driver_factory(python.factory());
    auto prepared = factory->prepare({descriptor()});
    if (!prepared) throw std::logic_error("prepare failed");
    std::unique_ptr<driver::ConnectorDriver> connector_driver = std::move(*prepared);
    const driver::ConnectorInputDescriptor input = descriptor();
    auto pool = frame::AudioBufferPool::create(2, kSamples);
    const frame::SharedLineagedAudioFrame item = shared_frame(pool);
    const ConnectorContext engine_context = context(std::make_shared<connector::observations::ConnectorStopToken>());
    double bridge_s = 0;
    double python_s = 0;
    std::uint64_t items = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        for (std::uint32_t i = 0; i < kItems; ++i) {
            auto outcome = connector_driver->deliver(driver::ConnectorDeliveryItem(input, plan::PlanEdgeFrame(item)),
                                                     engine_context);
            if (!outcome) throw std::logic_error("deliver failed");
        }
        bridge_s += seconds_since(start);
        start = std::chrono::steady_clock::now();
        python.call("per_item", kItems);
        python_s += seconds_since(start);
        items += kItems;
    }
    connector_driver.reset();
    report(state, "driver", bridge_s, python_s, items);
}

void BM_PythonConnectorWorkerBatchesVsPython(benchmark::State& state) {
    Interpreter& python = Interpreter::get();
    auto factory = pyconnector::python_connector_factory(connector::testing::test_manifest(), python.factory(),
                                                         kBatchItems);
    auto pool = frame::AudioBufferPool::create(2, kSamples);
    const frame::SharedLineagedAudioFrame item = shared_frame(pool);
    double bridge_s = 0;
    double python_s = 0;
    std::uint64_t items = 0;
    for (auto _ : state) {
        // A fresh worker over a full edge, asked to drain: its run hands over every queued frame in
        // batches of 64 and ends when the edge is empty.
        auto edge = tindervox::endpoint::testing::make_edge(kEdgeFrames);
        for (std::uint32_t i = 0; i < kItems; ++i) {
            if (!edge.sender.send(item, 1)) throw std::logic_error("bench edge refused a frame");
        }
        std::vector<tindervox::endpoint::EndpointPortInput> inputs;
        inputs.push_back(connector::testing::connector_input(edge, 1));
        auto prepared = factory->prepare(std::move(inputs));
        if (!prepared) throw std::logic_error("prepare failed");
        auto stop = std::make_shared<connector::observations::ConnectorStopToken>();
        stop->request_stop();
        auto start = std::chrono::steady_clock::now();
        if (!(*prepared)->run(context(stop))) throw std::logic_error("run failed");
        bridge_s += seconds_since(start);
        prepared->reset();
        start = std::chrono::steady_clock::now();
        python.call("batches", kItems / kBatchItems);
        python_s += seconds_since(start);
        items += kItems;
    }
    report(state, "worker", bridge_s, python_s, items);
}

BENCHMARK(BM_PythonDriverDeliverVsPython)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PythonConnectorWorkerBatchesVsPython)->Unit(benchmark::kMillisecond);

}  // namespace
