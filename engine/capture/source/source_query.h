// SourceQuery: how hosts filter the discovered capture sources (any, by application text, by kind,
// by exact stable key, or the ones playing).
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "engine/capture/source/capture_source.h"

namespace tindervox::capture::query {

class SourceQuery {
public:
    struct Any {
        friend bool operator==(const Any&, const Any&) = default;
    };
    // Case-insensitive (full Unicode lower-casing) containment in the application id, else the name.
    struct Application {
        std::string text;
        friend bool operator==(const Application&, const Application&) = default;
    };
    struct Kind {
        identity::SourceKind kind = identity::SourceKind::Application;
        friend bool operator==(const Kind&, const Kind&) = default;
    };
    // Byte-exact.
    struct StableKey {
        std::string key;
        friend bool operator==(const StableKey&, const StableKey&) = default;
    };
    struct Playing {
        friend bool operator==(const Playing&, const Playing&) = default;
    };

    using Variant = std::variant<Any, Application, Kind, StableKey, Playing>;

    template <class V>
        requires std::is_constructible_v<Variant, V&&>
    SourceQuery(V&& variant) : variant_(std::forward<V>(variant)) {}  // implicit: each alternative is a query

    [[nodiscard]] const Variant& variant() const noexcept { return variant_; }

    [[nodiscard]] bool matches(const identity::CaptureSource& source) const;

    friend bool operator==(const SourceQuery&, const SourceQuery&) = default;

private:
    Variant variant_;
};

// Copies of the matching sources, in their order.
[[nodiscard]] std::vector<identity::CaptureSource> resolve_query(
    const SourceQuery& query, std::span<const identity::CaptureSource> sources);

// Full Unicode lower-casing of UTF-8 text, independent of any locale; ill-formed sequences become
// U+FFFD.
[[nodiscard]] std::string unicode_lowercase(std::string_view text);

}  // namespace tindervox::capture::query
