// The microphone capture on the simulated host: opening refusals, device lookup, the 48 kHz mono
// frames it makes of any device format, stream errors, the packet hand-off under a stalled reader,
// and the draining stop.
#include "engine/capture/backend/input_source.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend_test_support.h"
#include "engine/capture/backend/input_packet_handoff.h"
#include "engine/capture/timeline/timeline.h"
#include "platform/shim/process_tap.h"
#include "support/alloc_counter.h"

namespace tindervox::capture::platform::macos::input {
namespace {

namespace api = ::tindervox::platform;
using test::CaptureEnds;
using test::eventually;
using test::vhost::MicrophoneConfig;

// Clock steps, frame spacings and timestamps here are in nanoseconds, so 20 * ms is 20'000'000.
constexpr std::uint64_t ms = 1'000'000;

// The helpers share one pattern: a microphone is added to the simulated host, a source is opened
// on it, and the frames are read back through the receivers left in CaptureEnds. A test that steps
// time by hand switches the host to the manual clock before it opens the source.
class MicrophoneBackendTest : public test::SimulatedHostTest {
protected:
    // The defaults give a 1000 Hz sine in buffers of 512 frames, and the tests that measure pitch
    // or count callbacks depend on them. ASSERT_TRUE needs a function that returns void, and a
    // failure returns from this helper alone, not from the test that called it.
    static void add_microphone(std::string uid, std::vector<test::vhost::MicrophoneFormat> formats,
                               test::vhost::Signal signal = test::vhost::SineSignal{1000.0, 0.5f},
                               std::uint32_t buffer_frames = 512) {
        MicrophoneConfig config;
        config.uid = std::move(uid);
        config.name = "Mic";
        config.formats = std::move(formats);
        config.signal = std::move(signal);
        config.buffer_frames = buffer_frames;
        ASSERT_TRUE(host().add_microphone(std::move(config)));
    }

    // Moves both senders out of ends, so one CaptureEnds serves a single open and each further
    // attempt needs a new one. The receivers stay behind in ends, which lets a test read frames
    // and events even after the source has been stopped.
    static util::Result<MacosInputSource, CaptureError> open(CaptureEnds& ends, selection::InputDeviceSelector selector = {},
                                                             bool twenty_ms = true) {
        return MacosInputSource::capture_with_runtime_event_sender(selector, twenty_ms, std::move(ends.frame_sender),
                                                                   std::move(ends.event_sender), timeline::CaptureTimeline::initialize_monotonic_timestamp_domain());
    }

    // Frames taken from the ring: their info and samples.
    struct Received {
        std::vector<frame::AudioFrameInfo> infos;
        std::vector<float> samples;

        // Takes whatever is ready without waiting. The samples are copied, because each frame goes
        // out of scope at the end of its turn. With frames of equal length, samples.size() stays
        // infos.size() times that length, which the tests check to catch a short or long frame.
        void drain(CaptureEnds& ends) {
            while (auto frame = ends.frames.try_recv()) {
                infos.push_back(frame->info());
                samples.insert(samples.end(), frame->samples().begin(), frame->samples().end());
            }
        }
    };

