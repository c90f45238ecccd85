// Process taps over the platform's audio hardware: creation with its undo on every failure, the IO
// buffer sizing, the IO proc that fills the handle's ring, and the reader that empties it.
#include "platform/shim/process_tap.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "platform/api/platform.h"

namespace tindervox::platform::shim {
namespace {

// Stands in wherever no device rate is known: in a new handle, for a null handle, and in
// plan_io_buffer when it is given a rate of 0.
constexpr std::uint32_t default_tap_sample_rate_hz = 48000;
// Doubles are compared with this before they are cast, since converting an out-of-range double to
// an integer is undefined.
constexpr double max_u32 = static_cast<double>(std::numeric_limits<std::uint32_t>::max());

// While set, tdv_create_process_tap behaves as though the handle could not be allocated, at the
// point where the tap and the device both exist and have to be undone.
std::atomic<bool> tap_allocation_fails{false};

// The part of the handle the IO proc works on (its client data). Each side's fields sit on cache
// lines of their own, so the reader polling its position does not slow the IO thread down.
struct TapRing {
    // IO proc side.
    alignas(64) std::atomic<std::uint64_t> write_position{0};
    // Where the write in progress ends, announced before any slot of it is touched: a reader that
    // finds it beyond a frame it copied plus the ring's length knows that frame may be torn.
    std::atomic<std::uint64_t> write_reserve{0};
    // The last callback's ring position and host time, as one pair under a sequence count (odd
    // while the pair changes).
    std::atomic<std::uint64_t> publication_sequence{0};
    // Each value is atomic on its own, but only an unchanged even sequence count before and after
    // reading shows that the two belong to the same callback.
    std::atomic<std::uint64_t> published_callback_position{0};
    std::atomic<std::uint64_t> published_host_time{0};

    // Both sides.
    alignas(64) std::atomic<std::uint64_t> drop_count{0};

    // Reader side.
    alignas(64) std::atomic<std::uint64_t> read_position{0};

    // Frame p in slot p mod the ring's length: left in the low and right in the high 32 bits, so
    // that a frame is always written and read whole.
    alignas(64) std::uint64_t slots[tap_ring_frames]{};
};

// pack_frame places the halves by shifting, while load_frame and unpack_frame copy bytes as they
// lie. The two agree only when the low half comes first in memory.
static_assert(std::endian::native == std::endian::little, "a slot's low half is the left sample");

// Keeps the exact bit patterns: left 1.0 and right 0.0 give 0x000000003F800000, and the same
// values swapped give 0x3F80000000000000.
std::uint64_t pack_frame(float left, float right) noexcept {
    return std::uint64_t{std::bit_cast<std::uint32_t>(left)} |
           (std::uint64_t{std::bit_cast<std::uint32_t>(right)} << 32);
}

// Left and right as they lie in memory, taken in one load.
std::uint64_t load_frame(const float* left_then_right) noexcept {
    std::uint64_t frame;
    // memcpy because a float pointer need not be aligned for a 64-bit load. Two floats must be
    // readable at the pointer.
    std::memcpy(&frame, left_then_right, sizeof frame);
    return frame;
}

void unpack_frame(std::uint64_t frame, float* destination) noexcept {
    std::memcpy(destination, &frame, sizeof frame);
}

// Positions count up without wrapping, and the remainder is taken only here: position
// tap_ring_frames + 3 lands in slot 3. The atomic view lets the IO thread and the reader touch the
// same slot without a data race; ordering comes from the fences in the callers.
std::atomic_ref<std::uint64_t> slot(TapRing& ring, std::uint64_t position) noexcept {
    return std::atomic_ref<std::uint64_t>(ring.slots[position % tap_ring_frames]);
}

// A call's status and stage outputs, either of which may be absent; both start at 0.
class CallOutcome {
public:
    CallOutcome(std::int32_t* status, std::uint8_t* stage) noexcept : status_(status), stage_(stage) {
        set(audio_status::ok, TapStage::none);
    }

