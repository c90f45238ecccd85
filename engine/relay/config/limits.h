// Bounds and defaults of a relay route's configuration. Every limit is inclusive.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace tindervox_relay::configuration::limits {

inline constexpr std::size_t ice_servers_max = 16;
inline constexpr std::size_t ice_server_urls_min = 1;
inline constexpr std::size_t ice_server_urls_max = 8;
inline constexpr std::size_t publisher_group_id_max_bytes = 256;
inline constexpr std::size_t bus_label_max_bytes = 64;

inline constexpr std::uint64_t startup_timeout_min_ms = 1;
inline constexpr std::uint64_t startup_timeout_max_ms = 120'000;
inline constexpr std::chrono::milliseconds default_startup_timeout = std::chrono::seconds(30);

}  // namespace tindervox_relay::configuration::limits
