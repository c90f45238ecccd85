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

TEST(ConnectorStopTokenStress, ManyPollingWaitersAndALongWaiterAllSeeTheRise) {
    // The shape of a publishing worker: many threads sleep on the token for a moment between
    // looks at their inputs while one waits for the stop alone.
    constexpr int rounds = 50;
    constexpr int pollers = 16;
    for (int round = 0; round < rounds; ++round) {
        auto token = std::make_shared<ConnectorStopToken>();
        std::atomic<int> ended{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < pollers; ++i) {
            threads.emplace_back([&] {
                while (!token->wait_timeout(100us)) {
                }
                ++ended;
            });
        }
        threads.emplace_back([&] {
            if (token->wait_timeout(60s)) ++ended;
        });
        if (round % 2 == 0) std::this_thread::sleep_for(1ms);
        token->request_stop();
        for (std::thread& t : threads) t.join();
        ASSERT_EQ(ended.load(), pollers + 1) << "round " << round;
        ASSERT_TRUE(token->is_stop_requested());
    }
}

}  // namespace
}  // namespace tindervox::connector::observations
