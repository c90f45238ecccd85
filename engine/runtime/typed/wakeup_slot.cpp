// Per-thread parkers.
#include "engine/runtime/typed/wakeup_slot.h"

namespace tindervox::runtime::typed {

// Lazily makes one parker for each calling thread; holders that may outlive the thread must copy
// the shared_ptr.
const std::shared_ptr<util::Parker>& current_thread_parker() {
    thread_local const std::shared_ptr<util::Parker> parker = std::make_shared<util::Parker>();
    return parker;
}

}  // namespace tindervox::runtime::typed
