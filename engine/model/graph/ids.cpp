// Node type ids and the portable contract id rule.
#include "engine/model/graph/ids.h"

namespace tindervox::graph {

NodeTypeId::NodeTypeId(std::string_view text) : text_(std::make_shared<const std::string>(text)) {}

std::string to_string(const NodeTypeId& id) { return std::string(id.text()); }

std::string debug_form(const NodeTypeId& id) {
    return util::DebugTuple("NodeTypeId").field(util::debug_quote(id.text())).finish();
}

namespace {

constexpr bool is_lower(char c) noexcept { return c >= 'a' && c <= 'z'; }
constexpr bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// One dotted segment before the version: a lower-case letter first, a letter or digit last, only
// a-z, 0-9 and single hyphens in between.
constexpr bool is_contract_segment(std::string_view segment) noexcept {
    if (segment.empty() || !is_lower(segment.front())) return false;
    if (!is_lower(segment.back()) && !is_digit(segment.back())) return false;
    char previous = '\0';
    for (char c : segment) {
        if (c == '-') {
            if (previous == '-') return false;
        } else if (!is_lower(c) && !is_digit(c)) {
            return false;
        }
        previous = c;
    }
    return true;
}

// "v" and a positive decimal number without a leading zero.
constexpr bool is_version_segment(std::string_view segment) noexcept {
    if (segment.size() < 2 || segment.front() != 'v' || segment[1] == '0') return false;
    for (char c : segment.substr(1)) {
        if (!is_digit(c)) return false;
    }
    return true;
}

}  // namespace

bool is_portable_contract_id(std::string_view text) noexcept {
    if (text.empty() || text.size() > 255) return false;
    for (char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    const auto last_dot = text.rfind('.');
    if (last_dot == std::string_view::npos) return false;
    if (!is_version_segment(text.substr(last_dot + 1))) return false;

    std::string_view prefix = text.substr(0, last_dot);
    std::size_t segments = 0;
    while (true) {
        const auto dot = prefix.find('.');
        if (!is_contract_segment(prefix.substr(0, dot))) return false;
        ++segments;
        if (dot == std::string_view::npos) break;
        prefix.remove_prefix(dot + 1);
    }
    return segments >= 3;
}

}  // namespace tindervox::graph
