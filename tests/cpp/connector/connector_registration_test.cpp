// Connector assembly, registration into a session's endpoint registrations (held here as the node
// and endpoint-driver registries the engine builds from them), declaration in the session's draft,
// the compiler's view of a connector endpoint's configuration, and observation lookup.
#include "engine/connector/connector.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "connector_fakes.h"
#include "engine/model/graph/node_registry.h"
#include "engine/runtime/endpoint/runtime/endpoint_driver_registry.h"

namespace tindervox::connector::testing {
namespace {

using session::declaration::draft::Session;

// One session's endpoint registrations with the three refusals of the session's own
// `register_endpoint`: state unavailable, operator id taken, node type id taken.
struct SessionRegistrations {
    // The draft supplies the session id that connectors get bound to, and tests pass this same
    // draft to declare, which refuses a draft with another id.
    Session draft = *Session::create();
    graph::NodeRegistry nodes;
    endpoint::EndpointDriverRegistry drivers;
    // A test sets this to make the next registration fail as if the session's state could not be
    // reached; it is checked before either id.
    bool unavailable = false;

    // Binds the connector to the draft's session id and hands its endpoint registration to the
    // callback below. The callback checks for refusals first and stores afterwards, so a refused
    // connector leaves both registries as they were.
    util::Result<RegisteredConnector, ConnectorRegistrationError> register_connector(Connector connector) {
        return register_connector_with(
            std::move(connector), draft.session_id(),
            [this](ConnectorEndpointRegistration registration) -> util::Result<void, ConnectorRegistrationError> {
                if (unavailable) return util::fail(ConnectorRegistrationError(registration_error::RegistrationUnavailable{}));
                // Copied out before the definition is moved into the node registry, because the
                // driver registry still needs the type id after that move.
                const graph::NodeTypeId type = registration.definition->descriptor().type_id();
                // The operator id is looked up before the node type, so a registration that
                // repeats both ids is reported as a duplicate operator id.
                if (drivers.node_type_for_operator(registration.operator_id)) {
                    return util::fail(ConnectorRegistrationError(
                        registration_error::DuplicateOperatorId{std::move(registration.operator_id)}));
                }
                if (nodes.contains(type)) {
                    return util::fail(ConnectorRegistrationError(registration_error::DuplicateNodeTypeId{type}));
                }
                // Both ids were found free above, so neither insertion is expected to fail. EXPECT
                // is used because the ASSERT macros return void, which a lambda returning a Result
                // cannot do.
                EXPECT_TRUE(nodes.register_definition(std::move(registration.definition)).has_value());
                EXPECT_TRUE(drivers
                                .register_factory(std::move(registration.operator_id), type,
                                                  std::move(registration.factory))
                                .has_value());
                return {};
            });
    }
};

// Builds a connector with a fresh factory per call, so two connectors made from one manifest share
// no scripted state. The result is unwrapped directly, so the manifest has to be one that create
// accepts.
Connector connector_of(manifest::ConnectorManifest manifest = test_manifest()) {
    return *Connector::create(std::move(manifest), std::make_shared<ScriptedFactory>());
}

TEST(ConnectorRegistration, RefusalsKeepTheFirstRegistrationUsable) {
    SessionRegistrations session;
    auto first = session.register_connector(connector_of());
    ASSERT_TRUE(first.has_value());

    // The first two cases repeat one id of the first registration and change the other, so the
    // refusal can come from just one check. The third uses two free ids, which leaves the
    // unavailable flag as the sole reason to refuse.
    const struct {
        const char* name;
        manifest::ConnectorManifest manifest;
        bool unavailable;
        const char* text;
    } cases[] = {
        {"same operator id", test_manifest(policy_of(), std::string(kOperatorId), "acme.other.node"), false,
         "Session endpoint operator id 'acme.upload' is already registered"},
        {"same node type", test_manifest(policy_of(), "acme.other", std::string(kNodeTypeId)), false,
         "Session endpoint node type id 'acme.upload.node' is already registered"},
        {"state unavailable", test_manifest(policy_of(), "acme.third", "acme.third.node"), true,
         "Session endpoint-registration state is unavailable"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Assigned on each pass rather than set once, so a case never inherits the flag of the
        // case before it.
        session.unavailable = c.unavailable;
        auto refused = session.register_connector(connector_of(c.manifest));
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().to_string(), c.text);
    }
    // One entry means that none of the three refused connectors left a driver factory behind.
    EXPECT_EQ(session.drivers.size(), 1u);
    // The last case left the session marked unavailable, so this also shows that declaring goes
    // through the draft and not through the registration callback.
    auto declared = first->declare(session.draft, bucket_configuration(), std::nullopt);
    ASSERT_TRUE(declared.has_value());
    EXPECT_TRUE(declared->connector_id.has_value());
    EXPECT_EQ(declared->session_id, session.draft.session_id());
}

TEST(ConnectorRegistration, CopiesOfOneManifestRegisterOnTwoSessionsWithTheirOwnStores) {
    const manifest::ConnectorManifest manifest = test_manifest();
    SessionRegistrations one;
    SessionRegistrations two;
    auto on_one = one.register_connector(connector_of(manifest));
    auto on_two = two.register_connector(connector_of(manifest));
    ASSERT_TRUE(on_one.has_value());
    ASSERT_TRUE(on_two.has_value());
    EXPECT_EQ(on_one->session_id(), one.draft.session_id());
    EXPECT_EQ(on_two->session_id(), two.draft.session_id());
    // The manifest is shared but the observation store is not; the rest of the test relies on this
    // separation.
    EXPECT_NE(on_one->store(), on_two->store());

    // Preparing an endpoint of the first session shows only in the first registration.
    auto declared = on_one->declare(one.draft, bucket_configuration(), std::nullopt);
    ASSERT_TRUE(declared.has_value());
    // observation returns a result around an optional. The outer value says the handle belongs to
    // this session, and the inner one stays empty until the endpoint is prepared.
    EXPECT_EQ(*on_one->observation(*declared), std::nullopt) << "not prepared yet";
    TestEdge edge = endpoint::testing::make_edge();
    // The input carries the ids of the declared endpoint and its session, so that the observation
    // made during preparation can be found again through the handle.
    endpoint::EndpointPortInput input = connector_input(edge, declared->endpoint_id.value(),
                                                        declared->session_id.value());
    // Goes through the registry by operator id and node type, the same pair stored at
    // registration, and so reaches the connector's own factory.
    auto prepared = one.drivers.prepare_batch(kOperatorId, graph::NodeTypeId(kNodeTypeId),
                                              endpoint::testing::inputs_of(std::move(input)));
    ASSERT_TRUE(prepared.has_value());
    EXPECT_TRUE((*on_one->observation(*declared)).has_value());
    EXPECT_EQ(on_one->observations()->size(), 1u);
    EXPECT_TRUE(on_two->observations()->empty());
    // The first dereference unwraps the result and the second the owning pointer. Cancelling
    // consumes the prepared driver, so the test ends without a connector having been started.
    EXPECT_TRUE(std::move(**prepared).cancel_preparation().has_value());
}

TEST(ConnectorRegistration, DeclarationRefusals) {
    SessionRegistrations one;
    SessionRegistrations two;
    auto registered = one.register_connector(connector_of());
    ASSERT_TRUE(registered.has_value());

    // The configuration is valid and the second draft is not frozen, so the session id is the one
    // thing that can be refused here.
    auto mismatch = registered->declare(two.draft, bucket_configuration(), std::nullopt);
    ASSERT_FALSE(mismatch.has_value());
    EXPECT_EQ(mismatch.error().to_string(),
              fmt::format("connector is registered to Session SessionId({}), not Session SessionId({})",
                          one.draft.session_id().value(), two.draft.session_id().value()));
    // A handle built by hand for an endpoint that was not declared. The lookup is expected to
    // answer with the session mismatch and not with an empty observation.
    const session::declaration::draft::EndpointHandle foreign{std::nullopt, two.draft.session_id(), graph::EndpointId(1)};
    auto lookup = registered->observation(foreign);
    ASSERT_FALSE(lookup.has_value());
    EXPECT_EQ(lookup.error().to_string(), mismatch.error().to_string());

    // Starts from a valid configuration and adds one field, so the required fields are present and
    // the extra one causes the refusal. The message does not name the field.
    auto with_unknown = bucket_configuration();
    with_unknown.insert("colour", configuration::ConnectorConfigurationValue::text("blue"));
    auto unknown = registered->declare(one.draft, std::move(with_unknown), std::nullopt);
    ASSERT_FALSE(unknown.has_value());
    EXPECT_EQ(unknown.error().to_string(),
              "connector.configuration.unknown_field: connector configuration contains an unknown field");

    // Freezing fails validation here (nothing feeds the endpoint) but freezes the draft all the same.
    static_cast<void>(one.draft.freeze());
    // Uses the right session and a valid configuration, leaving the frozen draft as the reason for
    // the refusal.
    auto frozen = registered->declare(one.draft, bucket_configuration(), std::nullopt);
    ASSERT_FALSE(frozen.has_value());
    EXPECT_EQ(frozen.error().to_string(),
              fmt::format("session draft SessionId({}) is already frozen", one.draft.session_id().value()));
}

TEST(ConnectorRegistration, TheCompilerSeesTheConfigurationErrorsCodeAndField) {
    SessionRegistrations session;
    ASSERT_TRUE(session.register_connector(connector_of()).has_value());
    auto definition = session.nodes.definition(graph::NodeTypeId(kNodeTypeId));
    ASSERT_TRUE(definition.has_value());
    // The registered definition is compared with the descriptor of a newly built manifest, so
    // registration must not alter what the compiler reads.
    EXPECT_EQ(definition->descriptor(), test_manifest().descriptor());
    EXPECT_TRUE(definition->validate_config(node_configuration()).has_value());

    // The first case starts from an empty configuration, so the required bucket is missing. The
    // second starts from a complete one and adds colour. In both, the offending field is expected
    // as the key.
    const struct {
        const char* name;
        graph::NodeConfig config;
        const char* key;
        const char* reason;
    } cases[] = {
        {"missing field", graph::NodeConfig{}, "bucket", "connector.configuration.missing_required_field"},
        {"unknown key", node_configuration().with("colour", "blue"), "colour", "connector.configuration.unknown_field"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto refused = definition->validate_config(c.config);
        ASSERT_FALSE(refused.has_value());
        // The connector's error code travels as the reason and its field as the key, so a compile
        // error can point at the exact setting.
        EXPECT_EQ(refused.error(), graph::ConfigError::invalid_value(c.key, c.reason));
    }
}

TEST(ConnectorRegistration, AnInvalidManifestBuildsNoConnector) {
    auto capability = *manifest::ConnectorCapability::create("upload", "Uploads audio");
    // Adding the same capability twice is accepted by the manifest itself. The duplicate is found
    // when a connector is built from it, and the message names the repeated entry.
    auto twice = test_manifest().with_capability(capability).with_capability(capability);
    auto refused = Connector::with_driver(std::move(twice), std::make_shared<ScriptedDriverFactory>());
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().to_string(), "connector manifest contains duplicate entry 'upload'");
}

}  // namespace
}  // namespace tindervox::connector::testing
