// The smallest shared vocabulary of the engine: numeric ids of graph elements and declared streams,
// node type ids, signal roles and schema references, platforms, and the portable contract id rule.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "engine/model/graph/enum_text.h"
#include "engine/util/debug.h"

namespace tindervox::graph {

// A numeric identifier: one unsigned integer with a type of its own so that ids of different kinds
// never mix. Ordered by number; its debug form is `Name(n)`.
template <class Tag, class Rep>
class Identifier {
public:
    using rep_type = Rep;

    constexpr Identifier() noexcept = default;
    constexpr explicit Identifier(Rep value) noexcept : value_(value) {}

    [[nodiscard]] constexpr Rep value() const noexcept { return value_; }

    friend constexpr bool operator==(Identifier, Identifier) noexcept = default;
    friend constexpr std::strong_ordering operator<=>(Identifier, Identifier) noexcept = default;

private:
    Rep value_ = 0;
};

template <class Tag, class Rep>
[[nodiscard]] std::string debug_form(Identifier<Tag, Rep> id) {
    return util::debug_id(Tag::name, id.value());
}

struct NodeIdTag { static constexpr std::string_view name = "NodeId"; };
struct EdgeIdTag { static constexpr std::string_view name = "EdgeId"; };
struct StemIdTag { static constexpr std::string_view name = "StemId"; };
struct RouteIdTag { static constexpr std::string_view name = "RouteId"; };
struct EndpointIdTag { static constexpr std::string_view name = "EndpointId"; };
struct SourceInstanceIdTag { static constexpr std::string_view name = "SourceInstanceId"; };
struct OperatorInstanceIdTag { static constexpr std::string_view name = "OperatorInstanceId"; };

// A node and an edge of the compiled graph.
using NodeId = Identifier<NodeIdTag, std::uint32_t>;
using EdgeId = Identifier<EdgeIdTag, std::uint32_t>;
// Declared items of a session draft.
using StemId = Identifier<StemIdTag, std::uint64_t>;
using RouteId = Identifier<RouteIdTag, std::uint64_t>;
using EndpointId = Identifier<EndpointIdTag, std::uint64_t>;
using SourceInstanceId = Identifier<SourceInstanceIdTag, std::uint64_t>;
using OperatorInstanceId = Identifier<OperatorInstanceIdTag, std::uint64_t>;

// The name of a node type. Copies share one immutable allocation, because descriptors, graph nodes
// and diagnostics all hold the same few names. Built from any text without validation; descriptors
// refuse blank ones.
class NodeTypeId {
public:
    NodeTypeId() noexcept = default;
    explicit NodeTypeId(std::string_view text);

    [[nodiscard]] std::string_view text() const noexcept {
        return text_ ? std::string_view(*text_) : std::string_view();
    }

    friend bool operator==(const NodeTypeId& a, const NodeTypeId& b) noexcept { return a.text() == b.text(); }
    friend std::strong_ordering operator<=>(const NodeTypeId& a, const NodeTypeId& b) noexcept {
        return a.text() <=> b.text();
    }

private:
    std::shared_ptr<const std::string> text_;
};

// The display form is the text itself; the debug form quotes it: NodeTypeId("transform.mono_mix").
[[nodiscard]] std::string to_string(const NodeTypeId& id);
[[nodiscard]] std::string debug_form(const NodeTypeId& id);

// Text that is either a static literal (shared, never copied) or an owned copy. Built-in
// descriptors use literals; host-declared roles and ids are copied in. Copies of owned text are deep.
class SignalText {
public:
    constexpr SignalText() noexcept = default;
    explicit SignalText(std::string_view text) : storage_(std::string(text)) {}
    // `text` must outlive every copy: pass string literals only.
    [[nodiscard]] static constexpr SignalText from_static(std::string_view text) noexcept {
        return SignalText(std::in_place_type<std::string_view>, text);
    }

    [[nodiscard]] std::string_view text() const noexcept {
        if (const auto* owned = std::get_if<std::string>(&storage_)) return *owned;
        return std::get<std::string_view>(storage_);
    }
    [[nodiscard]] bool is_static() const noexcept { return std::holds_alternative<std::string_view>(storage_); }

