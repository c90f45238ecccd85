// The event descriptor behind WakeFd.
#include "engine/util/wake_fd.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace tindervox::util {

std::expected<WakeFd, int> WakeFd::create() {
    const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0) return std::unexpected(errno);
    return WakeFd(fd);
}

WakeFd::~WakeFd() {
    if (fd_ >= 0) ::close(fd_);
}

void WakeFd::signal() const noexcept {
    const std::uint64_t one = 1;
    // Only a counter at its maximum refuses (EAGAIN): centuries of signals away.
    while (::write(fd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

}  // namespace tindervox::util
