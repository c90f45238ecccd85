// Node configurations as the dicts Python endpoints and operators receive.
#include <string>

#include <gtest/gtest.h>

#include "engine/util/secret_string.h"
#include "python/endpoint_authoring/node_configuration.h"
#include "tests/cpp/python/embedded_python.h"
#include "tests/cpp/python/python_scope.h"

namespace tindervox::python {
namespace {

using test::EmbeddedPython;
using test::PythonScope;

using NodeConfiguration = EmbeddedPython;

TEST_F(NodeConfiguration, EveryEntryArrivesInKeyOrderWithSensitiveValuesInPlain) {
    // Entries go in with zone first and the empty key third, so the sorted list expected below
    // cannot come from insertion order. The empty key and the empty model value are both real
    // entries that must survive.
    graph::NodeConfig config = graph::NodeConfig()
                                   .with("zone", "eu")
                                   .with_sensitive("api_key", util::SecretString("s3cr\xc3\xa9t"))
                                   .with("", "empty key")
                                   .with("model", "");
    auto dict = endpoint_authoring::node_configuration(config);
    ASSERT_TRUE(dict.has_value());
    PythonScope scope;
    scope.bind("d", dict->get());
    EXPECT_EQ(scope.eval("type(d).__name__"), "dict");
    // The repr leaves é unescaped, so the expected text holds the same two UTF-8 bytes, c3 a9,
    // that went in.
    EXPECT_EQ(scope.eval("list(d.items())"),
              "[('', 'empty key'), ('api_key', 's3cr\xc3\xa9t'), ('model', ''), ('zone', 'eu')]");
}

TEST_F(NodeConfiguration, EachCallBuildsANewDictThatChangesNothingWhenEdited) {
    graph::NodeConfig config = graph::NodeConfig().with("a", "1");
    auto first = endpoint_authoring::node_configuration(config);
    auto second = endpoint_authoring::node_configuration(config);
    ASSERT_TRUE(first && second);
    // Both dicts are still referenced here, so different addresses prove two objects rather than
    // reused memory.
    EXPECT_NE(first->get(), second->get());
    PythonScope scope;
    scope.bind("d", first->get());
    // The edit changes one key and adds another; a dict shared between calls or written back to
    // the configuration would show either change in the third conversion.
    EXPECT_EQ(scope.exec("d['a'] = '2'\nd['b'] = '3'"), "");
    auto third = endpoint_authoring::node_configuration(config);
    ASSERT_TRUE(third.has_value());
    scope.bind("again", third->get());
    EXPECT_EQ(scope.eval("again"), "{'a': '1'}");
}

TEST_F(NodeConfiguration, AnEmptyConfigurationIsAnEmptyDict) {
    auto dict = endpoint_authoring::node_configuration(graph::NodeConfig());
    ASSERT_TRUE(dict.has_value());
    // PyDict_Size gives -1 for an object that is not a dict, so 0 also confirms the type.
    EXPECT_EQ(PyDict_Size(dict->get()), 0);
}

TEST_F(NodeConfiguration, AValueThatIsNotUtf8FailsTheConversionInsteadOfChangingTheValue) {
    // The explicit length takes exactly the two bytes. 0xff can never begin a UTF-8 sequence, so
    // decoding stops at the first one, which is the byte the error names.
    graph::NodeConfig config = graph::NodeConfig().with("ok", "1").with("bad", std::string("\xff\xfe", 2));
    auto dict = endpoint_authoring::node_configuration(config);
    ASSERT_FALSE(dict.has_value());
    EXPECT_NE(dict.error().text().find("can't decode byte 0xff"), std::string::npos) << dict.error().text();
}

}  // namespace
}  // namespace tindervox::python
