// A producer that pushes PCM as fast as the input takes it, retrying while it is full, loses no
// frame on any route that must take everything: straight through the plan to an endpoint, and
// through an operator whose output re-enters the plan. The endpoints read on their own threads with
// pauses, so the input is held back by the slowest of them, many times over.
#include <gtest/gtest.h>

#include "tests/cpp/engine/operator_start_fixtures.h"

namespace tindervox::session::lifecycle::running::testing {
namespace {

constexpr std::uint64_t kPacedFrames = 300;

// Pushes `count` frames of 20 ms, retrying each one for as long as the input is full.
void push_retrying(extensions::audio_input::AudioInputWriter& writer, std::uint64_t count) {
    const std::vector<float> samples(960, 0.25f);
    for (std::uint64_t i = 0; i < count; ++i) {
        for (;;) {
            auto buffer = writer.try_acquire();
            if (!buffer) {
                ASSERT_TRUE(buffer.error().is<extensions::audio_input::audio_input_write_error::Full>())
                    << buffer.error().to_string();
                std::this_thread::yield();
                continue;
            }
            ASSERT_TRUE(buffer->try_copy_from_slice(samples));
            auto sent = writer.try_send(std::move(*buffer));
            if (sent) break;
            ASSERT_TRUE(sent.error().error.is<extensions::audio_input::audio_input_write_error::Full>())
                << sent.error().error.to_string();
            std::this_thread::yield();
        }
    }
}

TEST(PushedPacingStress, APushedInputHeldBackByItsRoutesLosesNothing) {
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        OperatorRig rig;
        auto session = must(draft::Session::create());
        auto pcm = must(session.source(std::string(extensions::audio_input::pcm_source_type_id), {}));
        auto audio = must(pcm.output("audio"));
        const graph::RouteId direct = must(audio.send(audio_endpoint(session)));
        auto gain = operator_of(session, run_gain_operator);
        must(audio.connect(must(gain.input("in"))));
        const graph::RouteId gained = must(must(must(gain.output("out")).reenter_audio()).send(audio_endpoint(session)));
        must(must(gain.output("meter")).send(prepare::testing::captions(session)));
        auto spec = must(session.freeze());
        auto writer = rig.bind_pcm(spec.source_instances.front().source_id);
        auto started = rig.start(std::move(spec), false);
        ASSERT_TRUE(started) << started.error().error.to_string();

        push_retrying(writer, kPacedFrames);
        // Everything was accepted; the stop carries what is still on its way.
        const SessionStopOutcome outcome = started->stop_once(false);
        started->set_stop_outcome(outcome);
        EXPECT_EQ(outcome, SessionStopOutcome{});
        for (const graph::RouteId route : {direct, gained}) {
            EXPECT_EQ(rig.script->frames_by_route[route.value()].load(), kPacedFrames) << "route " << route.value();
        }
        for (const AudioReentryFinalMetrics& bridge : started->final_observations().audio_reentry) {
            EXPECT_EQ(bridge.observation.counts.ingress_rejected_total, 0u);
            EXPECT_EQ(bridge.observation.counts.pool_exhausted_total, 0u);
        }
    }
}

}  // namespace
}  // namespace tindervox::session::lifecycle::running::testing
