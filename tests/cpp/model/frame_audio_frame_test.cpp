// Audio frames and lineaged frames: build checks, lineage agreement, freezing, copying into another
// pool; output generations; the process monotonic clock.
#include "engine/model/frame/audio_frame.h"
#include "engine/model/frame/lineaged_audio_frame.h"
#include "engine/model/frame/output_generation.h"
#include "engine/model/timing/monotonic_clock.h"
#include "support/alloc_counter.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

namespace tindervox::frame {
namespace {

// Drives single-threaded checks of frame building, sharing and cancellation, using the pool's free
// mask, share counts and failed-acquire count as evidence of who holds a slot. Samples go into an
// exclusive buffer handle, the handle moves into a frame, the frame may be joined to a lineage,
// and freezing turns the result into a shareable form. Most pools here have one slot, so a frame
// that outlived its loop pass would starve the next acquire. The generation tests share one
// counter between tokens, and a token's activity depends on that counter's current value.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Needs a pool with a free slot whose capacity holds all the samples. The handle is moved out, so
// the caller becomes the slot's exclusive holder and the slot stays taken until that handle, or
// the frame built from it, is gone.
AudioBufferHandle filled(const std::shared_ptr<AudioBufferPool>& pool, std::vector<float> samples) {
    auto handle = pool->acquire();
    EXPECT_TRUE(handle);
    EXPECT_TRUE(handle->try_copy_from_slice(samples));
    return std::move(*handle);
}

// The source id, sequence number and timestamp (22, 33, 44) must stay equal to those in kLineage,
// or the lineage tests are refused where they expect success.
constexpr AudioFrameInfo kInfo{.stream_id = 11,
                               .source_id = 22,
                               .sequence_number = 33,
                               .timestamp_ns = 44,
                               .sample_rate_hz = 48000,
                               .channels = 2};

constexpr FrameLineage kLineage{.session_id = 1,
                                .source_id = 22,
                                .stem_id = 3,
                                .sequence_number = 33,
                                .timestamp_ns = 44,
                                .duration_ns = 20'000'000,
                                .discontinuity_epoch = 0,
                                .permission_epoch = 0,
                                .clock_id = 1,
                                .source_generation = 1};

// Rows that break several rules fix the order of the checks: rate 0 with 0 channels must report
// the rate, and 0 channels with 3 samples must report the channels before any division by them. An
// empty buffer is accepted, since 0 samples divide evenly by 2 channels.
TEST(AudioFrame, BuildChecksRunInOrderAndReturnARefusedSlot) {
    const struct {
        std::uint32_t sample_rate_hz;
        std::uint8_t channels;
        std::size_t samples;
        std::optional<AudioFrameBuildError> error;
        const char* message;
    } cases[] = {
        {48000, 2, 4, std::nullopt, ""},
        {48000, 1, 3, std::nullopt, ""},
        {48000, 2, 0, std::nullopt, ""},
        {0, 0, 3, AudioFrameBuildError{AudioFrameBuildError::ZeroSampleRate{}},
         "audio frame sample rate must be non-zero"},
        {48000, 0, 3, AudioFrameBuildError{AudioFrameBuildError::ZeroChannels{}},
         "audio frame channel count must be non-zero"},
        {48000, 2, 3, AudioFrameBuildError{AudioFrameBuildError::SamplesNotDivisible{3, 2}},
         "audio frame sample count 3 is not divisible by 2 channels"},
    };
    // With a single slot, bit 0 of the free mask tells the whole story: 0 while a frame holds the
    // slot, 1 once it is back.
    const auto pool = AudioBufferPool::create(1, 8);
    for (const auto& c : cases) {
        AudioFrameInfo info = kInfo;
        info.sample_rate_hz = c.sample_rate_hz;
        info.channels = c.channels;
        auto built = AudioFrame::try_new(info, filled(pool, std::vector<float>(c.samples, 0.5f)));
        if (!c.error) {
            ASSERT_TRUE(built) << c.samples;
            EXPECT_EQ(built->info(), info);
            EXPECT_EQ(built->sample_count(), c.samples);
            EXPECT_EQ(pool->free_mask(), 0u);
        } else {
            ASSERT_FALSE(built);
            EXPECT_EQ(built.error(), *c.error);
            EXPECT_EQ(fmt::format("{}", built.error()), c.message);
            // The handle was moved into the failed build, so the slot must already be free here,
            // while the error result is still alive.
            EXPECT_EQ(pool->free_mask(), 1u) << c.message;
        }
    }
}

// Covers three outcomes of a copy: it fits, no slot is free, or the slot is too small.
TEST(SharedAudioFrame, CopiesIntoAnotherPoolWhenItFits) {
    const auto source_pool = AudioBufferPool::create(1, 8);
    auto frame = AudioFrame::try_new(kInfo, filled(source_pool, {1, 2, 3, 4}));
    ASSERT_TRUE(frame);
    auto shared = std::move(*frame).freeze();
    ASSERT_TRUE(shared);

    // Four samples per slot is exactly the frame's size, so this also tests the upper boundary of
    // what fits.
    const auto roomy = AudioBufferPool::create(1, 4);
    auto copy = shared->copy_to_pool(roomy);
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->info(), kInfo);
    EXPECT_EQ(std::vector<float>(copy->samples().begin(), copy->samples().end()),
              (std::vector<float>{1, 2, 3, 4}));
    EXPECT_EQ(copy->buffer().pool(), roomy);

