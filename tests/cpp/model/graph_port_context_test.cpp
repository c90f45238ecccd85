// Port preparation contexts: check order and the messages of their prepare-failed errors.
#include "engine/model/graph/port_context.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tindervox::graph {
namespace {

// Feeds PortPrepareContext::create with rows whose arguments break several rules at once, so the
// message that comes back shows which rule is tested first. Going down the failing rows, one fault
// is repaired at a time: name, then capacity, then signal, then signal against port media, then
// port media against the route's media. A second test builds one valid context and reads its
// arguments back.
const SignalSpec pcm{.signal_class = SignalClass::pcm_audio()};
const MediaCaps mono = AudioCaps{.channel_layout = ChannelLayout::Mono};
const MediaCaps stereo = AudioCaps{.channel_layout = ChannelLayout::Stereo};

// Leaves the other route settings at their defaults, so a row can fail on the route through its
// media alone.
RouteSettings route_with(MediaCaps media) { return RouteSettings{.media = std::move(media)}; }

struct ContextCase {
    const char* label;
    std::string name;
    std::uint64_t capacity;
    SignalSpec signal;
    MediaCaps media;
    RouteSettings route;
    std::optional<std::string> error;  // the prepare-failed error's display text
};

TEST(GraphPortPrepareContext, ChecksRunInOrder) {
    // The role is present but holds one space. It makes the signal invalid while the class stays
    // good, so the invalid-signal row gets the message about the role.
    const SignalSpec blank_role{.signal_class = SignalClass::pcm_audio(), .role = SemanticRole(" ")};
    const SignalSpec any_signal{.signal_class = SignalClass::any()};
    const ContextCase cases[] = {
        {"valid", "in", 8, pcm, mono, route_with(mono), std::nullopt},
        {"blank name first", " ", 0, blank_role, MediaCaps::text(), route_with(stereo),
         "node prepare failed: prepared port name cannot be empty"},
        {"zero capacity before invalid signal", "in", 0, blank_role, MediaCaps::text(), route_with(stereo),
         "node prepare failed: prepared port 'in' has zero capacity"},
        {"invalid signal: its own message", "in", 1, blank_role, MediaCaps::text(), route_with(stereo),
         "node prepare failed: signal semantic role cannot be empty"},
        {"signal/media before edge media", "out", 1, pcm, MediaCaps::text(), route_with(stereo),
         "node prepare failed: prepared port 'out' has incompatible signal/media"},
        {"edge media", "in", 1, pcm, mono, route_with(stereo),
         "node prepare failed: prepared port 'in' has incompatible edge media"},
        {"any signal on any port media", "in", 1, any_signal, MediaCaps::control(), route_with(MediaCaps::control()),
         std::nullopt},
        {"any port media on any route", "in", 1, pcm, MediaCaps::any(), route_with(MediaCaps::binary(BinaryFormat::Raw)),
         std::nullopt},
        {"any route media", "in", 1, pcm, stereo, route_with(MediaCaps::any()), std::nullopt},
    };
    for (const auto& c : cases) {
        // Edge 3 and the input direction stay fixed; no message in the table mentions either.
        const auto context = PortPrepareContext::create(c.name, EdgeId(3), false, c.signal, c.media, c.route, c.capacity);
        if (c.error) {
            // Stops the test before error() is read from a result that holds a context. In the
            // success branch the error is read just when the expectation has failed, since the
            // streamed message is not evaluated otherwise.
            ASSERT_FALSE(context) << c.label;
            EXPECT_TRUE(std::holds_alternative<NodeError::PrepareFailed>(context.error().value())) << c.label;
            EXPECT_EQ(context.error().to_string(), *c.error) << c.label;
        } else {
            EXPECT_TRUE(context) << c.label << ": " << context.error().to_string();
        }
    }
}

TEST(GraphPortPrepareContext, HoldsItsArguments) {
    const auto route = route_with(mono);
    const auto context = PortPrepareContext::create("out", std::nullopt, true, pcm, mono, route, 64);
    ASSERT_TRUE(context);
    EXPECT_EQ(context->name(), "out");
    EXPECT_EQ(context->edge(), std::nullopt);
    EXPECT_TRUE(context->is_output());
    EXPECT_EQ(context->signal(), pcm);
    EXPECT_EQ(context->media(), mono);
    EXPECT_EQ(context->route(), route);
    EXPECT_EQ(context->capacity(), 64u);
}

}  // namespace
}  // namespace tindervox::graph
