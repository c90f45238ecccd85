// Node configuration entries and the node and configuration error texts.
#include "engine/model/graph/node_config.h"
#include "engine/model/graph/node_error.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace tindervox::graph {
namespace {

// Every secret buffer released while a test runs: its size and whether it was all zeros by then.
struct Wipe {
    std::size_t size;
    bool all_zero;
};

// Records every secret buffer release reported while a test runs. The hook is global and takes a
// plain function pointer, so the callback and its list are static, and SetUp and TearDown must
// bracket each test to keep the records apart.
class NodeConfigSecrets : public ::testing::Test {
protected:
    // Static because the callback has no fixture object to reach. It therefore outlives a single
    // test and has to be cleared by hand.
    static inline std::vector<Wipe> wipes;
    static void observe(const char* data, std::size_t size) {
        // The bytes are inspected during the call and only the verdict is kept, since the buffer
        // is about to be released. An empty buffer would count as all zeros.
        wipes.push_back({size, std::all_of(data, data + size, [](char c) { return c == 0; })});
    }
    void SetUp() override {
        // Cleared before the hook goes in, so records of an earlier test never enter the counts.
        wipes.clear();
        util::set_secret_wipe_observer(&observe);
    }
    // Later tests also hold secrets, such as the api_key entry below, and must not report into
    // this list.
    void TearDown() override { util::set_secret_wipe_observer(nullptr); }
};

TEST_F(NodeConfigSecrets, ReplacingASensitiveEntryWipesIt) {
    auto config = NodeConfig()
                      .with_sensitive("k", util::SecretString("first-secret"))     // 12 bytes
                      .with_sensitive("k", util::SecretString("second-secret!"));  // replaces: wipe 1
    // Stops the test here if nothing was recorded, since the next lines index the list.
    ASSERT_EQ(wipes.size(), 1u);
    EXPECT_EQ(wipes[0].size, 12u);
    EXPECT_TRUE(wipes[0].all_zero);
    EXPECT_EQ(config.get("k"), "second-secret!");
    EXPECT_TRUE(config.is_sensitive("k"));

    config = std::move(config).with("k", "plain");  // a plain value replaces the secret: wipe 2
    // Exactly two records also shows that moving the configuration out and back in adds no release
    // of its own.
    ASSERT_EQ(wipes.size(), 2u);
    EXPECT_EQ(wipes[1].size, 14u);
    EXPECT_TRUE(wipes[1].all_zero);
    // The key still has a single entry, and its sensitivity follows the latest write.
    EXPECT_EQ(config.size(), 1u);
    EXPECT_EQ(config.get("k"), "plain");
    EXPECT_FALSE(config.is_sensitive("k"));
}

TEST_F(NodeConfigSecrets, DroppingTheConfigurationWipesEverySecretAndMovingCopiesNone) {
    {
        // The inner block ends the life of both objects before the wipes are counted.
        auto config = NodeConfig()
                          .with_sensitive("token", util::SecretString("t0ken"))
                          .with("region", "eu")
                          .with_sensitive("password", util::SecretString("hunter2"));
        const auto moved = std::move(config);
        // The move hands the secret buffers over without releasing them, so no record may exist
        // yet.
        EXPECT_TRUE(wipes.empty());
        EXPECT_EQ(moved.get("password"), "hunter2");
    }
    // One record for each of the two secrets: the plain "region" entry adds none, and neither does
    // the moved-from configuration.
    ASSERT_EQ(wipes.size(), 2u);
    EXPECT_TRUE(std::all_of(wipes.begin(), wipes.end(), [](const Wipe& w) { return w.all_zero; }));
}

// A repeated key keeps the last value, lookup is case-sensitive, and an absent key yields an empty
// optional and counts as not sensitive.
TEST(GraphNodeConfig, LookupAndIteration) {
    const auto config = NodeConfig()
                            .with("model", "small")
                            .with_sensitive("api_key", util::SecretString("k-123"))
                            .with("model", "large");
    EXPECT_EQ(config.get("model"), "large");
    EXPECT_EQ(config.get("api_key"), "k-123");  // callers decide where sensitive values may go
    EXPECT_EQ(config.get("absent"), std::nullopt);
    EXPECT_EQ(config.get("Model"), std::nullopt);
    EXPECT_FALSE(config.is_sensitive("absent"));
    EXPECT_FALSE(config.is_sensitive("model"));
    EXPECT_TRUE(config.is_sensitive("api_key"));
    EXPECT_TRUE(NodeConfig().empty());

    // Gathered into a sorted map, so the comparison does not depend on the order in which the
    // configuration iterates.
    std::map<std::string, std::pair<std::string, bool>> seen;
    for (const auto& [key, value] : config) seen[key] = {std::string(value.text()), value.sensitive()};
    const std::map<std::string, std::pair<std::string, bool>> expected = {{"model", {"large", false}},
                                                                         {"api_key", {"k-123", true}}};
    EXPECT_EQ(seen, expected);
}

TEST(GraphNodeError, DisplayTexts) {
    // Configuration errors convert to NodeError, and their text comes through unchanged, with no
    // node prefix in front.
    const std::vector<std::pair<NodeError, std::string>> cases = {
        {NodeError::prepare_failed("no device"), "node prepare failed: no device"},
        {NodeError::process_failed("bad frame"), "node process failed: bad frame"},
        {NodeError::deadline_exceeded(250), "node process exceeded its 250 ms deadline"},
        {NodeError::external_node(NodeTypeId("endpoint.relay")),
         "external node type 'endpoint.relay' must execute through its endpoint driver"},
        {ConfigError::missing_key("api_key"), "missing required config key: api_key"},
        {ConfigError::invalid_value("rate", "must be positive"), "invalid config 'rate': must be positive"},
    };
    for (const auto& [error, text] : cases) {
        EXPECT_EQ(error.to_string(), text);
        EXPECT_EQ(fmt::format("{}", error), text);
    }
    EXPECT_EQ(fmt::format("{}", ConfigError::missing_key("k")), "missing required config key: k");
    // The converted error stays distinguishable by type: it sits in its own alternative of the
    // variant.
    EXPECT_TRUE(std::holds_alternative<NodeError::Configuration>(NodeError(ConfigError::missing_key("k")).value()));
}

}  // namespace
}  // namespace tindervox::graph
