// Names of the error kinds, for messages and test output.
#include "engine/abi/status.h"

namespace tindervox::abi {

// Turns an error kind into a fixed upper-case text. The switch has no default, so a compiler that
// warns on unhandled enumerators can point out a kind added without a name. The returned views
// refer to string literals, so callers may keep them for the life of the program.
std::string_view to_string(ErrorKind kind) noexcept {
    switch (kind) {
        case ErrorKind::NullPointer: return "NULL_POINTER";
        case ErrorKind::UnsupportedAbiMajor: return "UNSUPPORTED_ABI_MAJOR";
        case ErrorKind::UnsupportedAbiMinor: return "UNSUPPORTED_ABI_MINOR";
        case ErrorKind::InvalidStructSize: return "INVALID_STRUCT_SIZE";
        case ErrorKind::InvalidHandle: return "INVALID_HANDLE";
        case ErrorKind::StaleHandle: return "STALE_HANDLE";
        case ErrorKind::HandleTableFull: return "HANDLE_TABLE_FULL";
        case ErrorKind::MisalignedPointer: return "MISALIGNED_POINTER";
        case ErrorKind::InvalidArgument: return "INVALID_ARGUMENT";
        case ErrorKind::ForeignEpoch: return "FOREIGN_EPOCH";
        case ErrorKind::InvalidState: return "INVALID_STATE";
        case ErrorKind::NotReady: return "NOT_READY";
        case ErrorKind::OperationFailed: return "OPERATION_FAILED";
        case ErrorKind::Closed: return "CLOSED";
        case ErrorKind::OutOfRange: return "OUT_OF_RANGE";
    }
    // Reached only by a value that is no enumerator, such as 15 cast to ErrorKind.
    return "UNKNOWN";
}

}  // namespace tindervox::abi