    // The only slot is taken by the copy: the next copy fails and is counted.
    EXPECT_FALSE(shared->copy_to_pool(roomy));
    EXPECT_EQ(roomy->failed_acquires(), 1u);

    // Slots too small: the slot taken for the attempt goes back.
    const auto cramped = AudioBufferPool::create(2, 3);
    EXPECT_FALSE(shared->copy_to_pool(cramped));
    EXPECT_EQ(cramped->free_mask(), 0b11u);
    // The acquire itself succeeded and only the copy of 4 samples into a 3-sample slot failed, so
    // this is not counted as a failed acquire.
    EXPECT_EQ(cramped->failed_acquires(), 0u);
}

// Only the source id, sequence number and timestamp are compared, in that order. The row with
// other stem and session ids passes because the frame info has no such fields. Rows with two
// mismatches pin the order: sequence 34 with timestamp 0 must report the sequence number.
TEST(FrameLineage, AFrameMustAgreeWithItsLineage) {
    const struct {
        FrameLineage lineage;
        std::optional<FrameLineageError> error;
        const char* message;
    } cases[] = {
        {kLineage, std::nullopt, ""},
        {[] { auto l = kLineage; l.stem_id = 9; l.session_id = 8; return l; }(), std::nullopt, ""},
        {[] { auto l = kLineage; l.source_id = 0; l.sequence_number = 0; return l; }(),
         FrameLineageError::SourceIdMismatch, "frame source id does not match its lineage"},
        {[] { auto l = kLineage; l.sequence_number = 34; l.timestamp_ns = 0; return l; }(),
         FrameLineageError::SequenceNumberMismatch, "frame sequence number does not match its lineage"},
        {[] { auto l = kLineage; l.timestamp_ns = 45; return l; }(),
         FrameLineageError::TimestampMismatch, "frame timestamp does not match its lineage"},
    };
    const auto pool = AudioBufferPool::create(1, 4);
    for (const auto& c : cases) {
        auto frame = AudioFrame::try_new(kInfo, filled(pool, {1, 2}));
        ASSERT_TRUE(frame);
        auto lineaged = LineagedAudioFrame::try_new(std::move(*frame), c.lineage);
        if (!c.error) {
            ASSERT_TRUE(lineaged);
            EXPECT_EQ(lineaged->lineage(), c.lineage);
            // No generation was passed to try_new, so the frame carries none.
            EXPECT_FALSE(lineaged->output_generation());
        } else {
            ASSERT_FALSE(lineaged);
            EXPECT_EQ(lineaged.error(), *c.error);
            EXPECT_EQ(fmt::format("{}", lineaged.error()), c.message);
            // A refused frame is consumed along with its buffer, which frees the slot for the next
            // row.
            EXPECT_EQ(pool->free_mask(), 1u);
        }
    }
}

TEST(LineagedAudioFrame, FreezesIntoCheapSharedCopies) {
    const auto pool = AudioBufferPool::create(1, 4);
    auto counter = OutputGeneration::make_counter();
    auto generation = OutputGeneration::begin(counter);
    ASSERT_TRUE(generation);
    auto frame = AudioFrame::try_new(kInfo, filled(pool, {1, 2}));
    ASSERT_TRUE(frame);
    auto lineaged = LineagedAudioFrame::try_new(std::move(*frame), kLineage, *generation);
    ASSERT_TRUE(lineaged);

    // Optionals let each holder be dropped at a chosen point, so the slot's release can be tied to
    // the last one.
    std::optional<SharedLineagedAudioFrame> shared;
    {
        // The scope encloses only the freeze, so allocations made while setting up the pool,
        // counter and frame don't count.
        test::AllocationScope scope;
        shared = std::move(*lineaged).freeze();
        EXPECT_EQ(scope.allocations(), 0u);
    }
    ASSERT_TRUE(shared);
    EXPECT_EQ(shared->lineage(), kLineage);
    EXPECT_EQ(shared->frame().info(), kInfo);
    ASSERT_TRUE(shared->output_generation());
    EXPECT_TRUE(shared->output_generation()->is_active());

    std::optional<SharedLineagedAudioFrame> copy1 = *shared;
    std::optional<SharedLineagedAudioFrame> copy2 = *copy1;
    // One share each for shared, copy1 and copy2: copying adds a holder of slot 0 and takes no new
    // slot.
    EXPECT_EQ(pool->share_count(0), 3u);
    shared.reset();
    copy1.reset();
    // Two of the three holders are gone, yet the slot must stay taken and its samples readable
    // through copy2.
    EXPECT_EQ(pool->free_mask(), 0u);
    EXPECT_EQ(copy2->frame().samples()[1], 2.0f);
    copy2.reset();
    EXPECT_EQ(pool->free_mask(), 1u);
}

// A token is active only while the counter equals its own number. Beginning moves the counter from
// 1 to 2, which retires the first token without touching it.
TEST(OutputGeneration, BeginningAGenerationRetiresTheOlderOnes) {
    auto counter = OutputGeneration::make_counter();
    auto first = OutputGeneration::begin(counter);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->generation(), 1u);
    EXPECT_TRUE(first->is_active());

