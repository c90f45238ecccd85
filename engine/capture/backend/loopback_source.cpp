// The loopback-driver capture: opening the shared-memory reader and the "tdv-asp-reader" loop.
#include "engine/capture/backend/loopback_source.h"

#include <chrono>
#include <limits>
#include <span>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "engine/capture/backend/format_bounds.h"
#include "engine/capture/timeline/timeline.h"
#include "engine/model/frame/audio_buffer_pool.h"
#include "engine/model/frame/audio_frame.h"
#include "engine/util/sample_time.h"
#include "engine/util/saturating.h"
#include "platform/shim/loopback_reader.h"
#include "platform/shim/process_tap.h"

namespace tindervox::capture::platform::macos::loopback {

using selection::CaptureBackendObservations;
using ReaderStatus = ::tindervox::platform::shim::LoopbackReaderStatus;

namespace {

// One slot holds one frame, so eight cover 80 ms of 10 ms frames or 160 ms of 20 ms frames. When
// no slot can be had, the reader gives up the chunk and goes on.
constexpr std::size_t frame_pool_slots = 8;
constexpr std::uint64_t identity_check_interval_ns = 1'000'000'000;

CaptureError backend_error(std::string message) {
    return CaptureError{CaptureError::LoopbackBackendError{std::move(message)}};
}

// Sole owner of the opened reader. A move nulls the source, so the reader is closed once, by the
// last handle to hold it. The destructor has no null test: tdv_asp_close_reader is also called
// with null, for a moved-from handle and after an open that gave nothing.
struct ReaderHandle {
    tdv_asp_reader* reader = nullptr;
    explicit ReaderHandle(tdv_asp_reader* r) : reader(r) {}
    ReaderHandle(ReaderHandle&& other) noexcept : reader(std::exchange(other.reader, nullptr)) {}
    ReaderHandle& operator=(ReaderHandle&&) = delete;
    ~ReaderHandle() { tdv_asp_close_reader(reader); }
};

// Everything "tdv-asp-reader" owns.
struct DriverReader {
    ReaderHandle handle;
    frame_stream::CapturedFrameSender sender;
    std::optional<events::SourceRuntimeEventSender> events;
    std::shared_ptr<CaptureBackendObservations> observations;
    std::shared_ptr<frame::AudioBufferPool> pool;
    // The reader takes a slot for every frame: leased, the pool's owner count stays still meanwhile.
    frame::AudioBufferPool::Lease pool_lease;
    // Holds chunk_frames * channels samples, allocated once at open; each read overwrites it, so a
    // chunk must be copied into a pool slot before the next pass.
    std::vector<float> buffer;
    std::uint32_t sample_rate_hz;
    std::uint8_t channels;
    std::uint32_t chunk_frames;
    // The drop count already reported. It moves up with the ring's counter, so each drop is added
    // to the observations once.
    std::uint64_t drop_baseline;
    // The reject count found at open. It stays fixed, and a different count later ends the
    // capture.
    std::uint64_t initial_reject_count;
    std::uint64_t source_id;
    timeline::CaptureTimeline timeline;

    // Counts the error even when nobody listens for events, then offers the event without waiting
    // or retrying. `run` returns right after it, so a capture reports at most one failure.
    void fail(std::string_view code) {
        CaptureBackendObservations::increment(observations->capture_stream_errors_total);
        if (!events) return;
        (void)events->try_send(events::SourceRuntimeEvent{
            .kind = events::source_runtime_event_capture_failed,
            .source_generation = 1,
            .code = std::string(code),
            .operation = events::loopback_driver_reader_operation,
            .source = system_mix_source(),
        });
    }

