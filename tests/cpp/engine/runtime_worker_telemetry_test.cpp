// Source telemetry: the signal statistics of single frames and runs of frames, the verdict against
// a caller's levels, the policy checks, and the capture and activity observation handles.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "capture/capture_test_support.h"
#include "engine/session_engine/observations/source_signal_observations.h"
#include "engine/session_engine/telemetry/source_activity_observation.h"
#include "engine/session_engine/telemetry/source_capture_observation.h"
#include "engine/session_engine/telemetry/source_signal_observation.h"

namespace tindervox::session::lifecycle::telemetry {
namespace {

using observations::SessionSourceActivityPolicy;
using observations::SessionSourceActivityPolicyError;
using observations::SessionSourceSignalPolicy;
using observations::SessionSourceSignalPolicyError;
using observations::SessionSourceSignalState;

// Feeds hand-made frames and counter calls to the telemetry handles on a single thread and
// compares what they report. For signals, the fixture numbers and stamps each frame, the handle
// folds it into a window of the latest frame plus running totals, and the snapshot is then judged
// against a policy. Times are plain arguments, never a clock, so each expected value is exact. The
// handles keep state between calls, so the order of steps and table rows within a test matters.
constexpr std::uint64_t k20Ms = 20'000'000;
constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// The tables below fill this by position and leave off trailing fields, so the order of the
// members must not change.
struct FrameSpec {
    std::vector<float> samples;
    std::uint64_t duration_ns = k20Ms;
    std::uint32_t generation = 1;
    std::uint64_t epoch = 0;
};

class SignalHandleTest : public ::testing::Test {
protected:
    void observe(const FrameSpec& spec) {
        // Advanced before anything can fail, so a number is never reused. Frame n is stamped 100 +
        // n and observed at 5000 + n.
        const std::uint64_t sequence = next_sequence_++;
        auto made = capture::test::make_frame(*pool_,
                                              {.source_id = 7, .sequence_number = sequence, .timestamp_ns = 100 + sequence,
                                               .sample_rate_hz = 48000, .channels = 1},
                                              spec.samples);
        ASSERT_TRUE(made.has_value());
        // The duration comes from the spec and not from the sample count, so four samples can
        // claim 20 ms. Zero runs are measured in this duration, which keeps the test data small.
        const frame::FrameLineage lineage{.source_id = 7, .sequence_number = sequence, .timestamp_ns = 100 + sequence,
                                          .duration_ns = spec.duration_ns, .discontinuity_epoch = spec.epoch,
                                          .clock_id = 1, .source_generation = spec.generation};
        auto lineaged = frame::LineagedAudioFrame::try_new(std::move(*made), lineage);
        ASSERT_TRUE(lineaged.has_value());
        handle_.observe_frame(5000 + sequence, *lineaged);
    }

    // The argument is the time of reading; it comes back as observed_at_ns and is chosen well
    // apart from the frame times.
    observations::SessionSourceSignalObservations read() const { return handle_.observations(9000); }

