// The loopback-driver capture on a system without process taps, fed by a driver stand-in written by
// hand under this test's own object name: frames of the writer's signal, timestamps from positions,
// counted drops, the timeline faults that end the capture, a ring another process resizes, a driver
// that ends or is replaced, and the opening refusals.
#include "engine/capture/backend/loopback_source.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "backend_test_support.h"
#include "platform/virtual/loopback_writer.h"

namespace tindervox::capture::platform::macos::loopback {
namespace {

namespace vhost = ::tindervox::platform::vhost;
using selection::CaptureMode;
using test::CaptureEnds;
using test::eventually;

class LoopbackDriverBackendTest : public test::SimulatedHostTest {
protected:
    void SetUp() override {
        SimulatedHostTest::SetUp();
        host().set_os_version({13, 6, 0});
    }

    static vhost::LoopbackDriverWriter make_writer(std::uint32_t channels = 2) {
        vhost::LoopbackWriterConfig config;
        config.channels = channels;
        auto writer = vhost::LoopbackDriverWriter::create(config);
        EXPECT_TRUE(writer) << writer.error().to_string();
        return std::move(*writer);
    }

    static util::Result<SystemLoopbackSource, CaptureError> open(CaptureEnds& ends, CaptureMode mode = CaptureMode::SystemMix{},
                                                                 bool twenty_ms = true) {
        return SystemLoopbackSource::capture_mode_with_runtime_event_sender(
            mode, twenty_ms, std::move(ends.frame_sender), std::move(ends.event_sender), timeline::CaptureTimeline::initialize_monotonic_timestamp_domain());
    }

    static std::vector<events::SourceRuntimeEvent> wait_for_event(CaptureEnds& ends) {
        std::vector<events::SourceRuntimeEvent> events;
        EXPECT_TRUE(eventually([&] {
            for (auto& e : ends.drain_events()) events.push_back(std::move(e));
            return !events.empty();
        }));
        return events;
    }
};

struct Received {
    std::vector<frame::AudioFrameInfo> infos;
    std::vector<std::uint32_t> frames_per_channel;
    std::vector<float> samples;
    std::size_t total_frames = 0;

