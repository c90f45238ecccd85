/*
 * Keeps a per-thread chain of cancellation scopes; ending one restores the scope outside it, so
 * scopes must end in reverse order on the thread that made them.
 */
#include "engine/util/cancellation_scope.h"

namespace tindervox::util {

namespace {
thread_local const CancellationScope* innermost_scope = nullptr;
}  // namespace

CancellationScope::CancellationScope(std::shared_ptr<const std::atomic<bool>> flag) noexcept
    : flag_(std::move(flag)), outer_(innermost_scope) {
    innermost_scope = this;
}

CancellationScope::~CancellationScope() {
    innermost_scope = outer_;
}

bool cancellation_requested() noexcept {
    const CancellationScope* scope = innermost_scope;
    // An inner scope with a null flag hides a set outer one.
    return scope != nullptr && scope->flag_ != nullptr && scope->flag_->load(std::memory_order_acquire);
}

}  // namespace tindervox::util
