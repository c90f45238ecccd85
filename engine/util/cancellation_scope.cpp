#include "engine/util/cancellation_scope.h"

namespace tindervox::util {

namespace {
thread_local const CancellationScope* innermost_scope = nullptr;
thread_local const std::atomic<bool>* innermost_flag = nullptr;
}  // namespace

CancellationScope::CancellationScope(std::shared_ptr<const std::atomic<bool>> flag) noexcept
    : flag_(std::move(flag)), outer_(innermost_scope) {
    innermost_scope = this;
    innermost_flag = flag_.get();
}

CancellationScope::~CancellationScope() {
    innermost_scope = outer_;
    innermost_flag = outer_ != nullptr ? outer_->flag_.get() : nullptr;
}

bool cancellation_requested() noexcept {
    return innermost_flag != nullptr && innermost_flag->load(std::memory_order_acquire);
}

}  // namespace tindervox::util
