// Operator worker test helpers: a scriptable node that records every call made to it, envelopes
// and derived emissions, manifests built port by port, and typed inputs and outputs.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "engine/model/contract/operator/async_operator.h"
#include "engine/model/contract/operator/async_operator_manifest.h"
#include "engine/model/graph/signal_envelope.h"
#include "engine/runtime/operators/async_operator_preparation.h"
#include "engine/runtime/operators/async_operator_worker.h"
#include "engine/runtime/operators/async_runtime_host.h"
#include "engine/runtime/typed/signal_edge.h"
#include "tests/cpp/runtime/operator_fixtures.h"

namespace tindervox::runtime::operators::worker_fixtures {

using graph::SignalEnvelope;
using graph::operators::AsyncCall;
using graph::operators::AsyncNode;
using graph::operators::AsyncOperatorManifest;
using graph::operators::AsyncOperatorManifestFields;
using graph::operators::OperatorEmissions;
using graph::operators::OperatorStatus;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

inline graph::PortSpec port(std::string name, graph::PortDirection direction, graph::SignalSpec signal,
                            graph::MediaCaps media = graph::MediaCaps::text()) {
    return graph::PortSpec::create(std::move(name), direction, std::move(signal), media, graph::PortMultiplicity::One,
                                   true)
        .value();
}

inline graph::SignalSpec utf8(std::optional<std::string_view> role = std::nullopt,
                              std::optional<std::string_view> schema = std::nullopt) {
    graph::SignalSpec signal{graph::SignalClass::text(graph::TextFormat::Utf8)};
    if (role) signal.role = graph::SemanticRole(*role);
    if (schema) signal.schema = graph::SchemaRef(*schema);
    return signal;
}

inline graph::MediaCaps pcm_media() { return graph::MediaCaps::audio(graph::AudioCaps{}); }

// The text operator's fields with other ports (inputs first, then outputs).
inline AsyncOperatorManifestFields fields_with_ports(std::vector<graph::PortSpec> inputs,
                                                     std::vector<graph::PortSpec> outputs,
                                                     graph::MediaCaps input_media = graph::MediaCaps::text()) {
    AsyncOperatorManifestFields fields = fixtures::text_operator_fields();
    fields.descriptor = graph::NodeDescriptor::create(graph::NodeTypeId("operator.scripted"), "Scripted",
                                                      std::move(inputs), std::move(outputs),
                                                      graph::ExecutionPartition::AsyncWorker,
                                                      graph::ExecutionSafety::AllocationAllowed, true)
                            .value();
    fields.input_route.media = input_media;
    return fields;
}

inline AsyncOperatorManifest manifest_of(AsyncOperatorManifestFields fields) {
    auto manifest = AsyncOperatorManifest::create(std::move(fields));
    if (!manifest) throw std::logic_error(std::string(to_string(manifest.error())));
    return std::move(*manifest);
}

// The text operator ("in" → "out", "alt") with its policies adjusted.
inline AsyncOperatorManifest text_manifest(std::uint32_t process_timeout_ms = 100, bool continue_on_failure = false,
                                           bool drain_queued = false) {
    AsyncOperatorManifestFields fields = fixtures::text_operator_fields();
    fields.process_timeout_ms = process_timeout_ms;
    fields.continue_on_failure = continue_on_failure;
    fields.drain_queued = drain_queued;
    return manifest_of(std::move(fields));
}

inline graph::SignalLineage lineage_of(std::uint64_t sequence, std::uint64_t stream_id = 1) {
    return graph::SignalLineage::try_new({.session_id = 1,
                                          .stream_id = stream_id,
                                          .source_id = 1,
                                          .clock_id = 1,
                                          .sequence_number = sequence,
                                          .source_generation = 1})
        .value();
}

inline graph::SignalTiming timing_at(std::uint64_t session_ns) {
    return graph::SignalTiming::try_new({.session_timestamp_ns = session_ns}).value();
}

// A text input signal numbered `sequence`.
inline SignalEnvelope text_envelope(std::string text, std::uint64_t sequence = 0,
                                    graph::SignalSpec signal = utf8()) {
    return SignalEnvelope{std::move(signal), graph::SignalPayload::text(std::move(text)), lineage_of(sequence),
                          timing_at(sequence + 1), std::nullopt};
}

// Built as a mutable object, as a typed fan-out builds every envelope it shares: the worker moves
// an envelope out when it holds the only reference, which a const-built object would not allow.
inline graph::SharedSignalEnvelope shared_envelope(SignalEnvelope envelope) {
    return std::make_shared<SignalEnvelope>(std::move(envelope));
}

inline graph::SharedSignalEnvelope shared_text(std::string text, std::uint64_t sequence = 0) {
    return shared_envelope(text_envelope(std::move(text), sequence));
}

inline std::string text_of(const SignalEnvelope& envelope) {
    const std::string* text = envelope.payload.as_text();
    return text ? *text : std::string("<not text>");
}

// What `manifest`'s operator emits for `input`: `text` with the given spec, derived from the input.
inline SignalEnvelope derive(const AsyncOperatorManifest& manifest, const SignalEnvelope& input, std::string text,
                             graph::SignalSpec signal = utf8()) {
    const graph::SignalLineage upstream = input.lineage ? *input.lineage : lineage_of(0);
    SignalEnvelope output{std::move(signal), graph::SignalPayload::text(std::move(text)), upstream, input.timing,
                          std::nullopt};
    return std::move(output).with_derivation(
        graph::SignalDerivation::try_new(upstream, input.timing, manifest.operator_id(), manifest.revision(),
                                         manifest.implementation_generation(), std::nullopt)
            .value());
}

template <class T>
asio::awaitable<T> value_after(std::chrono::milliseconds delay, T value) {
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    co_await timer.async_wait(asio::use_awaitable);
    co_return value;
}

// Waits until the executor drops it.
template <class T>
asio::awaitable<T> never() {
    asio::steady_timer timer(co_await asio::this_coro::executor, Clock::time_point::max());
    co_await timer.async_wait(asio::use_awaitable);
    throw std::logic_error("a call that never completes completed");
}

inline OperatorEmissions emits(std::vector<SignalEnvelope> envelopes) { return envelopes; }
inline OperatorEmissions fails(std::string message) {
    return util::fail(graph::NodeError::process_failed(std::move(message)));
}

// Every call a scripted node received. Written on the host thread; tests read the atomics at any
// time and the lists once the worker has been joined (or under the lock).
struct NodeLog {
    std::atomic<int> process_calls{0};
    std::atomic<int> flush_calls{0};
    std::atomic<int> cancel_calls{0};
    std::atomic<int> close_calls{0};
    std::atomic<bool> released{false};
    // `joined` of the worker's state when the node was released, if a state was attached.
    std::atomic<bool> joined_at_release{false};

