// Polled-audio configuration bounds, and the receipt storage that frames move into: its slot size
// per input media, its fallback when full or too small, and its allocation-free adoption.
#include "endpoint_test_support.h"
#include "support/alloc_counter.h"

#include "engine/runtime/endpoint/polled_audio/frame_store.h"
#include "engine/runtime/endpoint/polled_audio/polled_audio_endpoint.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <optional>
#include <string>

namespace tindervox::endpoint::polled_audio {
namespace {

using endpoint::testing::carries;
using endpoint::testing::FrameMaker;

// Endpoint and factory are created from the same configuration and must agree on each verdict. The
// upper limits are inclusive: 4096, 256 and 64 pass, and one more of any of them is refused.
TEST(PolledAudioEndpointConfig, Bounds) {
    using Error = PolledAudioEndpointConfigError;
    const struct {
        PolledAudioEndpointConfig config;
        // An empty error marks a configuration that must be accepted; its text is then not looked
        // at.
        std::optional<Error> error;
        const char* text;
    } cases[] = {
        {{4096, 256, 64}, std::nullopt, ""},
        {{1, 1, 1}, std::nullopt, ""},
        {{4097, 256, 64}, Error::QueueCapacityTooLarge, "polled-audio queue capacity exceeds 4096 frames"},
        {{4096, 257, 64}, Error::BatchCapacityTooLarge, "polled-audio batch capacity exceeds 256 frames"},
        {{4096, 256, 65}, Error::LeaseCapacityTooLarge, "polled-audio lease capacity exceeds 64"},
        {{0, 0, 0}, Error::QueueCapacityZero, "polled-audio queue capacity must be greater than zero frames"},
        {{0, 1, 1}, Error::QueueCapacityZero, "polled-audio queue capacity must be greater than zero frames"},
        {{1, 0, 0}, Error::BatchCapacityZero, "polled-audio batch capacity must be greater than zero frames"},
        {{1, 1, 0}, Error::LeaseCapacityZero, "polled-audio lease capacity must be greater than zero"},
        // Queue before batch before lease, whatever is wrong with the later ones.
        {{5000, 0, 0}, Error::QueueCapacityTooLarge, "polled-audio queue capacity exceeds 4096 frames"},
        {{8, 300, 0}, Error::BatchCapacityTooLarge, "polled-audio batch capacity exceeds 256 frames"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} {} {}", c.config.queue_capacity_frames, c.config.batch_capacity_frames,
                                 c.config.lease_capacity));
        const auto endpoint = PolledAudioEndpoint::create(c.config);
        const auto factory = PolledAudioEndpointFactory::create(c.config);
        if (!c.error) {
            ASSERT_TRUE(endpoint);
            ASSERT_TRUE(factory);
            // The lease capacity belongs to the endpoint and is known at once. Queue capacity
            // comes from registered consumers, so it is still zero here.
            EXPECT_EQ(endpoint->receipt().counters().audio_lease_capacity_count, c.config.lease_capacity);
            EXPECT_EQ(endpoint->receipt().counters().audio_queue_capacity_frames, 0U) << "no consumer yet";
            // Accepted rows stop here, since the checks below read error(), which a successful
            // result does not have.
            continue;
        }
        ASSERT_FALSE(endpoint);
        EXPECT_EQ(endpoint.error(), *c.error);
        EXPECT_EQ(fmt::format("{}", endpoint.error()), c.text);
        ASSERT_FALSE(factory);
        EXPECT_EQ(factory.error(), *c.error);
    }
}