    // Advances the manual clock in 20 ms steps and drains the frames, letting the reader keep pace:
    // after each step it waits for the frames the audio fed so far makes, but the one being cut.
    static void run_for(std::uint64_t total_ns, MacosInputSource& source, CaptureEnds& ends, Received& received,
                        std::uint32_t frame_length = 960) {
        // The source must already be open, since the rate comes from it and the buffer size from
        // the host's first input stream. A test calling this repeatedly for one source must pass
        // the same Received, because the wait compares its size with the frames made since the
        // open.
        const auto& format = source.native_format();
        const auto buffer_frames = host().snapshot().input_streams.at(0).config.buffer_frames.value_or(512);
        for (std::uint64_t t = 0; t < total_ns; t += 20 * ms) {
            ASSERT_TRUE(host().advance_clock(20 * ms));
            // The count runs since the open, so the expected total is worked out afresh at each
            // step and the rounding of the divisions below does not add up over a long run.
            const auto callbacks = source.observations()->snapshot().callback_buffers_total;
            // Multiplying before dividing keeps the fraction until the end. For example, 86
            // callbacks of 512 frames at 44100 Hz make 86 * 512 * 48000 / 44100 = 47925 samples,
            // which is 49 whole frames of 960, so the wait ends once 47 have arrived.
            const auto resampled = callbacks * buffer_frames * 48000 / format.sample_rate_hz;
            const auto expected = resampled / frame_length;
            ASSERT_TRUE(eventually([&] {
                received.drain(ends);
                // The allowance of two is added on the left because the counts are unsigned:
                // expected - 2 would wrap to a huge number in the first steps, when expected is 0
                // or 1, and the wait could not be met.
                return received.infos.size() + 2 >= expected;
            }));
        }
        // Collects frames that came in after the last wait was met. Some may still be on their
        // way, so callers that count frames drain once more after stop_and_join.
        received.drain(ends);
    }
};

// The same microphone is present in all four cases, so the authorization status alone decides the
// outcome. A status of not_determined must not block the open.
TEST_F(MicrophoneBackendTest, OnlyARefusedAuthorizationStopsTheOpen) {
    add_microphone("mic-a", {{48000, 1}});
    struct Case {
        api::MicrophoneAuthorization status;
        bool opens;
    };
    for (const Case c : {Case{api::MicrophoneAuthorization::restricted, false},
                         Case{api::MicrophoneAuthorization::denied, false},
                         Case{api::MicrophoneAuthorization::not_determined, true},
                         Case{api::MicrophoneAuthorization::authorized, true}}) {
        SCOPED_TRACE(static_cast<int>(c.status));
        host().set_microphone_authorization(c.status);
        auto ends = CaptureEnds::make();
        auto source = open(ends);
        ASSERT_EQ(source.has_value(), c.opens);
        if (!c.opens) {
            EXPECT_EQ(source.error().to_string(),
                      "capture permission denied while opening the macOS microphone input stream");
            // The refusal has to leave no stream open on the host. The two refused cases come
            // first in the list, so no earlier successful open can influence this check.
            EXPECT_TRUE(host().snapshot().input_streams.empty());
        } else {
            // stop_and_join is called on an rvalue: it uses the source up, and the source is not
            // touched afterwards.
            EXPECT_TRUE(std::move(*source).stop_and_join());
        }
    }
}

TEST_F(MicrophoneBackendTest, DeviceLookupFailuresNameWhatIsMissing) {
    {
        // This block must run before add_microphone below, since it needs a host without any input
        // device for the default lookup to fail.
        auto ends = CaptureEnds::make();
        auto source = open(ends);
        ASSERT_FALSE(source);
        EXPECT_EQ(source.error().to_string(), "loopback backend error: no default physical input device is available");
    }
    add_microphone("mic-a", {{48000, 1}});
    // Three near misses: the bare uid without the "input:" prefix, a uid that is not present, and
    // the right uid in the wrong case. All must fail, so the match is exact and includes the
    // prefix. The error also lists the ids that would have worked.
    for (const std::string id : {"mic-a", "input:mic-b", "input:MIC-A"}) {
        auto ends = CaptureEnds::make();
        auto source = open(ends, selection::InputDeviceSelector{id});
        ASSERT_FALSE(source) << id;
        EXPECT_EQ(source.error().to_string(), "selected capture source is unavailable: no microphone has the device id \"" +
                                                  id + "\"; the microphones present have the ids \"input:mic-a\"");
    }
    auto ends = CaptureEnds::make();
    auto source = open(ends, selection::InputDeviceSelector{"input:mic-a"});
    ASSERT_TRUE(source) << source.error().to_string();
    // The id the source reports must be the one StableSourceId builds from the same string, so
    // that a selector and a reported source can be matched up.
    EXPECT_EQ(source->source_id(),
              (identity::StableSourceId{"input:mic-a", identity::SourceKind::InputDevice, identity::Platform::Macos}
                   .source_id()));
    EXPECT_TRUE(std::move(*source).stop_and_join());
}

// Rising zero crossings, interpolated, give the frequency of a clean tone.
double measured_frequency_hz(const std::vector<float>& samples, double rate) {
    // A negative first means that no crossing has been seen yet. That cannot clash with a real
    // position, because the interpolated positions start at 0.
    double first = -1, last = -1;
    std::size_t crossings = 0;
    for (std::size_t i = 1; i < samples.size(); ++i) {
        if (samples[i - 1] < 0 && samples[i] >= 0) {
            // Draws a straight line between the two samples and takes the point where it meets
            // zero. With -0.1 at index 47 and 0.3 at index 48 the result is 47 + 0.1 / 0.4 =
            // 47.25. The divisor cannot be zero, because the condition above requires the earlier
            // sample to be negative and the later one not.
            const double at = double(i - 1) + samples[i - 1] / (samples[i - 1] - samples[i]);
            if (first < 0) first = at;
            last = at;
            ++crossings;
        }
    }
    // A single crossing bounds no period, and last - first would be 0 in the division below.
    if (crossings < 2) return 0;
    // N crossings enclose N - 1 periods. Crossings at 48, 96 and 144 at a rate of 48000 give 2 /
    // (96 / 48000) = 1000 Hz.
    return double(crossings - 1) / ((last - first) / rate);
}

TEST_F(MicrophoneBackendTest, A44kStereoI16DeviceGives48kMonoFramesOfTheSessionDuration) {
    for (const bool twenty_ms : {true, false}) {
        SCOPED_TRACE(twenty_ms);
        // Each round starts from a clean host, so the second frame length does not inherit the
        // microphone, the clock or the callback counts of the first.
        ASSERT_TRUE(host().reset());
        add_microphone("mic-a", {{44100, 2, api::SampleFormat::i16}});
        ASSERT_TRUE(host().use_manual_clock(1'000'000'000));
        auto ends = CaptureEnds::make();
        auto source = open(ends, {}, twenty_ms);
        ASSERT_TRUE(source) << source.error().to_string();
        // The source goes on reporting the device's own format, although the frames it delivers
        // are 48 kHz mono.
        EXPECT_EQ(source->native_format(), (capture_owner::CaptureNativeFormat{44100, 2, api::SampleFormat::i16}));

        Received received;
        run_for(1000 * ms, *source, ends, received, twenty_ms ? 960 : 480);
        auto report = std::move(*source).stop_and_join();
        ASSERT_TRUE(report);
        // The stop can push out further frames, so the totals in the report match the received
        // frames only after this last drain.
        received.drain(ends);

        const std::uint32_t length = twenty_ms ? 960 : 480;
        const std::uint64_t spacing = twenty_ms ? 20 * ms : 10 * ms;
        // One second is nominally 50 frames of 20 ms or 100 of 10 ms. The bounds leave a tenth as
        // slack, since audio arrives in whole callbacks of 512 device frames and the second need
        // not end on one.
        ASSERT_GE(received.infos.size(), twenty_ms ? 45u : 90u);
        for (std::size_t i = 0; i < received.infos.size(); ++i) {
            const auto& info = received.infos[i];
            EXPECT_EQ(info.sample_rate_hz, 48000u);
            EXPECT_EQ(info.channels, 1u);
            EXPECT_EQ(info.sequence_number, i);
            if (i > 0) {
                const auto gap = info.timestamp_ns - received.infos[i - 1].timestamp_ns;
                // The tolerance of 50 microseconds is about 2.4 samples at 48 kHz, enough for
                // rounding between the two rates. A lost callback would shift the stamp by 512 /
                // 44100 s, about 11.6 ms, and fail.
                EXPECT_NEAR(double(gap), double(spacing), 50'000.0) << i;
            }
        }
        EXPECT_EQ(received.samples.size(), received.infos.size() * length);
        // The pitch checks the conversion itself: 44.1 kHz samples passed on unconverted but
        // labelled 48 kHz would read as 1000 * 48000 / 44100, about 1088 Hz, far outside the 2 Hz
        // allowed.
        EXPECT_NEAR(measured_frequency_hz(received.samples, 48000.0), 1000.0, 2.0);
        EXPECT_EQ(report->capture_dispatch_queue_full_total, 0u);
        EXPECT_EQ(report->capture_invalid_buffer_total, 0u);
        EXPECT_EQ(report->capture_pool_exhausted_total, 0u);
        // Whatever was enqueued must also have been read, so no frame vanished between the source
        // and the receiver.
        EXPECT_EQ(report->capture_frames_enqueued_total, received.infos.size());
    }
}

// A reported overrun or device change marks a discontinuity, but where the device's clock shows no
// samples missing the frames run on: no silence, no sequence number skipped, no gap told.
TEST_F(MicrophoneBackendTest, StreamErrorsMarkDiscontinuitiesOrSendTheOneEvent) {
    struct Step {
        api::InputErrorKind kind;
        std::optional<std::string> event_code;  // none: no event
    };
    struct Case {
        const char* what;
        std::vector<Step> steps;
    };
    // The steps of a case run on the same open source, so state carries over. The last case relies
    // on this: the busy error has already sent the event, and the second error must add none.
    const Case cases[] = {
        {"xrun", {{api::InputErrorKind::xrun, std::nullopt}}},
        {"device changed", {{api::InputErrorKind::device_changed, std::nullopt}}},
        {"realtime denied", {{api::InputErrorKind::realtime_denied, std::nullopt}}},
        {"busy then another",
         {{api::InputErrorKind::device_busy, "audio-input-device-busy"},
          {api::InputErrorKind::stream_invalidated, std::nullopt}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(host().reset());
        add_microphone("mic-a", {{48000, 1}});
        ASSERT_TRUE(host().use_manual_clock(1'000'000'000));
        auto ends = CaptureEnds::make();
        auto source = open(ends);
        ASSERT_TRUE(source);
        Received received;
        // Audio flows for 100 ms before the first error, so the error lands in a running stream
        // with frames on both sides of it.
        run_for(100 * ms, *source, ends, received);
        for (const Step& step : c.steps) {
            ASSERT_TRUE(host().inject_stream_error("mic-a", step.kind));
            run_for(100 * ms, *source, ends, received);
            const auto events = ends.drain_events();
            if (step.event_code) {
                ASSERT_EQ(events.size(), 1u);
                EXPECT_EQ(events[0].kind, events::source_runtime_event_capture_failed);
                EXPECT_EQ(events[0].source_generation, 1u);
                EXPECT_EQ(events[0].code, step.event_code);
                EXPECT_EQ(events[0].operation, "macOS input stream callback");
                EXPECT_EQ(events[0].source, (identity::StableSourceId{"input:mic-a", identity::SourceKind::InputDevice,
                                                                      identity::Platform::Macos}));
            } else {
                EXPECT_TRUE(events.empty());
            }
        }
        auto report = std::move(*source).stop_and_join();
        ASSERT_TRUE(report);
        received.drain(ends);
        for (std::size_t i = 0; i < received.infos.size(); ++i) {
            EXPECT_EQ(received.infos[i].sequence_number, i);
            EXPECT_EQ(received.infos[i].gap_count, 0u);
            EXPECT_EQ(received.infos[i].gap_before, 0u);
        }
        // Each run of 100 ms makes five frames of 20 ms, one run before the steps and one per
        // step, less the two frames of slack. A case with one step needs at least 8 frames, the
        // one with two steps at least 13.
        EXPECT_GE(received.infos.size(), 5u + 5u * c.steps.size() - 2u);
        // Errors are counted whether or not they send an event, so the total equals the number of
        // steps.
        EXPECT_EQ(report->capture_stream_errors_total, c.steps.size());
    }
}

TEST_F(MicrophoneBackendTest, UnpluggingReportsTheDeviceAsNotAvailable) {
    add_microphone("mic-a", {{48000, 1}});
    auto ends = CaptureEnds::make();
    auto source = open(ends);
    ASSERT_TRUE(source);
    ASSERT_TRUE(host().unplug_microphone("mic-a"));
    std::vector<events::SourceRuntimeEvent> events;
    ASSERT_TRUE(eventually([&] {
        // drain_events takes the events out, so each poll appends to the outer vector. This test
        // does not step the clock and therefore has to poll for the event.
        for (auto& e : ends.drain_events()) events.push_back(std::move(e));
        return !events.empty();
    }));
    EXPECT_EQ(events[0].code, "audio-input-device-not-available");
    // Stopping must still succeed after the device has gone.
    EXPECT_TRUE(std::move(*source).stop_and_join());
}

TEST_F(MicrophoneBackendTest, StopDeliversThePacketsAlreadyQueued) {
    // Two buffers of 4096 frames, all queued before the stop: every sample reaches a frame.
    add_microphone("mic-a", {{48000, 1}}, test::vhost::RampSignal{}, 4096);
    ASSERT_TRUE(host().use_manual_clock(1'000'000'000));
    auto ends = CaptureEnds::make();
    auto source = open(ends);
    ASSERT_TRUE(source);
    // 200 ms at 48 kHz is 9600 frames: room for two buffers of 4096, with the third not due until
    // 256 ms. Nothing reads the frames before the stop.
    ASSERT_TRUE(host().advance_clock(200 * ms));
    auto report = std::move(*source).stop_and_join();
    ASSERT_TRUE(report);
    EXPECT_EQ(report->callback_buffers_total, 2u);
    // 8192 samples: eight whole frames and the 512 samples of a ninth, completed with silence.
    EXPECT_EQ(report->capture_frames_enqueued_total, 9u);
    std::vector<float> samples;
    while (auto frame = ends.frames.try_recv()) {
        const auto view = frame->samples();
        samples.insert(samples.end(), view.begin(), view.end());
    }
    ASSERT_EQ(samples.size(), 9u * 960u);
    // Eight frames take 7680 samples, which leaves 512 of the 8192 for the ninth. Its other 448
    // samples must be exact zeros.
    EXPECT_TRUE(std::all_of(samples.begin() + 8192, samples.end(), [](float v) { return v == 0.0f; }));
    // Index 8191 holds the last sample from the device. It must not be zero, or the silence would
    // have begun too early.
    EXPECT_NE(samples[8191], 0.0f);
}

// A device whose callbacks carry 200 ms or more: one packet is cut into 10 to 26 frames back to back,
// and every one of them, with every frame still waiting in the session's ring of 32, has its slot.
TEST_F(MicrophoneBackendTest, LargeDeviceBuffersLoseNoFrame) {
    struct Case {
        std::uint32_t buffer_frames;
        bool twenty_ms;
    };
    // 9600 frames split evenly into 20 frames of 10 ms or 10 of 20 ms. 12000 make 25 of 10 ms but
    // 12.5 of 20 ms, so half a frame has to carry over from one packet to the next.
    const Case cases[] = {{9600, false}, {9600, true}, {12000, false}, {12000, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.buffer_frames << (c.twenty_ms ? " frames, 20 ms" : " frames, 10 ms"));
        ASSERT_TRUE(host().reset());
        MicrophoneConfig config;
        config.uid = "mic-large";
        config.name = "Mic";
        config.formats = {{48000, 1, api::SampleFormat::f32}};
        config.signal = test::vhost::RampSignal{};
        config.buffer_frames = c.buffer_frames;
        // A minimum of the buffer's own size raises the packet to it.
        config.buffer_size_range = api::BufferSizeRange{c.buffer_frames, c.buffer_frames};
        ASSERT_TRUE(host().add_microphone(std::move(config)));
        ASSERT_TRUE(host().use_manual_clock(1'000'000'000));
        auto ends = CaptureEnds::make(32);
        auto source = open(ends, {}, c.twenty_ms);
        ASSERT_TRUE(source) << source.error().to_string();

        const std::uint32_t length = c.twenty_ms ? 960 : 480;
        // Both sizes give a whole number of nanoseconds, 200'000'000 and 250'000'000, so one step
        // of the clock is exactly one callback. The widening is needed because 12000 *
        // 1'000'000'000 does not fit in 32 bits.
        const std::uint64_t period_ns = std::uint64_t{c.buffer_frames} * 1'000'000'000 / 48000;
        Received received;
        // Twelve callbacks: 2.4 or 3 s of audio.
        for (std::uint64_t callbacks = 1; callbacks <= 12; ++callbacks) {
            ASSERT_TRUE(host().advance_clock(period_ns));
            // Read straight after the step without waiting: the check relies on the callback
            // having run by the time advance_clock returns.
            ASSERT_EQ(source->observations()->snapshot().callback_buffers_total, callbacks);
            // Computed from the running total so that carried halves are counted. With 12000
            // frames and a length of 960 it goes 12, 25, 37.
            const std::size_t cut = callbacks * c.buffer_frames / length;
            ASSERT_TRUE(eventually([&] { received.drain(ends); return received.infos.size() == cut; }))
                << received.infos.size() << " of " << cut << " frames after " << callbacks << " callbacks";
        }
        auto report = std::move(*source).stop_and_join();
        ASSERT_TRUE(report);
        received.drain(ends);

        EXPECT_EQ(report->capture_pool_exhausted_total, 0u);
        EXPECT_EQ(report->capture_oversized_buffer_total, 0u);
        EXPECT_EQ(report->capture_frames_enqueued_total, received.infos.size());
        // Twelve callbacks fill whole frames in all four cases, for example 12 * 12000 / 960 =
        // 150, so the stop has no partial frame to pad and the comparison below meets no added
        // silence.
        ASSERT_EQ(received.samples.size(), received.infos.size() * length);
        for (std::size_t i = 0; i < received.infos.size(); ++i) ASSERT_EQ(received.infos[i].sequence_number, i);
        // The device already delivers 48 kHz mono f32, so output sample i must equal device sample
        // i exactly. A lost, repeated or swapped stretch shows up at its first wrong index.
        for (std::size_t i = 0; i < received.samples.size(); ++i) {
            ASSERT_EQ(received.samples[i], test::vhost::signal_sample(test::vhost::RampSignal{}, i, 0, 1, 48000))
                << "sample " << i;
        }
    }
}

// The device's own announcement of its rate, channels and buffer sizes the packets, the scratch
// buffers and the pool, so each is bounded to what a real device delivers before anything is made.
TEST_F(MicrophoneBackendTest, AFormatNoDeviceDeliversFailsTheOpenNamingIt) {
    struct Case {
        const char* what;
        test::vhost::MicrophoneFormat format;
        std::uint32_t buffer_frames;
        std::string message;
    };
    // The rates 768'001 and 7'999 lie one step outside the limits, so widening either limit even
    // slightly would fail the test.
    const Case cases[] = {
        {"4 GHz", {4'000'000'000, 1}, 512,
         "loopback backend error: input device sample rate 4000000000 Hz is outside the supported 8000 to 768000 Hz"},
        {"just above", {768'001, 1}, 512,
         "loopback backend error: input device sample rate 768001 Hz is outside the supported 8000 to 768000 Hz"},
        {"just below", {7'999, 1}, 512,
         "loopback backend error: input device sample rate 7999 Hz is outside the supported 8000 to 768000 Hz"},
        {"256 channels", {48000, 256}, 512, "loopback backend error: input device channel count is invalid"},
        // 63 frames of 20 ms at once: more than the frame pool can spare.
        {"a buffer of 1.25 s", {48000, 1}, 60000,
         "loopback backend error: input device buffer of 60000 frames is too long for 20 ms frames at 48000 Hz"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(host().reset());
        MicrophoneConfig config;
        config.uid = "mic-odd";
        config.name = "Mic";
        config.formats = {c.format};
        config.buffer_frames = c.buffer_frames;
        // As with the large buffers above, the range is pinned to the case's own size, so the open
        // meets exactly that size; the last message names 60000 frames.
        config.buffer_size_range = api::BufferSizeRange{c.buffer_frames, c.buffer_frames};
        ASSERT_TRUE(host().add_microphone(std::move(config)));
        auto ends = CaptureEnds::make();
        auto source = open(ends);
        ASSERT_FALSE(source);
        EXPECT_EQ(source.error().to_string(), c.message);
        // A rejected format must not leave a stream behind on the host.
        EXPECT_TRUE(host().snapshot().input_streams.empty());
    }
}

// The hand-off alone, driven like the audio thread with nobody reading.
TEST(InputPacketHandoff, AStalledReaderFillsTheRingHoldsOneAndCountsEveryFurtherCallback) {
    auto observations = std::make_shared<selection::CaptureBackendObservations>();
    auto handoff = InputPacketHandoff::create(64, 256, api::SampleFormat::f32, observations, timeline::CaptureTimeline::initialize_monotonic_timestamp_domain());
    ASSERT_TRUE(handoff);
    const std::vector<std::byte> buffer(256, std::byte{1});
    const api::InputTimestamps stamps{.callback_instant_ns = 10, .capture_instant_ns = 5};
    // Callbacks 1 to 8 fill the ring, the ninth is held back, and 10 to 20 find both taken and are
    // lost.
    for (int i = 0; i < 20; ++i) (*handoff)->on_data(buffer, api::SampleFormat::f32, stamps);

    auto seen = observations->snapshot();
    EXPECT_EQ(seen.callback_buffers_total, 20u);
    EXPECT_EQ(seen.capture_dispatch_queue_full_total, 12u);  // the held one, then 11 lost buffers
    EXPECT_TRUE((*handoff)->holds_packet());

    std::vector<InputPacket> drained;
    while (auto packet = (*handoff)->take_filled()) drained.push_back(std::move(*packet));
    ASSERT_EQ(drained.size(), 8u);
    // These eight were filled before anything was lost, so none may carry the mark.
    for (const auto& packet : drained) EXPECT_FALSE(packet.discontinuity);
    // Packets are handed back for reuse, because the callback fills existing packets and does not
    // allocate new ones.
    for (auto& packet : drained) (*handoff)->give_back(std::move(packet));

    // The next callback sends the held packet on, then its own, which carries the loss.
    (*handoff)->on_data(buffer, api::SampleFormat::f32, stamps);
    auto held = (*handoff)->take_filled();
    auto next = (*handoff)->take_filled();
    ASSERT_TRUE(held && next);
    EXPECT_FALSE(held->discontinuity);
    // The held packet was filled before the loss and stays unmarked. The mark belongs to the first
    // packet filled after the eleven lost buffers.
    EXPECT_TRUE(next->discontinuity);
    EXPECT_FALSE((*handoff)->holds_packet());
    // Sending the held packet on is not counted a second time.
    EXPECT_EQ(observations->snapshot().capture_dispatch_queue_full_total, 12u);
}

TEST(InputPacketHandoff, TheCallbackAndTheReadersRingSideNeverAllocate) {
    auto observations = std::make_shared<selection::CaptureBackendObservations>();
    auto handoff = InputPacketHandoff::create(64, 256, api::SampleFormat::f32, observations, timeline::CaptureTimeline::initialize_monotonic_timestamp_domain());
    ASSERT_TRUE(handoff);
    const std::vector<std::byte> buffer(256);
    const api::InputTimestamps stamps{.callback_instant_ns = 10, .capture_instant_ns = 5};
    // Opened after the hand-off and the buffer exist, so that their own allocations stay out of
    // the count.
    tindervox::test::AllocationScope scope;
    // Steady state, a stalled reader (held packet, full ring) and the catch-up.
    for (int i = 0; i < 100; ++i) {
        (*handoff)->on_data(buffer, api::SampleFormat::f32, stamps);
        // The reader works for ten callbacks and then stalls for ten. From i = 10 the ring fills,
        // 18 is held and 19 is lost. At i = 20 the callback still meets a full ring, then the
        // reader empties it, and 21 sends the held packet on. The loop thus passes through all the
        // hand-off's states several times.
        if (i % 20 < 10) {
            while (auto packet = (*handoff)->take_filled()) (*handoff)->give_back(std::move(*packet));
        }
    }
    EXPECT_EQ(scope.allocations(), 0u);
}

TEST(InputPacketHandoff, RefusedBuffersMarkTheLossAndAreCounted) {
    auto observations = std::make_shared<selection::CaptureBackendObservations>();
    auto handoff = InputPacketHandoff::create(64, 256, api::SampleFormat::f32, observations, timeline::CaptureTimeline::initialize_monotonic_timestamp_domain());
    ASSERT_TRUE(handoff);
    // 256 bytes are 64 f32 samples and fit the packet; 260 bytes are one sample too many.
    const std::vector<std::byte> fits(256), too_big(260);
    (*handoff)->on_data(too_big, api::SampleFormat::f32, {});
    (*handoff)->on_data(fits, api::SampleFormat::i32, {});
    // A capture instant further back than the session clock's epoch is counted, and kept for the
    // reader to trim.
    const auto now = static_cast<std::int64_t>(tdv_tap_current_host_time_ns());
    (*handoff)->on_data(fits, api::SampleFormat::f32, {.callback_instant_ns = now, .capture_instant_ns = now});
    (*handoff)->on_data(fits, api::SampleFormat::f32, {.callback_instant_ns = now, .capture_instant_ns = 0});
    auto seen = observations->snapshot();
    // The second refused buffer has a fitting size but comes as i32 to a hand-off made for f32. It
    // is counted under the same total as the oversized one.
    EXPECT_EQ(seen.capture_oversized_buffer_total, 2u);
    EXPECT_EQ(seen.capture_buffers_lost_total, 2u);
    EXPECT_EQ(seen.capture_timestamp_epoch_clamps_total, 1u);
    auto first = (*handoff)->take_filled();
    auto second = (*handoff)->take_filled();
    ASSERT_TRUE(first && second);
    // The first packet carries both lost buffers' samples (64 f32 each) with the flag.
    EXPECT_TRUE(first->discontinuity);
    // 260 / 4 = 65 samples from the first buffer and 256 / 4 = 64 from the second. Losses add up
    // until a packet is accepted, which then carries the sum of 129.
    EXPECT_EQ(first->lost_samples_before, 65u + 64u);
    EXPECT_GT(first->timestamp_ns, 1);
    EXPECT_FALSE(second->discontinuity);
    EXPECT_EQ(second->lost_samples_before, 0u);
    // The instant 0 lies before the session's epoch, so the stamp stays below 1. It is counted as
    // a clamp, yet the packet keeps the early value.
    EXPECT_LT(second->timestamp_ns, 1);
}

// A packet is stamped with the device's capture instant, whenever its callback ran: two buffers
// captured 10 ms apart land 10 ms apart on the session clock, one called back late included.
TEST(InputPacketHandoff, PacketsCarryTheDevicesCaptureInstantNotTheCallbacksMoment) {
    auto observations = std::make_shared<selection::CaptureBackendObservations>();
    auto handoff = InputPacketHandoff::create(64, 256, api::SampleFormat::f32, observations,
                                              timeline::CaptureTimeline::initialize_monotonic_timestamp_domain());
    ASSERT_TRUE(handoff);
    const std::vector<std::byte> buffer(256);
    const auto captured = static_cast<std::int64_t>(tdv_tap_current_host_time_ns());
    constexpr std::int64_t apart = 10'000'000;
    (*handoff)->on_data(buffer, api::SampleFormat::f32, {.callback_instant_ns = captured + 3 * apart, .capture_instant_ns = captured});
    (*handoff)->on_data(buffer, api::SampleFormat::f32,
                        {.callback_instant_ns = captured + 50 * apart, .capture_instant_ns = captured + apart});
    auto first = (*handoff)->take_filled();
    auto second = (*handoff)->take_filled();
    ASSERT_TRUE(first && second);
    // The callback instants are 30 ms and 500 ms after the first capture. Stamping by callback
    // would put the packets 470 ms apart instead of 10.
    EXPECT_EQ(second->timestamp_ns - first->timestamp_ns, apart);
}

// A filled ring holds the next packet back; handed on in order by the next callback, it lost
// nothing and marks nothing.
TEST(InputPacketHandoff, APacketHeldBackAndHandedOnInOrderIsNoDiscontinuity) {
    auto observations = std::make_shared<selection::CaptureBackendObservations>();
    auto handoff = InputPacketHandoff::create(64, 256, api::SampleFormat::f32, observations,
                                              timeline::CaptureTimeline::initialize_monotonic_timestamp_domain());
    ASSERT_TRUE(handoff);
    const std::vector<std::byte> buffer(256);
    const auto now = static_cast<std::int64_t>(tdv_tap_current_host_time_ns());
    // The bound is inclusive on purpose: the ring's capacity plus one callback, so exactly one
    // packet is held and none is lost.
    for (std::size_t i = 0; i <= input_filled_ring_capacity; ++i) {
        (*handoff)->on_data(buffer, api::SampleFormat::f32, {.callback_instant_ns = now, .capture_instant_ns = now});
    }
    ASSERT_TRUE((*handoff)->holds_packet());
    // Room for two: the held packet goes first, then the new one.
    ASSERT_TRUE((*handoff)->take_filled());
    ASSERT_TRUE((*handoff)->take_filled());
    (*handoff)->on_data(buffer, api::SampleFormat::f32, {.callback_instant_ns = now, .capture_instant_ns = now});
    EXPECT_FALSE((*handoff)->holds_packet());
    std::size_t packets = 0;
    while (auto packet = (*handoff)->take_filled()) {
        EXPECT_FALSE(packet->discontinuity);
        EXPECT_EQ(packet->lost_samples_before, 0u);
        ++packets;
    }
    // Two were taken out above, and the held and the new packet took their places, so the ring is
    // full again: with a capacity of 8, that is 6 + 1 + 1.
    EXPECT_EQ(packets, input_filled_ring_capacity);
    // Holding a packet back counts as a full queue, as the stalled reader test shows, but not as a
    // lost buffer, so this is the counter that must stay at zero.
    EXPECT_EQ(observations->snapshot().capture_buffers_lost_total, 0u);
}

}  // namespace
}  // namespace tindervox::capture::platform::macos::input
