// Result conventions shared by every layer: fallible calls return `Result<T, E>` (std::expected) and
// module errors are enums with a fixed message table or variants of small structs.
#pragma once

#include <concepts>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace tindervox::util {

template <class T, class E>
using Result = std::expected<T, E>;

// Shorthand for returning an error: `return fail(SomeError::kind);`.
template <class E>
[[nodiscard]] constexpr std::unexpected<std::decay_t<E>> fail(E&& error) {
    return std::unexpected<std::decay_t<E>>(std::forward<E>(error));
}

// An error type renders its display text with an ADL-visible `to_string(e)` (enums with a fixed
// message table) or a member `e.to_string()` (variants and structs).
template <class E>
concept HasFreeToString = requires(const E& e) {
    { to_string(e) } -> std::convertible_to<std::string_view>;
};
template <class E>
concept HasMemberToString = requires(const E& e) {
    { e.to_string() } -> std::convertible_to<std::string>;
};
template <class E>
concept DisplayableError = HasFreeToString<E> || HasMemberToString<E>;

template <DisplayableError E>
[[nodiscard]] std::string display(const E& e) {
    if constexpr (HasMemberToString<E>) {
        return e.to_string();
    } else {
        return std::string(to_string(e));
    }
}

}  // namespace tindervox::util

// Lets an error format with fmt as its display text. Opt in per type, next to the type:
//   template <> struct fmt::formatter<MyError> : tindervox::util::DisplayFormatter<MyError> {};
namespace tindervox::util {
template <DisplayableError E>
struct DisplayFormatter : fmt::formatter<std::string_view> {
    auto format(const E& e, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(display(e), ctx);
    }
};
}  // namespace tindervox::util
