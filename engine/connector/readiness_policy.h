// How a started connector's readiness is judged: the deadline by which it must prove ready, how
// often it is probed, and how many probes in a row decide success or failure.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "engine/util/result.h"

namespace tindervox::connector::readiness {

enum class ConnectorReadinessPolicyError : std::uint8_t { InvalidTiming, InvalidThreshold };

[[nodiscard]] std::string_view to_string(ConnectorReadinessPolicyError error) noexcept;
// The variant name.
[[nodiscard]] std::string_view debug_form(ConnectorReadinessPolicyError error) noexcept;

class ConnectorReadinessPolicy {
public:
    // Refuses a timeout that is not positive or exceeds 24 hours, or a probe interval that is not
    // positive or exceeds the timeout (`InvalidTiming`); then a threshold outside 1 to 1,000,000.
    [[nodiscard]] static util::Result<ConnectorReadinessPolicy, ConnectorReadinessPolicyError> create(
        std::chrono::nanoseconds startup_timeout, std::chrono::nanoseconds probe_interval,
        std::uint32_t success_threshold, std::uint32_t failure_threshold);

    [[nodiscard]] std::chrono::nanoseconds startup_timeout() const noexcept { return startup_timeout_; }
    [[nodiscard]] std::chrono::nanoseconds probe_interval() const noexcept { return probe_interval_; }
    [[nodiscard]] std::uint32_t success_threshold() const noexcept { return success_threshold_; }
    [[nodiscard]] std::uint32_t failure_threshold() const noexcept { return failure_threshold_; }

    friend bool operator==(const ConnectorReadinessPolicy&, const ConnectorReadinessPolicy&) = default;

private:
    ConnectorReadinessPolicy(std::chrono::nanoseconds startup_timeout, std::chrono::nanoseconds probe_interval,
                             std::uint32_t success_threshold, std::uint32_t failure_threshold) noexcept
        : startup_timeout_(startup_timeout),
          probe_interval_(probe_interval),
          success_threshold_(success_threshold),
          failure_threshold_(failure_threshold) {}

    std::chrono::nanoseconds startup_timeout_;
    std::chrono::nanoseconds probe_interval_;
    std::uint32_t success_threshold_;
    std::uint32_t failure_threshold_;
};

}  // namespace tindervox::connector::readiness

template <>
struct fmt::formatter<tindervox::connector::readiness::ConnectorReadinessPolicyError>
    : tindervox::util::DisplayFormatter<tindervox::connector::readiness::ConnectorReadinessPolicyError> {};
