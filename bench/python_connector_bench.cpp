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
#include <string>
#include <utility>
#include <vector>

#include "connector/connector_fakes.h"
#include "engine/connector/driver.h"
#include "engine/connector/worker.h"
#include "engine/model/frame/audio_buffer_pool.h"
#include "engine/model/frame/lineaged_audio_frame.h"
#include "engine/runtime/plan/endpoint_audio_receiver.h"
#include "engine/runtime/plan/plan_edge.h"
#include "bench/python_interpreter.h"
#include "python/binding/ref.h"
#include "python/connector/bridges.h"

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

// The code above run in the shared interpreter; its lock is held only inside these calls, so the
// engine side runs without it.
class Interpreter {
public:
    // Never destroyed: its objects would be released without the lock as the process exits.
    static Interpreter& get() {
        static auto* interpreter = new Interpreter;
        return *interpreter;
    }

    // Calls `name(n)` from Python with the lock held.
    void call(const char* name, std::uint32_t n) {
        const tindervox::bench::PythonScope python;
        PyRef result = PyRef::steal(PyObject_CallFunction(attribute(name), "I", n));
        if (!result) {
            PyErr_Print();
            throw std::logic_error("the Python side of the benchmark failed");
        }
    }

    // A new reference to the factory object, for a bridge to keep.
    PyRef factory() {
        const tindervox::bench::PythonScope python;
        return PyRef::steal(PyObject_CallNoArgs(attribute("Factory")));
    }

private:
    Interpreter() {
        const tindervox::bench::PythonScope python;
        namespace_ = python.run_in_new_namespace(kPython);
        if (!namespace_) throw std::logic_error("embedding failed");
    }

    PyObject* attribute(const char* name) {
        PyObject* value = PyDict_GetItemString(namespace_.get(), name);
        if (value == nullptr) throw std::logic_error(std::string("benchmark namespace lacks ") + name);
        return value;
    }

    PyRef namespace_;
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