    // The thread's loop. Each pass reads at most one chunk, tests that the ring can still be
    // followed, and only then stamps the chunk and copies it into a frame. It ends on a stop
    // request or at the first failure; a chunk that can't be made into a frame is counted and
    // skipped.
    void run(StopSignal& stop) {
        bool first_chunk = true;
        std::uint64_t previous_end = 0;
        std::uint64_t origin_position = 0;
        std::uint64_t origin_time_ns = 0;
        std::uint64_t sequence_number = 0;
        // Starting from the present time gives a driver that is silent from the outset a full
        // second before its first lookup.
        std::uint64_t identity_checked_ns = timeline.monotonic_timestamp_ns();
        while (!stop.requested()) {
            std::uint64_t position = 0;
            // The buffer size is in samples and the chunk limit in frames; with two channels they
            // differ by a factor of two. `position` receives the place of the chunk's first frame
            // on the driver's timeline.
            const std::uint32_t frames = tdv_asp_read_frames(handle.reader, buffer.data(),
                                                             static_cast<std::uint32_t>(buffer.size()), chunk_frames,
                                                             &position);
            const std::uint64_t drops = tdv_asp_drop_count(handle.reader);
            // With a baseline of 5, a count of 8 adds 3 and moves the baseline to 8. The
            // comparison also keeps the unsigned subtraction from wrapping when the counter reads
            // as 0. This runs before the checks that can return, so drops seen on the last pass
            // are still counted.
            if (drops > drop_baseline) {
                util::atomic_saturating_add(observations->capture_dispatch_queue_full_total, drops - drop_baseline,
                                            std::memory_order_seq_cst);
                drop_baseline = drops;
            }
            // A header that changed under the reader, a ring that began again or can no longer be
            // read, or a driver that ended, is a timeline the capture can no longer follow. Checked
            // first: the counters of a ring that can no longer be read read as 0.
            if (tdv_asp_reader_status(handle.reader) != ReaderStatus::ok) return fail("native-timeline-invalid");
            // Any difference counts, not only a rise. Rejects from before the open are part of the
            // baseline and don't end the capture.
            if (tdv_asp_timeline_reject_callback_count(handle.reader) != initial_reject_count) {
                return fail("native-timeline-rejected");
            }
            const std::uint64_t now_ns = timeline.monotonic_timestamp_ns();
            if (frames == 0) {
                // A driver restarted under the same name writes into an object of its own and leaves
                // this one silent; after each second of silence the name is looked up again.
                if (now_ns - identity_checked_ns >= identity_check_interval_ns) {
                    if (tdv_asp_check_object_identity(handle.reader) != ReaderStatus::ok) {
                        return fail("native-timeline-invalid");
                    }
                    // Restarting the interval here limits the lookup to about once a second during
                    // a long silence, rather than once per pass.
                    identity_checked_ns = now_ns;
                }
                // Keeps an empty ring from spinning the thread. The stop request is tested once
                // per pass, so a long sleep here would also delay the stop.
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            // Arriving frames show that this ring is still being written, so the second of silence
            // is counted from the latest chunk.
            identity_checked_ns = now_ns;
            CaptureBackendObservations::increment(observations->callback_buffers_total);

            std::uint64_t end = 0;
            // Gaps are allowed, overlaps are not. After 480 frames at position 1000 the end is
            // 1480: a next chunk at 1480 or 1960 is taken, one at 1400 ends the capture. The
            // builtin returns true when position + frames doesn't fit in 64 bits.
            if ((!first_chunk && position < previous_end) || __builtin_add_overflow(position, frames, &end)) {
                return fail("native-timeline-invalid");
            }
            previous_end = end;
            // The first chunk ties a ring position to a time on the session's timeline; later
            // timestamps are measured from this pair.
            if (first_chunk) {
                origin_position = position;
                origin_time_ns = now_ns;
                first_chunk = false;
            }
            // Time follows the ring position, not the moment of reading, so a late wake-up of this
            // thread doesn't shift a frame, while a gap in the ring shows as a jump. At 48000 Hz,
            // a chunk 4800 frames past the origin lies 100 ms after it. A time that can't be
            // computed becomes the largest value.
            const std::uint64_t timestamp =
                util::time_after_samples(origin_time_ns, position - origin_position, sample_rate_hz)
                    .value_or(std::numeric_limits<std::uint64_t>::max());

            // The number is used up before the frame is built, so a lost chunk leaves a gap: if 7
            // finds no slot, the next frame is 8. At the maximum the number repeats instead of
            // wrapping to 0.
            const std::uint64_t number = sequence_number;
            if (sequence_number != std::numeric_limits<std::uint64_t>::max()) ++sequence_number;

            // Counts the chunk before the attempt to build it. From here each chunk adds one to
            // either the unmade or the enqueued total, so the two together match this counter.
            CaptureBackendObservations::increment(observations->capture_frames_made_total);
            const auto unmade = [&](std::atomic<std::uint64_t>& why) {
                CaptureBackendObservations::increment(why);
                CaptureBackendObservations::increment(observations->capture_frames_unmade_total);
            };
            auto slot = pool->acquire();
            if (!slot) {
                unmade(observations->capture_pool_exhausted_total);
                continue;
            }
            const std::span<const float> samples(buffer.data(), std::size_t{frames} * channels);
            // Slots are created for chunk_frames * channels samples, so a chunk within the read
            // limit fits. Capacity is tested first, and the copy is not tried on a slot that is
            // too small.
            if (slot->capacity() < samples.size() || !slot->try_copy_from_slice(samples)) {
                unmade(observations->capture_oversized_buffer_total);
                continue;
            }
            auto built = frame::AudioFrame::try_new(
                frame::AudioFrameInfo{.stream_id = 0,
                                      .source_id = source_id,
                                      .sequence_number = number,
                                      .timestamp_ns = timestamp,
                                      .sample_rate_hz = sample_rate_hz,
                                      .channels = channels},
                std::move(*slot));
            // A refused frame has no counter for its cause, so only the unmade total rises and the
            // `unmade` helper is not used.
            if (!built) {
                CaptureBackendObservations::increment(observations->capture_frames_unmade_total);
                continue;
            }
            CaptureBackendObservations::increment(observations->capture_frames_enqueued_total);
            (void)sender.try_send(std::move(*built));
        }
    }
};

}  // namespace

identity::StableSourceId system_mix_source() {
    return identity::StableSourceId{"system:mix", identity::SourceKind::SystemMix, identity::Platform::Macos};
}

// Checks the mode and the driver, opens the ring, sizes the buffers from its format, and starts
// the thread last. An early return closes the ring through its handle and destroys the senders,
// which were taken by value.
util::Result<LoopbackDriverCapture, CaptureError> open_loopback_driver_capture(
    const selection::CaptureMode& mode, bool frame_duration_20ms, frame_stream::CapturedFrameSender frame_sender,
    std::optional<events::SourceRuntimeEventSender> event_sender, const timeline::CaptureTimeline& timeline) {
    if (!std::holds_alternative<selection::CaptureMode::SystemMix>(mode.variant())) {
        return util::fail(CaptureError{CaptureError::ModeNotSupported{mode}});
    }
    // Tested apart from the open so that a driver that isn't installed yields the setup hint,
    // while a ring that can't be opened despite this test yields a backend error.
    if (tdv_asp_is_installed() == 0) {
        return util::fail(CaptureError{CaptureError::BackendSetupRequired{std::string(loopback_driver_product),
                                                                          std::string(loopback_driver_setup_hint)}});
    }
    ReaderHandle handle(tdv_asp_open_reader());
    if (handle.reader == nullptr) {
        return util::fail(backend_error("compatible ASP shared-memory ring disappeared during capture open"));
    }
    const std::uint32_t channels = tdv_asp_channels(handle.reader);
    const std::uint32_t rate = tdv_asp_sample_rate(handle.reader);
    if (rate == 0) return util::fail(backend_error("ASP reader reported a zero sample rate"));
    if (auto refused = unsupported_sample_rate("ASP ring", rate)) return util::fail(std::move(*refused));
    // The shim refuses any channel count but 1 and 2 at open, and keeps it for the reader's life.
    if (channels < 1 || channels > 2) return util::fail(backend_error("ASP reader reported an invalid channel count"));

    const std::uint32_t duration_ms = frame_duration_20ms ? 20 : 10;
    // 48000 Hz at 10 ms gives 480 frames and 44100 Hz at 20 ms gives 882; fractions are cut, so
    // 22050 Hz at 10 ms gives 220. The product is taken in 64 bits so that a high rate can't
    // overflow, and the minimum of 1 prevents empty chunks.
    const std::uint32_t chunk_frames =
        static_cast<std::uint32_t>(std::max<std::uint64_t>(1, std::uint64_t{rate} * duration_ms / 1000));
    auto observations = std::make_shared<CaptureBackendObservations>();
    DriverReader reader{
        .handle = std::move(handle),
        .sender = std::move(frame_sender),
        .events = std::move(event_sender),
        .observations = observations,
        .pool = frame::AudioBufferPool::create(frame_pool_slots, chunk_frames * channels),
        .pool_lease = {},
        .buffer = std::vector<float>(std::size_t{chunk_frames} * channels, 0.0f),
        .sample_rate_hz = rate,
        .channels = static_cast<std::uint8_t>(channels),
        .chunk_frames = chunk_frames,
        .drop_baseline = 0,
        .initial_reject_count = 0,
        .source_id = system_mix_source_id,
        .timeline = timeline,
    };
    // Taken only now because the lease comes from the pool the reader has just been given.
    reader.pool_lease = reader.pool->lease();
    // Both counters are read before the thread starts, so drops and rejects from before this
    // capture are not charged to it.
    reader.drop_baseline = tdv_asp_drop_count(reader.handle.reader);
    reader.initial_reject_count = tdv_asp_timeline_reject_callback_count(reader.handle.reader);

    // The thread's callable owns the whole reader through the pointer, so the ring handle, the
    // sender and the pool lease live as long as that callable. The observations are shared with
    // the worker, which can therefore read the counts from outside.
    auto worker = CaptureReaderWorker::spawn(
        selection::loopback_driver_reader_thread, observations,
        [reader = std::make_unique<DriverReader>(std::move(reader))](StopSignal& stop) mutable { reader->run(stop); });
    if (!worker) return util::fail(backend_error(fmt::format("thread spawn: {}", worker.error())));
    return LoopbackDriverCapture{std::move(*worker)};
}

// The process tap is preferred, and the driver is used only where the tap is not available. A tap
// that fails to open is reported as it is, with no second try on the driver: the senders have
// already been moved into the attempt.
util::Result<SystemLoopbackSource, CaptureError> SystemLoopbackSource::capture_mode_with_runtime_event_sender(
    const selection::CaptureMode& mode, bool frame_duration_20ms, frame_stream::CapturedFrameSender frame_sender,
    std::optional<events::SourceRuntimeEventSender> event_sender, const timeline::CaptureTimeline& timeline) {
    if (tdv_process_tap_available() != 0) {
        auto tap = macos_tap::TapLoopbackSource::capture_mode_with_runtime_event_sender(
            mode, frame_duration_20ms, std::move(frame_sender), std::move(event_sender), timeline);
        if (!tap) return util::fail(std::move(tap.error()));
        // Index 0 is the tap and index 1 the driver; both must match the order of the alternatives
        // in Variant.
        return SystemLoopbackSource(Variant(std::in_place_index<0>, std::move(*tap)));
    }
    auto driver = open_loopback_driver_capture(mode, frame_duration_20ms, std::move(frame_sender),
                                               std::move(event_sender), timeline);
    if (!driver) return util::fail(std::move(driver.error()));
    return SystemLoopbackSource(Variant(std::in_place_index<1>, std::move(*driver)));
}

// The driver capture has one fixed id, the same that its reader stamps on the frames; the tap
// reports its own.
std::uint64_t SystemLoopbackSource::source_id() const noexcept {
    return std::visit([](const auto& source) -> std::uint64_t {
        if constexpr (std::is_same_v<std::decay_t<decltype(source)>, LoopbackDriverCapture>) {
            return system_mix_source_id;
        } else {
            return source.source_id();
        }
    }, source_);
}

// The explicit return type of the lambda matters: a deduced one would copy the shared_ptr, and
// this method would return a reference to a temporary.
const std::shared_ptr<CaptureBackendObservations>& SystemLoopbackSource::observations() const noexcept {
    return std::visit([](const auto& source) -> const std::shared_ptr<CaptureBackendObservations>& {
        if constexpr (std::is_same_v<std::decay_t<decltype(source)>, LoopbackDriverCapture>) {
            return source.worker.observations();
        } else {
            return source.observations();
        }
    }, source_);
}

// Both alternatives return the same result type, as std::visit requires. Since this is noexcept,
// an exception escaping from either stop would end the process; failures have to come back in the
// Result.
util::Result<selection::CaptureBackendObservationsSnapshot, CaptureError> SystemLoopbackSource::stop_reader() noexcept {
    return std::visit([](auto& source) {
        if constexpr (std::is_same_v<std::decay_t<decltype(source)>, LoopbackDriverCapture>) {
            return source.worker.stop_and_join();
        } else {
            return source.stop_and_join();
        }
    }, source_);
}

}  // namespace tindervox::capture::platform::macos::loopback
