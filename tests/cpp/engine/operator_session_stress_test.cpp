// A session with an operator under load from every side at once: PCM pushed from one thread, the
// gained audio polled on another, the operator's live input records read on a third, then stopped
// while frames are still on the way. Whatever the interleaving, the stop ends clean and the
// operator's records agree with what it did.
#include <gtest/gtest.h>

#include "engine/runtime/endpoint/polled_audio/polled_audio_endpoint.h"
#include "tests/cpp/engine/operator_start_fixtures.h"

namespace tindervox::session::lifecycle::running::testing {
namespace {

using namespace std::chrono_literals;

TEST(OperatorSessionStress, PushPollAndLiveRecordsRaceTheOperatorUntilACleanStop) {
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        OperatorRig rig;
        endpoint::EndpointDriverRegistry endpoints;
        ASSERT_TRUE(endpoints.register_factory(std::string(prepare::testing::text_endpoint_operator),
                                               graph::NodeTypeId(prepare::testing::text_endpoint_type), rig.factory));
        const auto polled = register_polled_audio(endpoints);

        auto session = must(draft::Session::create());
        auto pcm = must(session.source(std::string(extensions::audio_input::pcm_source_type_id), {}));
        auto gain = operator_of(session, run_gain_operator);
        must(must(pcm.output("audio")).connect(must(gain.input("in"))));
        must(must(must(gain.output("out")).reenter_audio()).send(must(session.polled_audio())));
        must(must(gain.output("meter")).send(prepare::testing::captions(session)));
        auto spec = must(session.freeze());
        auto writer = rig.bind_pcm(spec.source_instances.front().source_id, 8);

        auto started = start_prepared_session_cancellable_with_trace(
            rig.prepared(std::move(spec)), rig.captures.backends, endpoints, rig.engine.sources, rig.options,
            rig.token, std::nullopt);
        ASSERT_TRUE(started) << started.error().error.to_string();

        std::atomic<bool> done{false};
        std::atomic<std::uint64_t> pushed{0};
        std::atomic<std::uint64_t> polled_frames{0};
        std::thread pusher([&] {
            const std::vector<float> samples(960, 0.25f);
            for (int i = 0; i < 400; ++i) {
                auto buffer = writer.try_acquire();
                if (buffer && buffer->try_copy_from_slice(samples) && writer.try_send(std::move(*buffer))) ++pushed;
                std::this_thread::sleep_for(200us);
            }
        });
        std::thread poller([&] {
            while (!done.load()) {
                auto lease = polled.receipt().wait_poll(2ms);
                if (lease && *lease) polled_frames += (*lease)->len();
            }
        });
        // The live records, read while the operator takes in frames.
        const std::span<const RunningOperatorBinding> operators = started->operators();
        std::thread reader([&, inputs = operators.front().inputs] {
            while (!done.load()) {
                const auto total = OperatorInputObservationBinding::aggregate(inputs);
                const auto ports = OperatorInputObservationBinding::per_port(inputs);
                EXPECT_LE(total.frames_delivered_total, total.frames_enqueued_total + total.queue_capacity_frames);
                EXPECT_EQ(ports.size(), 1u);
            }
        });
        // Stopped once frames pass the operator, while the pusher still pushes.
        EXPECT_TRUE(eventually([&] { return operators.front().metrics->processed_total.load() > 0; }));
        const SessionStopOutcome outcome = started->stop_once(false);
        started->set_stop_outcome(outcome);
        pusher.join();
        done.store(true);
        poller.join();
        reader.join();

        EXPECT_EQ(outcome, SessionStopOutcome{});
        const auto& finals = started->final_observations();
        ASSERT_EQ(finals.operators.size(), 1u);
        const OperatorFinalMetrics& gain_final = finals.operators.front();
        EXPECT_TRUE(gain_final.observations.joined);
        EXPECT_EQ(gain_final.observations.processed_total, gain_final.input_delivery.frames_delivered_total);
        EXPECT_LE(gain_final.input_delivery.frames_delivered_total, pushed.load());
        ASSERT_EQ(finals.audio_reentry.size(), 2u);
        EXPECT_LE(finals.audio_reentry[1].observation.counts.enqueued_total, gain_final.observations.processed_total);
        EXPECT_LE(polled_frames.load(), finals.audio_reentry[1].observation.counts.enqueued_total);
    }
}

}  // namespace
}  // namespace tindervox::session::lifecycle::running::testing
