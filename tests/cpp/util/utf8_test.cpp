#include "engine/util/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace tindervox::util {
namespace {

TEST(Utf8, Validation) {
    struct Case {
        std::string text;
        bool valid;
    };
    const Case cases[] = {
        {"", true},
        {"ascii", true},
        {"\xc3\xa9", true},
        {"\xf0\x9f\x8e\xb5", true},           // U+1F3B5
        {"\xc0\xaf", false},                  // overlong '/'
        {"\xe0\x80\xaf", false},              // overlong
        {"\xed\xa0\x80", false},              // surrogate
        {"\xf4\x90\x80\x80", false},          // beyond U+10FFFF
        {"\xe2\x9c", false},                  // truncated
        {"\x80", false},                      // stray continuation
        {"\xff", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.text), c.valid) << c.text;
}

TEST(Utf8, BlankAndTrimUseTheWhiteSpaceSet) {
    EXPECT_TRUE(is_blank(""));
    EXPECT_TRUE(is_blank(" \t\r\n\v\f"));
    EXPECT_TRUE(is_blank("\xc2\xa0\xe2\x80\x83\xe3\x80\x80\xc2\x85"));  // NBSP, EM SPACE, IDEOGRAPHIC, NEL
    EXPECT_FALSE(is_blank(" x "));
    EXPECT_FALSE(is_blank("\xe2\x80\x8b"));  // ZERO WIDTH SPACE is not White_Space
    EXPECT_EQ(trim("\xe2\x80\xa8 id \xc2\xa0"), "id");
    EXPECT_EQ(trim("caf\xc3\xa9"), "caf\xc3\xa9");
    EXPECT_TRUE(has_surrounding_whitespace(" a"));
    EXPECT_TRUE(has_surrounding_whitespace("a\xe3\x80\x80"));
    EXPECT_FALSE(has_surrounding_whitespace("a b"));
}

TEST(Utf8, TruncateNeverSplitsACharacter) {
    const std::string text = "ab\xe2\x9c\x93z";  // a b CHECK z: 6 bytes
    struct Case {
        std::size_t max;
        std::string out;
    };
    const Case cases[] = {{0, ""}, {2, "ab"}, {3, "ab"}, {4, "ab"}, {5, "ab\xe2\x9c\x93"}, {6, text}, {99, text}};
    for (const auto& c : cases) EXPECT_EQ(truncate_utf8(text, c.max), c.out) << c.max;
}

TEST(Utf8, InvalidSequencesBecomeOneReplacementPerMaximalSubpart) {
    const std::string fffd = "\xef\xbf\xbd";
    struct Case {
        std::string text;
        std::string out;
    };
    const Case cases[] = {
        {"", ""},
        {"caf\xc3\xa9 \xf0\x9f\x8e\xb5", "caf\xc3\xa9 \xf0\x9f\x8e\xb5"},  // valid text is kept
        {"a\xff" "b", "a" + fffd + "b"},
        {"\x80\x80", fffd + fffd},                  // each stray continuation on its own
        {"\xe2\x9cz", fffd + "z"},                   // truncated sequence: one replacement
        {"\xe2\x9c", fffd},                          // truncated at the end
        {"\xc0\xaf", fffd + fffd},                  // overlong lead is never a prefix
        {"\xe0\x80\xaf", fffd + fffd + fffd},     // E0 needs A0..BF next
        {"\xed\xa0\x80", fffd + fffd + fffd},     // surrogates
        {"\xf4\x90\x80\x80", fffd + fffd + fffd + fffd},
        {"\xf0\x9f\x8e", fffd},                     // three bytes of a four-byte character
    };
    for (const auto& c : cases) {
        const auto out = to_valid_utf8(c.text);
        EXPECT_EQ(out, c.out) << c.text;
        EXPECT_TRUE(is_valid_utf8(out));
    }
}

}  // namespace
}  // namespace tindervox::util
