// Blocking frame reader and writer over a sidecar's pipes. Each call can also watch a stop
// descriptor: once that becomes readable, a waiting read or write gives up with "channel is
// closed", so a pipe held open by someone else never pins the thread that uses it. A read can
// also watch an exit descriptor (readable once the writing process has exited): with nothing left
// in the pipe it then ends like the end of the stream, whoever else still holds the pipe open.
#pragma once

#include <cstdint>
#include <span>

#include "engine/runtime/sidecar/sidecar_host_error.h"
#include "engine/runtime/sidecar/sidecar_protocol.h"
#include "engine/util/result.h"

namespace tindervox::runtime::sidecar {

// No stop descriptor: wait as long as the pipe needs.
inline constexpr int kNoStopFd = -1;

// Fills `buffer` completely. The end of the stream before it is full (even before its first byte)
// is UnexpectedEof; other read failures are IoFailed with the system's text.
[[nodiscard]] util::Result<void, SidecarHostError> read_exact_or_eof(
    int fd, std::span<std::uint8_t> buffer, int stop_fd = kNoStopFd, int exit_fd = kNoStopFd);

// Reads one length-prefixed frame and decodes it. A length above the frame bound of `limits` is
// refused (FrameTooLarge) before the body is read or any room for it is allocated.
[[nodiscard]] util::Result<SidecarMessage, SidecarHostError> read_message(
    int fd, const SidecarLimits& limits, int stop_fd = kNoStopFd, int exit_fd = kNoStopFd);

// Encodes and writes one whole frame: the 4-byte length, then the body. On a non-blocking `fd` the
// wait for room in the pipe also watches `stop_fd`. The caller keeps SIGPIPE from killing the
// process (a closed reader then shows as IoFailed "Broken pipe").
[[nodiscard]] util::Result<void, SidecarHostError> write_message(
    int fd, const SidecarMessage& message, const SidecarLimits& limits, int stop_fd = kNoStopFd);

}  // namespace tindervox::runtime::sidecar
