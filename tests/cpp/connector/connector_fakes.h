// Connector test doubles: a manifest with a small schema, a scriptable connector worker and factory,
// a scriptable per-item driver and factory that log what the runtime asked of them, and audio
// edges whose frames carry a chosen lineage epoch.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "engine/connector/connector.h"
#include "engine/connector/driver.h"
#include "engine/connector/worker.h"
#include "engine/util/named_thread.h"
#include "runtime/endpoint_test_support.h"

namespace tindervox::connector::testing {

using namespace std::chrono_literals;
using endpoint::testing::TestEdge;
using worker::ConnectorContext;
using worker::driver::ConnectorDeliveryItem;
using worker::driver::ConnectorDeliveryOutcome;
using worker::driver::ConnectorInputDescriptor;
using observations::ConnectorShutdownMode;

// Supplies connector doubles at two levels: whole workers with their factory, and per-item drivers
// with theirs. At both levels a script is copied from the factory into each object it makes, and a
// log shared between them records what the runtime called, with counters as atomics and the rest
// behind a mutex. The other helpers build matching manifests, configurations, frames, envelopes,
// descriptors and contexts. Many open a creation result without checking it, so they must be given
// values that the creating function accepts.
inline constexpr std::string_view kOperatorId = "acme.upload";
inline constexpr std::string_view kNodeTypeId = "acme.upload.node";

inline readiness::ConnectorReadinessPolicy policy_of(std::chrono::nanoseconds startup = 10s,
                                                     std::chrono::nanoseconds probe = 5ms,
                                                     std::uint32_t success_threshold = 1) {
    // The result is opened directly, so callers must pass durations and a threshold that form a
    // valid policy.
    return *readiness::ConnectorReadinessPolicy::create(startup, probe, success_threshold, 1);
}

// One audio input; fields "bucket" (text, required) and "retries" (unsigned, default 3).
inline manifest::ConnectorManifest test_manifest(readiness::ConnectorReadinessPolicy policy = policy_of(),
                                                 std::string operator_id = std::string(kOperatorId),
                                                 std::string node_type = std::string(kNodeTypeId)) {
    using namespace configuration;
    // The name "in" is the one that input descriptors show and tests compare.
    auto port = *graph::PortSpec::create("in", graph::PortDirection::Input,
                                         graph::SignalSpec{graph::SignalClass::pcm_audio()},
                                         graph::MediaCaps::audio(graph::AudioCaps{}), graph::PortMultiplicity::One,
                                         true);
    auto node = *graph::NodeDescriptor::create(graph::NodeTypeId(node_type), "Acme upload", {std::move(port)}, {},
                                               graph::ExecutionPartition::AsyncWorker,
                                               graph::ExecutionSafety::NetworkAllowed, true);
    std::vector<ConnectorConfigurationField> fields;
    // Required, so a configuration without a bucket does not resolve.
    fields.emplace_back("bucket", ConnectorConfigurationValueKind::Text, ConnectorConfigurationRequirement::required(),
                        "Where uploads go");
    // May be left out: a configuration with only a bucket resolves to 3 retries.
    fields.emplace_back("retries", ConnectorConfigurationValueKind::UnsignedInteger,
                        ConnectorConfigurationRequirement::with_default(ConnectorConfigurationValue::unsigned_integer(3)),
                        "How often to retry");
    auto schema = *ConnectorConfigurationSchema::create(1, std::move(fields));
    return *manifest::ConnectorManifest::create(1, std::move(operator_id), "1.0.0", std::move(node),
                                                std::move(schema), policy);
}

// Leaves "retries" unset on purpose of the schema: whoever resolves the result gets the default 3.
inline configuration::ConnectorConfiguration bucket_configuration(std::string bucket = "b1") {
    configuration::ConnectorConfiguration configuration;
    configuration.insert("bucket", configuration::ConnectorConfigurationValue::text(std::move(bucket)));
    return configuration;
}

// The configuration as the session graph carries it into the node.
inline graph::NodeConfig node_configuration(std::string bucket = "b1") {
    const manifest::ConnectorManifest manifest = test_manifest();
    // Goes through the schema first, so the node receives a configuration that has already been
    // resolved. The conversion consumes the resolved value, hence the move.
    return std::move(*manifest.configuration().resolve(bucket_configuration(std::move(bucket))))
        .into_endpoint_configuration();
}

// The code has to satisfy the error code rules, such as lower case without blanks. Each failure is
// retryable and has the same message, so tests tell failures apart by code and stage.
inline error::ConnectorError connector_failure(std::string_view code, error::ConnectorStage stage) {
    return *error::ConnectorError::create(*error::ConnectorErrorCode::create(code), stage,
                                          error::ConnectorRetryability::Retryable, "the scripted connector failed");
}

// Frames of one source whose lineage carries `epoch`.
class EpochFrames {
public:
    // Room for 64 frames; every make() takes one slot.
    EpochFrames() : pool_(frame::AudioBufferPool::create(64, endpoint::testing::kFrameSamples)) {}

