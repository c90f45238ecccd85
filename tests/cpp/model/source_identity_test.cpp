// Capture source identities: the FNV-1a source id, value semantics and debug form.
#include "engine/model/source_identity/stable_source_id.h"

#include <gtest/gtest.h>

#include <unordered_set>

namespace tindervox::capture::identity {
namespace {

// These tests fix the numeric id, the equality and the printed form of a capture source identity.
// The id is computed from key, kind and platform, so a change to the hashing input shows up as a
// mismatch with the expected constants. On failure debug_form names the identity concerned.
struct SourceIdCase {
    StableSourceId id;
    std::uint64_t source_id;
};

// The rows vary platform and kind as well as key, and one key is empty, which must still hash to a
// fixed id.
TEST(CaptureStableSourceId, SourceIdHashesPlatformKindAndKeyWithSeparators) {
    // Expected values computed independently from the FNV-1a 64 definition.
    const SourceIdCase cases[] = {
        {{"system:mix", SourceKind::SystemMix, Platform::Macos}, 0x604bdcc46e36b575ull},
        {{"BuiltInMicrophoneDevice", SourceKind::InputDevice, Platform::Macos}, 0xefa2549f8b950296ull},
        {{"pw-node:42", SourceKind::Application, Platform::Linux}, 0x44a3f815e3b41661ull},
        {{"", SourceKind::OutputDevice, Platform::Windows}, 0x50af9cd0c4302f50ull},
        {{"com.example.app", SourceKind::Application, Platform::Unknown}, 0x5504ec414c7dd4efull},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.id.source_id(), c.source_id) << debug_form(c.id);
    }
}

TEST(CaptureStableSourceId, EqualityCoversEveryField) {
    const StableSourceId base{"com.example.app", SourceKind::Application, Platform::Macos};
    // Each entry differs from base in a single field: letter case of the key, then kind, then
    // platform. A field left out of the comparison makes one of them equal to base.
    const StableSourceId others[] = {
        {"com.example.App", SourceKind::Application, Platform::Macos},
        {"com.example.app", SourceKind::OutputDevice, Platform::Macos},
        {"com.example.app", SourceKind::Application, Platform::Ios},
    };
    std::unordered_set<StableSourceId> set{base};
    for (const auto& other : others) {
        EXPECT_NE(other, base) << debug_form(other);
        EXPECT_NE(other.source_id(), base.source_id()) << debug_form(other);
        EXPECT_FALSE(set.contains(other)) << debug_form(other);
    }
    // A separately built equal value must be found, which needs the set's hash to agree with
    // equality.
    EXPECT_TRUE(set.contains(StableSourceId{"com.example.app", SourceKind::Application, Platform::Macos}));
}

TEST(CaptureStableSourceId, DebugForm) {
    EXPECT_EQ(debug_form(StableSourceId{"system:mix", SourceKind::SystemMix, Platform::Macos}),
              R"(StableSourceId { stable_key: "system:mix", kind: SystemMix, platform: Macos })");
    // A quote inside the key is printed with a backslash, so the end of the key stays clear.
    EXPECT_EQ(debug_form(StableSourceId{"a\"b", SourceKind::InputDevice, Platform::Linux}),
              R"(StableSourceId { stable_key: "a\"b", kind: InputDevice, platform: Linux })");
}

}  // namespace
}  // namespace tindervox::capture::identity