TEST(FrameStore, SlotSizeFollowsTheInputMedia) {
    using graph::AudioCaps;
    using graph::ChannelLayout;
    using graph::MediaCaps;
    const struct {
        const char* name;
        MediaCaps media;
        // Counts samples across channels, not per channel. With the frame size open, stereo at 96
        // kHz needs 96000 × 0.02 × 2 = 3840 for 20 ms. A mono frame of 960 still gets 1920, so
        // small inputs do not shrink the slot, while 4800 mono samples raise it. An open layout
        // doubles 1200 to 2400.
        std::uint32_t samples;
    } cases[] = {
        {"any media", MediaCaps::any(), 1920},
        {"20 ms mono at 48 kHz", MediaCaps::audio(AudioCaps{48000, 960, ChannelLayout::Mono}), 1920},
        {"stereo at 48 kHz, frame size open", MediaCaps::audio(AudioCaps{48000, std::nullopt, ChannelLayout::Stereo}),
         1920},
        {"stereo at 96 kHz, frame size open", MediaCaps::audio(AudioCaps{96000, std::nullopt, ChannelLayout::Stereo}),
         3840},
        {"large mono frames", MediaCaps::audio(AudioCaps{std::nullopt, 4800, ChannelLayout::Mono}), 4800},
        {"open layout counts as stereo", MediaCaps::audio(AudioCaps{std::nullopt, 1200, ChannelLayout::Any}), 2400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(store_slot_samples(c.media), c.samples);
    }
}

// Adoption copies a frame into the store and frees the slot it came from, while samples, lineage
// and output generation stay the same for whoever reads it later.
TEST(FrameStore, AdoptedFramesLeaveTheirOriginalSlot) {
    FrameMaker maker(4);
    FrameStore store(130, 1920);
    EXPECT_EQ(store.free_slots(), 130U) << "more slots than one pool holds";

    std::vector<frame::LineagedAudioFrame> adopted;
    auto counter = frame::OutputGeneration::make_counter();
    const auto generation = frame::OutputGeneration::begin(counter);
    ASSERT_TRUE(generation);
    // The maker has 4 slots and yet supplies 130 frames. That works only because each adoption
    // frees the original slot before the next frame is made.
    for (std::uint64_t s = 0; s < 130; ++s) {
        auto taken = store.adopt(maker.make(s, *generation));
        ASSERT_TRUE(taken) << "frame " << s;
        adopted.push_back(std::move(*taken));
        ASSERT_TRUE(maker.all_free()) << "frame " << s << " still holds its original slot";
    }
    // Each adopted frame occupies one slot, so after 130 of them the store is exactly full.
    EXPECT_EQ(store.free_slots(), 0U);
    for (std::uint64_t s = 0; s < adopted.size(); ++s) {
        EXPECT_TRUE(carries(adopted[s].frame().samples(), s));
        EXPECT_EQ(adopted[s].lineage().sequence_number, s);
        // The sequence number is stored both in the lineage and in the frame's own info, and the
        // copy has to carry both.
        EXPECT_EQ(adopted[s].frame().info().sequence_number, s);
        ASSERT_TRUE(adopted[s].output_generation());
        EXPECT_TRUE(adopted[s].output_generation()->is_active());
    }
    // The generation is cancelled after the copies were made. An adopted frame must notice, so it
    // has to keep its link to the generation and not a snapshot of its state.
    EXPECT_EQ(generation->cancel(), frame::OutputGenerationCancel::Cancelled);
    EXPECT_FALSE(adopted.front().output_generation()->is_active()) << "the copy follows its generation";
    // Slots return to the store when the adopted frames are destroyed; no separate release call is
    // needed.
    adopted.clear();
    EXPECT_EQ(store.free_slots(), 130U);
}

// A refused adoption is no loss: the untouched frame comes back as the error value, so the caller
// can go on using it in its original slot.
TEST(FrameStore, KeepsTheOriginalWhenFullOrTooSmall) {
    auto counter = frame::OutputGeneration::make_counter();
    const auto generation = frame::OutputGeneration::begin(counter);
    ASSERT_TRUE(generation);
    const struct {
        const char* name;
        std::size_t slots;
        std::uint32_t slot_samples;
    } cases[] = {
        {"no free slot", 1, 1920},
        {"frame larger than a slot", 4, 480},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FrameMaker maker(4);
        FrameStore store(c.slots, c.slot_samples);
        std::optional<frame::LineagedAudioFrame> occupant;
        // Only a slot large enough can be occupied beforehand. In the 480-sample case all four
        // slots stay free, so the refusal there can come from the size alone.
        if (c.slot_samples >= endpoint::testing::kFrameSamples) {
            auto taken = store.adopt(maker.make(0));
            ASSERT_TRUE(taken);
            occupant = std::move(*taken);
            ASSERT_EQ(store.free_slots(), 0U);
        }
        auto refused = store.adopt(maker.make(1, *generation));
        ASSERT_FALSE(refused);
        const frame::LineagedAudioFrame& kept = refused.error();
        // Comparing the pool tells an original from a copy, which equal samples could not do.
        EXPECT_EQ(kept.frame().buffer().pool(), maker.pool()) << "the frame stays in its original slot";
        EXPECT_TRUE(carries(kept.frame().samples(), 1));
        EXPECT_EQ(kept.lineage().sequence_number, 1U);
        ASSERT_TRUE(kept.output_generation());
        // The output generation must survive a refusal as well, or a later cancellation would miss
        // this frame.
        EXPECT_EQ(kept.output_generation()->generation(), generation->generation());
    }
}

TEST(FrameStore, AdoptionDoesNotAllocate) {
    FrameMaker maker(8);
    FrameStore store(8, 1920);
    std::vector<frame::LineagedAudioFrame> made;
    // Making the frames and reserving the result vector happen before the scope opens, so that
    // their own allocations are not charged to adopt().
    for (std::uint64_t s = 0; s < 4; ++s) made.push_back(maker.make(s));
    std::vector<frame::LineagedAudioFrame> kept;
    kept.reserve(4);

    test::AllocationScope scope;
    bool all_adopted = true;
    for (auto& frame : made) {
        auto taken = store.adopt(std::move(frame));
        // The outcome is gathered in a flag and asserted after the count is read, which keeps the
        // measured loop down to adoption and moves.
        all_adopted = all_adopted && taken.has_value();
        // Adopted frames are kept alive, so the four adoptions use four different slots of the
        // eight and not one slot over and over.
        if (taken) kept.push_back(std::move(*taken));
    }
    EXPECT_EQ(scope.allocations(), 0U);
    EXPECT_TRUE(all_adopted);
}

}  // namespace
}  // namespace tindervox::endpoint::polled_audio