    frame::LineagedAudioFrame make(std::uint64_t sequence, std::uint64_t epoch = 0) {
        auto slot = pool_->acquire();
        // Throws because the function returns a frame by value and has none to give; the test
        // framework reports the exception as a failure.
        if (!slot) throw std::logic_error("frame pool exhausted");
        // Counting from one keeps the first timestamp above zero: sequence 0 is stamped with one
        // frame duration, sequence 2 with three.
        const std::uint64_t timestamp_ns = (sequence + 1) * endpoint::testing::kFrameDuration_ns;
        auto audio = frame::AudioFrame::try_new(frame::AudioFrameInfo{.stream_id = 1,
                                                                      .source_id = 7,
                                                                      .sequence_number = sequence,
                                                                      .timestamp_ns = timestamp_ns,
                                                                      .sample_rate_hz = 48000,
                                                                      .channels = 1},
                                                std::move(*slot));
        // Source, sequence number and timestamp repeat those of the audio frame so that both
        // descriptions agree. The epoch is set only here, which lets a test change it without
        // disturbing the numbering.
        return *frame::LineagedAudioFrame::try_new(std::move(*audio),
                                                   frame::FrameLineage{.session_id = 1,
                                                                       .source_id = 7,
                                                                       .stem_id = 1,
                                                                       .sequence_number = sequence,
                                                                       .timestamp_ns = timestamp_ns,
                                                                       .duration_ns =
                                                                           endpoint::testing::kFrameDuration_ns,
                                                                       .discontinuity_epoch = epoch,
                                                                       .clock_id = 1,
                                                                       .source_generation = 1},
                                                   std::nullopt);
    }

private:
    std::shared_ptr<frame::AudioBufferPool> pool_;
};

// An input of route `route` (also its endpoint id) in session `session`, carrying `configuration`.
inline endpoint::EndpointPortInput connector_input(TestEdge& edge, std::uint64_t route, std::uint64_t session = 1,
                                                   graph::NodeConfig configuration = node_configuration()) {
    // Starts from the plain audio input and then replaces its session and configuration, the two
    // parts that connector tests vary.
    endpoint::EndpointPortInput input = endpoint::testing::audio_input(edge, route);
    input.context.session_id = session;
    input.context.configuration = std::move(configuration);
    return input;
}

// What a scripted worker does.
struct WorkerScript {
    // UntilStop is the only behaviour that waits; the others end the run at once, with success, an
    // error or an exception.
    enum class Run { UntilStop, ReturnAtOnce, Fail, Throw };
    enum class Cancel { Succeed, Fail, Throw };
    Run run = Run::UntilStop;
    Cancel cancel = Cancel::Succeed;
    // Calls `set_ready` as it starts running.
    bool ready = true;
};

// What the runtime asked of the scripted workers; any thread.
struct WorkerLog {
    // Atomic, so tests can poll the counts without taking the mutex.
    std::atomic<int> runs{0};
    std::atomic<int> cancels{0};
    std::atomic<int> prepares{0};
    // Guards the three optional fields below.
    std::mutex mutex;
    std::optional<std::string> cancel_thread;
    // Set only by a run that waited for its stop; it stays empty when the worker returned early,
    // failed or threw.
    std::optional<ConnectorShutdownMode> mode_at_return;
    // A copy of the context of the latest run, for tests that need to look at it from outside.
    std::optional<ConnectorContext> context;

    // Returns a copy, so the caller holds no reference into data that the worker may still write.
    std::optional<ConnectorShutdownMode> returned_mode() {
        std::lock_guard lock(mutex);
        return mode_at_return;
    }
    std::optional<std::string> cancelled_on() {
        std::lock_guard lock(mutex);
        return cancel_thread;
    }
};

class ScriptedWorker final : public worker::ConnectorWorker {
public:
    ScriptedWorker(WorkerScript script, std::shared_ptr<WorkerLog> log) : script_(script), log_(std::move(log)) {}

