// Text forms of the model's small enumerations: each enumeration lists, once and in variant order,
// the lower-case hyphenated text hosts use ("drop-newest") beside its variant name ("DropNewest"),
// which is its debug form. `to_text`, `parse` and `debug_form` are derived from that one table.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>

namespace tindervox::graph {

template <class E>
struct EnumName {
    E value;
    std::string_view text;
    std::string_view name;
};

// An enumeration takes part by declaring, next to itself, an ADL-visible
// `constexpr std::span<const EnumName<E>> enum_names(E)` whose entries are in variant order.
template <class E>
concept NamedEnum = std::is_enum_v<E> && requires(E e) {
    { enum_names(e) } -> std::convertible_to<std::span<const EnumName<E>>>;
};

namespace detail {
template <NamedEnum E>
constexpr const EnumName<E>* find_name(E value) noexcept {
    const auto names = enum_names(value);
    const auto index = static_cast<std::size_t>(value);
    // Values forged from out-of-range integers (at the C boundary) have no entry.
    if (index < names.size() && names[index].value == value) return &names[index];
    return nullptr;
}
}  // namespace detail

// The host-facing text form; "invalid" for a value outside the enumeration.
template <NamedEnum E>
[[nodiscard]] constexpr std::string_view to_text(E value) noexcept {
    const auto* entry = detail::find_name(value);
    return entry ? entry->text : std::string_view("invalid");
}

// The variant name, as debug forms and compiler diagnostics print it.
template <NamedEnum E>
[[nodiscard]] constexpr std::string_view debug_form(E value) noexcept {
    const auto* entry = detail::find_name(value);
    return entry ? entry->name : std::string_view("Invalid");
}

// The value whose text form is exactly `text` (case-sensitive, no trimming).
template <NamedEnum E>
[[nodiscard]] constexpr std::optional<E> parse(std::string_view text) noexcept {
    for (const auto& entry : enum_names(E{})) {
        if (entry.text == text) return entry.value;
    }
    return std::nullopt;
}

}  // namespace tindervox::graph
