// Name resolution bounded by the startup deadline: the caller never waits past it, and the
// resolver thread is left to finish on its own.
#include "engine/relay/rtc/name_resolver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <thread>

#include "engine/util/named_thread.h"
#include "relay_test_support.h"

namespace tindervox_relay::rtc {
namespace {

using namespace std::chrono_literals;
using Addresses = std::expected<std::vector<SocketAddress>, std::string>;

bool resolver_alive() {
    const auto names = tindervox::util::live_thread_names();
    return std::find(names.begin(), names.end(), resolver_thread_name) != names.end();
}

// What a loaded machine may add to a deadline before the waiting call has returned (we have seen
// a second on two cores shared with four busy loops).
constexpr auto deadline_margin = 2s;

// The resolver takes 5 s: a caller that waited for it instead of its 300 ms deadline would take
// longer than the deadline and its margin.
TEST(ResolveBeforeDeadline, ASlowResolverFailsAtTheDeadlineAndFinishesLater) {
    const NameResolver slow = [](const std::string&) -> Addresses {
        std::this_thread::sleep_for(5000ms);
        return std::vector<SocketAddress>{SocketAddress::ipv4({127, 0, 0, 1}, 1)};
    };
    const auto start = Clock::now();
    const auto resolved = resolve_before_deadline("relay.example.test:443", start + 300ms, slow);
    const auto waited = Clock::now() - start;
    ASSERT_FALSE(resolved);
    EXPECT_EQ(resolved.error(), "relay name resolution exceeded its startup deadline");
    EXPECT_GE(waited, 300ms);
    EXPECT_LT(waited, 300ms + deadline_margin);
    EXPECT_TRUE(resolver_alive()) << "the resolver thread is still resolving";
    EXPECT_TRUE(testing::eventually([] { return !resolver_alive(); })) << "the resolver thread ends on its own";
}

TEST(ResolveBeforeDeadline, OutcomesOfTheResolver) {
    struct Case {
        std::string_view what;
        NameResolver resolver;
        std::expected<std::size_t, std::string> outcome;
    };
    const Case cases[] = {
        {"addresses", [](const std::string&) -> Addresses {
             return std::vector<SocketAddress>{SocketAddress::ipv4({10, 0, 0, 1}, 1), SocketAddress::ipv4({10, 0, 0, 2}, 1)};
         },
         2U},
        {"empty list", [](const std::string&) -> Addresses { return std::vector<SocketAddress>{}; },
         std::unexpected(std::string("relay name resolved to no addresses"))},
        {"resolver error", [](const std::string&) -> Addresses { return std::unexpected(std::string("no such host")); },
         std::unexpected(std::string("no such host"))},
        {"no result", [](const std::string&) -> Addresses { throw std::runtime_error("resolver broke"); },
         std::unexpected(std::string("relay name resolver exited without a result"))},
    };
    for (const auto& c : cases) {
        const auto resolved = resolve_before_deadline("relay.example.test:443", Clock::now() + 5s, c.resolver);
        ASSERT_EQ(resolved.has_value(), c.outcome.has_value()) << c.what;
        if (resolved) {
            EXPECT_EQ(resolved->size(), *c.outcome) << c.what;
        } else {
            EXPECT_EQ(resolved.error(), c.outcome.error()) << c.what;
        }
    }
}

TEST(ResolveBeforeDeadline, APassedDeadlineStartsNoThread) {
    bool called = false;
    const NameResolver resolver = [&called](const std::string&) -> Addresses {
        called = true;
        return std::vector<SocketAddress>{};
    };
    const auto resolved = resolve_before_deadline("relay.example.test:443", Clock::now() - 1ms, resolver);
    ASSERT_FALSE(resolved);
    EXPECT_EQ(resolved.error(), "relay name resolution exceeded its startup deadline");
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(called);
}

TEST(ResolveBeforeDeadline, TheSystemResolverReadsNumericAddresses) {
    for (const std::string text : {"127.0.0.1:80", "[::1]:443"}) {
        const auto resolved = resolve_before_deadline(text, Clock::now() + 5s);
        ASSERT_TRUE(resolved) << text << ": " << resolved.error();
        ASSERT_EQ(resolved->size(), 1U) << text;
        EXPECT_EQ(resolved->front().to_string(), text);
    }
}

}  // namespace
}  // namespace tindervox_relay::rtc