    util::Result<void, error::ConnectorError> run(ConnectorContext context) override {
        ++log_->runs;
        {
            // Locked only for this copy. Holding the mutex through the wait below would block
            // every reader of the log until the stop.
            std::lock_guard lock(log_->mutex);
            log_->context = context;
        }
        // Comes before the switch, so a run that fails or throws has also reported readiness,
        // unless the script says otherwise.
        if (script_.ready) context.set_ready();
        switch (script_.run) {
            case WorkerScript::Run::ReturnAtOnce: return {};
            case WorkerScript::Run::Fail:
                return util::fail(connector_failure("acme.upload_failed", error::ConnectorStage::Delivery));
            case WorkerScript::Run::Throw: throw std::runtime_error("worker exploded");
            case WorkerScript::Run::UntilStop: break;
        }
        // One wait is limited to ten seconds; the loop waits again, so a slow test does not end
        // the run by itself.
        while (!context.wait_for_stop(10s)) {
        }
        std::lock_guard lock(log_->mutex);
        // Read after the stop has arrived, so it shows the mode that this stop asked for.
        log_->mode_at_return = context.shutdown_mode();
        return {};
    }

    util::Result<void, error::ConnectorError> cancel_preparation() override {
        // Counted first, so cancellations that go on to fail or throw are included.
        ++log_->cancels;
        {
            std::lock_guard lock(log_->mutex);
            // The placeholder keeps "cancelled on a thread without a name" apart from "not
            // cancelled", which is an empty optional.
            log_->cancel_thread = util::current_thread_name().value_or("<unnamed>");
        }
        switch (script_.cancel) {
            case WorkerScript::Cancel::Succeed: return {};
            case WorkerScript::Cancel::Fail:
                return util::fail(connector_failure("acme.cancel_failed", error::ConnectorStage::Prepare));
            case WorkerScript::Cancel::Throw: throw std::runtime_error("cancel exploded");
        }
        // Every enumerator returns or throws above; this line only gives the function an end that
        // returns a value.
        return {};
    }

private:
    WorkerScript script_;
    std::shared_ptr<WorkerLog> log_;
};

class ScriptedFactory final : public worker::ConnectorFactory {
public:
    explicit ScriptedFactory(WorkerScript script = {}) : script_(script) {}

    // Groups by the node configuration's "bucket" when asked to; a bucket "bad" is refused.
    util::Result<endpoint::PreparationGroupKey, error::ConnectorError> preparation_group(
        graph::RouteId route, const graph::NodeConfig& configuration) const override {
        // By default the key comes from the route alone, so the configuration plays no part in the
        // grouping.
        if (!group_by_bucket) return endpoint::PreparationGroupKey::route(route);
        // A node configuration without a bucket gives an empty name here, not a refusal.
        const std::string bucket(configuration.get("bucket").value_or(""));
        if (bucket == "bad") return util::fail(connector_failure("acme.bad_bucket", error::ConnectorStage::Configuration));
        return endpoint::PreparationGroupKey::named(bucket);
    }

    worker::ConnectorWorkerResult prepare(std::vector<endpoint::EndpointPortInput> inputs) override {
        // Counted before the scripted failure is considered, so refused preparations are included.
        ++log->prepares;
        // The scripted worker never reads its inputs; they are destroyed with this parameter.
        static_cast<void>(inputs);
        // The stored error is copied, not moved, so every later preparation fails in the same way.
        if (prepare_failure) return util::fail(*prepare_failure);
        return std::make_unique<ScriptedWorker>(script_, log);
    }

    // Public and shared with each worker made here, so a test can read it after the workers are
    // gone.
    std::shared_ptr<WorkerLog> log = std::make_shared<WorkerLog>();
    std::optional<error::ConnectorError> prepare_failure;
    bool group_by_bucket = false;

private:
    WorkerScript script_;
};

// What a scripted driver does.
struct DriverScript {
    // Returned for every item that does not fail.
    ConnectorDeliveryOutcome outcome = ConnectorDeliveryOutcome::Delivered;
    // `start` returns only once a stop or abort is requested (to queue a stop behind it).
    bool start_waits_for_stop = false;
    // Readiness is reported at the beginning of `start`, before any wait for a stop.
    bool ready = true;
    // Raised to abort by the first `deliver`.
    std::shared_ptr<observations::ConnectorStopToken> abort_on_first_deliver = nullptr;
    // `deliver` fails from this item on (counted from 1).
    std::optional<std::uint64_t> fail_from_item = std::nullopt;
};

// What the runtime asked of the scripted drivers, as "deliver {route}:{sequence}", "shutdown Drain"
// and the like; idle calls are only counted. Any thread.
struct DriverLog {
    // Guards the event list, the descriptions and the thread name; the two counters are atomic and
    // need no lock.
    std::mutex mutex;
    std::vector<std::string> events;
    std::vector<ConnectorInputDescriptor> prepared_with;
    std::atomic<std::uint64_t> idles{0};
    // Counts calls to `deliver`, whatever their outcome: a failing item is included although it
    // has no event, and so is a dropped one.
    std::atomic<std::uint64_t> delivered{0};
    std::optional<std::string> cancel_thread;

