/*
 * Checks that the secret string type zeroes its buffers before letting them go, clears a string it
 * takes over, and neither prints nor confuses secrets. The fixture installs a wipe observer before
 * each test and removes it afterwards; the observer appends one flag per reported buffer to a
 * shared static log, which the first test then counts.
 */
#include "engine/util/secret_string.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace tindervox::util {
namespace {

// Records every buffer the secret type frees and whether it was all zero at that moment.
struct WipeLog {
    static inline std::vector<bool> all_zero;
    static void observe(const char* data, std::size_t size) {
        all_zero.push_back(std::all_of(data, data + size, [](char c) { return c == 0; }));
    }
};

class SecretStringTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The log is static and outlives a test, so it is emptied before the observer starts.
        WipeLog::all_zero.clear();
        set_secret_wipe_observer(&WipeLog::observe);
    }
    void TearDown() override { set_secret_wipe_observer(nullptr); }
};

TEST_F(SecretStringTest, EveryReleasedBufferIsWipedOnDropReplaceAndMove) {
    {
        SecretString a("token-1");
        a.assign("token-2");                 // replace: old buffer wiped
        SecretString b("token-3");
        b = std::move(a);                    // move-assign: b's old buffer wiped, a left empty
        EXPECT_TRUE(a.empty());
        EXPECT_EQ(b.expose(), "token-2");
        SecretString c(b);                   // copy: separate buffer
        c = SecretString("token-4");         // copy target replaced
    }                                        // drops: remaining buffers wiped
    // Five reports: token-1 on assign, token-3 on the move, c's copy of token-2 on replacement,
    // then token-4 and token-2 at scope end. The moved-from objects report nothing.
    ASSERT_EQ(WipeLog::all_zero.size(), 5u);
    EXPECT_TRUE(std::all_of(WipeLog::all_zero.begin(), WipeLog::all_zero.end(), [](bool z) { return z; }));
}

TEST_F(SecretStringTest, TakeWipesTheSourceString) {
    std::string raw = "hunter2-secret-longer-than-the-small-buffer";
    // Pointer and capacity are noted before the call, so the check covers the original storage,
    // unused tail included.
    const char* storage = raw.data();
    const std::size_t capacity = raw.capacity();
    SecretString s = SecretString::take(std::move(raw));
    EXPECT_EQ(s.expose(), "hunter2-secret-longer-than-the-small-buffer");
    EXPECT_TRUE(raw.empty());
    EXPECT_TRUE(std::all_of(storage, storage + capacity, [](char c) { return c == 0; }));
}

TEST_F(SecretStringTest, RendersRedactedAndComparesByValue) {
    SecretString s("p@ss");
    EXPECT_EQ(fmt::format("{}", s), "<redacted>");
    EXPECT_EQ(s, SecretString("p@ss"));
    EXPECT_FALSE(s == SecretString("p@sS"));
    EXPECT_FALSE(s == SecretString("p@ss "));
    EXPECT_EQ(SecretString(), SecretString(""));
}

}  // namespace
}  // namespace tindervox::util
