// Reads process records from /proc.
#include "platform/linux/process_info.h"

#include <unistd.h>

#include <charconv>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

namespace tindervox::platform::linux_os {

namespace {

std::optional<std::string> read_proc_file(std::int32_t pid, std::string_view leaf) {
    // Only positive pids name a process directory, so zero and negative values are turned away
    // before a path is built.
    if (pid <= 0) return std::nullopt;
    std::ifstream in(fmt::format("/proc/{}/{}", pid, leaf), std::ios::binary);
    if (!in) return std::nullopt;
    // Reads until the stream ends instead of asking for a size first, because files under /proc
    // report a size of 0.
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return text;
}

}  // namespace

std::optional<ProcessStartTime> parse_stat_start_time(std::string_view stat_line,
                                                      std::uint64_t ticks_per_second) {
    // The name field is parenthesised and may itself hold spaces and parentheses, so the fields
    // are counted from the last ')': the state is field 3 and the start time field 22.
    const auto close = stat_line.rfind(')');
    // A tick rate of zero is refused here because the conversion at the end divides by it.
    if (close == std::string_view::npos || ticks_per_second == 0) return std::nullopt;
    std::string_view rest = stat_line.substr(close + 1);
    // Counted from 0 at the state field, field 22 has index 19. The index starts at -1 and rises
    // after each field is cut out, so the loop ends with field 22 in `field`.
    constexpr int start_time_index = 22 - 3;
    int index = -1;
    std::string_view field;
    while (index < start_time_index) {
        const auto begin = rest.find_first_not_of(' ');
        if (begin == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(begin);
        const auto end = rest.find(' ');
        field = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
        ++index;
    }
    std::uint64_t ticks = 0;
    const auto [ptr, ec] = std::from_chars(field.data(), field.data() + field.size(), ticks);
    // The whole field must be a number: "12x" parses as 12 but leaves `ptr` before the end, so it
    // is rejected.
    if (ec != std::errc{} || ptr != field.data() + field.size()) return std::nullopt;
    // With 100 ticks per second, 12345 ticks become 123 s and 450'000 us. The remainder is below
    // the tick rate, so the microseconds stay below 1'000'000.
    return ProcessStartTime{
        .seconds = ticks / ticks_per_second,
        .microseconds =
            static_cast<std::uint32_t>((ticks % ticks_per_second) * 1'000'000u / ticks_per_second),
    };
}

std::optional<ProcessStartTime> process_start_time(std::int32_t pid) {
    const auto stat = read_proc_file(pid, "stat");
    if (!stat) return std::nullopt;
    const long ticks_per_second = sysconf(_SC_CLK_TCK);
    // sysconf reports failure as -1, which the cast below would turn into a huge tick rate.
    if (ticks_per_second <= 0) return std::nullopt;
    return parse_stat_start_time(*stat, static_cast<std::uint64_t>(ticks_per_second));
}

std::optional<std::string> process_name(std::int32_t pid) {
    auto comm = read_proc_file(pid, "comm");
    if (!comm) return std::nullopt;
    while (!comm->empty() && comm->back() == '\n') comm->pop_back();
    if (comm->empty()) return std::nullopt;
    return comm;
}

}  // namespace tindervox::platform::linux_os
