// Session runtime options: the twelve checks in their order, their bounds, and the facade defaults.
#include "engine/session_engine/runtime_options.h"

#include <functional>
#include <vector>

#include <gtest/gtest.h>

namespace tindervox::session::lifecycle {
namespace {

using E = SessionRuntimeOptionsError;

// One row of the table: the error that `validate` must return, its exact text, and a change to
// passing options that provokes it. The rows must stay in the order in which `validate` checks,
// because the first test relies on their positions.
struct Check {
    E error;
    std::string_view text;
    // Makes exactly this check fail.
    std::function<void(SessionRuntimeOptions&)> breaks;
};

// In check order.
const std::vector<Check> kChecks = {
    {E::ZeroSampleRate, "sample rate must be greater than zero hertz", [](auto& o) { o.sample_rate_hz = 0; }},
    {E::BadChannelCount, "channel count must be one or two", [](auto& o) { o.channels = 3; }},
    {E::ZeroSourceQueueCapacity, "source queue capacity must be greater than zero frames",
     [](auto& o) { o.source_queue_capacity_frames = 0; }},
    {E::SourceQueueCapacityTooLarge, "source queue capacity must be at most 64 frames",
     [](auto& o) { o.source_queue_capacity_frames = 65; }},
    {E::ZeroCaptureFrameCapacity, "capture frame capacity must be greater than zero frames",
     [](auto& o) { o.capture_frame_capacity_frames = 0; }},
    {E::CaptureFrameCapacityTooLarge, "capture frame capacity must be at most 4096 frames",
     [](auto& o) { o.capture_frame_capacity_frames = 4097; }},
    {E::ZeroCaptureRuntimeEventCapacity, "capture runtime-event capacity must be greater than zero events",
     [](auto& o) { o.capture_runtime_event_capacity = 0; }},
    {E::ZeroRuntimeWorkBudget, "runtime work budget must be greater than zero frames",
     [](auto& o) { o.runtime_work_budget_frames = 0; }},
    {E::ZeroRuntimeIdlePollInterval, "runtime idle poll interval must be greater than zero milliseconds",
     [](auto& o) { o.runtime_idle_poll_interval_ms = 0; }},
    {E::RuntimeIdlePollIntervalTooLong, "runtime idle poll interval must be at most 1000 milliseconds",
     [](auto& o) { o.runtime_idle_poll_interval_ms = 1001; }},
    {E::ZeroRuntimeReadyTimeout, "runtime ready timeout must be greater than zero milliseconds",
     [](auto& o) { o.runtime_ready_timeout_ms = 0; }},
    {E::ZeroSessionEventCapacity, "Session event capacity must be greater than zero events",
     [](auto& o) { o.session_event_capacity = 0; }},
};

// Only the first broken check is reported, so each round leaves the checks before `i` intact and
// breaks the rest. If `validate` ran two checks in another order, a later error would come back in
// some round.
TEST(SessionRuntimeOptions, EachCheckFailsWithItsTextBeforeEveryLaterOne) {
    // A check added to or removed from the table has to be reflected here.
    ASSERT_EQ(kChecks.size(), 12u);
    for (std::size_t i = 0; i < kChecks.size(); ++i) {
        SCOPED_TRACE(kChecks[i].text);
        // Each round starts from options that pass, so breaks from an earlier round cannot leak
        // into this one.
        SessionRuntimeOptions options = SessionRuntimeOptions::facade_defaults(48000, 1);
        // Break this check and every later one; the earliest break of a field is applied last, so
        // a zero stays a zero where the same field also has an upper bound.
        for (std::size_t j = kChecks.size(); j-- > i;) kChecks[j].breaks(options);
        // For i = 2 the source queue capacity is first set to 65 and then to 0, so the zero check
        // answers. For i = 3 the loop stops before the zero is applied, 65 remains, and the upper
        // bound answers.
        auto checked = options.validate();
        ASSERT_FALSE(checked.has_value());
        EXPECT_EQ(checked.error(), kChecks[i].error);
        EXPECT_EQ(to_string(checked.error()), kChecks[i].text);
    }
}

// Each upper bound is tried at its last passing value and one above it, such as 64 and 65 source
// queue frames.
TEST(SessionRuntimeOptions, BoundsAreInclusiveAndChannelsAreOneOrTwo) {
    struct Case {
        const char* name;
        std::function<void(SessionRuntimeOptions&)> set;
        // Empty when the options must pass.
        std::optional<E> error;
    };
    // The third case breaks two fields at once and expects the sample rate error, since the rate
    // is checked before the channels.
    const Case cases[] = {
        {"channels 0", [](auto& o) { o.channels = 0; }, E::BadChannelCount},
        {"channels 3", [](auto& o) { o.channels = 3; }, E::BadChannelCount},
        {"zero rate and channels 0", [](auto& o) { o.sample_rate_hz = 0, o.channels = 0; }, E::ZeroSampleRate},
        {"64 source queue frames", [](auto& o) { o.source_queue_capacity_frames = 64; }, std::nullopt},
        {"65 source queue frames", [](auto& o) { o.source_queue_capacity_frames = 65; }, E::SourceQueueCapacityTooLarge},
        {"4096 capture frames", [](auto& o) { o.capture_frame_capacity_frames = 4096; }, std::nullopt},
        {"4097 capture frames", [](auto& o) { o.capture_frame_capacity_frames = 4097; }, E::CaptureFrameCapacityTooLarge},
        {"1000 ms idle poll", [](auto& o) { o.runtime_idle_poll_interval_ms = 1000; }, std::nullopt},
        {"1001 ms idle poll", [](auto& o) { o.runtime_idle_poll_interval_ms = 1001; }, E::RuntimeIdlePollIntervalTooLong},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SessionRuntimeOptions options = SessionRuntimeOptions::facade_defaults(48000, 2);
        c.set(options);
        auto checked = options.validate();
        if (c.error) {
            // This has to stop the test on failure, because `error()` may be read only when no
            // value is present.
            ASSERT_FALSE(checked.has_value());
            EXPECT_EQ(checked.error(), *c.error);
        } else {
            // The message after `<<` is evaluated only when the expectation fails, so `error()` is
            // not called on a passing result.
            EXPECT_TRUE(checked.has_value()) << to_string(checked.error());
        }
    }
}

// The rates include 1, the lowest that passes, and 4,294,967,295, the largest 32-bit value: the
// sample rate has a lower bound but no upper one.
TEST(SessionRuntimeOptions, FacadeDefaultsPassForEitherChannelCount) {
    for (std::uint8_t channels : {1, 2}) {
        for (std::uint32_t rate : {1u, 16000u, 48000u, 4294967295u}) {
            const SessionRuntimeOptions options = SessionRuntimeOptions::facade_defaults(rate, channels);
            // The braces turn the 8-bit count into an int, which prints as a number; streamed
            // directly it would come out as a character.
            EXPECT_TRUE(options.validate().has_value()) << rate << " Hz, " << int{channels} << " channels";
        }
    }
    const SessionRuntimeOptions options = SessionRuntimeOptions::facade_defaults(44100, 2);
    // The values are matched to the fields by position, so reordering the fields changes what this
    // line checks. The first two are the arguments passed in, and the other seven are the defaults
    // themselves.
    EXPECT_EQ(options, (SessionRuntimeOptions{44100, 2, 32, 32, 8, 64, 1, 1000, 32}));
}

}  // namespace
}  // namespace tindervox::session::lifecycle
