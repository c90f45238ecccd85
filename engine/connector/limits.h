// Bounds of the connector contract: what connectors may state in their manifests, errors and
// configurations. Every limit is inclusive.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace tindervox::connector::limits {

// Error codes and messages.
inline constexpr std::size_t error_code_max_bytes = 160;
inline constexpr std::size_t error_message_max_bytes = 4096;

// Manifest texts and lists.
inline constexpr std::size_t package_version_max_bytes = 4096;
inline constexpr std::size_t manifest_entry_max_bytes = 4096;
inline constexpr std::size_t manifest_entries_max = 128;
inline constexpr std::uint32_t supported_api_revision = 1;

// Readiness policy.
inline constexpr std::chrono::nanoseconds readiness_timeout_max = std::chrono::hours(24);
inline constexpr std::uint32_t readiness_threshold_max = 1'000'000;

// Configuration schemas and values.
inline constexpr std::size_t configuration_value_max_bytes = 16'384;
inline constexpr std::size_t configuration_fields_max = 128;
inline constexpr std::size_t field_constraints_max = 128;
inline constexpr std::size_t one_of_values_max = 128;

}  // namespace tindervox::connector::limits