    void drain(CaptureEnds& ends) {
        while (auto frame = ends.frames.try_recv()) {
            infos.push_back(frame->info());
            frames_per_channel.push_back(frame->sample_count() / frame->channels());
            total_frames += frame->sample_count() / frame->channels();
            samples.insert(samples.end(), frame->samples().begin(), frame->samples().end());
        }
    }
};

TEST_F(LoopbackDriverBackendTest, SystemMixFramesCarryTheWritersSignalStampedByPosition) {
    auto writer = make_writer();
    auto ends = CaptureEnds::make();
    auto source = open(ends);
    ASSERT_TRUE(source) << source.error().to_string();
    EXPECT_EQ(source->source_id(), 0x604bdcc46e36b575u);
    EXPECT_EQ(writer.reader_claim(), 1u);

    Received received;
    // 3000 frames, then a gap of 480 positions, then 1000 more.
    for (int i = 0; i < 6; ++i) {
        writer.write_frames(500);
        ASSERT_TRUE(eventually([&] { received.drain(ends); return received.total_frames == 500u * (i + 1); }));
    }
    const std::size_t before_gap = received.infos.size();
    writer.skip_positions(480);
    writer.write_frames(1000);
    ASSERT_TRUE(eventually([&] { received.drain(ends); return received.total_frames == 4000u; }));

    for (const auto count : received.frames_per_channel) EXPECT_LE(count, 960u);
    std::uint64_t position = 0;
    const std::uint64_t origin = received.infos[0].timestamp_ns;
    std::size_t sample = 0;
    for (std::size_t i = 0; i < received.infos.size(); ++i) {
        if (i == before_gap) position += 480;
        const auto& info = received.infos[i];
        EXPECT_EQ(info.sequence_number, i);
        EXPECT_EQ(info.channels, 2u);
        EXPECT_EQ(info.sample_rate_hz, 48000u);
        EXPECT_EQ(info.source_id, 0x604bdcc46e36b575u);
        // Stamped by position, to the nearest nanosecond.
        EXPECT_EQ(info.timestamp_ns, origin + (position * 1'000'000'000 + 24'000) / 48000) << i;
        for (std::uint32_t f = 0; f < received.frames_per_channel[i]; ++f, ++position) {
            for (std::uint32_t ch = 0; ch < 2; ++ch, ++sample) {
                ASSERT_EQ(received.samples[sample], vhost::signal_sample(vhost::RampSignal{}, position, ch, 2, 48000))
                    << "frame " << i << " position " << position;
            }
        }
    }
    // The gap of 480 positions at 48 kHz is 10 ms.
    EXPECT_NEAR(double(received.infos[before_gap].timestamp_ns - received.infos[before_gap - 1].timestamp_ns),
                double(received.frames_per_channel[before_gap - 1]) * 1e9 / 48000 + 10e6, 1.0);

    auto report = source->stop_reader();
    ASSERT_TRUE(report);
    EXPECT_EQ(report->capture_frames_enqueued_total, received.infos.size());
    EXPECT_EQ(report->callback_buffers_total, received.infos.size());
    EXPECT_EQ(report->capture_stream_errors_total, 0u);
    EXPECT_TRUE(ends.drain_events().empty());
    EXPECT_EQ(writer.reader_claim(), 0u);
}

TEST_F(LoopbackDriverBackendTest, DriverDropsAreCountedAsAFullQueue) {
    auto writer = make_writer();
    auto ends = CaptureEnds::make();
    auto source = open(ends);
    ASSERT_TRUE(source);
    Received received;
    writer.drop_frames(100);
    writer.write_chunk();
    writer.drop_frames(20);
    writer.write_chunk();
    ASSERT_TRUE(eventually([&] {
        received.drain(ends);
        return source->observations()->capture_dispatch_queue_full_total.load() == 120u;
    }));
    EXPECT_TRUE(ends.drain_events().empty());
    EXPECT_TRUE(source->stop_reader());
}

TEST_F(LoopbackDriverBackendTest, TimelineFaultsEndTheCaptureWithTheirCode) {
    struct Case {
        const char* what;
        std::function<void(vhost::LoopbackDriverWriter&)> fault;
        const char* code;
    };
    const Case cases[] = {
        {"rejected timeline", [](auto& w) { w.reject_timeline(); }, "native-timeline-rejected"},
        {"positions going back", [](auto& w) { w.skip_positions(-2000); w.write_chunk(); }, "native-timeline-invalid"},
        {"channel count changed", [](auto& w) { w.set_header_field(vhost::LoopbackHeaderField::channels, 1); w.write_chunk(); },
         "native-timeline-invalid"},
        {"rate changed", [](auto& w) { w.set_header_field(vhost::LoopbackHeaderField::sample_rate, 44100); w.write_chunk(); },
         "native-timeline-invalid"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(host().reset());
        host().set_os_version({13, 6, 0});
        auto writer = make_writer();
        auto ends = CaptureEnds::make();
        auto source = open(ends);
        ASSERT_TRUE(source);
        Received received;
        writer.write_frames(4000);
        ASSERT_TRUE(eventually([&] { received.drain(ends); return received.total_frames == 4000u; }));
        c.fault(writer);
        const auto events = wait_for_event(ends);
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].kind, events::source_runtime_event_capture_failed);
        EXPECT_EQ(events[0].code, c.code);
        EXPECT_EQ(events[0].operation, "macOS ASP reader");
        EXPECT_EQ(events[0].source, system_mix_source());
        // The reader has ended: it released the ring's claim.
        EXPECT_TRUE(eventually([&] { return writer.reader_claim() == 0u; }));
        auto report = source->stop_reader();
        ASSERT_TRUE(report);
        EXPECT_EQ(report->capture_stream_errors_total, 1u);
    }
}

// Another process that can open the object read-write resizes it under the running capture. Reads
// go through the descriptor, so the capture ends with the event of an unusable ring instead of the
// process dying of SIGBUS, and the frames read before stay delivered.
TEST_F(LoopbackDriverBackendTest, ARingResizedByAnotherHandleEndsTheCaptureWithItsEvent) {
    struct Case {
        const char* what;
        off_t size;
    };
    const Case cases[] = {
        {"shrunk to a page", 4096},
        {"shrunk to its header", 0x140},
        {"shrunk to nothing", 0},
        {"grown by a page", off_t{::tindervox::platform::loopback_object_size_bytes} + 4096},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(host().reset());
        host().set_os_version({13, 6, 0});
        auto writer = make_writer();
        auto ends = CaptureEnds::make();
        auto source = open(ends);
        ASSERT_TRUE(source);
        Received received;
        writer.write_frames(960);
        ASSERT_TRUE(eventually([&] { received.drain(ends); return received.total_frames == 960u; }));

        const int other = shm_open(writer.object_name().c_str(), O_RDWR, 0);
        ASSERT_GE(other, 0);
        ASSERT_EQ(ftruncate(other, c.size), 0);
        // The write position moves on as though the driver had written, where the object still has it.
        if (c.size >= off_t{sizeof(std::uint64_t)}) {
            const std::uint64_t advanced = 960 + 480;
            ASSERT_EQ(pwrite(other, &advanced, sizeof advanced, 0), ssize_t{sizeof advanced});
        }
        const auto events = wait_for_event(ends);
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].kind, events::source_runtime_event_capture_failed);
        EXPECT_EQ(events[0].code, "native-timeline-invalid");
        EXPECT_EQ(events[0].operation, "macOS ASP reader");
        auto report = source->stop_reader();
        ASSERT_TRUE(report);
        EXPECT_EQ(report->capture_stream_errors_total, 1u);
        EXPECT_EQ(report->capture_frames_enqueued_total, received.infos.size());
        // Back to the layout's size, so that the writer's own mapping can be touched again as it goes.
        ASSERT_EQ(ftruncate(other, ::tindervox::platform::loopback_object_size_bytes), 0);
        close(other);
    }
}