    mutable std::mutex mutex;
    std::vector<std::string> ports;
    std::vector<std::string> texts;

    [[nodiscard]] std::vector<std::string> port_list() const {
        std::lock_guard lock(mutex);
        return ports;
    }
    [[nodiscard]] std::vector<std::string> text_list() const {
        std::lock_guard lock(mutex);
        return texts;
    }
};

// A node whose answers are scripted per operation; by default it echoes each text input on "out"
// and accepts every other call at once.
class ScriptedNode : public AsyncNode {
public:
    using ProcessScript = std::function<AsyncCall<OperatorEmissions>(const std::string& port, SignalEnvelope)>;
    using EmissionsScript = std::function<AsyncCall<OperatorEmissions>()>;
    using StatusScript = std::function<AsyncCall<OperatorStatus>()>;

    ScriptedNode(AsyncOperatorManifest manifest, std::shared_ptr<NodeLog> log)
        : manifest_(std::move(manifest)), log_(std::move(log)) {}
    ~ScriptedNode() override {
        if (watched_) log_->joined_at_release.store(watched_->joined.load());
        log_->released.store(true);
    }

    ProcessScript on_process;
    EmissionsScript on_flush;
    StatusScript on_cancel;
    StatusScript on_close;

    // Lets the node record whether its worker counted as joined when the node was released. Set it
    // on the host thread, before the worker runs.
    void watch(std::shared_ptr<AsyncOperatorObservationState> state) { watched_ = std::move(state); }

