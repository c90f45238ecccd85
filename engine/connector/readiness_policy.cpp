// Readiness policy bounds.
#include "engine/connector/readiness_policy.h"

#include "engine/connector/limits.h"

namespace tindervox::connector::readiness {

// Checks readiness timings and probe thresholds before a policy object exists. `create` tests the
// timings, then the thresholds, and only then calls the private constructor, so a policy it
// returns is within bounds. The two text functions turn a refusal into a sentence or a variant
// name.
std::string_view to_string(ConnectorReadinessPolicyError error) noexcept {
    switch (error) {
        case ConnectorReadinessPolicyError::InvalidTiming:
            return "connector readiness timeout and probe interval must be finite and non-zero";
        case ConnectorReadinessPolicyError::InvalidThreshold:
            return "connector readiness thresholds must be finite and non-zero";
    }
    return "invalid connector readiness policy";
}

std::string_view debug_form(ConnectorReadinessPolicyError error) noexcept {
    switch (error) {
        case ConnectorReadinessPolicyError::InvalidTiming: return "InvalidTiming";
        case ConnectorReadinessPolicyError::InvalidThreshold: return "InvalidThreshold";
    }
    return "Invalid";
}

util::Result<ConnectorReadinessPolicy, ConnectorReadinessPolicyError> ConnectorReadinessPolicy::create(
    std::chrono::nanoseconds startup_timeout, std::chrono::nanoseconds probe_interval,
    std::uint32_t success_threshold, std::uint32_t failure_threshold) {
    using Error = ConnectorReadinessPolicyError;
    const std::chrono::nanoseconds zero{0};
    // The timeout itself caps the interval, so at least one interval fits: with a 10 s timeout, 10
    // s passes and 11 s is refused.
    if (startup_timeout <= zero || startup_timeout > limits::readiness_timeout_max || probe_interval <= zero ||
        probe_interval > startup_timeout) {
        return util::fail(Error::InvalidTiming);
    }
    const auto in_range = [](std::uint32_t threshold) {
        return threshold >= 1 && threshold <= limits::readiness_threshold_max;
    };
    // With both timing and thresholds out of range, the caller hears only of the timing.
    if (!in_range(success_threshold) || !in_range(failure_threshold)) return util::fail(Error::InvalidThreshold);
    return ConnectorReadinessPolicy(startup_timeout, probe_interval, success_threshold, failure_threshold);
}

}  // namespace tindervox::connector::readiness
