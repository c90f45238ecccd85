// The typed-source contract: the factory registered for each source type, the driver it creates for
// each source instance, and what that driver is prepared and run with.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/model/graph/node.h"
#include "engine/model/graph/node_error.h"
#include "engine/model/graph/port.h"
#include "engine/model/graph/signal_envelope.h"
#include "engine/model/contract/source/source_manifest.h"
#include "engine/model/contract/source/source_type_id.h"
#include "engine/util/result.h"
#include "engine/util/secret_string.h"

namespace tindervox::session::extensions::source {

// The configuration of one source instance, ordered by key. Every value lives in wiped storage,
// because a configuration can carry sensitive node configuration values.
using SourceConfig = std::map<std::string, util::SecretString, std::less<>>;

// The stop request of one running source: set by the session engine, read by the worker loop and
// by the driver. Copies share one state, which only rises: running, asked to finish, cancelled.
// A source asked to finish hands on what it already holds and then ends; the worker loop does not
// stop for it, only for the cancellation.
class SourceCancellation {
public:
    SourceCancellation() : state_(std::make_shared<std::atomic<std::uint8_t>>(kRunning)) {}

    [[nodiscard]] bool is_cancelled() const noexcept { return state_->load(std::memory_order_acquire) == kCancelled; }
    void cancel() const noexcept { raise(kCancelled); }

    // Set by an ordered stop (not a cancel). A cancellation that follows still wins.
    void request_finish() const noexcept { raise(kFinishing); }
    // Also true once cancelled.
    [[nodiscard]] bool is_finish_requested() const noexcept {
        return state_->load(std::memory_order_acquire) != kRunning;
    }

private:
    static constexpr std::uint8_t kRunning = 0;
    static constexpr std::uint8_t kFinishing = 1;
    static constexpr std::uint8_t kCancelled = 2;

    void raise(std::uint8_t to) const noexcept {
        std::uint8_t seen = state_->load(std::memory_order_relaxed);
        while (seen < to && !state_->compare_exchange_weak(seen, to, std::memory_order_acq_rel)) {
        }
    }

    std::shared_ptr<std::atomic<std::uint8_t>> state_;
};

// The stream id the session assigned to one routed output.
struct SourceOutputIdentity {
    std::string output_name;
    std::uint64_t stream_id = 0;

    friend bool operator==(const SourceOutputIdentity&, const SourceOutputIdentity&) = default;
};

// What the session knows about one source instance.
struct SourceSessionContext {
    std::uint64_t session_id = 0;
    std::uint64_t source_id = 0;
    std::vector<SourceOutputIdentity> outputs;
    // Where the session's timeline begins, on the process monotonic clock; 0 when unknown.
    std::uint64_t timeline_origin_ns = 0;

    // The identity whose output name is byte-equal to `name`, or null.
    [[nodiscard]] const SourceOutputIdentity* output(std::string_view name) const noexcept;

    friend bool operator==(const SourceSessionContext&, const SourceSessionContext&) = default;
};

// What a driver's `prepare` receives: the manifest's content and, inside a session, its context.
struct SourcePrepareContext {
    SourceTypeId source_type_id;
    std::uint32_t revision = 0;
    std::uint32_t implementation_generation = 0;
    std::vector<graph::PortSpec> outputs;
    graph::ExecutionPartition partition = graph::ExecutionPartition::BlockingWorker;
    graph::ExecutionSafety safety = graph::ExecutionSafety::AllocationAllowed;
    std::optional<SourceSessionContext> session;

    [[nodiscard]] static SourcePrepareContext from_manifest(const SourceManifest& manifest,
                                                            std::optional<SourceSessionContext> session);
};

// One envelope on a named output. A terminal emission must reach every branch whose route requires
// delivery.
struct SourceEmission {
    std::string output;
    graph::SignalEnvelope envelope;
    bool terminal = false;
    // Handed on after the source was asked to finish, but accepted before (a pushed input's queue):
    // a stop waits for such emissions for as long as they keep coming.
    bool accepted_before_finish = false;
};

// The source has nothing more to emit.
struct SourceEnd {
    friend bool operator==(SourceEnd, SourceEnd) noexcept = default;
};

using SourceNext = std::variant<SourceEmission, SourceEnd>;

// One source instance, driven only by its worker thread after `prepare`. Failures are messages.
class SourceDriver {
public:
    virtual ~SourceDriver() = default;

    [[nodiscard]] virtual util::Result<void, std::string> prepare(const SourcePrepareContext& context) = 0;
    // Called once on the worker thread before its first look at `cancellation`, which every `next`
    // then receives. The loop may end before any `next` (the session cancelled it first), so a
    // driver that must tell a cancelled end from another at `close` keeps it here.
    virtual void start(const SourceCancellation& cancellation) { (void)cancellation; }
    // May block; should return soon after `cancellation` is set (with the end of the source, or one
    // more emission).
    [[nodiscard]] virtual util::Result<SourceNext, std::string> next(const SourceCancellation& cancellation) = 0;
    // Called once after a cancelled loop, before `close`: drops what the source had accepted and
    // not yet emitted (a pushed input's queue), and says how many items that was.
    [[nodiscard]] virtual std::uint64_t discard_accepted() { return 0; }
    // Called once after the loop ends.
    [[nodiscard]] virtual util::Result<void, std::string> close() = 0;
};

// The registered entry of one source type. Shared between the source registry, the node registry
// and the source runtime, and called from any thread.
class SourceFactory {
public:
    virtual ~SourceFactory() = default;

    [[nodiscard]] virtual const SourceManifest& manifest() const = 0;
    [[nodiscard]] virtual util::Result<void, graph::ConfigError> validate_config(const SourceConfig& config) const = 0;
    [[nodiscard]] virtual util::Result<std::unique_ptr<SourceDriver>, std::string> create(
        const SourceConfig& config) const = 0;
};

}  // namespace tindervox::session::extensions::source