// The driver goes away while the capture runs: it ends and clears its active flag, or it is started
// again under the same name with an object of its own, or its object's name is removed. The capture
// reads what was written before, then reports the driver gone through the event of an unusable ring,
// once. A replaced or removed object is noticed after a second of silence on the capture clock.
TEST_F(LoopbackDriverBackendTest, ADriverThatEndsOrIsReplacedIsReportedOnce) {
    struct Case {
        const char* what;
        // Acts on the driver; may end it. Returns a driver that took its place, if any.
        std::function<std::optional<vhost::LoopbackDriverWriter>(std::optional<vhost::LoopbackDriverWriter>&)> leave;
        bool after_silence;
    };
    const Case cases[] = {
        {"the driver exits", [](auto& w) { w.reset(); return std::nullopt; }, false},
        {"the driver clears its active flag", [](auto& w) { w->set_active(false); return std::nullopt; }, false},
        {"the driver is restarted",
         [](auto& w) {
             vhost::LoopbackWriterConfig config;
             config.object_name = w->object_name();
             config.replace_existing = true;
             auto restarted = vhost::LoopbackDriverWriter::create(config);
             EXPECT_TRUE(restarted) << restarted.error().to_string();
             return std::optional<vhost::LoopbackDriverWriter>(std::move(*restarted));
         },
         true},
        {"the object's name is removed", [](auto& w) { shm_unlink(w->object_name().c_str()); return std::nullopt; },
         true},
    };
    constexpr std::uint64_t second_ns = 1'000'000'000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(host().reset());
        host().set_os_version({13, 6, 0});
        ASSERT_TRUE(host().use_manual_clock(second_ns));
        std::optional<vhost::LoopbackDriverWriter> writer = make_writer();
        auto ends = CaptureEnds::make();
        auto source = open(ends);
        ASSERT_TRUE(source);
        Received received;
        writer->write_frames(1000);
        const auto replacement = c.leave(writer);
        ASSERT_TRUE(eventually([&] { received.drain(ends); return received.total_frames == 1000u; }));
        if (c.after_silence) {
            // Nothing is reported while the capture clock stands still, however long the silence.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            EXPECT_TRUE(ends.drain_events().empty());
            ASSERT_TRUE(host().advance_clock(second_ns));
        }
        const auto events = wait_for_event(ends);
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].kind, events::source_runtime_event_capture_failed);
        EXPECT_EQ(events[0].code, "native-timeline-invalid");
        EXPECT_EQ(events[0].operation, "macOS ASP reader");
        EXPECT_EQ(events[0].source, system_mix_source());
        if (c.after_silence) {
            ASSERT_TRUE(host().advance_clock(2 * second_ns));
        }
        auto report = source->stop_reader();
        ASSERT_TRUE(report);
        EXPECT_EQ(report->capture_stream_errors_total, 1u);
        EXPECT_TRUE(ends.drain_events().empty()) << "reported once";
        if (replacement) {
            EXPECT_EQ(replacement->reader_claim(), 0u) << "the new driver's ring was never claimed";
        }
    }
}

