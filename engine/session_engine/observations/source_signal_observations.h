// What a source's signal handle held at one instant, the verdict on its last frame against a
// caller's levels, and the caller's signal and activity policies with their checks.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include <fmt/format.h>

#include "engine/model/graph/enum_text.h"
#include "engine/util/result.h"

namespace tindervox::session::lifecycle::observations {

// The order is the state's number, which the Python layer reports.
enum class SessionSourceSignalState : std::uint8_t {
    NoSamplesObserved,
    ExactDigitalZeroPending,
    SustainedExactDigitalZero,
    BelowCallerThresholds,
    MeetsCallerThresholds,
    NonfiniteSamplesObserved,
};

inline constexpr graph::EnumName<SessionSourceSignalState> session_source_signal_state_names[] = {
    {SessionSourceSignalState::NoSamplesObserved, "no-samples-observed", "NoSamplesObserved"},
    {SessionSourceSignalState::ExactDigitalZeroPending, "exact-digital-zero-pending", "ExactDigitalZeroPending"},
    {SessionSourceSignalState::SustainedExactDigitalZero, "sustained-exact-digital-zero",
     "SustainedExactDigitalZero"},
    {SessionSourceSignalState::BelowCallerThresholds, "below-caller-thresholds", "BelowCallerThresholds"},
    {SessionSourceSignalState::MeetsCallerThresholds, "meets-caller-thresholds", "MeetsCallerThresholds"},
    {SessionSourceSignalState::NonfiniteSamplesObserved, "nonfinite-samples-observed", "NonfiniteSamplesObserved"},
};
constexpr std::span<const graph::EnumName<SessionSourceSignalState>> enum_names(SessionSourceSignalState) noexcept {
    return session_source_signal_state_names;
}

// In check order.
enum class SessionSourceSignalPolicyError : std::uint8_t {
    InvalidMinimumPeak,
    InvalidMinimumRms,
    InvalidExactZeroTimeout,
};

[[nodiscard]] std::string_view to_string(SessionSourceSignalPolicyError error) noexcept;

enum class SessionSourceActivityPolicyError : std::uint8_t {
    InvalidFirstFrameTimeout,
    InvalidStallTimeout,
};

[[nodiscard]] std::string_view to_string(SessionSourceActivityPolicyError error) noexcept;

struct SessionSourceSignalPolicy {
    double minimum_peak_dbfs = 0.0;
    double minimum_rms_dbfs = 0.0;
    std::uint64_t exact_zero_timeout_ns = 0;

    // Both levels finite and not above 0 dBFS (−0 passes), and a non-zero timeout.
    [[nodiscard]] util::Result<void, SessionSourceSignalPolicyError> validate() const noexcept;
};

struct SessionSourceActivityPolicy {
    std::uint64_t first_frame_timeout_ns = 0;
    std::uint64_t stall_timeout_ns = 0;

    [[nodiscard]] util::Result<void, SessionSourceActivityPolicyError> validate() const noexcept;
};

struct SessionSourceSignalEvaluation {
    SessionSourceSignalState state = SessionSourceSignalState::NoSamplesObserved;
    std::optional<double> peak_dbfs;
    std::optional<double> rms_dbfs;
    std::uint64_t consecutive_exact_zero_duration_ns = 0;

    friend bool operator==(const SessionSourceSignalEvaluation&, const SessionSourceSignalEvaluation&) = default;
};

// The signal handle's record read at `observed_at_ns`. The window fields describe the last frame
// observed; the three optional ones are present once any sample has been observed.
struct SessionSourceSignalObservations {
    std::uint64_t observed_at_ns = 0;
    std::uint64_t samples_observed_total = 0;
    std::uint64_t exact_zero_samples_observed_total = 0;
    std::uint64_t nonzero_samples_observed_total = 0;
    std::uint64_t nonfinite_samples_observed_total = 0;
    std::optional<std::uint64_t> window_timestamp_start_ns;
    std::uint64_t window_duration_ns = 0;
    std::optional<std::uint64_t> window_observed_at_ns;
    std::optional<std::uint64_t> window_sequence_number;
    std::uint64_t window_discontinuity_epoch = 0;
    std::uint32_t window_source_generation = 0;
    std::uint64_t window_samples_total = 0;
    std::uint64_t window_exact_zero_samples_total = 0;
    std::uint64_t window_nonzero_samples_total = 0;
    std::uint64_t window_nonfinite_samples_total = 0;
    // Over the finite samples of the window; 0 when it had none.
    double window_mean_square = 0.0;
    float window_peak = 0.0f;
    std::uint64_t consecutive_exact_zero_duration_ns = 0;

    // Classifies the last frame; `policy` has passed its validate.
    [[nodiscard]] SessionSourceSignalEvaluation evaluate(const SessionSourceSignalPolicy& policy) const noexcept;

    friend bool operator==(const SessionSourceSignalObservations&, const SessionSourceSignalObservations&) = default;
};

}  // namespace tindervox::session::lifecycle::observations

template <>
struct fmt::formatter<tindervox::session::lifecycle::observations::SessionSourceSignalPolicyError>
    : tindervox::util::DisplayFormatter<tindervox::session::lifecycle::observations::SessionSourceSignalPolicyError> {};
template <>
struct fmt::formatter<tindervox::session::lifecycle::observations::SessionSourceActivityPolicyError>
    : tindervox::util::DisplayFormatter<
          tindervox::session::lifecycle::observations::SessionSourceActivityPolicyError> {};