    // A later call replaces what an earlier one stored, so a function that never calls it again
    // reports ok and TapStage::none from the constructor.
    void set(AudioStatus status, TapStage stage) noexcept {
        if (status_ != nullptr) *status_ = status;
        if (stage_ != nullptr) *stage_ = static_cast<std::uint8_t>(stage);
    }

private:
    std::int32_t* status_;
    std::uint8_t* stage_;
};

// Destroys the tap and aggregate device a failed creation made, also when an exception unwinds.
class [[nodiscard]] TapUndo {
public:
    explicit TapUndo(AudioHardware& hardware) noexcept : hardware_(hardware) {}
    TapUndo(const TapUndo&) = delete;
    TapUndo& operator=(const TapUndo&) = delete;
    // Works in reverse order of creation, because the aggregate device refers to the tap. An id
    // that was never set is skipped, so a failure between the two steps destroys just the tap. The
    // statuses are dropped, as the failure being reported is the one that led here.
    ~TapUndo() {
        if (device != no_audio_object) static_cast<void>(hardware_.destroy_aggregate_device(device));
        if (tap != no_audio_object) static_cast<void>(hardware_.destroy_process_tap(tap));
    }
    // To be called once the handle holds both ids. Without it the destructor would destroy objects
    // that the returned handle still names.
    void release() noexcept { tap = device = no_audio_object; }

