// The validated id of a typed-source type, such as "io.tindervox.source.pcm.v1": a portable contract
// id whose name part holds a ".source." category followed by a concrete source name.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "engine/model/graph/ids.h"
#include "engine/util/result.h"

namespace tindervox::session::extensions::source {

class SourceTypeIdError {
public:
    // In check order.
    enum class Kind : std::uint8_t {
        Empty,
        SurroundingWhitespace,
        TooLong,
        UnsupportedCharacters,
        NotPortable,
        MissingCategory,
    };

    static constexpr std::size_t max_bytes = 255;

    explicit constexpr SourceTypeIdError(Kind kind) noexcept : kind_(kind) {}
    [[nodiscard]] static constexpr SourceTypeIdError too_long(std::size_t length_bytes) noexcept {
        SourceTypeIdError error(Kind::TooLong);
        error.length_bytes_ = length_bytes;
        return error;
    }

    [[nodiscard]] constexpr Kind kind() const noexcept { return kind_; }
    // The refused length, for `TooLong`.
    [[nodiscard]] constexpr std::size_t length_bytes() const noexcept { return length_bytes_; }

    [[nodiscard]] std::string to_string() const;

    friend constexpr bool operator==(SourceTypeIdError, SourceTypeIdError) noexcept = default;

private:
    Kind kind_;
    std::size_t length_bytes_ = 0;
};

// Whether the part before the final '.' holds ".source." (its last occurrence) with at least two
// segments before it and a non-empty concrete source name after it.
[[nodiscard]] bool has_source_category(std::string_view text) noexcept;

class SourceTypeId {
public:
    // Checks, in order: not empty, no surrounding white space, at most 255 bytes, ASCII only, a
    // portable contract id, a source category.
    [[nodiscard]] static util::Result<SourceTypeId, SourceTypeIdError> create(std::string_view text);

    [[nodiscard]] std::string_view text() const noexcept { return text_; }
    // The node type under which the source type appears in the graph.
    [[nodiscard]] graph::NodeTypeId node_type_id() const { return graph::NodeTypeId(text_); }

    friend bool operator==(const SourceTypeId&, const SourceTypeId&) = default;
    friend std::strong_ordering operator<=>(const SourceTypeId& a, const SourceTypeId& b) noexcept {
        return a.text() <=> b.text();
    }

private:
    explicit SourceTypeId(std::string text) : text_(std::move(text)) {}

    std::string text_;
};

// Orders ids by their text and lets ordered maps keyed by `SourceTypeId` be searched with plain text.
struct SourceTypeIdLess {
    using is_transparent = void;
    bool operator()(const SourceTypeId& a, const SourceTypeId& b) const noexcept { return a.text() < b.text(); }
    bool operator()(const SourceTypeId& a, std::string_view b) const noexcept { return a.text() < b; }
    bool operator()(std::string_view a, const SourceTypeId& b) const noexcept { return a < b.text(); }
};

}  // namespace tindervox::session::extensions::source

template <>
struct std::hash<tindervox::session::extensions::source::SourceTypeId> {
    std::size_t operator()(const tindervox::session::extensions::source::SourceTypeId& id) const noexcept {
        return std::hash<std::string_view>{}(id.text());
    }
};

// An id formats as its text.
template <>
struct fmt::formatter<tindervox::session::extensions::source::SourceTypeId> : fmt::formatter<std::string_view> {
    auto format(const tindervox::session::extensions::source::SourceTypeId& id, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(id.text(), ctx);
    }
};

template <>
struct fmt::formatter<tindervox::session::extensions::source::SourceTypeIdError>
    : tindervox::util::DisplayFormatter<tindervox::session::extensions::source::SourceTypeIdError> {};
