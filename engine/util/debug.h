// Debug forms: the one way every layer renders values inside error and diagnostic texts — ids as
// `StemId(3)`, text quoted and escaped, optionals as `Some(...)`/`None`, records as
// `Name { field: value, ... }` and lists as `[a, b]`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace tindervox::util {

// Quotes text and escapes `"`, `\`, tab, CR, LF, NUL and other control characters, C0 and C1 alike
// (`\u{1b}`, `\u{85}`).
// Bytes that are not valid UTF-8 are rendered as `\x..` so the result is always valid UTF-8.
[[nodiscard]] std::string debug_quote(std::string_view text);

// `Name(value)`: the debug form of a numeric identifier.
template <class N>
[[nodiscard]] std::string debug_id(std::string_view type_name, N value) {
    return fmt::format("{}({})", type_name, value);
}

// `Some(<inner>)` or `None`, where the inner value is already rendered.
[[nodiscard]] std::string debug_some(std::string_view rendered);
[[nodiscard]] inline std::string debug_none() { return "None"; }

template <class T, class F>
[[nodiscard]] std::string debug_optional(const std::optional<T>& value, F&& render) {
    return value ? debug_some(render(*value)) : debug_none();
}

// An optional text renders as `Some("...")` / `None`.
[[nodiscard]] std::string debug_optional_text(const std::optional<std::string>& value);

// Builds `Name { a: 1, b: "x" }`; a record without fields renders as `Name`.
class DebugStruct {
public:
    explicit DebugStruct(std::string_view name);
    DebugStruct& field(std::string_view name, std::string_view rendered);
    [[nodiscard]] std::string finish() const;

private:
    std::string out_;
    bool has_fields_ = false;
};

// Builds `Name(a, b)` for tuple-like variants.
class DebugTuple {
public:
    explicit DebugTuple(std::string_view name);
    DebugTuple& field(std::string_view rendered);
    [[nodiscard]] std::string finish() const;

private:
    std::string out_;
    bool has_fields_ = false;
};

// Builds `[a, b]`.
class DebugList {
public:
    DebugList& entry(std::string_view rendered);
    [[nodiscard]] std::string finish() const;

private:
    std::string out_ = "[";
    bool has_entries_ = false;
};

}  // namespace tindervox::util