    AudioObjectId tap = no_audio_object;
    AudioObjectId device = no_audio_object;

private:
    AudioHardware& hardware_;
};

bool process_taps_available() { return current().os.os_version() >= process_tap_minimum_os_version; }

// The first audio object of a process with this pid, or none.
AudioObjectId process_object_of(AudioHardware& hardware, std::int32_t pid) {
    const auto objects = get_property_as<std::vector<AudioObjectId>>(hardware, system_audio_object,
                                                                      {PropertySelector::process_object_list});
    if (!objects) return no_audio_object;
    for (const AudioObjectId object : *objects) {
        // A process whose pid cannot be read is passed over and does not end the search.
        const auto object_pid = get_property_as<std::int32_t>(hardware, object, {PropertySelector::process_pid});
        if (object_pid && *object_pid == pid) return object;
    }
    return no_audio_object;
}

// A failed read and a real value of 0 look the same to the caller. Exceptions pass through, so
// each caller has a try block around it.
std::uint32_t read_u32(AudioObjectId object, PropertyAddress address) {
    auto value = get_property_as<std::uint32_t>(current().audio_hardware, object, address);
    return value ? *value : 0;
}

}  // namespace

std::uint64_t process_start_time_ns(std::optional<ProcessStartTime> start_time) noexcept {
    // 18'446'744'073 is the largest number of whole seconds whose nanoseconds fit in 64 bits.
    // Out-of-range input gives 0, the same result as an unknown start time.
    if (!start_time || start_time->microseconds > 999'999 || start_time->seconds > 18'446'744'073u) return 0;
    std::uint64_t ns = 0;
    if (__builtin_mul_overflow(start_time->seconds, 1'000'000'000u, &ns)) return 0;
    // The limit on seconds does not cover the fraction: at 18'446'744'073 s, 709'551 us still fits
    // and 709'552 us overflows, which gives 0.
    if (__builtin_add_overflow(ns, std::uint64_t{start_time->microseconds} * 1000u, &ns)) return 0;
    return ns;
}

std::uint64_t host_time_to_ns(std::uint64_t host_time, std::optional<Timebase> timebase) noexcept {
    if (host_time == 0 || !timebase || timebase->denom == 0) return 0;
    // The product is formed in 128 bits and divided last, so it neither overflows nor loses
    // precision: 24 ticks at 125/3 give 1000 ns, where dividing first would give 984. A result
    // beyond 64 bits is held at the maximum.
    const unsigned __int128 ns = static_cast<unsigned __int128>(host_time) * timebase->numer / timebase->denom;
    return ns > std::numeric_limits<std::uint64_t>::max() ? std::numeric_limits<std::uint64_t>::max()
                                                          : static_cast<std::uint64_t>(ns);
}

// Calculates only and touches no device. The plan is filled in stages, and an early return leaves
// the later fields as they were initialised, so the caller can record whatever was learned.
IoBufferPlan plan_io_buffer(std::uint32_t before_frames, std::optional<ValueRange> range,
                            std::uint16_t io_buffer_ms, std::uint32_t sample_rate_hz) noexcept {
    IoBufferPlan plan{.before_frames = before_frames};
    // The range is refused as a whole if either end is not finite, not positive, out of order or
    // too large, which keeps both casts below within range.
    if (!range || !std::isfinite(range->minimum) || !std::isfinite(range->maximum) || !(range->minimum > 0) ||
        range->minimum > range->maximum || range->maximum > max_u32) {
        return plan;
    }
    // Both ends are rounded inwards, so a whole number between them is also within the device's
    // range: 14.5 to 512.7 becomes 15 to 512.
    plan.min_frames = static_cast<std::uint32_t>(std::ceil(range->minimum));
    plan.max_frames = static_cast<std::uint32_t>(std::floor(range->maximum));
    const double rate = sample_rate_hz > 0 ? sample_rate_hz : default_tap_sample_rate_hz;
    // 10 ms at 48000 Hz is 480 frames; 5 ms at 44100 Hz is 220.5, rounded to 221. A request of 0
    // ms gives 0 and ends at the check below.
    const double requested = std::round(static_cast<double>(io_buffer_ms) * rate / 1000.0);
    if (!(requested >= 1 && requested <= max_u32)) return plan;
    plan.requested_frames = static_cast<std::uint32_t>(requested);
    // The buffer is never made larger. With a range of 15 to 4096 and a request of 480, a device
    // at 512 frames shrinks, while one at 256 is left alone.
    plan.shrink = plan.requested_frames < before_frames && plan.min_frames <= plan.requested_frames &&
                  plan.requested_frames <= plan.max_frames;
    return plan;
}

void fail_tap_handle_allocation(bool fail) noexcept { tap_allocation_fails.store(fail); }

}  // namespace tindervox::platform::shim

using namespace tindervox::platform;
using namespace tindervox::platform::shim;

// Owns the tap, the aggregate device and, once started, the IO proc. The ring lies inside the
// handle and its address is given to the IO proc, so the handle must neither move nor be freed
// while that proc exists.
struct tdv_process_tap {
    AudioObjectId tap = no_audio_object;
    AudioObjectId device = no_audio_object;
    // Has a value only after tdv_tap_start has both created and started the proc. It serves as the
    // mark of a started tap and tells tdv_destroy_process_tap what to stop.
    std::optional<IoProcId> io_proc;
    std::uint32_t io_buffer_before_frames = 0;
    std::uint32_t io_buffer_requested_frames = 0;
    std::uint32_t io_buffer_applied_frames = 0;
    std::uint32_t io_buffer_min_frames = 0;
    std::uint32_t io_buffer_max_frames = 0;
    std::atomic<std::uint32_t> sample_rate_hz{default_tap_sample_rate_hz};
    TapRing ring;
};

extern "C" {

// Exceptions end at the C interface: here, as in the other queries with a try block, they turn
// into the value for "no" or "unknown".
int tdv_process_tap_available(void) {
    try {
        return process_taps_available() ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

std::uint64_t tdv_process_start_time_ns(std::int32_t pid) {
    try {
        return process_start_time_ns(current().processes.process_start_time(pid));
    } catch (...) {
        return 0;
    }
}

std::uint64_t tdv_tap_current_host_time_ns(void) {
    HostClock& clock = current().host_clock;
    const std::uint64_t host_time = clock.host_time();
    return host_time_to_ns(host_time, clock.timebase());
}

// Goes from pids to audio objects, then to the tap, its uid, the aggregate device and the handle,
// each step needing the one before. A failing step records its own stage and returns null; the
// undo guard removes what had been made. The IO proc is left to tdv_tap_start.
tdv_process_tap* tdv_create_process_tap(const std::int32_t* pids, std::uint32_t count, std::int32_t* out_status,
                                        std::uint8_t* out_stage) {
    CallOutcome outcome(out_status, out_stage);
    try {
        if (!process_taps_available()) {
            outcome.set(audio_status::unsupported_operation, TapStage::platform_support);
            return nullptr;
        }
        AudioHardware& hardware = current().audio_hardware;
        TapDescription description;
        description.mute_behavior = TapMuteBehavior::unmuted;
        // A null list and a count of 0 both select the whole system's output, so a caller whose
        // list came out empty does not get an empty tap.
        if (pids != nullptr && count > 0) {
            description.mixdown = TapMixdown::stereo_of_processes;
            for (std::uint32_t i = 0; i < count; ++i) {
                // Pids without an audio object are left out: if one of three resolves, the tap
                // covers that one. Creation fails only when none does.
                if (const AudioObjectId object = process_object_of(hardware, pids[i]); object != no_audio_object) {
                    description.processes.push_back(object);
                }
            }
            if (description.processes.empty()) {
                outcome.set(audio_status::bad_object, TapStage::resolve_process);
                return nullptr;
            }
        } else {
            // The whole system's output, no process left out.
            description.mixdown = TapMixdown::stereo_global_excluding;
        }

        // Stands before the first creation so that every later return, and any exception, passes
        // through its destructor.
        TapUndo undo(hardware);
        const auto tap = hardware.create_process_tap(description);
        if (!tap || *tap == no_audio_object) {
            // A call may succeed and still yield no object. There is no error code to pass on
            // then, so the status is unspecified.
            outcome.set(tap ? audio_status::unspecified : tap.error(), TapStage::create_tap);
            return nullptr;
        }
        undo.tap = *tap;
        const auto tap_uid = get_property_as<std::string>(hardware, *tap, {PropertySelector::tap_uid});
        if (!tap_uid || tap_uid->empty()) {
            outcome.set(tap_uid ? audio_status::unspecified : tap_uid.error(), TapStage::read_tap_uid);
            return nullptr;
        }
        // The device takes the tap in by its uid, which is why the uid had to be read first. Its
        // own uid is the prefix followed by the tap's, which ties the device's name to its tap.
        const AggregateDeviceDescription aggregate{
            .uid = std::string(tap_device_uid_prefix) + *tap_uid,
            .name = std::string(tap_device_name),
            .is_private = true,
            .taps = {AggregateTap{.uid = *tap_uid, .drift_compensation = true}},
        };
        const auto device = hardware.create_aggregate_device(aggregate);
        if (!device || *device == no_audio_object) {
            outcome.set(device ? audio_status::unspecified : device.error(), TapStage::create_aggregate);
            return nullptr;
        }
        undo.device = *device;
        // The nothrow form turns exhausted memory into a null pointer, so it is reported under its
        // own stage instead of reaching the catch block, which can name none.
        tdv_process_tap* handle =
            tap_allocation_fails.load() ? nullptr : new (std::nothrow) tdv_process_tap();
        if (handle == nullptr) {
            outcome.set(audio_status::unspecified, TapStage::allocate_handle);
            return nullptr;
        }
        handle->tap = *tap;
        handle->device = *device;
        // Only after both ids are stored: from here on tdv_destroy_process_tap is what destroys
        // them.
        undo.release();
        return handle;
    } catch (...) {
        // The guard was local to the try block, so the device and the tap have already been
        // destroyed when this runs.
        outcome.set(audio_status::unspecified, TapStage::none);
        return nullptr;
    }
}

int tdv_tap_start(tdv_process_tap* tap, std::uint16_t io_buffer_ms, std::int32_t* out_status,
                  std::uint8_t* out_stage) {
    CallOutcome outcome(out_status, out_stage);
    // A second start is refused because it would overwrite the id of the running proc, and
    // tdv_destroy_process_tap could then no longer stop it.
    if (tap == nullptr || tap->io_proc) {
        outcome.set(audio_status::illegal_operation, TapStage::create_io_proc);
        return -1;
    }
    try {
        if (!process_taps_available()) {
            outcome.set(audio_status::unsupported_operation, TapStage::platform_support);
            return -1;
        }
        AudioHardware& hardware = current().audio_hardware;
        const AudioObjectId device = tap->device;

        std::uint32_t device_rate_hz = 0;
        // If no usable rate can be read, the handle keeps its earlier rate and device_rate_hz
        // stays 0, which makes plan_io_buffer use the default.
        if (const auto format =
                get_property_as<StreamFormat>(hardware, device, {PropertySelector::stream_format, PropertyScope::input});
            format && std::isfinite(format->sample_rate_hz) && format->sample_rate_hz > 0 &&
            format->sample_rate_hz <= max_u32) {
            device_rate_hz = static_cast<std::uint32_t>(format->sample_rate_hz);
            tap->sample_rate_hz.store(device_rate_hz);
        }

        // A smaller IO buffer shortens the time from the tapped process to the ring; every failure
        // here leaves the device as it was.
        const PropertyAddress buffer_size{PropertySelector::buffer_frame_size};
        if (const auto before = get_property_as<std::uint32_t>(hardware, device, buffer_size)) {
            const auto range =
                get_property_as<ValueRange>(hardware, device, {PropertySelector::buffer_frame_size_range});
            const IoBufferPlan plan = plan_io_buffer(
                *before, range ? std::optional(*range) : std::nullopt, io_buffer_ms, device_rate_hz);
            tap->io_buffer_before_frames = plan.before_frames;
            tap->io_buffer_requested_frames = plan.requested_frames;
            // Starts out as the present size, so a buffer that is not shrunk is reported as
            // unchanged.
            tap->io_buffer_applied_frames = plan.before_frames;
            tap->io_buffer_min_frames = plan.min_frames;
            tap->io_buffer_max_frames = plan.max_frames;
            // The device is asked only if the plan wants a smaller buffer; otherwise false stands
            // in for the answer and nothing is set.
            const auto settable = plan.shrink ? hardware.is_property_settable(device, buffer_size)
                                              : std::expected<bool, AudioStatus>(false);
            if (settable && *settable &&
                hardware.set_property(device, buffer_size, PropertyValue(plan.requested_frames))) {
                // The size is read back because accepting a request does not prove that exactly
                // that size is in use. A failed or zero reading leaves the earlier figure.
                if (const auto applied = get_property_as<std::uint32_t>(hardware, device, buffer_size);
                    applied && *applied != 0) {
                    tap->io_buffer_applied_frames = *applied;
                }
            }
        }

        // The client data is the ring and not the handle, so tap_io_proc has to cast it back to
        // exactly TapRing.
        const auto proc = hardware.create_io_proc(device, &tap_io_proc, &tap->ring);
        if (!proc) {
            outcome.set(proc.error(), TapStage::create_io_proc);
            return -1;
        }
        // The handle does not know the proc yet, so one that cannot be started must be destroyed
        // here. The tap then counts as not started, and start may be called again.
        if (const auto started = hardware.start_device(device, *proc); !started) {
            static_cast<void>(hardware.destroy_io_proc(device, *proc));
            outcome.set(started.error(), TapStage::start_device);
            return -1;
        }
        tap->io_proc = *proc;
        return 0;
    } catch (...) {
        outcome.set(audio_status::unspecified, TapStage::none);
        return -1;
    }
}

// The ring's only writer. It neither locks, allocates nor waits for the reader: it announces the
// range, fills the slots, publishes the position and time pair, and moves the write position last.
// The reader relies on that order to tell whole frames from torn ones.
void tap_io_proc(AudioObjectId, const AudioTimeStamp& now, const AudioBufferList* input,
                 const AudioTimeStamp& input_time, void* client_data) {
    if (client_data == nullptr || input == nullptr || input->buffer_count == 0 || input->buffers == nullptr) return;
    TapRing& ring = *static_cast<TapRing*>(client_data);
    const AudioBuffer& first = input->buffers[0];
    if (first.data == nullptr) return;
    const auto* first_samples = static_cast<const float*>(first.data);

    // One interleaved buffer of two or more channels takes its first two; otherwise the first
    // buffer is the left channel and the second, if any, the right.
    const bool interleaved = input->buffer_count == 1 && first.channels >= 2;
    // In 4-channel interleaved data, 4096 bytes are 4096 / (4 * 4) = 256 frames; in a buffer read
    // as a single channel they are 1024.
    const std::uint64_t stride = interleaved ? first.channels : 1;
    const std::uint64_t frames = first.byte_size / (stride * sizeof(float));
    const float* right_samples = nullptr;
    std::uint64_t right_frames = 0;  // a shorter second buffer leaves the rest of the right side at 0
    if (!interleaved && input->buffer_count > 1 && input->buffers[1].data != nullptr) {
        right_samples = static_cast<const float*>(input->buffers[1].data);
        right_frames = input->buffers[1].byte_size / sizeof(float);
    }
    if (frames == 0) return;
    // More frames than slots would make the callback overwrite its own start. The whole callback
    // is counted as dropped and the write position stays put.
    if (frames > tap_ring_frames) {
        ring.drop_count.fetch_add(frames, std::memory_order_relaxed);
        return;
    }

    // Relaxed is enough, since no other thread stores this position.
    const std::uint64_t start = ring.write_position.load(std::memory_order_relaxed);
    ring.write_reserve.store(start + frames, std::memory_order_relaxed);
    // Orders the reservation before the slot stores below (pairs with the reader's acquire fence).
    std::atomic_thread_fence(std::memory_order_release);
    if (interleaved) {
        for (std::uint64_t i = 0; i < frames; ++i) {
            slot(ring, start + i).store(load_frame(first_samples + i * stride), std::memory_order_relaxed);
        }
    } else {
        for (std::uint64_t i = 0; i < frames; ++i) {
            const float right = i < right_frames ? right_samples[i] : 0.0f;
            slot(ring, start + i).store(pack_frame(first_samples[i], right), std::memory_order_relaxed);
        }
    }

    // The input's own time is preferred, then the callback's. 0 marks that neither is valid, and
    // the reader hands it on as 0.
    const std::uint64_t host_time = input_time.host_time_valid ? input_time.host_time
                                    : now.host_time_valid      ? now.host_time
                                                               : 0;
    // The IO proc is the pair's only writer, so plain stores make the count odd and even again.
    const std::uint64_t sequence = ring.publication_sequence.load(std::memory_order_relaxed);
    // The odd count goes out before the pair changes, and the fence keeps it ahead of the two
    // stores. Otherwise a reader could see a new value under the old even count.
    ring.publication_sequence.store(sequence + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    ring.published_callback_position.store(start, std::memory_order_relaxed);
    ring.published_host_time.store(host_time, std::memory_order_relaxed);
    // The release makes both values visible to a reader that acquires this even count.
    ring.publication_sequence.store(sequence + 2, std::memory_order_release);
    // Stored last, so a reader that sees the new position also sees the slots below it. For 512
    // frames from 1000 it becomes 1512, while the published callback position is 1000.
    ring.write_position.store(start + frames, std::memory_order_release);
}

// The same pointer that tdv_tap_start registers, so tap_io_proc can be called directly on a
// handle's ring.
void* tdv_tap_io_proc_client_data(tdv_process_tap* tap) { return tap == nullptr ? nullptr : &tap->ring; }

// The ring's only reader, to be called from one thread at a time. It skips what the writer has
// already lapped, fetches the callback pair if asked, copies, then checks whether the writer
// caught up during the copy.
std::uint32_t tdv_tap_read_frames_timed(tdv_process_tap* tap, float* destination, std::uint32_t max_frames,
                                        std::uint64_t* out_first_position, std::uint64_t* out_callback_position,
                                        std::uint64_t* out_callback_host_time_ns) {
    if (tap == nullptr || destination == nullptr) return 0;
    TapRing& ring = tap->ring;
    // Pairs with the release store at the end of tap_io_proc, so the slots below this position are
    // filled.
    const std::uint64_t written = ring.write_position.load(std::memory_order_acquire);
    std::uint64_t position = ring.read_position.load(std::memory_order_relaxed);
    // None of the outputs has been written at this point, so they keep what the caller had in
    // them.
    if (written == position) return 0;
    std::uint64_t available = written - position;
    // If 100 is the read position and the writer stands at tap_ring_frames + 300, the oldest 200
    // frames are gone: they are counted as dropped and reading resumes at 300.
    if (available > tap_ring_frames) {
        ring.drop_count.fetch_add(available - tap_ring_frames, std::memory_order_relaxed);
        position = written - tap_ring_frames;
        available = tap_ring_frames;
    }

    // The pair is read after the write position, so it may come from a later callback than the
    // frames returned. Without either output the loop is skipped altogether.
    if (out_callback_position != nullptr || out_callback_host_time_ns != nullptr) {
        std::uint64_t callback_position = 0;
        std::uint64_t host_time = 0;
        for (int spins = 0;; ++spins) {
            const std::uint64_t before = ring.publication_sequence.load(std::memory_order_acquire);
            if (before % 2 == 0) {
                callback_position = ring.published_callback_position.load(std::memory_order_relaxed);
                host_time = ring.published_host_time.load(std::memory_order_relaxed);
                std::atomic_thread_fence(std::memory_order_acquire);
                // The same even count on both sides proves that both values come from one
                // callback. The fence keeps their loads ahead of this second look at the count.
                if (ring.publication_sequence.load(std::memory_order_relaxed) == before) break;
            }
            // The IO thread holds the pair for a few stores; give it the core if it was preempted.
            if (spins % 64 == 63) std::this_thread::yield();
        }
        if (out_callback_position != nullptr) *out_callback_position = callback_position;
        if (out_callback_host_time_ns != nullptr) {
            *out_callback_host_time_ns =
                host_time == 0 ? 0 : host_time_to_ns(host_time, current().host_clock.timebase());
        }
    }

    std::uint64_t frames = std::min<std::uint64_t>(available, max_frames);
    for (std::uint64_t i = 0; i < frames; ++i) {
        // Each frame takes two floats, so the destination needs room for 2 * max_frames of them.
        unpack_frame(slot(ring, position + i).load(std::memory_order_relaxed), destination + 2 * i);
    }
    // A frame that the IO proc's current or a finished write reached a ring's length later may have
    // changed under the copy: it is dropped as though the reader had been lapped.
    std::atomic_thread_fence(std::memory_order_acquire);
    const std::uint64_t reserve = ring.write_reserve.load(std::memory_order_relaxed);
    // With a reservation ending at tap_ring_frames + 50, frames below 50 may have been
    // overwritten. A copy of 100 frames from 40 then loses its first 10: 90 move to the front, the
    // first position is 50 and the next read starts at 140.
    const std::uint64_t intact_from = reserve > tap_ring_frames ? reserve - tap_ring_frames : 0;
    if (position < intact_from) {
        const std::uint64_t torn = std::min(intact_from - position, frames);
        ring.drop_count.fetch_add(torn, std::memory_order_relaxed);
        // The two ranges may overlap, which memcpy does not allow.
        std::memmove(destination, destination + 2 * torn, (frames - torn) * 2 * sizeof(float));
        position += torn;
        frames -= torn;
    }
    if (out_first_position != nullptr) *out_first_position = position;
    // The IO proc does not consult this position and overwrites old frames regardless, so losses
    // are found and counted on the reader's side.
    ring.read_position.store(position + frames, std::memory_order_release);
    return static_cast<std::uint32_t>(frames);
}

std::uint64_t tdv_tap_drop_count(const tdv_process_tap* tap) {
    // Adds up frames from oversized callbacks, lapped frames and frames torn during a copy. Both
    // threads add to it, and it orders nothing else, so relaxed suffices.
    return tap == nullptr ? 0 : tap->ring.drop_count.load(std::memory_order_relaxed);
}

std::uint32_t tdv_tap_io_buffer_before_frames(const tdv_process_tap* tap) {
    return tap == nullptr ? 0 : tap->io_buffer_before_frames;
}

std::uint32_t tdv_tap_io_buffer_requested_frames(const tdv_process_tap* tap) {
    return tap == nullptr ? 0 : tap->io_buffer_requested_frames;
}

std::uint32_t tdv_tap_io_buffer_applied_frames(const tdv_process_tap* tap) {
    return tap == nullptr ? 0 : tap->io_buffer_applied_frames;
}

std::uint32_t tdv_tap_io_buffer_min_frames(const tdv_process_tap* tap) {
    return tap == nullptr ? 0 : tap->io_buffer_min_frames;
}

std::uint32_t tdv_tap_io_buffer_max_frames(const tdv_process_tap* tap) {
    return tap == nullptr ? 0 : tap->io_buffer_max_frames;
}

std::uint32_t tdv_tap_input_device_latency_frames(const tdv_process_tap* tap) {
    if (tap == nullptr) return 0;
    try {
        return read_u32(tap->device, {PropertySelector::latency, PropertyScope::input});
    } catch (...) {
        return 0;
    }
}

std::uint32_t tdv_tap_input_safety_offset_frames(const tdv_process_tap* tap) {
    if (tap == nullptr) return 0;
    try {
        return read_u32(tap->device, {PropertySelector::safety_offset, PropertyScope::input});
    } catch (...) {
        return 0;
    }
}

std::uint32_t tdv_tap_input_safety_offset_settable(const tdv_process_tap* tap) {
    if (tap == nullptr) return 0;
    try {
        const auto settable = current().audio_hardware.is_property_settable(
            tap->device, {PropertySelector::safety_offset, PropertyScope::input});
        // A failed query counts as not settable.
        return settable && *settable ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

std::uint32_t tdv_tap_input_stream_latency_frames(const tdv_process_tap* tap) {
    if (tap == nullptr) return 0;
    try {
        const auto streams = get_property_as<std::vector<AudioObjectId>>(
            current().audio_hardware, tap->device, {PropertySelector::streams, PropertyScope::input});
        if (!streams) return 0;
        // The slowest stream decides. No streams gives 0, and a stream whose latency cannot be
        // read counts as 0.
        std::uint32_t largest = 0;
        for (const AudioObjectId stream : *streams) {
            largest = std::max(largest, read_u32(stream, {PropertySelector::latency, PropertyScope::global}));
        }
        return largest;
    } catch (...) {
        return 0;
    }
}

std::uint32_t tdv_tap_sample_rate(const tdv_process_tap* tap) {
    // Atomic because tdv_tap_start may replace the default while another thread asks.
    return tap == nullptr ? default_tap_sample_rate_hz : tap->sample_rate_hz.load();
}

// Holds for a null handle too: a slot is always a left and right pair, whatever the device
// delivers.
std::uint32_t tdv_tap_channels(const tdv_process_tap*) { return 2; }

// Takes things down in reverse: the proc is stopped and removed, then the device, then the tap it
// refers to. Failures are ignored so that one refused step does not hold up the next. The memory
// goes last because the IO proc writes into the ring inside it. No other call may be using the
// handle.
void tdv_destroy_process_tap(tdv_process_tap* tap) {
    if (tap == nullptr) return;
    try {
        AudioHardware& hardware = current().audio_hardware;
        if (tap->io_proc) {
            static_cast<void>(hardware.stop_device(tap->device, *tap->io_proc));
            static_cast<void>(hardware.destroy_io_proc(tap->device, *tap->io_proc));
        }
        if (tap->device != no_audio_object) static_cast<void>(hardware.destroy_aggregate_device(tap->device));
        if (tap->tap != no_audio_object && process_taps_available()) {
            static_cast<void>(hardware.destroy_process_tap(tap->tap));
        }
    } catch (...) {
        // The handle goes regardless; the platform objects are the platform's to reclaim.
    }
    delete tap;
}

}  // extern "C"
