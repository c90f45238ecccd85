// The interpreter-free frame copies: sample bytes, every field of a polled frame, the lease going
// back on every path, and frames that arrive at an endpoint on a route.
#include <array>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "engine/model/timing/monotonic_clock.h"
#include "python/streams/audio_copy.h"
#include "tests/cpp/python/polled_audio_fixture.h"

namespace tindervox::python::streams {
namespace {

using endpoint::polled_audio::DeliveredAudioFrame;
using endpoint::polled_audio::PolledAudioBatchLease;
using test::PolledAudioFixture;
using test::StampedValues;
using Bytes = std::vector<std::byte>;

// 20 ms of stereo at 48 kHz: 960 frames, 1920 samples, 7680 bytes as 32-bit floats.
constexpr std::uint32_t kStereoSamples = 2 * 960;

// Each sample has its own value, so a shifted or repeated copy shows. Steps of 0.25 are exact in a
// float: 1920 samples run from -100 through 0 at index 400 to 379.75.
std::vector<float> ramp(std::size_t count) {
    std::vector<float> samples(count);
    for (std::size_t i = 0; i < count; ++i) {
        samples[i] = static_cast<float>(i) * 0.25F - 100.0F;
    }
    return samples;
}

// Little-endian bytes worked out one sample at a time from the bit pattern.
Bytes little_endian(std::span<const float> samples) {
    // Shifting the value makes the result the same on a host of any byte order. 1.0F has the bits
    // 0x3f800000 and gives 00 00 80 3f.
    Bytes out;
    for (const float sample : samples) {
        const auto bits = std::bit_cast<std::uint32_t>(sample);
        out.push_back(std::byte(bits & 0xff));
        out.push_back(std::byte((bits >> 8) & 0xff));
        out.push_back(std::byte((bits >> 16) & 0xff));
        out.push_back(std::byte(bits >> 24));
    }
    return out;
}

// Takes plain numbers because std::byte has no implicit conversion from them. Each value must fit
// in one byte.
Bytes bytes_of(std::initializer_list<unsigned> values) {
    Bytes out;
    for (const unsigned value : values) out.push_back(std::byte(value));
    return out;
}

TEST(SampleBytes, EachPatternIsWrittenLittleEndian) {
    struct Case {
        const char* name;
        std::vector<float> samples;
        Bytes expected;
    };
    // Comparing bytes and not floats is what makes these cases work: -0.0 equals 0.0 and a NaN
    // equals nothing as a float, but their bit patterns can be told apart. The two-sample case
    // fixes the order, and the empty one must give no bytes.
    const std::vector<Case> cases = {
        {"zero", {0.0F}, bytes_of({0x00, 0x00, 0x00, 0x00})},
        {"negative zero", {-0.0F}, bytes_of({0x00, 0x00, 0x00, 0x80})},
        {"one", {1.0F}, bytes_of({0x00, 0x00, 0x80, 0x3f})},
        {"nan with payload", {std::bit_cast<float>(0x7fc00123U)}, bytes_of({0x23, 0x01, 0xc0, 0x7f})},
        {"smallest denormal", {std::bit_cast<float>(0x00000001U)}, bytes_of({0x01, 0x00, 0x00, 0x00})},
        {"infinity", {std::numeric_limits<float>::infinity()}, bytes_of({0x00, 0x00, 0x80, 0x7f})},
        {"negative infinity", {-std::numeric_limits<float>::infinity()}, bytes_of({0x00, 0x00, 0x80, 0xff})},
        {"in sample order", {1.0F, -0.0F}, bytes_of({0x00, 0x00, 0x80, 0x3f, 0x00, 0x00, 0x00, 0x80})},
        {"empty", {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(f32_samples_to_le_bytes(c.samples), c.expected);
    }
}

class PolledAudioCopy : public ::testing::Test {
protected:
    // Room for three leases of up to four frames, stereo 20 ms frames at 48 kHz.
    PolledAudioFixture fixture{8, 4, 3, 16, kStereoSamples};

    // Checks the two resources a poll takes separately: the lease must no longer be counted as
    // outstanding, and the pool slots of its frames must be free again.
    void expect_everything_given_back() const {
        EXPECT_EQ(fixture.receipt().counters().audio_outstanding_leases, 0U);
        EXPECT_TRUE(fixture.pool_all_free());
    }
};

TEST_F(PolledAudioCopy, AStereoFrameCarriesItsSamplesAndEveryFieldAndTheLeaseGoesBack) {
    using V = StampedValues;
    const std::vector<float> samples = ramp(kStereoSamples);
    // Only the first of the two frames gets a generation, so the test sees both a filled and an
    // empty optional and a value cannot leak from one frame to the next.
    auto counter = frame::OutputGeneration::make_counter(40);
    auto generation = frame::OutputGeneration::begin(counter);
    ASSERT_TRUE(generation);
    fixture.push(5, samples, 2, *generation);
    fixture.push(6, samples, 2);

    // Read before the poll, so it is a lower bound for the polled_at_ns that the copy must report.
    const std::uint64_t before_poll_ns = timing::monotonic_timestamp_ns();
    const CopiedAudioBatch copied = copy_audio_batch(fixture.receipt());
    // There are two layers to check: the outer one is success or an error text, the inner one says
    // whether there was a batch at all.
    ASSERT_TRUE(copied) << copied.error();
    ASSERT_TRUE(*copied);
    const std::vector<OwnedAudioFrame>& frames = **copied;
    ASSERT_EQ(frames.size(), 2U);
    // Checked while the copied frames are still in use below. They own their bytes, so they stay
    // valid after the lease and the slots have gone back.
    expect_everything_given_back();

    const OwnedAudioFrame& f = frames[0];
    EXPECT_EQ(f.sample_count, 1920U);
    EXPECT_EQ(f.samples.size(), 7680U);
    EXPECT_EQ(f.samples, little_endian(samples));
    EXPECT_EQ(f.output_generation_id, generation->generation());
    EXPECT_EQ(frames[1].output_generation_id, std::nullopt);
    EXPECT_EQ(f.connector_id, V::connector_id);
    EXPECT_EQ(f.endpoint_enqueued_at_ns, V::endpoint_enqueued_at_ns);
    ASSERT_TRUE(f.polled_at_ns);
    EXPECT_GE(*f.polled_at_ns, before_poll_ns);
    EXPECT_EQ(f.session_id, V::session_id);
    EXPECT_EQ(f.stream_id, V::stream_id);
    EXPECT_EQ(f.source_id, V::source_id);
    EXPECT_EQ(f.stem_id, V::stem_id);
    EXPECT_EQ(f.sequence_number, 5U);
    EXPECT_EQ(frames[1].sequence_number, 6U);
    EXPECT_EQ(f.timestamp_start_ns, V::timestamp_ns(5));
    EXPECT_EQ(f.duration_ns, V::duration_ns);
    EXPECT_EQ(f.discontinuity_epoch, V::discontinuity_epoch);
    EXPECT_EQ(f.permission_epoch, V::permission_epoch);
    EXPECT_EQ(f.endpoint_id, V::endpoint_id);
    EXPECT_EQ(f.route_id, V::route_id);
    EXPECT_EQ(f.route_enqueued_at_ns, V::route_enqueued_at_ns);
    EXPECT_EQ(f.route_received_at_ns, V::route_received_at_ns);
    EXPECT_EQ(f.sample_rate_hz, V::sample_rate_hz);
    EXPECT_EQ(f.clock_id, V::clock_id);
    EXPECT_EQ(f.source_generation, V::source_generation);
    EXPECT_EQ(f.channel_count, 2U);
}

// A lease that loses its frames after `reads` reads, as if something had given it back mid-copy.
struct LeaseReleasedMidCopy {
    PolledAudioBatchLease& lease;
    std::size_t reads;

    [[nodiscard]] std::size_t len() const { return lease.len(); }
    // With reads at 1, the first call returns the frames and brings the count to 0, and the second
    // releases the lease and returns what is left. The count then wraps to its largest value, so
    // the release is not repeated.
    [[nodiscard]] std::span<const DeliveredAudioFrame> frames() {
        if (reads == 0) lease.release();
        --reads;
        return lease.frames();
    }
    void release() { lease.release(); }
};

TEST_F(PolledAudioCopy, ABatchThatChangesDuringTheCopyFailsAndStillGoesBack) {
    const std::vector<float> samples = ramp(kStereoSamples);
    for (std::uint64_t s = 0; s < 3; ++s) fixture.push(s, samples, 2);
    auto lease = fixture.receipt().try_poll();
    ASSERT_TRUE(lease);
    ASSERT_EQ(lease->len(), 3U);

    // One read succeeds and the next finds the lease released, so the change falls in the middle
    // of the copy.
    LeaseReleasedMidCopy changing{*lease, 1};
    const CopiedAudioFrames copied = detail::copy_leased_frames(changing);
    // The copy fails as a whole: frames read before the change are not handed out as a shorter
    // batch.
    ASSERT_FALSE(copied);
    EXPECT_EQ(copied.error(), "native audio batch changed during copy");
    // The lease object is still in scope here, so its destructor cannot be what gave the frames
    // back.
    expect_everything_given_back();
}

TEST_F(PolledAudioCopy, PollOutcomesBecomeNoBatchOrTheirTexts) {
    const std::vector<float> samples = ramp(kStereoSamples);

    // Nothing to poll is a success without a batch, not an error. A wait that times out is
    // reported the same way.
    const CopiedAudioBatch empty = copy_audio_batch(fixture.receipt());
    ASSERT_TRUE(empty);
    EXPECT_FALSE(*empty);

    const auto started = std::chrono::steady_clock::now();
    const CopiedAudioBatch timed_out = copy_audio_batch_until(fixture.receipt(), std::chrono::milliseconds(20));
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(20));
    ASSERT_TRUE(timed_out);
    EXPECT_FALSE(*timed_out);

    // Every lease held elsewhere: both forms report the exhausted pool.
    std::vector<PolledAudioBatchLease> held;
    // Each round pushes one frame and polls it at once, so three frames take up the three leases
    // the fixture has room for.
    for (std::uint64_t s = 0; s < 3; ++s) {
        fixture.push(s, samples, 2);
        auto lease = fixture.receipt().try_poll();
        ASSERT_TRUE(lease);
        held.push_back(std::move(*lease));
    }
    // A fourth frame is waiting, so the failure below comes from the missing lease and not from an
    // empty queue.
    fixture.push(3, samples, 2);
    const CopiedAudioBatch exhausted = copy_audio_batch(fixture.receipt());
    ASSERT_FALSE(exhausted);
    EXPECT_EQ(exhausted.error(), "polled-audio lease capacity is exhausted");
    const CopiedAudioBatch waited = copy_audio_batch_until(fixture.receipt(), std::chrono::milliseconds(5));
    ASSERT_FALSE(waited);
    EXPECT_EQ(waited.error(), "polled-audio lease capacity is exhausted");

    // Dropping the held leases makes room again. The failed polls must not have consumed frame 3,
    // which now arrives alone.
    held.clear();
    const CopiedAudioBatch after = copy_audio_batch_until(fixture.receipt(), std::chrono::milliseconds(1000));
    ASSERT_TRUE(after && *after);
    ASSERT_EQ((*after)->size(), 1U);
    EXPECT_EQ((*after)->front().sequence_number, 3U);
    expect_everything_given_back();
}

TEST(RouteFrameCopy, AFrameOnARouteTakesTheGivenIdsAndNoPollTimes) {
    using V = StampedValues;
    // With two slots, a free mask of 0b11 means that both are free. It is checked after each copy
    // to show that the frame's slot was given back.
    const auto pool = frame::AudioBufferPool::create(2, kStereoSamples);
    const std::vector<float> samples = ramp(kStereoSamples);

    runtime::plan::PlanEdgeReceipt receipt{test::stamped_frame(pool, 9, samples, 2), 101, 102};
    const OwnedAudioFrame received = owned_endpoint_audio_frame_for_route(std::move(receipt), 71, 72, 73);
    EXPECT_EQ(pool->free_mask(), 0b11U);
    EXPECT_EQ(received.endpoint_id, 71U);
    EXPECT_EQ(received.connector_id, 72U);
    EXPECT_EQ(received.route_id, 73U);
    // This frame was never polled, so both poll times stay empty, while the edge times 101 and 102
    // are carried over from the receipt.
    EXPECT_EQ(received.endpoint_enqueued_at_ns, std::nullopt);
    EXPECT_EQ(received.polled_at_ns, std::nullopt);
    EXPECT_EQ(received.route_enqueued_at_ns, 101U);
    EXPECT_EQ(received.route_received_at_ns, 102U);
    EXPECT_EQ(received.samples, little_endian(samples));
    EXPECT_EQ(received.sample_count, 1920U);
    EXPECT_EQ(received.sequence_number, 9U);
    EXPECT_EQ(received.stem_id, V::stem_id);
    EXPECT_EQ(received.timestamp_start_ns, V::timestamp_ns(9));
    EXPECT_EQ(received.output_generation_id, std::nullopt);

    // A shared frame (one of several holders of its slot), without a connector and without edge
    // times, as connector items arrive.
    auto shared = test::stamped_frame(pool, 10, samples, 2).freeze();
    ASSERT_TRUE(shared);
    const OwnedAudioFrame item =
        owned_endpoint_audio_frame_for_route(runtime::plan::EndpointAudioFrame(std::move(*shared)), 81, {}, 83);
    EXPECT_EQ(pool->free_mask(), 0b11U);
    EXPECT_EQ(item.connector_id, std::nullopt);
    EXPECT_EQ(item.endpoint_id, 81U);
    EXPECT_EQ(item.route_id, 83U);
    // Without an edge receipt the route times are 0 and not empty, unlike the poll times.
    EXPECT_EQ(item.route_enqueued_at_ns, 0U);
    EXPECT_EQ(item.route_received_at_ns, 0U);
    EXPECT_EQ(item.samples, little_endian(samples));
    EXPECT_EQ(item.channel_count, 2U);

    // Refilled over a copy that held another frame and a polled frame's times, nothing of those is
    // left: the result is the fresh copy's.
    OwnedAudioFrame reused = received;
    reused.output_generation_id = 5;
    reused.endpoint_enqueued_at_ns = 6;
    reused.polled_at_ns = 7;
    // Stamped with the same sequence number and samples as item, so a full refill has to give an
    // equal result.
    auto again = test::stamped_frame(pool, 10, samples, 2).freeze();
    ASSERT_TRUE(again);
    refill_endpoint_audio_frame_for_route(runtime::plan::EndpointAudioFrame(std::move(*again)), 81, {}, 83, reused);
    EXPECT_EQ(pool->free_mask(), 0b11U);
    // Gathers the fields into a tuple for a single comparison. A field left out of this list would
    // not be checked for leftovers from the earlier copy.
    const auto fields = [](const OwnedAudioFrame& f) {
        return std::tuple(f.output_generation_id, f.connector_id, f.endpoint_enqueued_at_ns, f.polled_at_ns, f.samples,
                          f.sample_count, f.session_id, f.stream_id, f.source_id, f.stem_id, f.sequence_number,
                          f.timestamp_start_ns, f.duration_ns, f.discontinuity_epoch, f.permission_epoch,
                          f.endpoint_id, f.route_id, f.route_enqueued_at_ns, f.route_received_at_ns, f.sample_rate_hz,
                          f.clock_id, f.source_generation, f.channel_count);
    };
    EXPECT_EQ(fields(reused), fields(item));
}

}  // namespace
}  // namespace tindervox::python::streams
