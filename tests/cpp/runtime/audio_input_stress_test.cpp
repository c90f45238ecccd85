// A host thread pushes PCM as fast as the input takes it while the driver is asked to finish: every
// frame the input accepted is still emitted, however the finish request and the sends interleave.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "engine/runtime/pcm_input/config.h"
#include "engine/runtime/pcm_input/source.h"

namespace tindervox::session::extensions::audio_input {
namespace {

// Each round builds a fresh factory, writer and driver, then runs two threads over them. The host
// thread takes a buffer from the pool, fills it and sends it, while the test thread draws frames
// from the driver and raises the finish request after a number of emissions that varies with the
// round. The two meet in the writer's refusals, in `refused`, and in the accepted count compared
// at the end.
TEST(AudioInputFinishStress, EveryAcceptedFrameIsEmittedWhenTheSessionFinishes) {
    const auto config = AudioInputConfig::create(48'000, 1, 4, 480).value();
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE(round);
        const auto factory = AudioInputFactory::create(config).value();
        auto writer = factory->bind(graph::SourceInstanceId(1), factory->reserve(config).value());
        auto driver = factory->create({}).value();
        source::SourceSessionContext session{.session_id = 5, .source_id = 1, .outputs = {{"audio", 42}}};
        ASSERT_TRUE(driver->prepare(source::SourcePrepareContext::from_manifest(factory->manifest(), session)));

        std::atomic<bool> refused{false};
        std::thread host([&] {
            const std::vector<float> samples(480, 0.5f);
            while (!refused.load()) {
                auto buffer = writer.try_acquire();
                if (!buffer) {
                    // Another refusal, such as a full input, only makes the host yield and try
                    // again.
                    if (buffer.error().to_string() == "audio input Session was cancelled") refused = true;
                    std::this_thread::yield();
                    continue;
                }
                (void)buffer->try_copy_from_slice(samples);
                auto sent = writer.try_send(std::move(*buffer));
                if (!sent && sent.error().error.to_string() == "audio input Session was cancelled") refused = true;
            }
        });

        source::SourceCancellation cancellation;
        std::uint64_t emitted = 0;
        for (;;) {
            // Round 0 asks before the first `next`, round 6 after six emissions, round 7 before
            // the first again.
            if (emitted == static_cast<std::uint64_t>(round % 7)) cancellation.request_finish();
            auto next = driver->next(cancellation);
            ASSERT_TRUE(next) << next.error();
            if (std::holds_alternative<source::SourceEnd>(*next)) break;
            ++emitted;
        }
        refused = true;
        host.join();
        // The host is joined by now, so no send can raise the accepted count during the
        // comparison.
        EXPECT_EQ(emitted, writer.observations().accepted_total);
        ASSERT_TRUE(driver->close());
    }
}

}  // namespace
}  // namespace tindervox::session::extensions::audio_input
