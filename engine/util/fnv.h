// FNV-1a 64-bit hashing: source ids and file checksums are defined by it, so the constants are fixed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace tindervox::util {

inline constexpr std::uint64_t fnv1a64_offset_basis = 0xcbf29ce484222325ULL;
inline constexpr std::uint64_t fnv1a64_prime = 0x100000001b3ULL;

// Incremental form, for checksums of data written in pieces.
class Fnv1a64 {
public:
    constexpr void update(std::string_view bytes) noexcept {
        for (char c : bytes) step(static_cast<unsigned char>(c));
    }
    constexpr void update(std::span<const std::byte> bytes) noexcept {
        for (std::byte b : bytes) step(static_cast<unsigned char>(b));
    }
    constexpr void update_byte(unsigned char b) noexcept { step(b); }
    [[nodiscard]] constexpr std::uint64_t value() const noexcept { return hash_; }

private:
    constexpr void step(unsigned char b) noexcept {
        hash_ ^= b;
        hash_ *= fnv1a64_prime;
    }
    std::uint64_t hash_ = fnv1a64_offset_basis;
};

[[nodiscard]] constexpr std::uint64_t fnv1a64(std::string_view bytes) noexcept {
    Fnv1a64 h;
    h.update(bytes);
    return h.value();
}

}  // namespace tindervox::util