    auto second = OutputGeneration::begin(counter);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->generation(), 2u);
    EXPECT_FALSE(first->is_active());
    EXPECT_TRUE(second->is_active());

    // A superseded token cannot cancel the newer generation.
    EXPECT_EQ(first->cancel(), OutputGenerationCancel::AlreadySuperseded);
    EXPECT_EQ(counter->load(), 2u);
    EXPECT_TRUE(second->is_active());

    EXPECT_EQ(second->cancel(), OutputGenerationCancel::Cancelled);
    EXPECT_FALSE(second->is_active());
    // Cancelling advances the counter from 2 to 3, a value that neither token holds, so both are
    // inactive.
    EXPECT_EQ(counter->load(), 3u);
    // Cancelling twice finds the counter already moved on.
    EXPECT_EQ(second->cancel(), OutputGenerationCancel::AlreadySuperseded);
    EXPECT_EQ(counter->load(), 3u);
}

TEST(OutputGeneration, StopsBeforeTheCounterCanWrap) {
    // Starting at kMax - 3 leaves room for exactly two generations, kMax - 2 and kMax - 1, the
    // latter being kMaxGeneration.
    auto counter = OutputGeneration::make_counter(kMax - 3);
    auto last = OutputGeneration::begin(counter);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->generation(), kMax - 2);
    EXPECT_EQ(last->generation(), OutputGeneration::kMaxGeneration - 1);

    auto highest = OutputGeneration::begin(counter);
    ASSERT_TRUE(highest);
    EXPECT_EQ(highest->generation(), kMax - 1);

    auto refused = OutputGeneration::begin(counter);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), OutputGenerationError::LimitReached);
    EXPECT_EQ(fmt::format("{}", refused.error()), "output generation limit reached");
    // A refused begin must leave the counter alone; had it advanced, the highest token would have
    // been retired with no successor.
    EXPECT_EQ(counter->load(), kMax - 1);
    EXPECT_TRUE(highest->is_active());

    // Cancelling the highest possible token moves the counter to the very top, where no token
    // can be active.
    EXPECT_EQ(highest->cancel(), OutputGenerationCancel::Cancelled);
    EXPECT_EQ(counter->load(), kMax);
    EXPECT_FALSE(highest->is_active());
    // Beginning at kMax must still be refused, because an increment would wrap to 0 and let old
    // numbers come round again.
    EXPECT_FALSE(OutputGeneration::begin(counter));
}

TEST(MonotonicClock, StartsAtOneOrMoreAndNeverDecreases) {
    std::uint64_t previous = timing::monotonic_timestamp_ns();
    EXPECT_GE(previous, 1u);
    for (int i = 0; i < 1000; ++i) {
        const std::uint64_t now = timing::monotonic_timestamp_ns();
        // Equal readings are allowed, since two calls in quick succession may see the same clock
        // tick. The assertion stops the loop at the first decrease.
        ASSERT_GE(now, previous);
        previous = now;
    }
}

// The arguments are whole seconds and leftover nanoseconds, and the result is their total plus
// one, capped at kMax. The added one keeps zero elapsed time from giving timestamp 0. Being static
// assertions, these checks fail the build, not the run.
TEST(MonotonicClock, ElapsedTimeMapsToNonZeroSaturatingTimestamps) {
    using timing::timestamp_from_elapsed;
    static_assert(timestamp_from_elapsed(0, 0) == 1);
    static_assert(timestamp_from_elapsed(2, 5) == 2'000'000'006);
    // The largest representable elapsed time would become 2^64 after the added one.
    static_assert(timestamp_from_elapsed(18'446'744'073, 709'551'615) == kMax);
    // Here the total is 2^64 - 2, so adding one reaches kMax exactly, without the cap; one
    // nanosecond less gives kMax - 1.
    static_assert(timestamp_from_elapsed(18'446'744'073, 709'551'614) == kMax);
    static_assert(timestamp_from_elapsed(18'446'744'073, 709'551'613) == kMax - 1);
    // Sub-second part pushing past the top, and seconds that overflow on their own.
    static_assert(timestamp_from_elapsed(18'446'744'073, 999'999'999) == kMax);
    // The division gives 18'446'744'073 whole seconds, the most whose nanoseconds fit in 64 bits.
    // One second more overflows in the multiplication, before anything is added.
    static_assert(timestamp_from_elapsed(kMax / 1'000'000'000 + 1, 0) == kMax);
}

}  // namespace
}  // namespace tindervox::frame
