/*
 * Pins the exact text produced by the debug formatting helpers. One test runs a table of strings
 * through debug_quote; the other checks the forms for ids, optionals, records, tuples and lists,
 * whose builders take parts that are already formatted and return the text from finish().
 */
#include "engine/util/debug.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tindervox::util {
namespace {

TEST(DebugQuote, EscapesLikeTheDebugFormsInErrorTexts) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"", R"("")"},
        {"plain", R"("plain")"},
        {"say \"hi\"", R"("say \"hi\"")"},
        {"back\\slash", R"("back\\slash")"},
        {"tab\tcr\rlf\n", R"("tab\tcr\rlf\n")"},
        {std::string("nul\0x", 5), R"("nul\0x")"},
        {"\x1b[0m", R"("\u{1b}[0m")"},
        {"\x7f", R"("\u{7f}")"},
        // C1 controls are escaped like the ASCII ones; other characters past ASCII stay as they are.
        {"next\xc2\x85line", R"("next\u{85}line")"},
        {"\xc2\x80\xc2\x9f", R"("\u{80}\u{9f}")"},
        {"nb\xc2\xa0sp", "\"nb\xc2\xa0sp\""},
        {"caf\xc3\xa9 \xe2\x9c\x93", "\"caf\xc3\xa9 \xe2\x9c\x93\""},
        {"bad\xff", R"("bad\xff")"},
        {"cut\xe2\x9c", R"("cut\xe2\x9c")"},
    };
    for (const auto& c : cases) EXPECT_EQ(debug_quote(c.in), c.out) << c.in;
}

TEST(DebugForms, IdsOptionalsRecordsAndLists) {
    EXPECT_EQ(debug_id("StemId", 3u), "StemId(3)");
    EXPECT_EQ(debug_optional_text(std::nullopt), "None");
    // The text form quotes and escapes its content, while debug_optional below leaves the
    // formatting to the callable.
    EXPECT_EQ(debug_optional_text(std::string("a\"b")), R"(Some("a\"b"))");
    std::optional<int> n = 7;
    EXPECT_EQ(debug_optional(n, [](int v) { return std::to_string(v); }), "Some(7)");

    EXPECT_EQ(DebugStruct("SignalSpec")
                  .field("class", "PcmAudio")
                  .field("role", "None")
                  .field("schema", "None")
                  .finish(),
              "SignalSpec { class: PcmAudio, role: None, schema: None }");
    // Without fields the braces and parentheses disappear, but an empty list keeps its brackets.
    EXPECT_EQ(DebugStruct("Unit").finish(), "Unit");
    EXPECT_EQ(DebugTuple("Custom").field(R"("x")").finish(), R"(Custom("x"))");
    EXPECT_EQ(DebugTuple("Any").finish(), "Any");
    EXPECT_EQ(DebugList().finish(), "[]");
    EXPECT_EQ(DebugList().entry("1").entry("2").finish(), "[1, 2]");
}

}  // namespace
}  // namespace tindervox::util
