// Typed-source test helpers: a source type whose factory and driver follow a script and report
// what was called, ports, routes and envelopes.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/model/graph/port.h"
#include "engine/model/graph/route.h"
#include "engine/model/graph/signal_envelope.h"
#include "engine/model/contract/source/source_contract.h"
#include "engine/model/contract/source/source_manifest.h"
#include "engine/runtime/source/source_runtime.h"
#include "engine/util/named_thread.h"

namespace tindervox::session::extensions::testing {

// Supplies a source whose behaviour is plain data: a script holds the outputs, the errors and the
// steps, and a probe records the calls made. The factory shares both with the drivers it creates,
// so a test can still read the probe after a driver is gone. A driver call is counted first and
// then answered from the script, which means that failing calls show up in the counts too. The
// helpers at the end build ports, branches, lineages and envelopes from defaults that fit
// together, so a test spells out just what it varies. Several unwrap their result with value() and
// so need valid arguments.
inline constexpr std::string_view scripted_type_id = "io.example.source.scripted.v1";

// What the scripted factory and driver were asked to do. The worker's fields are read after the
// join.
struct SourceProbe {
    std::atomic<int> validate_calls{0};
    std::atomic<int> create_calls{0};
    std::atomic<int> prepare_calls{0};
    std::atomic<int> start_calls{0};
    std::atomic<int> next_calls{0};
    std::atomic<int> close_calls{0};
    std::atomic<int> drivers_destroyed{0};
    // Stays empty until the driver's prepare runs, and is filled even when that prepare then
    // fails.
    std::optional<source::SourcePrepareContext> prepared_with;
    std::optional<std::string> next_thread_name;
    std::optional<std::string> start_thread_name;
    // How many `next` calls came before `start`.
    std::optional<int> next_calls_before_start;
};

using NextStep = std::function<util::Result<source::SourceNext, std::string>(const source::SourceCancellation&)>;

// The behaviour of one scripted source; after the last step `next` ends the source.
struct SourceScript {
    // Goes into the factory's manifest, so these are the outputs the source declares; a step may
    // still emit on another name.
    std::vector<graph::PortSpec> outputs = {};
    // For this and the other error fields, nullopt lets the call succeed and a value makes it fail
    // with that content.
    std::optional<graph::ConfigError> config_error = std::nullopt;
    std::optional<std::string> create_error = std::nullopt;
    std::optional<std::string> prepare_error = std::nullopt;
    // One step answers one `next` call, in this order.
    std::vector<NextStep> steps = {};
    std::optional<std::string> close_error = std::nullopt;
    // The session's cancellation lands while the worker starts, before its first look.
    bool cancel_on_start = false;
};

class ScriptedDriver final : public source::SourceDriver {
public:
    ScriptedDriver(std::shared_ptr<const SourceScript> script, std::shared_ptr<SourceProbe> probe)
        : script_(std::move(script)), probe_(std::move(probe)) {}
    // The probe is shared with the factory, so this count can still be read once the driver has
    // gone.
    ~ScriptedDriver() override { ++probe_->drivers_destroyed; }

    util::Result<void, std::string> prepare(const source::SourcePrepareContext& context) override {
        ++probe_->prepare_calls;
        // Copied before the error check, so a test can inspect the context of a refused prepare as
        // well.
        probe_->prepared_with = context;
        if (script_->prepare_error) return util::fail(*script_->prepare_error);
        return {};
    }

    void start(const source::SourceCancellation& cancellation) override {
        ++probe_->start_calls;
        probe_->start_thread_name = util::current_thread_name();
        // Reads 0 when the worker calls `start` ahead of its first `next`; a larger number would
        // expose the wrong order.
        probe_->next_calls_before_start = probe_->next_calls.load();
        // Cancels from inside the worker's own call, so the cancellation is in place when `start`
        // returns and no timing between threads is involved.
        if (script_->cancel_on_start) cancellation.cancel();
    }

    util::Result<source::SourceNext, std::string> next(const source::SourceCancellation& cancellation) override {
        ++probe_->next_calls;
        probe_->next_thread_name = util::current_thread_name();
        // With an empty script the first call already ends the source. The index stays at the end,
        // so further calls would give the same answer.
        if (step_ == script_->steps.size()) return source::SourceEnd{};
        // The index moves on before the step runs, so a step that fails or throws is not repeated
        // by a later call.
        return script_->steps[step_++](cancellation);
    }

    util::Result<void, std::string> close() override {
        ++probe_->close_calls;
        if (script_->close_error) return util::fail(*script_->close_error);
        return {};
    }

private:
    std::shared_ptr<const SourceScript> script_;
    std::shared_ptr<SourceProbe> probe_;
    std::size_t step_ = 0;
};

class ScriptedFactory final : public source::SourceFactory {
public:
    // Members are initialised in declaration order, so manifest_ copies script.outputs before
    // script_ moves the script away. Declaring script_ ahead of manifest_ would build the manifest
    // from a moved-from script.
    explicit ScriptedFactory(SourceScript script, std::string_view type_id = scripted_type_id)
        : manifest_(source::SourceManifest::create(source::SourceTypeId::create(type_id).value(), 1, 1,
                                                   script.outputs, graph::ExecutionPartition::BlockingWorker,
                                                   graph::ExecutionSafety::BlockingAllowed)
                        .value()),
          script_(std::make_shared<const SourceScript>(std::move(script))),
          probe_(std::make_shared<SourceProbe>()) {}

