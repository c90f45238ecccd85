// The simulated host's test signals: values at known points, determinism of noise, explicit buffers.
#include <set>

#include "vhost_fixture.h"

namespace tindervox::platform::vhost::test {
namespace {

// With two channels the ramp's sample index is frame × 2 + channel. Frame 32768, channel 0 is
// therefore sample 65536, which wraps to −1, and frame 32767, channel 1 is sample 65535, the last
// before the wrap. Each of these values is exact in a float, hence the exact comparisons.
TEST(SignalTest, RampAndSineTakeTheirDefinedValues) {
    EXPECT_EQ(signal_sample(RampSignal{}, 0, 0, 2, 48000), -1.0f);
    EXPECT_EQ(signal_sample(RampSignal{}, 0, 1, 2, 48000), -1.0f + 1.0f / 32768);
    EXPECT_EQ(signal_sample(RampSignal{}, 32768, 0, 2, 48000), -1.0f) << "wraps every 65536 samples";
    EXPECT_EQ(signal_sample(RampSignal{}, 32767, 1, 2, 48000), 32767.0f / 32768);
    const SineSignal sine{1000.0, 0.5f};
    EXPECT_EQ(signal_sample(sine, 0, 0, 1, 48000), 0.0f);
    EXPECT_NEAR(signal_sample(sine, 12, 0, 1, 48000), 0.5f, 1e-6) << "a quarter period of 48 frames";
    // At 48000 Hz the 1 kHz sine repeats every 48 frames, and 48'000'000'000 is a multiple of 48,
    // so this frame has the same phase as frame 12.
    EXPECT_NEAR(signal_sample(sine, 48'000'000'012, 0, 1, 48000), 0.5f, 1e-4) << "exact phase far into a stream";
    EXPECT_EQ(signal_sample(SilenceSignal{}, 5, 0, 1, 48000), 0.0f);
}

TEST(SignalTest, NoiseIsAFunctionOfSeedAndSampleWithinItsAmplitude) {
    const NoiseSignal a{7, 0.25f};
    const NoiseSignal b{8, 0.25f};
    std::set<float> values;
    int same_as_other_seed = 0;
    for (std::uint64_t frame = 0; frame < 1000; ++frame) {
        const float v = signal_sample(a, frame, 1, 2, 48000);
        EXPECT_EQ(v, signal_sample(a, frame, 1, 2, 48000));
        EXPECT_GE(v, -0.25f);
        EXPECT_LT(v, 0.25f);
        values.insert(v);
        // The comparison adds 0 or 1. A few chance matches between seeds are tolerated, as are a
        // few repeats within one seed.
        same_as_other_seed += v == signal_sample(b, frame, 1, 2, 48000);
    }
    EXPECT_GT(values.size(), 990u);
    EXPECT_LT(same_as_other_seed, 5);
}

TEST(SignalTest, BufferSignalsPlayTheirFramesOnceOrLooping) {
    const BufferSignal once{2, {0.1f, 0.2f, 0.3f, 0.4f}, false};
    // Frame 1 of a two-channel buffer starts at index 2, so it holds 0.3 and 0.4.
    EXPECT_EQ(signal_sample(once, 1, 0, 2, 48000), 0.3f);
    EXPECT_EQ(signal_sample(once, 1, 1, 2, 48000), 0.4f);
    EXPECT_EQ(signal_sample(once, 2, 0, 2, 48000), 0.0f);
    EXPECT_EQ(signal_sample(once, 0, 2, 3, 48000), 0.0f) << "channels beyond the buffer's are silent";
    BufferSignal looping = once;
    looping.loop = true;
    // The buffer is two frames long, so frame 5 plays frame 5 mod 2 = 1.
    EXPECT_EQ(signal_sample(looping, 5, 0, 2, 48000), 0.3f);
}

using SignalConfigurationTest = VirtualHostTest;

TEST_F(SignalConfigurationTest, MalformedBuffersAreRefused) {
    ProcessConfig process;
    // Three samples do not divide into two-channel frames.
    process.signal = BufferSignal{2, {0.1f, 0.2f, 0.3f}, false};
    EXPECT_EQ(host().add_process(process).error().kind, ControlErrorKind::invalid_signal);
    process.signal = BufferSignal{0, {}, false};
    EXPECT_EQ(host().add_process(process).error().kind, ControlErrorKind::invalid_signal);
    process.signal = BufferSignal{2, {0.1f, 0.2f}, true};
    EXPECT_TRUE(host().add_process(process));
}

}  // namespace
}  // namespace tindervox::platform::vhost::test