TEST_F(LoopbackDriverBackendTest, OpeningRefusals) {
    {
        auto ends = CaptureEnds::make();
        auto source = open(ends);
        ASSERT_FALSE(source);
        EXPECT_EQ(source.error().to_string(),
                  "capture backend setup required for Tindervox macOS Audio Server Plug-in: provision "
                  "TindervoxLoopback.driver outside the SDK, verify its shared-memory ABI is active, then retry; "
                  "macOS 14.4+ can use the built-in Core Audio process-tap backend");
    }
    auto writer = make_writer();
    for (const CaptureMode& mode : {CaptureMode(CaptureMode::Application{"Music"}), CaptureMode(CaptureMode::Process{42}),
                                    CaptureMode(CaptureMode::ExactApplicationStable{system_mix_source()})}) {
        auto ends = CaptureEnds::make();
        auto source = open(ends, mode);
        ASSERT_FALSE(source);
        EXPECT_EQ(source.error().to_string(), "capture mode not supported on this backend: " + selection::debug_form(mode));
    }
    auto first_ends = CaptureEnds::make();
    auto first = open(first_ends);
    ASSERT_TRUE(first);
    auto second_ends = CaptureEnds::make();
    auto second = open(second_ends);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().to_string(),
              "loopback backend error: compatible ASP shared-memory ring disappeared during capture open");
    EXPECT_TRUE(first->stop_reader());
    auto third_ends = CaptureEnds::make();
    EXPECT_TRUE(open(third_ends));
}

// The ring's announced rate sizes the reader's chunk and pool, so it is bounded to what a real
// device delivers before anything is made; the edges of the bound open.
TEST_F(LoopbackDriverBackendTest, ARateNoDeviceDeliversFailsTheOpenNamingIt) {
    struct Case {
        std::uint32_t rate_hz;
        bool opens;
    };
    const Case cases[] = {{4'000'000'000, false}, {768'001, false}, {7'999, false}, {1, false},
                          {8'000, true},          {768'000, true},  {44'100, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rate_hz);
        ASSERT_TRUE(host().reset());
        host().set_os_version({13, 6, 0});
        vhost::LoopbackWriterConfig config;
        config.sample_rate_hz = c.rate_hz;
        auto writer = vhost::LoopbackDriverWriter::create(config);
        ASSERT_TRUE(writer) << writer.error().to_string();
        auto ends = CaptureEnds::make();
        auto source = open(ends);
        ASSERT_EQ(bool(source), c.opens);
        if (!c.opens) {
            EXPECT_EQ(source.error().to_string(),
                      fmt::format("loopback backend error: ASP ring sample rate {} Hz is outside the supported 8000 "
                                  "to 768000 Hz",
                                  c.rate_hz));
            EXPECT_EQ(writer->reader_claim(), 0u) << "a refused open leaves the ring free";
        }
    }
}

TEST_F(LoopbackDriverBackendTest, TenMillisecondFramesAndMonoRings) {
    auto writer = make_writer(1);
    auto ends = CaptureEnds::make();
    auto source = open(ends, CaptureMode::SystemMix{}, false);
    ASSERT_TRUE(source);
    Received received;
    writer.write_frames(2000);
    ASSERT_TRUE(eventually([&] { received.drain(ends); return received.total_frames == 2000u; }));
    for (std::size_t i = 0; i < received.infos.size(); ++i) {
        EXPECT_EQ(received.infos[i].channels, 1u);
        EXPECT_LE(received.frames_per_channel[i], 480u);
    }
    EXPECT_TRUE(source->stop_reader());
}

}  // namespace
}  // namespace tindervox::capture::platform::macos::loopback
