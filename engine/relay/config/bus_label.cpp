// AudioBus label checks.
#include "engine/relay/config/bus_label.h"

#include <algorithm>

#include <fmt/format.h>

#include "engine/relay/config/limits.h"
#include "engine/util/utf8.h"

namespace tindervox_relay::frame_publisher {
namespace {

// Explicit ranges keep the result independent of the locale, and bytes of multi-byte UTF-8
// characters match none of them.
[[nodiscard]] bool is_label_byte(char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
}

}  // namespace

tindervox::util::Result<void, std::string> validate_bus(std::string_view label) {
    constexpr auto max = configuration::limits::bus_label_max_bytes;
    // The empty label needs its own test, because `all_of` below is true for an empty range. The
    // size is counted in bytes: 64 pass, 65 fail.
    if (label.empty() || label.size() > max) {
        return tindervox::util::fail(fmt::format("bus label must be 1\u2013{} characters", max));
    }
    if (!std::all_of(label.begin(), label.end(), is_label_byte)) {
        // The label came from outside; the text must stay valid UTF-8 wherever it goes.
        return tindervox::util::fail(fmt::format("bus label '{}' must contain only letters, digits, '.', '_', or '-'",
                                                 tindervox::util::to_valid_utf8(label)));
    }
    return {};
}

}  // namespace tindervox_relay::frame_publisher
