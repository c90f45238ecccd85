// The worker's copies taken from a real running engine session: a pushed frame polled back as
// owned bytes, and the session's events from start to the terminal one.
#include <chrono>
#include <optional>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "engine/runtime/pcm_input/config.h"
#include "engine/session_engine/session.h"
#include "python/observations/event_copy.h"
#include "python/streams/audio_copy.h"

namespace tindervox::python {
namespace {

using std::chrono::milliseconds;
namespace pcm = tindervox::session::extensions::audio_input;

// Gives one word per event: the lifecycle state if the event has one, otherwise its kind. A
// terminal event that carries a state therefore shows as that state.
std::vector<std::string_view> kinds_and_states(const std::vector<observations::OwnedSessionEvent>& events) {
    std::vector<std::string_view> out;
    for (const auto& event : events) out.push_back(event.lifecycle_state.value_or(event.kind));
    return out;
}

TEST(RunningSessionCopies, APushedFrameAndTheSessionsEventsComeBackAsOwnedCopies) {
    Session declared = SessionBuilder{}.build();
    auto pushed = declared.pcm_source(pcm::AudioInputConfig::create(48000, 1, 8, 960).value());
    ASSERT_TRUE(pushed) << pushed.error().to_string();
    auto polled = declared.polled_audio();
    ASSERT_TRUE(polled);
    // The route has to be wired before the start, which consumes the declared session.
    ASSERT_TRUE(pushed->output.send(*polled));
    auto running = std::move(declared).start_cancellable({});
    ASSERT_TRUE(running) << running.error().message();

    // The result has two layers: the outer one says the poll worked, the inner one is empty
    // because no frame was pushed yet.
    const streams::CopiedAudioBatch nothing = streams::copy_audio_batch(*running);
    ASSERT_TRUE(nothing);
    EXPECT_FALSE(*nothing);

    auto buffer = pushed->input.try_acquire();
    ASSERT_TRUE(buffer);
    ASSERT_TRUE(buffer->try_copy_from_slice(std::vector<float>(960, 1.0F)));
    ASSERT_TRUE(pushed->input.try_send(std::move(*buffer)));
    std::optional<std::vector<streams::OwnedAudioFrame>> frames;
    // Delivery happens on the engine's side, so the frame may take a while. The loop ends at the
    // first batch and gives up after about 5 seconds, 50 waits of 100 ms.
    for (int attempt = 0; attempt < 50 && !frames; ++attempt) {
        auto copied = streams::copy_audio_batch_until(*running, milliseconds(100));
        ASSERT_TRUE(copied) << copied.error();
        frames = std::move(*copied);
    }
    ASSERT_TRUE(frames);
    ASSERT_EQ(frames->size(), 1U);
    const streams::OwnedAudioFrame& frame = frames->front();
    EXPECT_EQ(frame.sample_count, 960U);
    EXPECT_EQ(frame.channel_count, 1U);
    EXPECT_EQ(frame.session_id, running->session_id());
    // 960 samples of 4 bytes each. 1.0F is 0x3f800000, stored in little-endian order as 00 00 80
    // 3f, so bytes 2 and 3 tell both the format and the byte order.
    ASSERT_EQ(frame.samples.size(), 3840U);
    EXPECT_EQ(std::to_integer<int>(frame.samples[2]), 0x80);
    EXPECT_EQ(std::to_integer<int>(frame.samples[3]), 0x3f);
    EXPECT_TRUE(frame.connector_id && frame.endpoint_enqueued_at_ns && frame.polled_at_ns);

    // Taking the first event before the stop shows that events can be copied while the session
    // runs; the drain below must then begin with running.
    const auto first = observations::copy_event_until(*running, milliseconds(1000));
    ASSERT_TRUE(first && *first);
    EXPECT_EQ((*first)->lifecycle_state, "starting");
    EXPECT_EQ((*first)->session_id, running->session_id());
    (void)running->stop();
    const std::vector<observations::OwnedSessionEvent> rest = observations::drain_events(*running);
    // The last two entries read the same because the change to stopped is followed by the terminal
    // event, told apart by its kind below.
    EXPECT_EQ(kinds_and_states(rest), (std::vector<std::string_view>{"running", "stopping", "stopped", "stopped"}));
    ASSERT_FALSE(rest.empty());
    EXPECT_EQ(rest.back().kind, "terminal");
    // The stop let go of the last sender: the stream has ended.
    const auto after = observations::copy_event(*running);
    // A closed stream is an error, unlike an empty one, so a caller can tell when to stop polling.
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error(), observations::event_queue_closed_text);
}

}  // namespace
}  // namespace tindervox::python
