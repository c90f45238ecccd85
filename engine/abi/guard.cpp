// The fault point that lets tests raise an internal failure inside an operation.
#include "engine/abi/guard.h"

#include <atomic>
#include <stdexcept>

namespace tindervox::abi {
namespace {
std::atomic<bool> fault_armed{false};
}  // namespace

void fault_point() {
    if (fault_armed.load(std::memory_order_relaxed) && fault_armed.exchange(false, std::memory_order_acq_rel)) {
        throw std::runtime_error("internal fault raised by a test");
    }
}

namespace testing {
void arm_internal_fault() noexcept { fault_armed.store(true, std::memory_order_release); }
}  // namespace testing

}  // namespace tindervox::abi
