// The result of one call into an asynchronous operator: either ready at once (operators that finish
// synchronously, such as those written in Python or C, never touch the executor) or pending as an
// awaitable that the operator host runs on its single executor thread.
#pragma once

#include <cstddef>
#include <utility>
#include <variant>

#include <asio/awaitable.hpp>

namespace tindervox::graph::operators {

template <class T>
class [[nodiscard]] AsyncCall {
public:
    using value_type = T;

    [[nodiscard]] static AsyncCall ready(T value) {
        return AsyncCall(std::in_place_index<0>, std::move(value));
    }
    // `work` may refer to the node that made it: the caller keeps the node alive until the work has
    // completed or been dropped.
    [[nodiscard]] static AsyncCall pending(asio::awaitable<T> work) {
        return AsyncCall(std::in_place_index<1>, std::move(work));
    }

    [[nodiscard]] bool is_ready() const noexcept { return state_.index() == 0; }

    // The result of a ready call; the caller checks `is_ready` first.
    [[nodiscard]] T take_ready() && { return std::move(std::get<0>(state_)); }
    // The work of a pending call; the caller checks `is_ready` first.
    [[nodiscard]] asio::awaitable<T> take_pending() && { return std::move(std::get<1>(state_)); }

private:
    template <std::size_t I, class V>
    AsyncCall(std::in_place_index_t<I> index, V&& value) : state_(index, std::forward<V>(value)) {}

    std::variant<T, asio::awaitable<T>> state_;
};

// Awaits a call of either kind, so that a host can treat every call alike inside its coroutines; a
// ready call completes without suspending.
template <class T>
[[nodiscard]] asio::awaitable<T> into_awaitable(AsyncCall<T> call) {
    if (call.is_ready()) co_return std::move(call).take_ready();
    co_return co_await std::move(call).take_pending();
}

}  // namespace tindervox::graph::operators