    friend bool operator==(const SignalText& a, const SignalText& b) noexcept { return a.text() == b.text(); }

private:
    constexpr SignalText(std::in_place_type_t<std::string_view> tag, std::string_view text) noexcept
        : storage_(tag, text) {}

    std::variant<std::string_view, std::string> storage_;
};

// A free text held like `SignalText` whose debug form is `Name("text")`.
template <class Tag>
class NamedText {
public:
    constexpr NamedText() noexcept = default;
    explicit NamedText(std::string_view text) : text_(text) {}
    [[nodiscard]] static constexpr NamedText from_static(std::string_view text) noexcept {
        return NamedText(SignalText::from_static(text));
    }

    [[nodiscard]] std::string_view text() const noexcept { return text_.text(); }
    [[nodiscard]] bool is_static() const noexcept { return text_.is_static(); }

    friend bool operator==(const NamedText&, const NamedText&) noexcept = default;

private:
    constexpr explicit NamedText(SignalText text) noexcept : text_(std::move(text)) {}

    SignalText text_;
};

template <class Tag>
[[nodiscard]] std::string debug_form(const NamedText<Tag>& value) {
    return util::DebugTuple(Tag::name).field(util::debug_quote(value.text())).finish();
}

struct SemanticRoleTag { static constexpr std::string_view name = "SemanticRole"; };
struct SchemaRefTag { static constexpr std::string_view name = "SchemaRef"; };

// The role of a signal within its class, chosen by the declaring party; unvalidated until a
// `SignalSpec` is validated.
using SemanticRole = NamedText<SemanticRoleTag>;
// A reference to the schema of a payload.
using SchemaRef = NamedText<SchemaRefTag>;

// The platforms a capture source identity can name.
enum class Platform : std::uint8_t { Macos, Windows, Linux, Ios, Android, Web, Unknown };

inline constexpr EnumName<Platform> platform_names[] = {
    {Platform::Macos, "macos", "Macos"},     {Platform::Windows, "windows", "Windows"},
    {Platform::Linux, "linux", "Linux"},     {Platform::Ios, "ios", "Ios"},
    {Platform::Android, "android", "Android"}, {Platform::Web, "web", "Web"},
    {Platform::Unknown, "unknown", "Unknown"},
};
constexpr std::span<const EnumName<Platform>> enum_names(Platform) noexcept { return platform_names; }

// A portable contract id such as "io.tindervox.source.pcm.v1": 1 to 255 ASCII bytes; at least three
// dotted segments of lower-case letters, digits and single inner hyphens, each starting with a letter
// and ending with a letter or digit; then a version segment "v" plus a number without leading zero.
[[nodiscard]] bool is_portable_contract_id(std::string_view text) noexcept;

}  // namespace tindervox::graph

template <class Tag, class Rep>
struct std::hash<tindervox::graph::Identifier<Tag, Rep>> {
    std::size_t operator()(tindervox::graph::Identifier<Tag, Rep> id) const noexcept {
        return std::hash<Rep>{}(id.value());
    }
};

template <>
struct std::hash<tindervox::graph::NodeTypeId> {
    std::size_t operator()(const tindervox::graph::NodeTypeId& id) const noexcept {
        return std::hash<std::string_view>{}(id.text());
    }
};

// Ids format as their debug form (`StemId(3)`), the way error texts print them; use `.value()` where
// a text wants the bare number.
template <class Tag, class Rep>
struct fmt::formatter<tindervox::graph::Identifier<Tag, Rep>> : fmt::formatter<std::string_view> {
    auto format(tindervox::graph::Identifier<Tag, Rep> id, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(debug_form(id), ctx);
    }
};

// A node type id formats as its text.
template <>
struct fmt::formatter<tindervox::graph::NodeTypeId> : fmt::formatter<std::string_view> {
    auto format(const tindervox::graph::NodeTypeId& id, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(id.text(), ctx);
    }
};
