// Source type ids: the check order of their six rules and the source-category rule on its own.
#include "engine/model/contract/source/source_type_id.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tindervox::session::extensions::source {
namespace {

using Kind = SourceTypeIdError::Kind;

// "io.tindervox.source." + a name of 'a's + ".v1", exactly `total` bytes long.
std::string id_of_length(std::size_t total) {
    // The head is 20 bytes and the tail 3, so a total of 255 leaves 232 'a's for the name. The
    // total must be at least 23: below that the unsigned subtraction wraps around to a huge count.
    const std::string head = "io.tindervox.source.";
    const std::string tail = ".v1";
    return head + std::string(total - head.size() - tail.size(), 'a') + tail;
}

TEST(SourceTypeId, ChecksInOrderAndStopsAtTheFirstFailure) {
    // The rows are grouped by the order of the checks: empty, surrounding whitespace, length,
    // characters, portable syntax, category. A text of blanks alone counts as whitespace and not
    // as empty. A blank inside the id is a syntax error, not an unsupported character, and the
    // version must be a number without a leading zero, so both v0 and v01 are refused.
    const struct {
        std::string text;
        std::optional<Kind> error;  // none: accepted
    } cases[] = {
        {"io.tindervox.source.pcm.v1", std::nullopt},
        {"a.b.source.x.v12", std::nullopt},
        // The last ".source." counts, and a later segment may be named "source" too.
        {"a.source.b.source.c.v1", std::nullopt},
        {"io.example.source.source.v1", std::nullopt},
        {id_of_length(255), std::nullopt},
        {"", Kind::Empty},
        {"   ", Kind::SurroundingWhitespace},
        {" io.tindervox.source.pcm.v1", Kind::SurroundingWhitespace},
        {"io.tindervox.source.pcm.v1\n", Kind::SurroundingWhitespace},
        {"io.tindervox.source.pcm.v1\u00a0", Kind::SurroundingWhitespace},  // no-break space
        {id_of_length(256), Kind::TooLong},
        // Length is checked before the characters.
        {std::string(150, 'a') + std::string(75, '\0') + "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"
             + std::string(59, 'b'),
         Kind::TooLong},
        {"io.tindervox.source.pc\u00e9.v1", Kind::UnsupportedCharacters},
        {"io.tindervox.source.pcm.v01", Kind::NotPortable},
        {"io.tindervox.source.pcm.v0", Kind::NotPortable},
        {"io.tindervox.source.pcm", Kind::NotPortable},
        {"io.tindervox.source.PCM.v1", Kind::NotPortable},
        {"io.tindervox.source.pcm v1.v1", Kind::NotPortable},
        {"tindervox.source.pcm.v1", Kind::MissingCategory},
        {"io.tindervox.pcm.v1", Kind::MissingCategory},
        {"io.tindervox.source.v1", Kind::MissingCategory},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto id = SourceTypeId::create(c.text);
        if (!c.error) {
            // The error text is streamed just when the assertion fails, so error() is not called
            // on an accepted id.
            ASSERT_TRUE(id.has_value()) << id.error().to_string();
            EXPECT_EQ(id->text(), c.text);
            // The same text also serves as the graph node type id, which lets a source stand as a
            // node without a second name.
            EXPECT_EQ(id->node_type_id().text(), c.text);
        } else {
            ASSERT_FALSE(id.has_value());
            EXPECT_EQ(id.error().kind(), *c.error);
        }
    }
}

// In the 300-byte case, 275 single-byte characters, twelve two-byte ones and a final "x" make 300
// bytes but just 288 characters.
TEST(SourceTypeId, MessagesAreFixedAndTheLengthIsReportedInBytes) {
    const struct {
        std::string text;
        const char* message;
    } cases[] = {
        {"", "source type identifier cannot be empty"},
        {" x", "source type identifier cannot contain surrounding whitespace"},
        {id_of_length(256), "source type identifier is 256 bytes; maximum is 255"},
        // 300 bytes with multi-byte characters: the byte count, not the character count.
        {std::string(100, 'a') + std::string(100, 'b') + std::string(50, 'c') + std::string(25, '\0')
             + std::string("\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9") + "x",
         "source type identifier is 300 bytes; maximum is 255"},
        {"io.x.source.\u00e9.v1", "source type identifier contains unsupported characters"},
        {"io.tindervox.source.pcm.v01", "source type identifier must use bounded reverse-domain syntax ending in vN"},
        {"io.tindervox.pcm.v1", "source type identifier must contain a source category and concrete source name"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto id = SourceTypeId::create(c.text);
        ASSERT_FALSE(id.has_value());
        EXPECT_EQ(id.error().to_string(), c.message);
    }
}

// Takes raw text that need not be a valid id. "io.tindervox.source.pcm" loses "pcm" at the final
// dot, and the remaining "io.tindervox.source" has no name after the category. In
// "a.b.source.c.d.v1" the name may span two segments.
TEST(SourceTypeId, HasSourceCategoryLooksOnlyBeforeTheFinalDot) {
    const struct {
        const char* text;
        bool expected;
    } cases[] = {
        {"io.tindervox.source.pcm.v1", true},
        {"no-dot-at-all", false},
        {"io.tindervox.source.pcm", false},  // "pcm" is taken as the version part
        {"io.tindervox.source..v1", false},  // no concrete name after the category
        {"tindervox.source.pcm.v1", false},  // one segment before the category
        {".x.source.pcm.v1", true},          // segments are only counted here, not checked
        {"a.b.source.c.d.v1", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(has_source_category(c.text), c.expected) << c.text;
    }
}

TEST(SourceTypeId, EqualityAndOrderFollowTheText) {
    const auto a = SourceTypeId::create("io.a.source.x.v1").value();
    const auto b = SourceTypeId::create("io.b.source.x.v1").value();
    EXPECT_LT(a, b);
    EXPECT_EQ(a, SourceTypeId::create("io.a.source.x.v1").value());
    EXPECT_NE(a, b);
    // The comparator also takes plain text, which need not be a valid id: "io.b" has no category
    // or version. The fourth character decides, 'a' before 'b'.
    EXPECT_TRUE(SourceTypeIdLess{}(a, std::string_view("io.b")));
}

}  // namespace
}  // namespace tindervox::session::extensions::source
