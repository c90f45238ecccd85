// Identifiers, node type ids, roles and schema references, and the portable contract id rule.
#include "engine/model/graph/ids.h"

#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <unordered_set>

namespace tindervox::graph {
namespace {

// Pins how the graph's identifiers and names behave, partly at compile time and partly at run
// time. The static assertions fix id sizes and rule out implicit conversions, so breaking them
// stops the build before a test can run. The tests then cover debug text, ordering, hashing and
// text ownership, where comparing data pointers tells shared storage from merely equal content.
// The last part feeds a table of candidate contract ids to a single predicate.
static_assert(sizeof(NodeId) == 4 && sizeof(EdgeId) == 4);
static_assert(sizeof(StemId) == 8 && sizeof(RouteId) == 8 && sizeof(EndpointId) == 8 &&
              sizeof(SourceInstanceId) == 8 && sizeof(OperatorInstanceId) == 8);
// Ids of different kinds never mix, and a bare number is never silently an id.
static_assert(!std::is_convertible_v<StemId, RouteId>);
// Only implicit conversion is ruled out; explicit construction such as StemId(3) still works and
// is used below.
static_assert(!std::is_convertible_v<std::uint64_t, StemId>);
static_assert(!std::is_convertible_v<StemId, std::uint64_t>);

TEST(GraphIds, DebugFormIsTypeNameAndNumber) {
    EXPECT_EQ(debug_form(NodeId(0)), "NodeId(0)");
    EXPECT_EQ(debug_form(EdgeId(7)), "EdgeId(7)");
    // The largest 32-bit value shows that the number is printed as unsigned; a signed reading
    // would give -1.
    EXPECT_EQ(debug_form(EdgeId(4294967295u)), "EdgeId(4294967295)");
    EXPECT_EQ(debug_form(StemId(3)), "StemId(3)");
    EXPECT_EQ(debug_form(RouteId(1)), "RouteId(1)");
    EXPECT_EQ(debug_form(EndpointId(2)), "EndpointId(2)");
    EXPECT_EQ(debug_form(SourceInstanceId(5)), "SourceInstanceId(5)");
    EXPECT_EQ(debug_form(OperatorInstanceId(18446744073709551615ull)), "OperatorInstanceId(18446744073709551615)");
    // Formatting an id yields its debug form, type name included, so log text needs no extra
    // label.
    EXPECT_EQ(fmt::format("stem {} on {}", StemId(3), RouteId(9)), "stem StemId(3) on RouteId(9)");
}

TEST(GraphIds, OrderedByNumberAndHashable) {
    // Numeric order matters here: compared as text, "10" would come before "2".
    EXPECT_LT(StemId(2), StemId(10));
    EXPECT_EQ(NodeId(4), NodeId(4));
    EXPECT_NE(NodeId(4), NodeId(5));
    std::unordered_set<EdgeId> edges{EdgeId(1), EdgeId(2), EdgeId(1)};
    EXPECT_EQ(edges.size(), 2u);
    EXPECT_TRUE(edges.contains(EdgeId(2)));
}

TEST(GraphNodeTypeId, CopiesShareTheTextAndCompareByValue) {
    const NodeTypeId a("transform.mono_mix");
    const NodeTypeId copy = a;
    // Equal addresses prove that a copy refers to the same characters and does not duplicate them.
    EXPECT_EQ(copy.text().data(), a.text().data());
    // Built separately, so b has its own buffer. Equality and hash must depend on content alone,
    // or equal ids would miss each other in hashed containers.
    const NodeTypeId b(std::string("transform.") + "mono_mix");
    EXPECT_NE(b.text().data(), a.text().data());
    EXPECT_EQ(a, b);
    EXPECT_EQ(std::hash<NodeTypeId>{}(a), std::hash<NodeTypeId>{}(b));
    EXPECT_NE(a, NodeTypeId("transform.mono_mix "));
    EXPECT_EQ(NodeTypeId(), NodeTypeId(""));

    EXPECT_EQ(to_string(a), "transform.mono_mix");
    EXPECT_EQ(fmt::format("{}", a), "transform.mono_mix");
    EXPECT_EQ(debug_form(NodeTypeId("say \"hi\"")), R"(NodeTypeId("say \"hi\""))");
}

TEST(GraphSignalText, StaticTextIsSharedAndOwnedTextIsCopiedDeep) {
    static constexpr std::string_view literal = "speech";
    // from_static keeps the given pointer, so the characters must outlive every copy of the role;
    // a static array does.
    const auto shared = SemanticRole::from_static(literal);
    const SemanticRole shared_copy = shared;
    EXPECT_TRUE(shared_copy.is_static());
    EXPECT_EQ(shared_copy.text().data(), literal.data());

    // Short text could be stored inside each object, where addresses differ anyway; long text
    // makes the pointer check below meaningful.
    std::string source = "a role long enough to live outside the small-string buffer";
    const SemanticRole owned(source);
    // Overwrites the source at the same length, so a role that only viewed it would now read as a
    // run of x.
    source.assign(source.size(), 'x');  // building copied the bytes
    const SemanticRole owned_copy = owned;
    EXPECT_FALSE(owned_copy.is_static());
    EXPECT_NE(owned_copy.text().data(), owned.text().data());
    EXPECT_EQ(owned_copy.text(), "a role long enough to live outside the small-string buffer");

    // Equality ignores how the text is held: static and owned roles with the same characters are
    // equal.
    EXPECT_EQ(SemanticRole::from_static("speech"), SemanticRole(std::string("speech")));
}

TEST(GraphSignalText, DebugFormsQuoteAndEscape) {
    EXPECT_EQ(debug_form(SemanticRole("speech")), R"(SemanticRole("speech"))");
    EXPECT_EQ(debug_form(SemanticRole("a\"b\\c\nd")), R"(SemanticRole("a\"b\\c\nd"))");
    EXPECT_EQ(debug_form(SchemaRef("urn:x")), R"(SchemaRef("urn:x"))");
    EXPECT_EQ(debug_form(SchemaRef("")), R"(SchemaRef(""))");
}

