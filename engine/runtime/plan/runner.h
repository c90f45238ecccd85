// RealtimePlanRunner: feeds the realtime plan from its source channels, one ready frame at a time
// in rotation over the sources and within a work budget per call, and at stop closes the channels,
// drains what it may and discards the rest.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/runtime/plan/executor.h"
#include "engine/runtime/plan/source_channel.h"
#include "engine/util/result.h"

namespace tindervox::runtime::plan {

// Sums of one `process_ready_with_clock` call; every addition saturates.
struct RunnerStepReport {
    std::uint64_t nodes_processed = 0;
    std::uint64_t routes_matched = 0;
    std::uint64_t frames_delivered = 0;
    std::uint64_t frames_dropped = 0;
    std::uint64_t frames_processed = 0;

    bool operator==(const RunnerStepReport&) const = default;
};

struct RunnerFinishReport {
    std::uint64_t frames_processed = 0;
    std::uint64_t frames_discarded = 0;
    std::uint64_t nodes_processed = 0;
    std::uint64_t routes_matched = 0;
    std::uint64_t frames_delivered = 0;
    std::uint64_t frames_dropped = 0;
    // Frames were left for the drain and not all of them were run.
    bool drain_incomplete = false;

    bool operator==(const RunnerFinishReport&) const = default;
};

// Threads: used from one thread (the session's runtime worker); takes no locks and allocates
// nothing per frame.
class RealtimePlanRunner {
public:
    // Fails for the first source node that two inputs share.
    [[nodiscard]] static util::Result<RealtimePlanRunner, PlanRunnerError> create(
        RealtimePlanExecutor executor, std::vector<PlanSourceInput> inputs, InputsClosedFlag inputs_closed);

    RealtimePlanRunner(RealtimePlanRunner&&) noexcept = default;
    RealtimePlanRunner& operator=(RealtimePlanRunner&&) noexcept = default;

    // Realtime. Runs up to `budget_frames` ready frames, each timed by the monotonic clock when it
    // is taken. A source the executor paces is passed over while one of its paced routes is full:
    // its frame stays in its channel for a later call. An execution failure loses this call's
    // report; the runner stays usable.
    [[nodiscard]] util::Result<RunnerStepReport, PlanRunnerError> process_ready_with_clock(
        std::uint64_t budget_frames) noexcept;

    // Closes every channel of this runner and waits out sends already under way, so that every
    // frame a send placed is run or discarded; unless cancelled, runs up to `drain_budget_frames`
    // of the backlog; then discards what is left and marks the runner finished. A failing drain
    // leaves the channels closed and the runner unfinished.
    [[nodiscard]] util::Result<RunnerFinishReport, PlanRunnerError> finish(bool cancelled,
                                                                          std::uint64_t drain_budget_frames) noexcept;

    // Off the realtime path, on the runner's thread: see `RealtimePlanExecutor::pace_on_request`.
    void pace_on_request(bool paced) noexcept { executor_.pace_on_request(paced); }
    // Off the realtime path, on the runner's thread: see `RealtimePlanExecutor::release_paced_route`.
    void release_paced_route(std::uint32_t index) noexcept { executor_.release_paced_route(index); }

    [[nodiscard]] bool is_finished() const noexcept { return finished_; }
    [[nodiscard]] const RealtimePlanExecutor& executor() const noexcept { return executor_; }
    [[nodiscard]] const std::vector<PlanSourceInput>& inputs() const noexcept { return inputs_; }

private:
    RealtimePlanRunner(RealtimePlanExecutor executor, std::vector<PlanSourceInput> inputs,
                       InputsClosedFlag inputs_closed) noexcept
        : executor_(std::move(executor)), inputs_(std::move(inputs)), inputs_closed_(std::move(inputs_closed)) {}

    RealtimePlanExecutor executor_;
    std::vector<PlanSourceInput> inputs_;
    InputsClosedFlag inputs_closed_;
    std::size_t rotation_ = 0;
    bool finished_ = false;
};

}  // namespace tindervox::runtime::plan
