// The argument checks every exported function runs before it touches any state: pointers (NULL,
// then alignment), then the versioned header of input structures. Also the two copies that cross
// the boundary: an input structure is read up to the size this library knows and no further, and an
// output record is built whole in a zeroed local and copied out once, so its padding is zero and the
// caller's memory stays untouched on failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "engine/abi/status.h"
#include "include/tindervox/conventions.h"

namespace tindervox::abi {

// What one input structure accepts: minors up to `newest_minor`, sizes from `min_size` up.
struct InputRule {
    std::uint16_t newest_minor;
    std::uint32_t min_size;
};

[[nodiscard]] inline bool is_aligned(const void* pointer, std::size_t alignment) noexcept {
    return reinterpret_cast<std::uintptr_t>(pointer) % alignment == 0;
}

[[nodiscard]] inline AbiResult<void> check_pointer(const void* pointer, std::size_t alignment) noexcept {
    if (pointer == nullptr) return util::fail(ErrorKind::NullPointer);
    if (!is_aligned(pointer, alignment)) return util::fail(ErrorKind::MisalignedPointer);
    return {};
}

[[nodiscard]] constexpr AbiResult<void> check_version(std::uint32_t major, std::uint16_t minor,
                                                      std::uint32_t struct_size, InputRule rule) noexcept {
    if (major != 1) return util::fail(ErrorKind::UnsupportedAbiMajor);
    if (minor > rule.newest_minor) return util::fail(ErrorKind::UnsupportedAbiMinor);
    if (struct_size < rule.min_size) return util::fail(ErrorKind::InvalidStructSize);
    return {};
}

// The header of an input structure whose pointer already passed check_pointer.
template <class T>
[[nodiscard]] AbiResult<void> check_header(const T* input, InputRule rule) noexcept {
    TdvAbiVersion header;
    std::memcpy(&header, input, sizeof header);
    return check_version(header.abi_major, header.abi_minor, header.struct_size, rule);
}

// A copy of the part of an input structure this library knows; only after check_header passed, so
// struct_size covers it.
template <class T>
[[nodiscard]] T read_input(const T* input) noexcept {
    static_assert(std::is_trivially_copyable_v<T>);
    T local;
    std::memcpy(&local, input, sizeof local);
    return local;
}

template <class T>
void write_out(T* out, const T& record) noexcept {
    static_assert(std::is_trivially_copyable_v<T>);
    std::memcpy(out, &record, sizeof record);
}

}  // namespace tindervox::abi
