// The plan runner's rotation over its sources, its budget and its stop.
#include "engine/runtime/plan/runner.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "engine/model/timing/monotonic_clock.h"
#include "engine/util/saturating.h"

namespace tindervox::runtime::plan {

// Moves frames from the source channels into the plan executor and settles what is left at stop.
// The constructor is private, so a runner starts from create, which admits each source node once.
// Stepping calls then take frames in rotation, and the position is kept between calls, so a small
// budget does not favour the first source. Finishing closes the shared flag, waits for sends under
// way, drains through the same stepping code and sweeps the rest. After a successful finish, both
// stepping and finishing are refused.
util::Result<RealtimePlanRunner, PlanRunnerError> RealtimePlanRunner::create(
    RealtimePlanExecutor executor, std::vector<PlanSourceInput> inputs, InputsClosedFlag inputs_closed) {
    // Each input is compared with those before it, so the error names the source whose repeat
    // comes first: for sources 4, 7, 7, 4 it is 7.
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        for (std::size_t j = 0; j < i; ++j) {
            if (inputs[j].source() == inputs[i].source()) {
                return util::fail(PlanRunnerError{PlanRunnerError::SourceRegisteredTwice{inputs[i].source()}});
            }
        }
    }
    return RealtimePlanRunner(std::move(executor), std::move(inputs), std::move(inputs_closed));
}

util::Result<RunnerStepReport, PlanRunnerError> RealtimePlanRunner::process_ready_with_clock(
    std::uint64_t budget_frames) noexcept {
    if (finished_) return util::fail(PlanRunnerError{PlanRunnerError::AlreadyFinished{}});
    if (budget_frames == 0) return util::fail(PlanRunnerError{PlanRunnerError::ZeroWorkBudget{}});
    RunnerStepReport report;
    const std::size_t count = inputs_.size();
    while (report.frames_processed < budget_frames) {
        // One pass at most: each tried input moves the rotation on, whether it had a frame or not.
        std::optional<frame::LineagedAudioFrame> taken;
        PlanSourceInput* from = nullptr;
        // With three inputs and the rotation at 2, the order tried is 2, 0, 1; if input 2 gives a
        // frame, the next pass starts at 0. Without inputs the loop does not run and the call
        // returns an empty report.
        for (std::size_t tried = 0; tried < count && !taken; ++tried) {
            from = &inputs_[rotation_];
            rotation_ = rotation_ + 1 == count ? 0 : rotation_ + 1;
            // A paced source's frame stays in its channel while a route it takes is full.
            if (!executor_.has_room_from(from->source())) continue;
            taken = from->try_take();
        }
        // A whole pass without a frame ends the call early with the sums so far; running dry is
        // not an error.
        if (!taken) return report;
        // The runner is the only writer of its inputs' delivered counts.
        util::single_writer_saturating_add<std::uint64_t>(from->counters().delivered_total, 1,
                                                          std::memory_order_release);
        // The frame was counted as delivered before this call, so one whose execution fails still
        // leaves the channel's depth.
        auto executed = executor_.execute_from(from->source(), std::move(*taken), timing::monotonic_timestamp_ns());
        if (!executed) {
            return util::fail(PlanRunnerError{PlanRunnerError::ExecutionFailed{std::move(executed.error())}});
        }
        report.nodes_processed = util::saturating_add(report.nodes_processed, executed->nodes_processed);
        report.routes_matched = util::saturating_add(report.routes_matched, executed->routes_matched);
        report.frames_delivered = util::saturating_add(report.frames_delivered, executed->frames_delivered);
        report.frames_dropped = util::saturating_add(report.frames_dropped, executed->frames_dropped);
        report.frames_processed = util::saturating_add<std::uint64_t>(report.frames_processed, 1);
    }
    return report;
}

util::Result<RunnerFinishReport, PlanRunnerError> RealtimePlanRunner::finish(bool cancelled,
                                                                           std::uint64_t drain_budget_frames) noexcept {
    if (finished_) return util::fail(PlanRunnerError{PlanRunnerError::AlreadyFinished{}});
    inputs_closed_->exchange(true, std::memory_order_seq_cst);
    // A send that found the inputs open may still be placing its frame; the drain and the sweep
    // below must find it.
    for (const PlanSourceInput& input : inputs_) input.counters().sending.wait_out();

    RunnerStepReport drained;
    // A zero budget must skip the call, which would refuse it with ZeroWorkBudget and make the
    // whole finish fail.
    if (!cancelled && drain_budget_frames > 0) {
        auto step = process_ready_with_clock(drain_budget_frames);
        // Returning here skips the sweep and leaves finished_ false, so finish can be called again
        // to discard the backlog.
        if (!step) return util::fail(std::move(step.error()));
        drained = *step;
    }

    // Measured after the drain and before the sweep, whose discards would bring the depth to 0.
    // With 10 frames queued and a drain of 4, the backlog is 6: the drain is reported incomplete
    // and the sweep discards 6. Paced sources can leave a backlog even when budget remains.
    std::uint64_t backlog = 0;
    for (const PlanSourceInput& input : inputs_) backlog = util::saturating_add(backlog, input.counters().depth());

    RunnerFinishReport report{
        .frames_processed = drained.frames_processed,
        .frames_discarded = 0,
        .nodes_processed = drained.nodes_processed,
        .routes_matched = drained.routes_matched,
        .frames_delivered = drained.frames_delivered,
        .frames_dropped = drained.frames_dropped,
        .drain_incomplete = backlog > 0 && !cancelled,
    };
    for (PlanSourceInput& input : inputs_) {
        std::uint64_t taken = 0;
        while (input.try_take()) ++taken;
        // Added once per input after its ring is empty, so until then the depth still includes
        // frames already swept.
        util::atomic_saturating_add(input.counters().discarded_total, taken, std::memory_order_release);
        report.frames_discarded = util::saturating_add(report.frames_discarded, taken);
    }
    finished_ = true;
    return report;
}

}  // namespace tindervox::runtime::plan
