// Resolutions that finish right around their deadline, many at once: every caller gets either the
// answer or the deadline text, never a torn result, and every abandoned resolver thread ends.
#include "engine/relay/rtc/name_resolver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "engine/util/named_thread.h"
#include "relay_test_support.h"

namespace tindervox_relay::rtc {
namespace {

using namespace std::chrono_literals;

TEST(ResolveBeforeDeadlineStress, AnswersRacingTheDeadline) {
    constexpr int callers = 8;
    constexpr int rounds = 40;
    std::atomic<int> answered{0};
    std::atomic<int> timed_out{0};
    std::vector<std::thread> threads;
    for (int c = 0; c < callers; ++c) {
        threads.emplace_back([&, c] {
            for (int r = 0; r < rounds; ++r) {
                // The resolver takes 0 to 3 ms against a 1.5 ms deadline.
                const auto delay = std::chrono::microseconds(((c * rounds + r) * 37) % 3000);
                const NameResolver resolver = [delay](const std::string&)
                    -> std::expected<std::vector<SocketAddress>, std::string> {
                    std::this_thread::sleep_for(delay);
                    return std::vector<SocketAddress>{SocketAddress::ipv4({127, 0, 0, 1}, 7)};
                };
                const auto resolved = resolve_before_deadline("stress.example.test:7", Clock::now() + 1500us, resolver);
                if (resolved) {
                    EXPECT_EQ(resolved->size(), 1U);
                    EXPECT_EQ(resolved->front().port(), 7);
                    ++answered;
                } else {
                    EXPECT_EQ(resolved.error(), "relay name resolution exceeded its startup deadline");
                    ++timed_out;
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(answered + timed_out, callers * rounds);
    EXPECT_TRUE(testing::eventually([] {
        const auto names = tindervox::util::live_thread_names();
        return std::find(names.begin(), names.end(), resolver_thread_name) == names.end();
    }));
}

}  // namespace
}  // namespace tindervox_relay::rtc
