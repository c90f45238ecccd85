// The simulated host across threads: error callbacks delivered while a data callback runs, faults
// armed on a stream running in real time, and the host's loopback writer used while it is stopped
// and started again. Run under the thread sanitizer, these show races in the host or its clients.
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "vhost_fixture.h"

namespace tindervox::platform::vhost::test {
namespace {

using namespace std::chrono_literals;

class VirtualHostStress : public VirtualHostTest {
protected:
    // The buffer size sets the length of a cycle at 48 kHz: 480 frames last 10 ms and 240 frames
    // last 5 ms.
    void add_microphone(std::uint32_t buffer_frames) {
        MicrophoneConfig config;
        config.uid = "vmic-stress";
        config.formats = {{48000, 2, SampleFormat::i16}};
        config.buffer_frames = buffer_frames;
        config.signal = RampSignal{};
        ASSERT_TRUE(host().add_microphone(config));
    }
};

TEST_F(VirtualHostStress, TheErrorCallbackOverlapsADataCallback) {
    add_microphone(480);
    // With the manual clock a data callback comes due only when a round advances the time, so each
    // error can be matched to one callback.
    ASSERT_TRUE(host().use_manual_clock(1'000'000'000));
    std::atomic<bool> in_data{false};
    std::atomic<int> errors{0};
    std::atomic<int> overlaps{0};
    std::atomic<int> errors_on_data_thread{0};
    std::atomic<std::thread::id> data_thread{};
    constexpr int rounds = 20;
    {
        auto stream = platform().audio_input.build_input_stream(
            *platform().audio_input.default_input_device(), {48000, 2, std::nullopt}, SampleFormat::i16,
            // Each callback waits for the other, within reason, so that they overlap whichever starts first.
            [&](const InputData&, const InputTimestamps&) {
                data_thread = std::this_thread::get_id();
                // The count must be read before in_data is raised. The error callback holds back
                // until it sees in_data, so this round's error is not yet counted and the wait
                // below ends exactly when it is.
                const int before = errors.load();
                in_data = true;
                wait_until([&] { return errors.load() > before; }, 5s);
                in_data = false;
            },
            [&](InputErrorKind) {
                wait_until([&] { return in_data.load(); }, 5s);
                if (in_data) ++overlaps;
                if (std::this_thread::get_id() == data_thread.load()) ++errors_on_data_thread;
                // Counted last, because this releases the data callback, which then clears
                // in_data. The overlap and the thread check above must be done by then.
                ++errors;
            });
        ASSERT_TRUE(stream);
        ASSERT_TRUE(stream->play());
        for (int round = 0; round < rounds; ++round) {
            ASSERT_TRUE(
                host().inject_stream_error("vmic-stress", InputErrorKind::xrun, ErrorDelivery::during_data_callback));
            // 10 ms is one cycle of 480 frames at 48 kHz, so each round brings one data callback.
            ASSERT_TRUE(host().advance_clock(10'000'000));
            // The error arrives on another thread, so the round waits for its count before the
            // next one arms a new error.
            ASSERT_TRUE(wait_until([&] { return errors.load() == round + 1; }, 5s)) << round;
        }
    }  // dropping the stream ends its callbacks
    EXPECT_GE(overlaps.load(), 1);
    EXPECT_EQ(overlaps.load(), rounds) << "with both callbacks waiting, every error overlaps its data callback";
    EXPECT_EQ(errors_on_data_thread.load(), 0) << "errors come from a thread of their own";
    // With the stream dropped there is no data callback left to overlap, so this delivery is
    // refused.
    EXPECT_EQ(host().inject_stream_error("vmic-stress", InputErrorKind::xrun, ErrorDelivery::during_data_callback)
                  .error()
                  .kind,
              ControlErrorKind::no_stream);
}

TEST_F(VirtualHostStress, FaultsArmedOnARealTimeStreamKeepItsBuffersWhole) {
    add_microphone(240);
    std::atomic<int> callbacks{0};
    std::atomic<int> malformed{0};
    std::atomic<int> xruns{0};
    {
        auto stream = platform().audio_input.build_input_stream(
            *platform().audio_input.default_input_device(), {48000, 2, std::nullopt}, SampleFormat::i16,
            [&](const InputData& data, const InputTimestamps& ts) {
                // The frame size follows the buffer's own format, which a fault may change from
                // one cycle to the next. Two f64 channels make 16 bytes a frame, so a full buffer
                // of 240 frames has 3840 bytes.
                const std::size_t frame_bytes = 2 * sample_format_width_bytes(data.sample_format);
                // The zero check comes first because it guards the modulo after it.
                if (frame_bytes == 0 || data.bytes.size() % frame_bytes != 0 ||
                    data.bytes.size() > 240 * frame_bytes || ts.capture_instant_ns >= ts.callback_instant_ns) {
                    ++malformed;
                }
                ++callbacks;
            },
            [&](InputErrorKind kind) {
                if (kind == InputErrorKind::xrun) ++xruns;
            });
        ASSERT_TRUE(stream);
        ASSERT_TRUE(stream->play());
        const StreamFault faults[] = {OtherFormatBuffer{SampleFormat::f64}, ShortBuffer{60}, LostCycle{},
                                      HostTimeJump{1000}, OtherFormatBuffer{SampleFormat::u8}};
        // The five faults take turns, eight times each. They are armed about every 2 ms against
        // cycles of 5 ms, so they land at varying points of the running stream.
        for (int round = 0; round < 40; ++round) {
            ASSERT_TRUE(host().inject_stream_fault("vmic-stress", faults[round % std::size(faults)]));
            std::this_thread::sleep_for(2ms);
        }
        // Forty cycles of 5 ms are due after about 200 ms; the long timeout allows for a loaded
        // machine.
        EXPECT_TRUE(wait_until([&] { return callbacks.load() >= 40; }, 10s));
    }  // dropping the stream ends its callbacks
    EXPECT_EQ(malformed.load(), 0);
    EXPECT_GE(xruns.load(), 1);
}

TEST_F(VirtualHostStress, TheLoopbackWriterIsNeverUsedAfterItStops) {
    std::atomic<bool> done{false};
    std::atomic<int> actions{0};
    std::thread user([&] {
        while (!done) {
            // The result is false when no writer was there to use. Such tries are expected between
            // rounds and are not counted.
            const auto used = host().with_loopback_writer([&](LoopbackDriverWriter& writer) {
                writer.write_frames(1);
                static_cast<void>(writer.write_position());
            });
            if (used) ++actions;
        }
    });
    for (int round = 0; round < 100; ++round) {
        // Even rounds start a writer driven by hand and odd rounds one in real time, so both kinds
        // are stopped while the other thread keeps asking for them.
        ASSERT_TRUE(host().start_loopback_writer({}, round % 2 == 0 ? LoopbackWriting::by_hand : LoopbackWriting::real_time));
        std::this_thread::sleep_for(200us);
        ASSERT_TRUE(host().stop_loopback_writer());
    }
    done = true;
    // Joined before the last checks, so that the action count is final.
    user.join();
    EXPECT_GT(actions.load(), 0);
    EXPECT_FALSE(host().snapshot().loopback_writer);
}

}  // namespace
}  // namespace tindervox::platform::vhost::test