    const source::SourceManifest& manifest() const override { return manifest_; }

    // The configuration itself is ignored; the script alone decides. Being const does not stop the
    // count, because the probe is reached through a shared pointer.
    util::Result<void, graph::ConfigError> validate_config(const source::SourceConfig&) const override {
        ++probe_->validate_calls;
        if (script_->config_error) return util::fail(*script_->config_error);
        return {};
    }

    util::Result<std::unique_ptr<source::SourceDriver>, std::string> create(
        const source::SourceConfig&) const override {
        ++probe_->create_calls;
        if (script_->create_error) return util::fail(*script_->create_error);
        // Drivers share the script and the probe, but a new driver begins at step 0.
        return std::make_unique<ScriptedDriver>(script_, probe_);
    }

    [[nodiscard]] const std::shared_ptr<SourceProbe>& probe() const noexcept { return probe_; }

private:
    source::SourceManifest manifest_;
    std::shared_ptr<const SourceScript> script_;
    std::shared_ptr<SourceProbe> probe_;
};

// The defaults describe a UTF-8 text port without a schema. The signal class and the media caps
// are separate arguments, so a test that changes one to another kind has to pass the matching
// other.
inline graph::PortSpec output_port(std::string name,
                                   graph::SignalClass signal_class = graph::SignalClass::text(graph::TextFormat::Utf8),
                                   graph::MediaCaps media = graph::MediaCaps::text(),
                                   std::optional<std::string_view> schema = std::nullopt) {
    graph::SignalSpec signal{std::move(signal_class)};
    if (schema) signal.schema = graph::SchemaRef(*schema);
    return graph::PortSpec::create(std::move(name), graph::PortDirection::Output, std::move(signal), std::move(media),
                                   graph::PortMultiplicity::One, false)
        .value();
}

// The output name is not checked here, which lets tests route names that the source does not
// declare.
inline SourceOutputBranchSpec branch(std::string output, std::size_t capacity = 4,
                                     graph::LossPolicy loss = graph::LossPolicy::DropAllowed,
                                     std::uint64_t max_payload_bytes = 4096) {
    graph::RouteSettings route;
    route.max_payload_bytes = max_payload_bytes;
    route.loss = loss;
    return {std::move(output), runtime::typed::TypedEdgeBranchSpec{route, capacity}};
}

// The lineage of one envelope; session 1, stream 10, source 100 unless a test says otherwise.
struct LineageArgs {
    std::uint64_t session_id = 1;
    std::uint64_t stream_id = 10;
    std::uint64_t source_id = 100;
    std::uint64_t sequence_number = 0;
    std::uint32_t source_generation = 1;
    std::uint64_t discontinuity_epoch = 0;
    std::uint64_t policy_epoch = 0;
};

// The clock id is fixed at 1; the other fields come from the arguments. value() throws if the
// combination is refused.
inline graph::SignalLineage lineage(const LineageArgs& args) {
    return graph::SignalLineage::try_new({.session_id = args.session_id,
                                          .stream_id = args.stream_id,
                                          .source_id = args.source_id,
                                          .clock_id = 1,
                                          .sequence_number = args.sequence_number,
                                          .source_generation = args.source_generation,
                                          .discontinuity_epoch = args.discontinuity_epoch,
                                          .policy_epoch = args.policy_epoch})
        .value();
}

inline graph::SignalEnvelope text_envelope(
    std::string text, std::optional<graph::SignalLineage> lineage_record,
    graph::SignalSpec signal = {graph::SignalClass::text(graph::TextFormat::Utf8)}) {
    // The timestamp follows the sequence number, so later envelopes carry later times: sequence 0
    // gives 1 ns and sequence 5 gives 6 ns. Without lineage it is 1.
    const std::uint64_t at = lineage_record ? lineage_record->sequence_number() + 1 : 1;
    return graph::SignalEnvelope{
        .signal = std::move(signal),
        .payload = graph::SignalPayload::text(std::move(text)),
        .lineage = std::move(lineage_record),
        .timing = graph::SignalTiming::try_new({.session_timestamp_ns = at}).value(),
        .derivation = std::nullopt,
    };
}

// A step that emits a copy of `envelope` on `output`.
inline NextStep emit(std::string output, graph::SignalEnvelope envelope, bool terminal = false) {
    // A std::function must be copyable and scripts are copied between tables and factories, so
    // copies of the step share one constant envelope. A call copies it out and leaves the original
    // intact.
    auto shared = std::make_shared<const graph::SignalEnvelope>(std::move(envelope));
    return [output = std::move(output), shared, terminal](const source::SourceCancellation&)
               -> util::Result<source::SourceNext, std::string> {
        return source::SourceEmission{output, *shared, terminal};
    };
}

// Session 1 and source 100 match the LineageArgs defaults. The stream ids come from the caller,
// and an output needs stream 10 to agree with a default lineage.
inline source::SourceSessionContext session_context(std::vector<source::SourceOutputIdentity> outputs) {
    return source::SourceSessionContext{.session_id = 1, .source_id = 100, .outputs = std::move(outputs)};
}

}  // namespace tindervox::session::extensions::testing
