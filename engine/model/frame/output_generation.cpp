// Compare-and-swap steps of the output generation counter.
#include "engine/model/frame/output_generation.h"

#include "engine/util/saturating.h"

namespace tindervox::frame {

// Steps a shared atomic counter through output generations. A token is active while the counter
// equals its number, so both begin and cancel retire tokens just by moving the counter, without
// tracking who holds copies.
std::string_view to_string(OutputGenerationError error) noexcept {
    switch (error) {
        case OutputGenerationError::LimitReached: return "output generation limit reached";
    }
    return "unknown output generation error";
}

std::shared_ptr<OutputGenerationCounter> OutputGeneration::make_counter(std::uint64_t initial) {
    return std::make_shared<OutputGenerationCounter>(initial);
}

util::Result<OutputGeneration, OutputGenerationError> OutputGeneration::begin(
    std::shared_ptr<OutputGenerationCounter> counter) noexcept {
    std::uint64_t current = counter->load();
    do {
        // A failed exchange reloads current, so the limit is tested again on each round. Two
        // callers racing from 5 end up with tokens 6 and 7, never the same number.
        if (current >= kMaxGeneration) return util::fail(OutputGenerationError::LimitReached);
    } while (!counter->compare_exchange_weak(current, current + 1));
    return OutputGeneration(std::move(counter), current + 1);
}

bool OutputGeneration::is_active() const noexcept { return counter_->load() == generation_; }

OutputGenerationCancel OutputGeneration::cancel() const noexcept {
    // A failed exchange writes the counter's value into its first argument, hence the local copy.
    // Cancelling token 6 moves the counter to 7, a number no token received, and the next begin
    // returns 8.
    std::uint64_t expected = generation_;
    const std::uint64_t next = util::saturating_add(generation_, std::uint64_t{1});
    return counter_->compare_exchange_strong(expected, next)
               ? OutputGenerationCancel::Cancelled
               : OutputGenerationCancel::AlreadySuperseded;
}

}  // namespace tindervox::frame
