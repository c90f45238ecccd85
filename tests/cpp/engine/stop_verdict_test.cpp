// What a stop says its paths lost, end to end: a microphone recorded straight and through an
// operator whose output re-enters the plan, so that whatever its capture loses reaches two stems.
// Each loss is told once, by the failure that fits when it happened: before the stop, or during a
// stop that gave up on nothing.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "tests/cpp/engine/operator_start_fixtures.h"

namespace tindervox::session::lifecycle::running::testing {
namespace {

constexpr std::uint64_t kLostBuffers = 4;

TEST(StopVerdict, ACaptureLossReachingTwoStemsIsToldOnceByWhenItHappened) {
    struct Case {
        const char* what;
        bool during_the_stop;
        // The failure, with the microphone's stem id to fill in.
        std::string failure;
        std::uint64_t discarded;
    };
    const Case cases[] = {
        {"lost while the session ran", false,
         fmt::format("account_stems: {} frames were lost on the way to the session's stems", kLostBuffers), 0},
        {"lost as the capture stopped, nothing given up on", true,
         fmt::format("drain_runtime: the stop lost {0} frames though its drain deadline never passed ({0} of {{}} "
                     "that its capture lost before its reader had them)",
                     kLostBuffers),
         kLostBuffers},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        OperatorRig rig;
        if (c.during_the_stop) rig.captures.scripts->buffers_lost_at_stop[0] = kLostBuffers;
        auto session = must(draft::Session::create());
        auto mic = microphone(session);
        must(mic.send(audio_endpoint(session)));
        auto gain = operator_of(session, run_gain_operator);
        must(mic.connect(must(gain.input("in"))));
        must(must(must(gain.output("out")).reenter_audio()).send(audio_endpoint(session)));
        must(must(gain.output("meter")).send(prepare::testing::captions(session)));
        auto started = rig.start(must(session.freeze()), false);
        ASSERT_TRUE(started) << started.error().error.to_string();
        auto events = started->take_event_receiver();
        if (!c.during_the_stop) {
            CaptureRig::lose_buffers(*rig.captures.scripts->opened.front()->observations, kLostBuffers);
        }

        const SessionStopOutcome outcome = started->stop_once(false);
        started->set_stop_outcome(outcome);
        std::vector<std::string> failures;
        for (const auto& event : drain(*events)) {
            if (const auto* f = std::get_if<ev::SessionFinalizationFailure>(&event.payload)) {
                failures.push_back(fmt::format("{}: {}", f->failure.operation, f->failure.message));
            }
        }
        EXPECT_EQ(failures, std::vector<std::string>{fmt::format(fmt::runtime(c.failure), mic.stem_id())});
        EXPECT_EQ(outcome, (SessionStopOutcome{.runtime_failures_total = 1, .frames_discarded_total = c.discarded}));
    }
}

}  // namespace
}  // namespace tindervox::session::lifecycle::running::testing