    void add(std::string event) {
        std::lock_guard lock(mutex);
        events.push_back(std::move(event));
    }
    // Hands out a copy, so tests can poll and compare while the worker is still adding events.
    std::vector<std::string> all() {
        std::lock_guard lock(mutex);
        return events;
    }
    std::optional<std::string> cancelled_on() {
        std::lock_guard lock(mutex);
        return cancel_thread;
    }
};

class ScriptedDriver final : public worker::driver::ConnectorDriver {
public:
    ScriptedDriver(DriverScript script, std::shared_ptr<DriverLog> log) : script_(script), log_(std::move(log)) {}

    util::Result<void, error::ConnectorError> start(const ConnectorContext& context) override {
        // Logged before the wait, because tests watch for this entry to learn that the driver has
        // been entered.
        log_->add("start");
        if (script_.ready) context.set_ready();
        if (script_.start_waits_for_stop) {
            // Ends on a stop as well as on an abort; a wait that runs out after ten seconds is
            // simply repeated.
            while (!context.wait_for_stop(10s)) {
            }
        }
        return {};
    }
    util::Result<ConnectorDeliveryOutcome, error::ConnectorError> deliver(ConnectorDeliveryItem item,
                                                                          const ConnectorContext&) override {
        // Stays 0 for an envelope without a lineage, so such an item is logged as "deliver 1:0" on
        // route 1.
        std::uint64_t sequence = 0;
        if (const runtime::plan::PlanEdgeFrame* frame = item.audio()) sequence = frame->lineage().sequence_number;
        // The pointer is tested first, since an audio item has no envelope to look into.
        if (const graph::SharedSignalEnvelope* envelope = item.signal(); envelope && (*envelope)->lineage) {
            sequence = (*envelope)->lineage->sequence_number();
        }
        // The value after the increment, so the first item is 1, as `fail_from_item` expects.
        const std::uint64_t count = ++log_->delivered;
        // Returns before the event is added. With `fail_from_item` at 2, the first item is logged,
        // and the second and all later ones fail without an entry.
        if (script_.fail_from_item && count >= *script_.fail_from_item) {
            return util::fail(connector_failure("acme.delivery_failed", error::ConnectorStage::Delivery));
        }
        log_->add(fmt::format("deliver {}:{}", item.input().route_id.value(), sequence));
        // Raised after the item is logged, and the scripted outcome is still returned, so the
        // aborting item itself counts as handled.
        if (script_.abort_on_first_deliver && count == 1) script_.abort_on_first_deliver->request_abort();
        return script_.outcome;
    }
    util::Result<void, error::ConnectorError> idle(const ConnectorContext&) override {
        ++log_->idles;
        return {};
    }
    util::Result<void, error::ConnectorError> shutdown(ConnectorShutdownMode mode, const ConnectorContext&) override {
        // The mode's own text makes the entry "shutdown Drain" or "shutdown Abort".
        log_->add(fmt::format("shutdown {}", observations::to_string(mode)));
        return {};
    }
    util::Result<void, error::ConnectorError> cancel_preparation() override {
        // Must come before the lock below: add() takes the same mutex, which cannot be locked
        // twice by one thread.
        log_->add("cancel");
        std::lock_guard lock(log_->mutex);
        log_->cancel_thread = util::current_thread_name().value_or("<unnamed>");
        return {};
    }

private:
    DriverScript script_;
    std::shared_ptr<DriverLog> log_;
};

class ScriptedDriverFactory final : public worker::driver::ConnectorDriverFactory {
public:
    explicit ScriptedDriverFactory(DriverScript script = {}) : script_(script) {}

    worker::driver::ConnectorDriverResult prepare(std::vector<ConnectorInputDescriptor> inputs) override {
        {
            std::lock_guard lock(log->mutex);
            // Replaces the list of an earlier preparation, so only the latest descriptions remain.
            log->prepared_with = std::move(inputs);
        }
        // Every driver from this factory writes to the same log.
        return std::make_unique<ScriptedDriver>(script_, log);
    }

