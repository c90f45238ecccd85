// The typed-source runtime: prepares one source instance (factory, manifest and configuration
// checks, driver, one typed fan-out per routed output) and runs its driver on a thread of its own,
// checking every emission against the manifest and the session's identities before publishing it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/model/graph/signal_envelope.h"
#include "engine/runtime/typed/signal_edge.h"
#include "engine/runtime/typed/typed_edge_fanout.h"
#include "engine/model/contract/source/source_contract.h"
#include "engine/model/contract/source/source_manifest.h"
#include "engine/model/contract/source/source_registry.h"
#include "engine/model/contract/source/source_runtime_error.h"
#include "engine/util/named_thread.h"
#include "engine/util/result.h"

namespace tindervox::session::extensions {

inline constexpr std::string_view typed_source_thread_name = "tdv-typed-source";
// How often a source whose paced branch is full looks again.
inline constexpr std::chrono::milliseconds paced_branch_retry{1};

// One routed branch of a source output, as the session engine hands it over.
struct SourceOutputBranchSpec {
    std::string output;
    runtime::typed::TypedEdgeBranchSpec branch;
};

// The consumer end of one built branch, for the session engine to connect to its consumer.
struct SourceOutputReceiver {
    std::string output;
    runtime::typed::SignalEdgeReceiver<graph::SharedSignalEnvelope> receiver;
};

// Written by the source's worker thread, read by metric snapshots from any thread. Counters only
// grow and saturate.
struct SourceCounters {
    // Branch deliveries: the delivered counts of all publishes.
    std::atomic<std::uint64_t> emitted_total{0};
    // Branches that were full.
    std::atomic<std::uint64_t> dropped_total{0};
    // 1 when the loop ended with an error.
    std::atomic<std::uint64_t> failure_total{0};
    // 1 when the loop ended with the cancellation set.
    std::atomic<std::uint64_t> cancellation_total{0};
    // Accepted emissions whose discontinuity epoch, source generation or policy epoch advanced.
    std::atomic<std::uint64_t> discontinuity_total{0};
    std::atomic<std::uint64_t> recovery_total{0};
    std::atomic<std::uint64_t> policy_change_total{0};
    // Emissions the source had accepted before it was asked to finish and handed on after.
    std::atomic<std::uint64_t> handed_on_after_finish_total{0};
    // What the source had accepted and still held when it was cancelled.
    std::atomic<std::uint64_t> abandoned_total{0};
    // The worker thread has started; it has closed the driver.
    std::atomic<bool> ready{false};
    std::atomic<bool> joined{false};
};

// The fan-outs of the routed outputs, by output name.
using SourceFanouts = std::map<std::string, runtime::typed::TypedEdgeFanout, std::less<>>;

class SourceRuntime;
struct PreparedSourceSession;

// A prepared source: driver created and prepared, fan-outs built, nothing running. Dropping it
// unstarted releases the driver without closing it.
class PreparedSourceRuntime {
public:
    PreparedSourceRuntime(PreparedSourceRuntime&&) noexcept = default;
    PreparedSourceRuntime& operator=(PreparedSourceRuntime&&) noexcept = default;
    PreparedSourceRuntime(const PreparedSourceRuntime&) = delete;
    PreparedSourceRuntime& operator=(const PreparedSourceRuntime&) = delete;

    // Starts the "tdv-typed-source" thread, which owns the driver and the fan-outs from then on: it
    // hands the driver the cancellation (its `start`), runs the loop, then closes the driver.
    // Fails as already consumed when this state was started before, and as spawn failed (the
    // driver released) when the thread cannot be created.
    [[nodiscard]] util::Result<SourceRuntime, source::SourceRuntimeError> start() &&;

private:
    friend util::Result<PreparedSourceSession, source::SourceRuntimeError> prepare_session(
        const source::SourceRegistry& registry, std::string_view source_type_id, const source::SourceConfig& config,
        std::span<const SourceOutputBranchSpec> branches, std::optional<source::SourceSessionContext> session);
    PreparedSourceRuntime(SourceFanouts fanouts, source::SourceManifest manifest,
                          std::unique_ptr<source::SourceDriver> driver,
                          std::optional<source::SourceSessionContext> session) noexcept;

    SourceFanouts fanouts_;
    std::optional<source::SourceManifest> manifest_;
    std::unique_ptr<source::SourceDriver> driver_;
    std::optional<source::SourceSessionContext> session_;
};

// What preparation returns: the prepared source and one receiver per built branch, in manifest
// output order and, within an output, in branch order.
struct PreparedSourceSession {
    PreparedSourceRuntime runtime;
    std::vector<SourceOutputReceiver> receivers;
};

// Prepares one typed source instance, stopping at the first failure: the type must be registered
// (checked before any factory is called), its manifest valid, the configuration accepted by the
// factory, the driver created; then one fan-out per manifest output that `branches` route (specs
// naming no declared output are ignored), at least one; then the driver's `prepare`. On failure
// everything made so far, the driver included, is released. Called on the session engine's thread.
[[nodiscard]] util::Result<PreparedSourceSession, source::SourceRuntimeError> prepare_session(
    const source::SourceRegistry& registry, std::string_view source_type_id, const source::SourceConfig& config,
    std::span<const SourceOutputBranchSpec> branches, std::optional<source::SourceSessionContext> session);

// A started source. Set the cancellation to ask it to end, then join it. Dropping it unjoined sets
// the cancellation and joins the thread, discarding the result.
class SourceRuntime {
public:
    SourceRuntime(SourceRuntime&& other) noexcept;
    SourceRuntime& operator=(SourceRuntime&& other) noexcept;
    SourceRuntime(const SourceRuntime&) = delete;
    SourceRuntime& operator=(const SourceRuntime&) = delete;
    ~SourceRuntime();

    [[nodiscard]] const source::SourceCancellation& cancellation() const noexcept { return cancellation_; }
    [[nodiscard]] const std::shared_ptr<const SourceCounters>& counters() const noexcept { return counters_; }

    // Waits for the worker: its result (a loop error wins over a close error), "source worker
    // panicked", or, from the second call on, "source worker has already been joined".
    [[nodiscard]] util::Result<void, source::SourceRuntimeError> join();

private:
    struct Outcome;
    friend class PreparedSourceRuntime;
    SourceRuntime(source::SourceCancellation cancellation, std::shared_ptr<const SourceCounters> counters,
                  std::shared_ptr<Outcome> outcome, util::NamedThread thread) noexcept;
    void cancel_and_join_quietly() noexcept;

    source::SourceCancellation cancellation_;
    std::shared_ptr<const SourceCounters> counters_;
    std::shared_ptr<Outcome> outcome_;
    std::optional<util::NamedThread> thread_;
};

// The worker loop, run on the source's thread: pulls emissions until the end of the source, the
// cancellation (checked before the first `next` and after every publish) or the first failed
// check; emissions refused by a check reach no branch. While a paced branch is full it does not
// ask the driver for more, so that what the source holds stays there. Does not close the driver.
[[nodiscard]] util::Result<void, source::SourceRuntimeError> run_source_driver(
    source::SourceDriver& driver, const source::SourceManifest& manifest, SourceFanouts& fanouts,
    const source::SourceCancellation& cancellation, SourceCounters& counters,
    const std::optional<source::SourceSessionContext>& session);

}  // namespace tindervox::session::extensions
