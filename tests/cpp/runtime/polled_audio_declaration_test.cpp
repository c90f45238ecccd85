// Declaring polled-audio endpoints on the session draft: each call is one more connector endpoint
// under the pair the engine registers the polled-audio driver for.
#include "engine/model/session/declaration/session.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace tindervox::session::declaration::draft {
namespace {

TEST(SessionPolledAudio, DeclaresConnectorEndpoints) {
    const Session session = Session::create().value();
    const auto first = session.polled_audio();
    const auto second = session.polled_audio();
    ASSERT_TRUE(first);
    ASSERT_TRUE(second);
    // Connector and endpoint ids both start at 1 and advance with each declaration, so repeated
    // calls add endpoints instead of returning the first one again.
    EXPECT_EQ(first->connector_id, 1U);
    EXPECT_EQ(second->connector_id, 2U);
    EXPECT_EQ(first->endpoint_id, graph::EndpointId(1));
    EXPECT_EQ(second->endpoint_id, graph::EndpointId(2));
    EXPECT_EQ(first->session_id, session.session_id());

    auto draft = session.shared()->lock().value();
    ASSERT_EQ(draft->endpoints.size(), 2U);
    // Both entries carry the same node type and operator id, with empty configuration and no route
    // settings. Nothing but their ids tells them apart.
    for (const auto& declared : draft->endpoints) {
        EXPECT_EQ(declared.node_type_id.text(), "endpoint.connector.external");
        EXPECT_EQ(declared.operator_id, "io.tindervox.endpoint.polled-audio.v1");
        EXPECT_TRUE(declared.configuration.empty());
        EXPECT_EQ(declared.route_settings, std::nullopt);
    }
}

TEST(SessionPolledAudio, AFrozenDraftRefusesIt) {
    const Session session = Session::create().value();
    // Only the effect of freezing matters here, so its result is discarded explicitly. The later
    // declaration must fail with an error naming the session.
    static_cast<void>(session.freeze());
    const auto refused = session.polled_audio();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), fmt::format("session draft {} is already frozen", session.session_id()));
}

}  // namespace
}  // namespace tindervox::session::declaration::draft
