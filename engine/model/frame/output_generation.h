// OutputGeneration: tokens of the successive generations of generated output, so that frames made
// before a restart can be recognised as stale and skipped.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "engine/util/result.h"

namespace tindervox::frame {

enum class OutputGenerationError : std::uint8_t { LimitReached };

[[nodiscard]] std::string_view to_string(OutputGenerationError error) noexcept;

enum class OutputGenerationCancel : std::uint8_t {
    Cancelled,
    // A newer generation had already begun; nothing changed.
    AlreadySuperseded,
};

// The current-generation counter; it lives with the producer of generated output and is shared
// with every token it hands out.
using OutputGenerationCounter = std::atomic<std::uint64_t>;

// A token of one generation: the shared counter and this token's number. Copies are the same
// token. All operations are lock-free and never allocate, from any thread.
class OutputGeneration {
public:
    // Tokens never exceed this, so a cancel (which moves the counter one past the token) always
    // leaves no token active.
    static constexpr std::uint64_t kMaxGeneration = std::numeric_limits<std::uint64_t>::max() - 1;

    // A counter before its first generation; `initial` lets tests start near the limit.
    [[nodiscard]] static std::shared_ptr<OutputGenerationCounter> make_counter(
        std::uint64_t initial = 0);

    // Advances the counter and returns the token of the new generation, which makes every older
    // token inactive. Fails once the counter has reached kMaxGeneration.
    [[nodiscard]] static util::Result<OutputGeneration, OutputGenerationError> begin(
        std::shared_ptr<OutputGenerationCounter> counter) noexcept;

    [[nodiscard]] std::uint64_t generation() const noexcept { return generation_; }
    [[nodiscard]] bool is_active() const noexcept;
    // Moves the counter past this token only while this token is still the current one.
    [[nodiscard]] OutputGenerationCancel cancel() const noexcept;

private:
    OutputGeneration(std::shared_ptr<OutputGenerationCounter> counter,
                     std::uint64_t generation) noexcept
        : counter_(std::move(counter)), generation_(generation) {}

    std::shared_ptr<OutputGenerationCounter> counter_;
    std::uint64_t generation_;
};

}  // namespace tindervox::frame

template <>
struct fmt::formatter<tindervox::frame::OutputGenerationError>
    : tindervox::util::DisplayFormatter<tindervox::frame::OutputGenerationError> {};
