// VariantValue: the common body of errors and records that hold one of several small structs. A
// type derives from it, inherits its constructors and adds its own display text.
#pragma once

#include <type_traits>
#include <utility>
#include <variant>

namespace tindervox::util {

template <class... Alternatives>
class VariantValue {
public:
    using Value = std::variant<Alternatives...>;

    template <class T>
        requires std::is_constructible_v<Value, T&&>
    VariantValue(T&& value) : value_(std::forward<T>(value)) {}  // NOLINT: implicit by design

    [[nodiscard]] const Value& value() const noexcept { return value_; }
    template <class T>
    [[nodiscard]] bool is() const noexcept {
        return std::holds_alternative<T>(value_);
    }
    template <class T>
    [[nodiscard]] const T* get_if() const noexcept {
        return std::get_if<T>(&value_);
    }
    // For taking a move-only part out of a value its holder is about to drop.
    template <class T>
    [[nodiscard]] T* get_if() noexcept {
        return std::get_if<T>(&value_);
    }

    friend bool operator==(const VariantValue&, const VariantValue&) = default;

private:
    Value value_;
};

}  // namespace tindervox::util
