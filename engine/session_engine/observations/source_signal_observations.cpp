// The signal verdict and the policy checks.
#include "engine/session_engine/observations/source_signal_observations.h"

#include <cmath>

namespace tindervox::session::lifecycle::observations {
namespace {

// A minimum level must be a finite number no louder than full scale.
bool valid_minimum_level(double dbfs) noexcept { return std::isfinite(dbfs) && dbfs <= 0.0; }

// 20·log10 of an amplitude, present only for a finite amplitude above 0.
std::optional<double> level_dbfs(double amplitude) noexcept {
    // The negated comparison turns away zero and negative amplitudes, whose logarithm would be
    // minus infinity or NaN.
    if (!std::isfinite(amplitude) || !(amplitude > 0.0)) return std::nullopt;
    // Full scale, 1.0, gives 0 dBFS; 0.5 gives about -6.02.
    return 20.0 * std::log10(amplitude);
}

}  // namespace

std::string_view to_string(SessionSourceSignalPolicyError error) noexcept {
    using E = SessionSourceSignalPolicyError;
    switch (error) {
        case E::InvalidMinimumPeak: return "minimum peak threshold must be finite and no greater than 0 dBFS";
        case E::InvalidMinimumRms: return "minimum RMS threshold must be finite and no greater than 0 dBFS";
        case E::InvalidExactZeroTimeout:
            return "exact-digital-zero timeout must be finite, non-zero, and representable in nanoseconds";
    }
    // Reached only by a value that matches no enumerator, since every case above returns.
    return "invalid source signal policy";
}

std::string_view to_string(SessionSourceActivityPolicyError error) noexcept {
    using E = SessionSourceActivityPolicyError;
    switch (error) {
        case E::InvalidFirstFrameTimeout:
            return "first-frame timeout must be finite, non-zero, and representable in nanoseconds";
        case E::InvalidStallTimeout:
            return "stall timeout must be finite, non-zero, and representable in nanoseconds";
    }
    return "invalid source activity policy";
}

// Stops at the first failing check, so one error is reported even when several fields are bad. A
// default-constructed policy passes both level checks at 0.0 and fails on its zero timeout.
util::Result<void, SessionSourceSignalPolicyError> SessionSourceSignalPolicy::validate() const noexcept {
    if (!valid_minimum_level(minimum_peak_dbfs)) return util::fail(SessionSourceSignalPolicyError::InvalidMinimumPeak);
    if (!valid_minimum_level(minimum_rms_dbfs)) return util::fail(SessionSourceSignalPolicyError::InvalidMinimumRms);
    if (exact_zero_timeout_ns == 0) return util::fail(SessionSourceSignalPolicyError::InvalidExactZeroTimeout);
    return {};
}

// A default-constructed policy has both timeouts at zero and reports the first-frame one, which is
// checked first.
util::Result<void, SessionSourceActivityPolicyError> SessionSourceActivityPolicy::validate() const noexcept {
    if (first_frame_timeout_ns == 0) return util::fail(SessionSourceActivityPolicyError::InvalidFirstFrameTimeout);
    if (stall_timeout_ns == 0) return util::fail(SessionSourceActivityPolicyError::InvalidStallTimeout);
    return {};
}

SessionSourceSignalEvaluation SessionSourceSignalObservations::evaluate(
    const SessionSourceSignalPolicy& policy) const noexcept {
    SessionSourceSignalEvaluation result;
    result.consecutive_exact_zero_duration_ns = consecutive_exact_zero_duration_ns;
    const std::uint64_t samples = window_samples_total;
    // An empty window keeps the default NoSamplesObserved state and no levels, but still carries
    // the zero-run duration copied above.
    if (samples == 0) return result;

    const double peak = static_cast<double>(window_peak);
    // The root turns mean power into an amplitude, which the factor 20 in level_dbfs expects: a
    // mean square of 0.25 gives 0.5, about -6.02 dBFS.
    const double rms = std::sqrt(window_mean_square);
    const bool all_nonfinite = window_nonfinite_samples_total == samples;
    // With no finite sample in the window there is nothing to measure, so both levels stay empty.
    if (!all_nonfinite) {
        result.peak_dbfs = level_dbfs(peak);
        result.rms_dbfs = window_mean_square > 0.0 ? level_dbfs(rms) : std::nullopt;
    }

    // Tested first, so a single non-finite sample decides the state whatever the rest hold; levels
    // from the finite samples are still returned.
    if (window_nonfinite_samples_total > 0) {
        result.state = SessionSourceSignalState::NonfiniteSamplesObserved;
    } else if (window_exact_zero_samples_total == samples) {
        // The comparison is strict, so a run exactly as long as the timeout already counts as
        // sustained: with a timeout of 500, 499 is pending and 500 is sustained.
        result.state = consecutive_exact_zero_duration_ns < policy.exact_zero_timeout_ns
                           ? SessionSourceSignalState::ExactDigitalZeroPending
                           : SessionSourceSignalState::SustainedExactDigitalZero;
    } else {
        // A level that cannot be taken counts as silence, and a NaN minimum is never met.
        const double peak_level = result.peak_dbfs.value_or(-HUGE_VAL);
        const double rms_level = result.rms_dbfs.value_or(-HUGE_VAL);
        // Both levels must reach their minimum, and equality is enough. A peak of -6 against -12
        // passes, but an RMS of -30 against -24 still makes the result BelowCallerThresholds.
        const bool meets = policy.minimum_peak_dbfs <= peak_level && policy.minimum_rms_dbfs <= rms_level;
        result.state =
            meets ? SessionSourceSignalState::MeetsCallerThresholds : SessionSourceSignalState::BelowCallerThresholds;
    }
    return result;
}

}  // namespace tindervox::session::lifecycle::observations