    std::shared_ptr<DriverLog> log = std::make_shared<DriverLog>();

private:
    DriverScript script_;
};

// A typed signal edge whose receiver waits to be handed to a driver input.
struct TestSignalEdge {
    util::SpscProducer<graph::SharedSignalEnvelope> ring;
    std::optional<endpoint::EndpointSignalReceiver> receiver;

    // False when the ring is full, so tests can assert that an envelope was really queued.
    bool send(graph::SharedSignalEnvelope envelope) { return ring.try_push(std::move(envelope)); }
};

// The capacity goes to both the ring and the edge statistics, which keeps the two in agreement.
inline TestSignalEdge make_signal_edge(std::size_t capacity = 8) {
    auto [tx, rx] = util::make_spsc_ring<graph::SharedSignalEnvelope>(capacity);
    return TestSignalEdge{std::move(tx), endpoint::EndpointSignalReceiver(
                                             std::move(rx), std::make_shared<graph::SignalEdgeStats>(capacity, 1024))};
}

// A text envelope numbered `sequence`, with a lineage in `epoch` or, without an epoch, none.
inline graph::SharedSignalEnvelope text_envelope(std::uint64_t sequence, std::optional<std::uint64_t> epoch) {
    // Left empty when no epoch is given, which is how tests get an envelope without any epoch to
    // compare.
    std::optional<graph::SignalLineage> lineage;
    if (epoch) {
        lineage = *graph::SignalLineage::try_new(
            {.sequence_number = sequence, .source_generation = 1, .discontinuity_epoch = *epoch});
    }
    // The timestamp is the sequence plus one, so it is above zero even for sequence 0; envelope 4
    // is stamped 5.
    return std::make_shared<const graph::SignalEnvelope>(graph::SignalEnvelope{
        .signal = graph::SignalSpec{graph::SignalClass::text(graph::TextFormat::Utf8), {}, {}},
        .payload = graph::SignalPayload::text("x"),
        .lineage = lineage,
        .timing = *graph::SignalTiming::try_new({.session_timestamp_ns = sequence + 1}),
        .derivation = std::nullopt});
}

inline ConnectorInputDescriptor descriptor_of(std::uint64_t route) {
    // One number serves as endpoint, connector and route id. The signal is described as audio for
    // every route, even where a test pairs the descriptor with a signal receiver, so the
    // description does not tell which kind of items will arrive.
    const manifest::ConnectorManifest manifest = test_manifest();
    return ConnectorInputDescriptor{
        .endpoint_id = graph::EndpointId(route),
        .connector_id = route,
        .route_id = graph::RouteId(route),
        .port_name = "in",
        .signal = graph::SignalSpec{graph::SignalClass::pcm_audio(), {}, {}},
        .media = graph::MediaCaps::audio(graph::AudioCaps{}),
        .route_settings = {},
        .configuration = *manifest.configuration().resolve(bucket_configuration()),
    };
}

// A context over a fresh stop token, worker state and probe, for running a worker on the test's
// own thread.
struct ContextParts {
    // Declared first because members are initialised in this order and the context below is built
    // from the stop token and the state. Tests keep this pointer to request a stop.
    std::shared_ptr<observations::ConnectorStopToken> stop = std::make_shared<observations::ConnectorStopToken>();
    std::shared_ptr<observations::ConnectorRuntimeCounters> counters =
        std::make_shared<observations::ConnectorRuntimeCounters>();
    // Shares the counters above, so a test reads from `counters` what the worker has counted.
    observations::ConnectorWorkerState state{observations::ConnectorObservationHandle::create(), counters};
    ConnectorContext context{policy_of(), stop, state, std::make_shared<worker::ReadinessProbeState>()};
};

// The running connector worker behind an endpoint driver.
inline worker::RunningConnectorWorker& connector_worker(const std::unique_ptr<endpoint::RunningEndpointDriver>& driver) {
    // A cast to a reference throws std::bad_cast when the driver is of another type, so a wrong
    // driver fails the test at this point.
    return dynamic_cast<worker::RunningConnectorWorker&>(*driver);
}

// Counts worker and readiness threads together by name and ignores all others. With one thread of
// each kind alive the result is 2; once both have ended it is 0.
inline std::size_t live_connector_threads() {
    std::size_t count = 0;
    for (const std::string& name : util::live_thread_names()) {
        if (name == worker::worker_thread_name || name == worker::readiness_thread_name) ++count;
    }
    return count;
}

}  // namespace tindervox::connector::testing