    AsyncCall<OperatorStatus> prepare(graph::operators::AsyncOperatorPrepareContext) override {
        return AsyncCall<OperatorStatus>::ready({});
    }
    AsyncCall<OperatorEmissions> process(SignalEnvelope envelope) override {
        return process_port("", std::move(envelope));
    }
    AsyncCall<OperatorEmissions> process_port(std::string port_name, SignalEnvelope envelope) override {
        log_->process_calls.fetch_add(1);
        {
            std::lock_guard lock(log_->mutex);
            log_->ports.push_back(port_name);
            log_->texts.push_back(text_of(envelope));
        }
        if (on_process) return on_process(port_name, std::move(envelope));
        std::vector<SignalEnvelope> out;
        out.push_back(derive(manifest_, envelope, text_of(envelope)));
        return AsyncCall<OperatorEmissions>::ready(std::move(out));
    }
    AsyncCall<OperatorEmissions> flush() override {
        log_->flush_calls.fetch_add(1);
        if (on_flush) return on_flush();
        return AsyncCall<OperatorEmissions>::ready(std::vector<SignalEnvelope>{});
    }
    AsyncCall<OperatorStatus> cancel() override {
        log_->cancel_calls.fetch_add(1);
        if (on_cancel) return on_cancel();
        return AsyncCall<OperatorStatus>::ready({});
    }
    AsyncCall<OperatorStatus> close() override {
        log_->close_calls.fetch_add(1);
        if (on_close) return on_close();
        return AsyncCall<OperatorStatus>::ready({});
    }

private:
    AsyncOperatorManifest manifest_;
    std::shared_ptr<NodeLog> log_;
    std::shared_ptr<AsyncOperatorObservationState> watched_;
};

using TypedSender = typed::SignalEdgeSender<graph::SharedSignalEnvelope>;

// A typed input edge of `capacity` for port `port`: the test keeps the sender, the worker the source.
inline std::pair<TypedSender, AsyncOperatorWorkerSource> typed_input(std::string port, std::size_t capacity = 16) {
    auto [sender, receiver] = typed::SignalEdge::bounded_with_payload_limit<graph::SharedSignalEnvelope>(capacity, 4096);
    return {std::move(sender), TypedWorkerSource{std::move(port), std::move(receiver)}};
}

inline NamedOutputBranchSpec branch(std::string port, std::size_t capacity = 16,
                                    graph::RouteSettings route = fixtures::text_route()) {
    return {std::move(port), typed::TypedEdgeBranchSpec{std::move(route), capacity}};
}

inline NamedOutputBranches outputs_for(const AsyncOperatorManifest& manifest,
                                       const std::vector<NamedOutputBranchSpec>& branches) {
    auto built = build_named_output_branches(manifest, branches);
    if (!built) throw std::logic_error(built.error().to_string());
    return std::move(*built);
}

inline void send(TypedSender& sender, graph::SharedSignalEnvelope envelope) {
    if (!sender.try_send(std::move(envelope))) throw std::logic_error("typed input is full");
}

// The texts waiting on an output receiver, in order.
inline std::vector<std::string> drain_texts(SharedEnvelopeReceiver& receiver) {
    std::vector<std::string> texts;
    while (auto envelope = receiver.try_recv()) texts.push_back(text_of(**envelope));
    return texts;
}

// Spawns a worker on the calling executor; lets `node` watch its state first.
inline asio::awaitable<AsyncOperatorWorker> spawn_here(AsyncOperatorManifest manifest,
                                                       std::shared_ptr<ScriptedNode> node,
                                                       std::vector<AsyncOperatorWorkerSource> inputs,
                                                       std::vector<NamedOutputFanout> outputs) {
    const auto executor = co_await asio::this_coro::executor;
    std::shared_ptr<ScriptedNode> watcher = node;
    AsyncOperatorWorker worker = AsyncOperatorWorker::prepare_and_spawn_session_composed(
        executor, std::move(manifest), std::move(node), std::move(inputs), std::move(outputs));
    watcher->watch(worker.observation_state());
    co_return worker;
}

inline AsyncRuntimeHost make_host(std::string name) {
    auto host = AsyncRuntimeHost::create(std::move(name));
    if (!host) throw std::runtime_error(host.error().to_string());
    return std::move(*host);
}

inline AsyncOperatorWorker spawn(AsyncRuntimeHost& host, AsyncOperatorManifest manifest,
                                 std::shared_ptr<ScriptedNode> node, std::vector<AsyncOperatorWorkerSource> inputs,
                                 std::vector<NamedOutputFanout> outputs) {
    auto spawned = host.execute(5s, spawn_here(std::move(manifest), std::move(node), std::move(inputs),
                                               std::move(outputs)));
    if (!spawned) throw std::runtime_error(spawned.error().to_string());
    return std::move(*spawned);
}

// The worker's result through the host, as the session engine gets it: the host's own failure
// becomes its text.
inline util::Result<AsyncOperatorWorkerResult, AsyncRuntimeHostError> finish(AsyncRuntimeHost& host,
                                                                              AsyncOperatorWorker worker,
                                                                              std::chrono::nanoseconds limit = 5s) {
    return host.execute(limit, std::move(worker).finish_and_join());
}
inline util::Result<AsyncOperatorWorkerResult, AsyncRuntimeHostError> cancel(AsyncRuntimeHost& host,
                                                                              AsyncOperatorWorker worker,
                                                                              std::chrono::nanoseconds limit = 5s) {
    return host.execute(limit, std::move(worker).cancel_and_join());
}

// Polls `done` until it holds or `limit` passes.
template <class Done>
bool eventually(Done done, std::chrono::milliseconds limit = 5000ms) {
    const auto until = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > until) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

}  // namespace tindervox::runtime::operators::worker_fixtures
