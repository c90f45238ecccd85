// The per-thread Parker that a consumer of signal edges sleeps on, and the edges' wake-up slot.
#pragma once

#include <memory>

#include "engine/util/parker.h"
#include "engine/util/wakeup_slot.h"

namespace tindervox::runtime::typed {

// The calling thread's own Parker, made on its first use on that thread. A consumer that waits on
// signal edges parks on it; edges it registered with unpark it. Shared so that an edge may outlive
// the thread.
[[nodiscard]] const std::shared_ptr<util::Parker>& current_thread_parker();

using util::WakeupSlot;

}  // namespace tindervox::runtime::typed
