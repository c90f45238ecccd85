/*
 * Links the calls running on each thread through outer_, so that code inside a call can find its
 * cancel flag and decline.
 */
#include "engine/model/contract/operator/call_cancellation.h"

namespace tindervox::graph::operators {

namespace {

thread_local CancellableCall* running_call = nullptr;

}  // namespace

CancellableCall::CancellableCall(const std::atomic<bool>* cancel) noexcept : cancel_(cancel), outer_(running_call) {
    running_call = this;
}

// Nested calls must end innermost first, or this would restore the wrong call.
CancellableCall::~CancellableCall() { running_call = outer_; }

bool decline_if_cancelled() noexcept {
    CancellableCall* call = running_call;
    if (call == nullptr || call->cancel_ == nullptr || !call->cancel_->load(std::memory_order_acquire)) return false;
    call->declined_ = true;
    return true;
}

}  // namespace tindervox::graph::operators
