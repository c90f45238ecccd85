// Process start times and names of real processes, from /proc. Start times count from boot, so they
// never jump with the wall clock; they have the kernel's clock-tick resolution.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/api/system.h"

namespace tindervox::platform::linux_os {

// The start time field of a /proc/<pid>/stat line, converted from clock ticks of `ticks_per_second`;
// none when the line is malformed.
[[nodiscard]] std::optional<ProcessStartTime> parse_stat_start_time(std::string_view stat_line,
                                                                    std::uint64_t ticks_per_second);

// None when no process has this pid or its record cannot be read.
[[nodiscard]] std::optional<ProcessStartTime> process_start_time(std::int32_t pid);

// The kernel's short name of the process (/proc/<pid>/comm); none when unknown.
[[nodiscard]] std::optional<std::string> process_name(std::int32_t pid);

}  // namespace tindervox::platform::linux_os
