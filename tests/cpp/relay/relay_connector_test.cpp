// The relay connector on facade sessions: one connector's registrations share one receipt
// registry, and a second relay connector on the same session is refused.
#include "engine/relay/connector/relay_connector.h"

#include <gtest/gtest.h>

#include "engine/session_engine/session.h"

namespace tindervox_relay::connector {
namespace {

TEST(RelayConnector, RegistrationsShareOneRegistry) {
    auto relay = RelayConnector::create();
    ASSERT_TRUE(relay);
    const auto one = tindervox::SessionBuilder{}.build();
    const auto two = tindervox::SessionBuilder{}.build();
    auto on_one = relay->register_on(one);
    auto on_two = relay->register_on(two);
    ASSERT_TRUE(on_one) << on_one.error().to_string();
    ASSERT_TRUE(on_two) << on_two.error().to_string();
    EXPECT_EQ(relay->factory()->receipt_capacity(), 64u);
    // Both sessions' endpoint factories hold this connector's one factory, and with it its registry.
    EXPECT_EQ(relay->factory().use_count(), 3);

    auto again = relay->register_on(one);
    ASSERT_FALSE(again);
    EXPECT_TRUE(std::holds_alternative<relay_connector_build_error::Registration>(again.error().value()))
        << again.error().to_string();
    // The refusal left the first registration in place: a fresh connector is refused too.
    auto other = RelayConnector::create();
    ASSERT_TRUE(other);
    EXPECT_FALSE(other->register_on(one));
}

}  // namespace
}  // namespace tindervox_relay::connector
