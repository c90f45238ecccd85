// The idle wait of the operator worker: a timer that a notification cuts short.
#include "engine/runtime/operators/race.h"

namespace tindervox::runtime::operators {

asio::awaitable<bool> wait_notified_until(std::chrono::steady_clock::time_point deadline, Notification& notification) {
    if (notification.take_permit()) co_return true;
    asio::steady_timer waker(co_await asio::this_coro::executor, deadline);
    bool notified = false;
    Notification::Registration registration(&notification, waker, notified);
    asio::error_code ignored;
    co_await waker.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    co_return notified;
}

}  // namespace tindervox::runtime::operators