struct ContractIdCase {
    std::string text;
    bool portable;
};

// Builds an otherwise valid id of exactly total_bytes. Head and tail take 13 and 3 bytes, so 255
// gives 239 filler letters. The argument must be at least 16, since the unsigned subtraction would
// wrap below that.
std::string padded_id(std::size_t total_bytes) {
    // "io.tindervox." + filler + ".v1"
    const std::string head = "io.tindervox.";
    const std::string tail = ".v1";
    return head + std::string(total_bytes - head.size() - tail.size(), 'a') + tail;
}

TEST(GraphContractId, RuleAtItsLimits) {
    // Rows come in near pairs that mark each limit: 255 bytes pass and 256 fail, "a.b.c.v1" passes
    // while "a.b.v1" has too few segments, and v12 passes while v0 and v01 fail.
    const ContractIdCase cases[] = {
        {"io.tindervox.source.pcm.v1", true},
        {"a.b.c.v1", true},
        {"a.b.c.v12", true},
        {"a.b.c.v1000000", true},
        {"io.ex-ample.x.v1", true},
        {"a1.b2.c3.v9", true},
        {"io.x.a-b-c.v1", true},
        {padded_id(255), true},
        {padded_id(256), false},
        {"", false},
        {"io.tindervox.v1", false},            // two segments before the version
        {"a.b.v1", false},
        {"io.tindervox.Source.x.v1", false},   // upper case
        {"io.ex--ample.x.v1", false},          // double hyphen
        {"io.example-.x.v1", false},           // ends with a hyphen
        {"io.-example.x.v1", false},           // starts with a hyphen
        {"io.1example.x.v1", false},           // starts with a digit
        {"io..x.v1", false},                   // empty segment
        {".io.x.y.v1", false},
        {"io.x.y.", false},                    // empty version
        {"io.x.y.v", false},
        {"io.x.y.v0", false},
        {"io.x.y.v01", false},
        {"io.x.y.v1a", false},
        {"io.x.y.V1", false},
        {"io.x.y.1", false},
        {"io.x.y.v1 ", false},                 // white space is not special
        {" io.x.y.v1", false},
        {"io.x y.z.v1", false},
        {"io.x_y.z.v1", false},
        {"iox", false},                        // no dot at all
        {"io.tindervox.s\xc3\xa9.x.v1", false},  // non-ASCII
    };
    for (const auto& c : cases) {
        // EXPECT_EQ lets the loop continue, so one run reports every mismatch; the quotes make
        // leading and trailing spaces visible.
        EXPECT_EQ(is_portable_contract_id(c.text), c.portable) << '"' << c.text << '"';
    }
}

}  // namespace
}  // namespace tindervox::graph
