// The C interface's status codes and the fifteen error kinds an operation yields internally; one
// fixed table turns a kind into its code. INTERNAL_PANIC has no kind: only the guard produces it.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include <fmt/format.h>

#include "engine/util/result.h"
#include "include/tindervox/conventions.h"

namespace tindervox::abi {

enum class ErrorKind : std::uint8_t {
    NullPointer,
    UnsupportedAbiMajor,
    UnsupportedAbiMinor,
    InvalidStructSize,
    InvalidHandle,
    StaleHandle,
    HandleTableFull,
    MisalignedPointer,
    InvalidArgument,
    ForeignEpoch,
    InvalidState,
    NotReady,
    OperationFailed,
    Closed,
    OutOfRange,
};

inline constexpr std::array<std::uint32_t, 15> status_code_of_kind{
    TDV_STATUS_NULL_POINTER,    TDV_STATUS_UNSUPPORTED_ABI_MAJOR, TDV_STATUS_UNSUPPORTED_ABI_MINOR,
    TDV_STATUS_INVALID_STRUCT_SIZE, TDV_STATUS_INVALID_HANDLE,   TDV_STATUS_STALE_HANDLE,
    TDV_STATUS_HANDLE_TABLE_FULL,   TDV_STATUS_MISALIGNED_POINTER, TDV_STATUS_INVALID_ARGUMENT,
    TDV_STATUS_FOREIGN_EPOCH,       TDV_STATUS_INVALID_STATE,     TDV_STATUS_NOT_READY,
    TDV_STATUS_OPERATION_FAILED,    TDV_STATUS_CLOSED,            TDV_STATUS_OUT_OF_RANGE,
};

[[nodiscard]] constexpr TdvSessionStatus status_code(ErrorKind kind) noexcept {
    return status_code_of_kind[static_cast<std::size_t>(kind)];
}

// The status's name as the header spells it, e.g. "STALE_HANDLE".
[[nodiscard]] std::string_view to_string(ErrorKind kind) noexcept;

template <class T>
using AbiResult = util::Result<T, ErrorKind>;

[[nodiscard]] constexpr TdvSessionStatus status_of(const AbiResult<void>& result) noexcept {
    return result ? TdvSessionStatus{TDV_STATUS_OK} : status_code(result.error());
}

}  // namespace tindervox::abi

template <>
struct fmt::formatter<tindervox::abi::ErrorKind> : tindervox::util::DisplayFormatter<tindervox::abi::ErrorKind> {};
