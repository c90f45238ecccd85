// The stop token across threads: waiters woken by a raise from another thread never miss it.
#include "engine/connector/observations.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace tindervox::connector::observations {
namespace {

using namespace std::chrono_literals;

TEST(ConnectorStopTokenStress, RaisersAndWaitersLoseNoWakeUp) {
    constexpr int rounds = 300;
    constexpr int waiters = 3;
    for (int round = 0; round < rounds; ++round) {
        auto token = std::make_shared<ConnectorStopToken>();
        std::atomic<int> woken{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < waiters; ++i) {
            threads.emplace_back([&] {
                // A lost wake-up would hold a waiter for the whole minute.
                if (token->wait_timeout(60s)) ++woken;
            });
        }
        // Two raisers race: one drains, one aborts; the state ends at abort either way.
        std::thread drain([&] { token->request_stop(); });
        std::thread abort([&] {
            if (round % 2 == 0) std::this_thread::yield();
            token->request_abort();
        });
        drain.join();
        abort.join();
        for (std::thread& t : threads) t.join();
        ASSERT_EQ(woken.load(), waiters) << "round " << round;
        ASSERT_TRUE(token->is_abort_requested());
    }
}

}  // namespace
}  // namespace tindervox::connector::observations