    std::shared_ptr<frame::AudioBufferPool> pool_ = frame::AudioBufferPool::create(4, 960);
    SourceSignalObservationHandle handle_;
    std::uint64_t next_sequence_ = 0;
};

// A minimum peak of -30 dBFS, a minimum RMS of -40 dBFS and a zero timeout of 40 ms, which is
// exactly two frames of k20Ms.
const SessionSourceSignalPolicy kPolicy{-30.0, -40.0, 40'000'000};

TEST_F(SignalHandleTest, FreshHandleHasNoWindow) {
    const auto o = read();
    EXPECT_EQ(o.observed_at_ns, 9000U);
    EXPECT_FALSE(o.window_timestamp_start_ns.has_value());
    EXPECT_FALSE(o.window_observed_at_ns.has_value());
    EXPECT_FALSE(o.window_sequence_number.has_value());
    EXPECT_EQ(o.evaluate(kPolicy).state, SessionSourceSignalState::NoSamplesObserved);
}

TEST_F(SignalHandleTest, SingleFrameCountsAndVerdicts) {
    // The three counts are disjoint and add up to the frame's size; a NaN or infinity is counted
    // as non-finite only, not as nonzero.
    struct Case {
        const char* name;
        std::vector<float> samples;
        std::uint64_t zeros, nonzeros, nonfinite;
        SessionSourceSignalState state;
        bool has_peak, has_rms;
    };
    // One non-finite sample decides the state even beside zeros or a tone, while levels exist only
    // if there is a finite nonzero sample. Against kPolicy, 0.5 peaks at about -6 dBFS and passes,
    // and 0.001 at -60 dBFS fails. The single 0.9 among ten samples has a mean square of 0.081,
    // about -10.9 dBFS RMS, so it meets both minimums.
    const Case cases[] = {
        {"empty", {}, 0, 0, 0, SessionSourceSignalState::NoSamplesObserved, false, false},
        {"nan among zeros", {0.0f, kNan, 0.0f, 0.0f}, 3, 0, 1, SessionSourceSignalState::NonfiniteSamplesObserved,
         false, false},
        {"all non-finite", {kNan, -kInf}, 0, 0, 2, SessionSourceSignalState::NonfiniteSamplesObserved, false, false},
        {"inf beside a tone", {0.5f, kInf}, 0, 1, 1, SessionSourceSignalState::NonfiniteSamplesObserved, true, true},
        // Two zero frames of 20 ms reach the 40 ms timeout.
        {"negative zero", {-0.0f, -0.0f, 0.0f}, 3, 0, 0, SessionSourceSignalState::SustainedExactDigitalZero, false,
         false},
        {"loud", {0.5f, -0.5f}, 0, 2, 0, SessionSourceSignalState::MeetsCallerThresholds, true, true},
        {"quiet", {0.001f, -0.001f}, 0, 2, 0, SessionSourceSignalState::BelowCallerThresholds, true, true},
        {"one loud sample in silence", {0.9f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f}, 9, 1, 0,
         SessionSourceSignalState::MeetsCallerThresholds, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // After a zero frame, so that a reset of the zero run shows.
        observe({{0.0f}});
        // All rows share one handle. The row before an all-zero one must end the zero run, or the
        // expected 40 ms would come out longer.
        observe({c.samples});
        const auto o = read();
        EXPECT_EQ(o.window_samples_total, c.samples.size());
        EXPECT_EQ(o.window_exact_zero_samples_total, c.zeros);
        EXPECT_EQ(o.window_nonzero_samples_total, c.nonzeros);
        EXPECT_EQ(o.window_nonfinite_samples_total, c.nonfinite);
        // The empty frame needs its own test, as its 0 zeros equal its 0 samples. It is expected
        // to break the run, not to extend it.
        const bool all_zero = !c.samples.empty() && c.zeros == c.samples.size();
        EXPECT_EQ(o.consecutive_exact_zero_duration_ns, all_zero ? 2 * k20Ms : 0U);
        const auto verdict = o.evaluate(kPolicy);
        EXPECT_EQ(verdict.state, c.state);
        EXPECT_EQ(verdict.peak_dbfs.has_value(), c.has_peak);
        EXPECT_EQ(verdict.rms_dbfs.has_value(), c.has_rms);
    }
}

TEST_F(SignalHandleTest, LevelsOfAConstantHalfScaleFrame) {
    // For a constant signal peak and RMS agree: 20*log10(0.5) and 10*log10(0.25) are both -6.0206
    // dBFS.
    observe({std::vector<float>(960, 0.5f)});
    const auto o = read();
    EXPECT_FLOAT_EQ(o.window_peak, 0.5f);
    EXPECT_DOUBLE_EQ(o.window_mean_square, 0.25);
    const auto verdict = o.evaluate(kPolicy);
    ASSERT_TRUE(verdict.peak_dbfs && verdict.rms_dbfs);
    EXPECT_NEAR(*verdict.peak_dbfs, -6.0206, 1e-3);
    EXPECT_NEAR(*verdict.rms_dbfs, -6.0206, 1e-3);
    // Both minimums must be met: one above the level is enough to fall below.
    EXPECT_EQ(o.evaluate({-6.0, -40.0, 1}).state, SessionSourceSignalState::BelowCallerThresholds);
    // The measured RMS misses the -6.0 minimum by only about 0.02 dB, while the peak passes
    // easily, so the RMS check alone decides.
    EXPECT_EQ(o.evaluate({-30.0, -6.0, 1}).state, SessionSourceSignalState::BelowCallerThresholds);
    // The fixture is new for each test, so its first frame has sequence 0, timestamp 100 and
    // observation time 5000.
    EXPECT_EQ(o.window_sequence_number, 0U);
    EXPECT_EQ(o.window_timestamp_start_ns, 100U);
    EXPECT_EQ(o.window_observed_at_ns, 5000U);
}

TEST_F(SignalHandleTest, ZeroRunsGrowAcrossFramesAndRestartOnDiscontinuity) {
    struct Step {
        FrameSpec frame;
        std::uint64_t run;
        SessionSourceSignalState state;
    };
    const std::vector<float> zeros(4, 0.0f);
    // The rows are one continuous history, so moving a row changes the runs expected after it. In
    // the last row 20 ms plus the largest 64-bit value would wrap to 19,999,999; the run is
    // expected to stay at the maximum instead.
    const Step steps[] = {
        {{zeros}, k20Ms, SessionSourceSignalState::ExactDigitalZeroPending},
        {{zeros}, 2 * k20Ms, SessionSourceSignalState::SustainedExactDigitalZero},  // exactly the timeout
        {{zeros, k20Ms, 1, 1}, k20Ms, SessionSourceSignalState::ExactDigitalZeroPending},  // new epoch
        {{zeros, k20Ms, 1, 1}, 2 * k20Ms, SessionSourceSignalState::SustainedExactDigitalZero},
        {{zeros, k20Ms, 2, 1}, k20Ms, SessionSourceSignalState::ExactDigitalZeroPending},  // new generation
        {{{0.25f, 0.0f}, k20Ms, 2, 1}, 0, SessionSourceSignalState::MeetsCallerThresholds},
        {{zeros, k20Ms, 2, 1}, k20Ms, SessionSourceSignalState::ExactDigitalZeroPending},
        {{zeros, std::numeric_limits<std::uint64_t>::max(), 2, 1}, std::numeric_limits<std::uint64_t>::max(),
         SessionSourceSignalState::SustainedExactDigitalZero},
    };
    std::uint64_t samples = 0;
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        SCOPED_TRACE(i);
        observe(steps[i].frame);
        // The sample totals keep growing across epochs and generations, unlike the zero run, which
        // starts over.
        samples += steps[i].frame.samples.size();
        const auto o = read();
        EXPECT_EQ(o.consecutive_exact_zero_duration_ns, steps[i].run);
        EXPECT_EQ(o.evaluate(kPolicy).state, steps[i].state);
        EXPECT_EQ(o.samples_observed_total, samples);
    }
    const auto o = read();
    // The rows feed 7 frames of 4 zeros and one of 2 samples, 30 in all: 29 exact zeros and the
    // single 0.25.
    EXPECT_EQ(o.exact_zero_samples_observed_total + o.nonzero_samples_observed_total, samples);
    EXPECT_EQ(o.nonzero_samples_observed_total, 1U);
}

TEST(SourceSignalPolicy, ChecksInOrderWithFixedTexts) {
    struct Case {
        SessionSourceSignalPolicy policy;
        std::optional<SessionSourceSignalPolicyError> error;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Checks run peak, RMS, timeout, and the first failure is the one reported, so a row with all
    // three wrong expects the peak error. The limit of 0 dBFS is itself allowed, with either sign
    // of zero, while NaN, infinity and positive levels are refused.
    const Case cases[] = {
        {{-30.0, -40.0, 1}, std::nullopt},
        {{-0.0, 0.0, 1}, std::nullopt},
        {{0.5, -40.0, 1}, SessionSourceSignalPolicyError::InvalidMinimumPeak},
        {{nan, nan, 0}, SessionSourceSignalPolicyError::InvalidMinimumPeak},
        {{-HUGE_VAL, -40.0, 1}, SessionSourceSignalPolicyError::InvalidMinimumPeak},
        {{-30.0, nan, 1}, SessionSourceSignalPolicyError::InvalidMinimumRms},
        {{-30.0, 0.1, 0}, SessionSourceSignalPolicyError::InvalidMinimumRms},
        {{-30.0, -40.0, 0}, SessionSourceSignalPolicyError::InvalidExactZeroTimeout},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.policy.minimum_peak_dbfs << " " << c.policy.minimum_rms_dbfs);
        auto checked = c.policy.validate();
        EXPECT_EQ(checked.has_value(), !c.error.has_value());
        // The error is read only when validation did fail; a result that wrongly succeeded has
        // already been reported by the expectation above.
        if (c.error && !checked) {
            EXPECT_EQ(checked.error(), *c.error);
        }
    }
    // Whole strings are compared, so any rewording of an error text has to be made here too.
    EXPECT_EQ(fmt::format("{}", SessionSourceSignalPolicyError::InvalidMinimumPeak),
              "minimum peak threshold must be finite and no greater than 0 dBFS");
    EXPECT_EQ(fmt::format("{}", SessionSourceSignalPolicyError::InvalidMinimumRms),
              "minimum RMS threshold must be finite and no greater than 0 dBFS");
    EXPECT_EQ(fmt::format("{}", SessionSourceSignalPolicyError::InvalidExactZeroTimeout),
              "exact-digital-zero timeout must be finite, non-zero, and representable in nanoseconds");
}

TEST(SourceActivityPolicy, ChecksInOrderWithFixedTexts) {
    // The extra parentheses are needed because the preprocessor would split the macro's argument
    // at the comma inside the braces.
    EXPECT_TRUE((SessionSourceActivityPolicy{1, 1}.validate().has_value()));
    // With both timeouts zero the first-frame error wins; the stall error appears only once the
    // first value is valid.
    EXPECT_EQ((SessionSourceActivityPolicy{0, 0}.validate().error()),
              SessionSourceActivityPolicyError::InvalidFirstFrameTimeout);
    EXPECT_EQ((SessionSourceActivityPolicy{5, 0}.validate().error()), SessionSourceActivityPolicyError::InvalidStallTimeout);
    EXPECT_EQ(fmt::format("{}", SessionSourceActivityPolicyError::InvalidFirstFrameTimeout),
              "first-frame timeout must be finite, non-zero, and representable in nanoseconds");
    EXPECT_EQ(fmt::format("{}", SessionSourceActivityPolicyError::InvalidStallTimeout),
              "stall timeout must be finite, non-zero, and representable in nanoseconds");
}

TEST(SourceCaptureObservation, AttachmentAndReplacementCounters) {
    auto script = std::make_shared<capture::test::FakeCaptureScript>();
    script->native_format = capture::capture_owner::CaptureNativeFormat{44100, 2, platform::SampleFormat::i16};
    // Preset to a nonzero value so that a handle passing on the backend's counters can be told
    // from one returning defaults.
    script->observations->callback_buffers_total = 3;
    capture::test::FakeCaptureBackend backend(script);
    auto prepared = capture::capture_owner::prepare_capture_with_start_gate(
        backend,
        {capture::selection::CaptureMode::SystemMix{}, 1, 2, 4, 2,
         capture::timeline::CaptureTimeline::initialize_monotonic_timestamp_domain()},
        capture::frame_stream::CaptureDeliveryStartGate::already_open());
    ASSERT_TRUE(prepared.has_value());
    auto owner = std::move(*prepared).open_with_continuity(1, 0);
    ASSERT_TRUE(owner.has_value());

    // A handle without a receipt gives no format and default counters, and its replacement record
    // carries nothing but the reading time.
    SourceCaptureObservationHandle empty(std::nullopt);
    EXPECT_FALSE(empty.opened_native_format().has_value());
    EXPECT_EQ(empty.observations(), SourceCaptureObservations{});
    SourceReplacementObservations nothing;
    nothing.observed_at_ns = 4;
    EXPECT_EQ(empty.replacement_observations(4), nothing);

    SourceCaptureObservationHandle handle(owner->observation_receipt());
    EXPECT_EQ(handle.opened_native_format(), script->native_format);
    EXPECT_EQ(handle.observations().backend.callback_buffers_total, 3U);

    // From here to replace() the calls build up one record: two attempts, one failure before
    // attaching and one response timeout.
    handle.observe_attempt();
    handle.detach(2, 1);
    // Detaching hides both the format and the backend counters, although the owner behind the
    // receipt is still open.
    EXPECT_FALSE(handle.opened_native_format().has_value());
    EXPECT_EQ(handle.observations(), SourceCaptureObservations{});
    handle.observe_failed_before_attach();
    handle.observe_attempt();
    handle.observe_response_timeout();
    // Attaches the same owner's receipt again, so the format returns. This call also counts the
    // completion and records its time, 77, with the source id, epoch and generation of the
    // lineage.
    handle.replace(owner->observation_receipt(), {.source_id = 7, .discontinuity_epoch = 3, .source_generation = 4}, 77);
    EXPECT_EQ(handle.opened_native_format(), script->native_format);
    EXPECT_EQ(handle.replacement_observations(80), (SourceReplacementObservations{
                                                       .attached_source_id = 7,
                                                       .latest_completed_at_ns = 77,
                                                       .observed_at_ns = 80,
                                                       .attempts_total = 2,
                                                       .completed_total = 1,
                                                       .failed_before_attach_total = 1,
                                                       .response_timeouts_total = 1,
                                                       .discontinuity_epoch = 3,
                                                       .source_generation = 4,
                                                   }));
    // The owner is stopped last, after the final read through a handle that holds its receipt.
    ASSERT_TRUE(std::move(*owner).stop_and_join().has_value());
}

TEST(SourceActivityObservation, FirstAndLatestFrameTimes) {
    SourceActivityObservationHandle handle(graph::StemId(3), 10);
    // Before any frame both frame times and the count are 0; only the stem, the construction value
    // 10 and the reading time 11 are filled in.
    EXPECT_EQ(handle.observations(11), (SourceActivityObservations{graph::StemId(3), 10, 11, 0, 0, 0}));
    handle.record_frame(20);
    handle.record_frame(40);
    // The second frame moves the latest time to 40 and the count to 2 but leaves the first time at
    // 20.
    EXPECT_EQ(handle.observations(50), (SourceActivityObservations{graph::StemId(3), 10, 50, 20, 40, 2}));
}

}  // namespace
}  // namespace tindervox::session::lifecycle::telemetry
