// Text forms of every model enumeration: hosts name values by these texts, so they are pinned here.
#include "engine/model/source_identity/stable_source_id.h"
#include "engine/model/graph/media.h"
#include "engine/model/graph/node.h"
#include "engine/model/graph/port.h"
#include "engine/model/graph/route.h"
#include "engine/model/graph/signal.h"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace tindervox::graph {
namespace {

// Holds the expected spellings of one enumeration and checks them in both directions. Each test
// passes two parallel lists to expect_enum: the texts that to_text writes and parse reads, then
// the variant names that debug_form prints. A position in the lists is also the numeric value of
// the enumerator, so reordering an enumeration fails here just as renaming does. The helper then
// probes inputs that must be refused, such as padded text, variant names and the empty string.
struct EnumText {
    std::vector<std::string_view> texts;
    std::vector<std::string_view> names;
};

// A failed ASSERT_EQ returns from this helper only, so the calling test goes on to its next
// enumeration.
template <class E>
void expect_enum(const EnumText& expected) {
    // The E{} argument carries no information beyond its type, which selects the table to return.
    const auto entries = enum_names(E{});
    // The sizes must match before the loop, which indexes the expected lists by entry position.
    ASSERT_EQ(entries.size(), expected.texts.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        // The cast relies on enumerators numbered from 0 without gaps: index 2 of ClockDomain has
        // to be Network.
        const auto value = static_cast<E>(i);
        EXPECT_EQ(entries[i].value, value) << "entries out of variant order at " << i;
        EXPECT_EQ(to_text(value), expected.texts[i]);
        EXPECT_EQ(debug_form(value), expected.names[i]);
        EXPECT_EQ(parse<E>(expected.texts[i]), value);
        // Only the exact text parses: no case folding, no trimming, no variant names.
        EXPECT_EQ(parse<E>(std::string(expected.texts[i]) + " "), std::nullopt);
        // A name spelled exactly like its text would rightly parse, so only differing names must
        // fail: "opus" parses, "Opus" does not.
        if (expected.names[i] != expected.texts[i]) {
            EXPECT_EQ(parse<E>(expected.names[i]), std::nullopt);
        }
    }
    // One past the last entry, for example 3 for an enumeration with three values.
    const auto out_of_range = static_cast<E>(entries.size());
    EXPECT_EQ(to_text(out_of_range), "invalid");
    EXPECT_EQ(parse<E>(""), std::nullopt);
    // The fallback text is output only: reading it back must not produce a value.
    EXPECT_EQ(parse<E>("invalid"), std::nullopt);
}

TEST(GraphEnumText, RouteSettingEnumerations) {
    expect_enum<ClockDomain>({{"capture", "playback", "network", "inherited", "wallclock"},
                              {"Capture", "Playback", "Network", "Inherited", "Wallclock"}});
    expect_enum<CopyPolicy>({{"move-exclusive", "share-read-only", "copy-to-branch-pool"},
                             {"MoveExclusive", "ShareReadOnly", "CopyToBranchPool"}});
    expect_enum<BackpressurePolicy>({{"drop-newest", "drop-oldest", "bounded-queue", "block-forbidden"},
                                     {"DropNewest", "DropOldest", "BoundedQueue", "BlockForbidden"}});
    expect_enum<LossPolicy>({{"conceal-for-audio", "must-deliver-or-fail", "drop-allowed"},
                             {"ConcealForAudio", "MustDeliverOrFail", "DropAllowed"}});
    expect_enum<DeliveryGuarantee>({{"best-effort-realtime", "ordered", "exactly-once-not-realtime"},
                                    {"BestEffortRealtime", "Ordered", "ExactlyOnceNotRealtime"}});
    expect_enum<ObservabilityLevel>({{"off", "counters", "full"}, {"Off", "Counters", "Full"}});
}

TEST(GraphEnumText, SignalAndMediaEnumerations) {
    expect_enum<AudioCodec>({{"opus", "aac", "mp3", "g711-ulaw", "g711-alaw", "webm-opus"},
                             {"Opus", "Aac", "Mp3", "G711Ulaw", "G711Alaw", "WebmOpus"}});
    expect_enum<TextFormat>({{"utf8", "json", "markdown"}, {"Utf8", "Json", "Markdown"}});
    // "json" is value 0 here but value 1 in TextFormat, so the type given to parse decides what a
    // text means.
    expect_enum<EventFormat>({{"json", "protobuf", "flatbuffers", "cbor"}, {"Json", "Protobuf", "Flatbuffers", "Cbor"}});
    expect_enum<BinaryFormat>({{"raw", "protobuf", "flatbuffers", "cbor"}, {"Raw", "Protobuf", "Flatbuffers", "Cbor"}});
    expect_enum<SignalClassKind>(
        {{"any", "pcm-audio", "encoded-audio", "text", "event", "metrics", "control", "binary", "custom"},
         {"Any", "PcmAudio", "EncodedAudio", "Text", "Event", "Metrics", "Control", "Binary", "Custom"}});
    expect_enum<ChannelLayout>({{"mono", "stereo", "any"}, {"Mono", "Stereo", "Any"}});
    // With a single entry the loop runs once, and the out-of-range probe uses value 1.
    expect_enum<SampleFormat>({{"f32-interleaved"}, {"F32Interleaved"}});
    // The numbering differs from SignalClassKind: "any" is 7 here and 0 there, "text" is 2 here
    // and 3 there. Casting between the two kinds by number would therefore give wrong results.
    expect_enum<MediaKind>({{"audio", "encoded-audio", "text", "event", "metrics", "control", "binary", "any"},
                            {"Audio", "EncodedAudio", "Text", "Event", "Metrics", "Control", "Binary", "Any"}});
}

TEST(GraphEnumText, PortNodeAndPlatformEnumerations) {
    expect_enum<PortDirection>({{"input", "output"}, {"Input", "Output"}});
    expect_enum<PortMultiplicity>({{"one", "many"}, {"One", "Many"}});
    expect_enum<ExecutionPartition>(
        {{"audio-callback", "realtime-cpu", "async-worker", "blocking-worker", "external"},
         {"AudioCallback", "RealtimeCpu", "AsyncWorker", "BlockingWorker", "External"}});
    expect_enum<ExecutionSafety>(
        {{"realtime-safe", "allocation-allowed", "blocking-allowed", "network-allowed", "external-service"},
         {"RealtimeSafe", "AllocationAllowed", "BlockingAllowed", "NetworkAllowed", "ExternalService"}});
    // "unknown" is a real value that parses, unlike the "invalid" fallback.
    expect_enum<Platform>({{"macos", "windows", "linux", "ios", "android", "web", "unknown"},
                           {"Macos", "Windows", "Linux", "Ios", "Android", "Web", "Unknown"}});
    expect_enum<capture::identity::SourceKind>(
        {{"application", "output-device", "input-device", "system-mix"},
         {"Application", "OutputDevice", "InputDevice", "SystemMix"}});
}

}  // namespace
}  // namespace tindervox::graph
