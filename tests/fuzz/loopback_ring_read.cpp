// Fuzz target for the loopback ring's reader. Each input lays out a shared-memory object afresh (its
// size, header and claim), opens the reader on it as capture does, then plays a driver that writes
// frames, leaves writes half done (the write position moved past stale slots, broken timelines),
// jumps or rewinds its write position and scribbles over the header, slots and samples, and another
// process that shrinks or grows the object under the reader, with reads of any size in between.
// Checked on every read: nothing beyond the destination or `max_frames`, only frames the write
// position says are in the ring, copied from exactly the slots the reader's published position names
// with consecutive timeline positions, and the status the object's size, the header, the write
// position and the active flag call for; a resized object never faults the reader.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>

#include "platform/api/loopback_shared_memory.h"
#include "platform/api/platform.h"
#include "platform/shim/loopback_reader.h"

// The reader is only ever opened by name here; the process has no platform to look it up in.
tindervox::platform::Platform& tindervox::platform::current() { std::abort(); }

namespace {

namespace platform = tindervox::platform;
using platform::LoopbackSharedMemory;
using tindervox::platform::shim::LoopbackReaderStatus;

constexpr std::uint64_t ring = platform::loopback_ring_frames;
// Slot writes per input, so that one input stays fast however many writes it asks for; writes
// beyond it move the write position over stale slots, as a torn write does.
constexpr std::uint64_t slot_write_budget = ring / 2;

void check(bool condition) {
    if (!condition) std::abort();
}

template <class T>
T load(const T& field) {
    return std::atomic_ref<T>(const_cast<T&>(field)).load(std::memory_order_acquire);
}

template <class T>
void store(T& field, T value) {
    std::atomic_ref<T>(field).store(value, std::memory_order_release);
}

// The object's name for this process; an object of the wrong size gets a name of its own.
std::string object_name(bool odd_size = false) {
    return "/tindervox-fuzz-loopback-" + std::string(odd_size ? "odd-" : "") + std::to_string(getpid());
}

// Slots are cleared between inputs in chunks of this many, and only the chunks an input touched.
constexpr std::uint64_t chunk_slots = ring / 64;

// The ring of the exact size, as the driver maps it. Made once per process (mapping and clearing a
// whole object for every input would cost more than the reads), and cleared to zeros before each
// input so that an input always plays out the same way.
class RingObject {
public:
    static RingObject& instance() {
        static RingObject ring_object;
        return ring_object;
    }

    // Another process's ftruncate. The mapping here must not be touched beyond `size` until the
    // object has the layout's size again.
    void resize(off_t size) { check(ftruncate(fd_, size) == 0); }

    LoopbackSharedMemory& fresh() {
        std::memset(static_cast<void*>(shm_), 0, offsetof(LoopbackSharedMemory, frame_positions));
        constexpr std::uint64_t chunk_samples = chunk_slots * platform::loopback_max_channels;
        for (std::uint64_t chunk = 0; chunk < 64; ++chunk) {
            if ((dirty_positions_ >> chunk & 1) != 0) {
                std::memset(&shm_->frame_positions[chunk * chunk_slots], 0, chunk_slots * sizeof(std::uint64_t));
            }
            if ((dirty_samples_ >> chunk & 1) != 0) {
                std::memset(&shm_->samples[chunk * chunk_samples], 0, chunk_samples * sizeof(float));
            }
        }
        dirty_positions_ = 0;
        dirty_samples_ = 0;
        return *shm_;
    }

    void touch_position(std::uint64_t slot) { dirty_positions_ |= std::uint64_t{1} << (slot / chunk_slots); }
    void touch_sample(std::uint64_t index) {
        dirty_samples_ |= std::uint64_t{1} << (index / (chunk_slots * platform::loopback_max_channels));
    }

private:
    RingObject() {
        shm_unlink(object_name().c_str());
        const int fd = shm_open(object_name().c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
        check(fd >= 0);
        std::atexit([] { shm_unlink(object_name().c_str()); });
        check(ftruncate(fd, platform::loopback_object_size_bytes) == 0);
        void* address = mmap(nullptr, platform::loopback_object_size_bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        check(address != MAP_FAILED);
        fd_ = fd;
        shm_ = static_cast<LoopbackSharedMemory*>(address);
    }

    int fd_ = -1;
    LoopbackSharedMemory* shm_ = nullptr;
    // One bit per chunk of slots or of samples.
    std::uint64_t dirty_positions_ = 0;
    std::uint64_t dirty_samples_ = 0;
};

// An object of a size the reader must refuse, made for the one input that asks for it.
class OddObject {
public:
    explicit OddObject(std::size_t size) {
        shm_unlink(object_name(true).c_str());
        fd_ = shm_open(object_name(true).c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
        check(fd_ >= 0);
        check(ftruncate(fd_, static_cast<off_t>(size)) == 0);
        if (size >= sizeof(LoopbackSharedMemory)) {
            // Long enough for the layout: a driver's header, so that only the size is wrong.
            void* address = mmap(nullptr, sizeof(LoopbackSharedMemory), PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
            check(address != MAP_FAILED);
            auto* shm = static_cast<LoopbackSharedMemory*>(address);
            shm->sample_rate_hz = 48000;
            shm->channels = 2;
            shm->active = 1;
            shm->version = platform::loopback_version;
            shm->size_bytes = platform::loopback_object_size_bytes;
            shm->magic = platform::loopback_magic;
            munmap(address, sizeof(LoopbackSharedMemory));
        }
    }
    OddObject(const OddObject&) = delete;
    OddObject& operator=(const OddObject&) = delete;
    ~OddObject() {
        close(fd_);
        shm_unlink(object_name(true).c_str());
    }

private:
    int fd_ = -1;
};

struct ReaderDeleter {
    void operator()(tdv_asp_reader* reader) const { tdv_asp_close_reader(reader); }
};

// The driver's side: writes frames the way the driver does (slots first, then the write position),
// or only part of that.
class Driver {
public:
    Driver(LoopbackSharedMemory& shm, FuzzedDataProvider& in) : shm_(shm), in_(in) {}

    void write_frames(std::uint64_t count, bool broken_timeline, bool publish) {
        const std::uint32_t channels = std::min<std::uint32_t>(load(shm_.channels), platform::loopback_max_channels);
        const std::uint64_t written = load(shm_.write_position);
        // Only the last ring's worth of a long write survives, so only that is written.
        const std::uint64_t skip = count > ring ? count - ring : 0;
        const std::uint64_t slots = std::min(count - skip, budget_);
        budget_ -= slots;
        timeline_ += skip;
        for (std::uint64_t i = 0; i < slots; ++i) {
            const std::uint64_t slot = (written + skip + i) % ring;
            if (broken_timeline && i == slots / 2) timeline_ += 1 + in_.ConsumeIntegral<std::uint8_t>();
            RingObject::instance().touch_position(slot);
            store(shm_.frame_positions[slot], timeline_);
            for (std::uint32_t c = 0; c < channels; ++c) {
                RingObject::instance().touch_sample(slot * channels + c);
                shm_.samples[slot * channels + c] = static_cast<float>(timeline_ % 65521) + 0.25f * static_cast<float>(c);
            }
            ++timeline_;
        }
        if (publish) store(shm_.write_position, written + count);
    }

    void start_timeline(std::uint64_t first) { timeline_ = first; }

private:
    LoopbackSharedMemory& shm_;
    FuzzedDataProvider& in_;
    std::uint64_t timeline_ = 0;
    std::uint64_t budget_ = slot_write_budget;
};

// Mostly a few thousand frames, so that inputs stay fast; now and then more than the ring holds.
std::uint64_t frame_count(FuzzedDataProvider& in, std::uint64_t most) {
    return in.ConsumeIntegralInRange<std::uint64_t>(0, in.ConsumeIntegralInRange(0, 9) == 0 ? most : 4096);
}

std::uint64_t interesting_u64(FuzzedDataProvider& in) {
    switch (in.ConsumeIntegralInRange(0, 3)) {
        case 0: return in.ConsumeIntegralInRange<std::uint64_t>(0, 3 * ring);
        case 1: return std::numeric_limits<std::uint64_t>::max() - in.ConsumeIntegralInRange<std::uint64_t>(0, 3 * ring);
        case 2: return (std::uint64_t{1} << in.ConsumeIntegralInRange(0, 63)) + in.ConsumeIntegral<std::int8_t>();
        default: return in.ConsumeIntegral<std::uint64_t>();
    }
}

struct OpenedHeader {
    std::uint32_t sample_rate_hz;
    std::uint32_t channels;
};

bool header_as_opened(const LoopbackSharedMemory& shm, const OpenedHeader& opened) {
    return load(shm.magic) == platform::loopback_magic && load(shm.version) == platform::loopback_version &&
           load(shm.size_bytes) == platform::loopback_object_size_bytes &&
           load(shm.sample_rate_hz) == opened.sample_rate_hz && load(shm.channels) == opened.channels;
}

void read_once(tdv_asp_reader* reader, LoopbackSharedMemory& shm, const OpenedHeader& opened,
               FuzzedDataProvider& in) {
    const std::uint32_t max_frames = in.ConsumeBool() ? in.ConsumeIntegralInRange<std::uint32_t>(0, ring + 8)
                                                      : in.ConsumeIntegral<std::uint32_t>();
    const auto samples = static_cast<std::uint32_t>(frame_count(in, 2 * ring * 2 + 3));
    const bool null_destination = in.ConsumeProbability<float>() < 0.02f;
    const bool null_position = in.ConsumeProbability<float>() < 0.02f;
    // Exactly as long as the reader is told, so that one float more is out of bounds.
    const std::unique_ptr<float[]> destination(new float[samples]);

    const LoopbackReaderStatus status_before = tdv_asp_reader_status(reader);
    const std::uint64_t position_before = load(shm.read_position);
    const std::uint64_t written = load(shm.write_position);
    const bool header_same = header_as_opened(shm, opened);

    std::uint64_t first = 0;
    const std::uint32_t frames = tdv_asp_read_frames(reader, null_destination ? nullptr : destination.get(), samples,
                                                     max_frames, null_position ? nullptr : &first);
    const LoopbackReaderStatus status = tdv_asp_reader_status(reader);
    const std::uint64_t channels = opened.channels;

    check(frames <= max_frames && frames * channels <= samples && frames <= ring);
    const bool asked = !null_destination && !null_position && max_frames > 0 && samples / channels > 0;
    if (status_before != LoopbackReaderStatus::ok || !asked) {
        check(frames == 0 && status == status_before);
        return;
    }
    const bool driver_gone = written == position_before && load(shm.active) == 0;
    const LoopbackReaderStatus expected = !header_same                ? LoopbackReaderStatus::header_changed
                                          : written < position_before ? LoopbackReaderStatus::write_position_rewound
                                          : driver_gone               ? LoopbackReaderStatus::driver_gone
                                                                      : LoopbackReaderStatus::ok;
    check(status == expected);
    if (status != LoopbackReaderStatus::ok) {
        check(frames == 0 && load(shm.read_position) == position_before);
        return;
    }
    // Something written is something read: the reader never stalls on a ring it can read.
    check((frames > 0) == (written > position_before));
    if (frames == 0) return;

    // The frames are the ones just behind the published position, all still in the ring.
    const std::uint64_t position = load(shm.read_position);
    check(position <= written && position - frames >= position_before && written - (position - frames) <= ring);
    for (std::uint64_t i = 0; i < frames; ++i) {
        const std::uint64_t slot = (position - frames + i) % ring;
        check(load(shm.frame_positions[slot]) == first + i);
        check(std::memcmp(destination.get() + i * channels, shm.samples + slot * channels,
                          channels * sizeof(float)) == 0);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);

    // The object: nearly always the exact size, else one the reader must refuse.
    if (in.ConsumeProbability<float>() < 0.05f) {
        const OddObject odd(in.PickValueInArray<std::size_t>(
            {0, 0x140, platform::loopback_object_size_bytes - 8, platform::loopback_object_size_bytes + 4096}));
        check(tdv_asp_open_reader_at(object_name(true).c_str()) == nullptr);
        return 0;
    }
    LoopbackSharedMemory& shm = RingObject::instance().fresh();
    if (in.ConsumeProbability<float>() < 0.1f) {
        // A header of raw bytes.
        const auto bytes = in.ConsumeBytes<std::uint8_t>(offsetof(LoopbackSharedMemory, frame_positions));
        if (!bytes.empty()) std::memcpy(static_cast<void*>(&shm), bytes.data(), bytes.size());
    } else {
        // A driver's header with a field or two out of place, as a half-finished start leaves it.
        shm.sample_rate_hz = in.PickValueInArray<std::uint32_t>({48000, 44100, 0, 0xffffffff});
        shm.channels = in.ConsumeBool() ? 2 : 1;
        shm.active = 1;
        shm.magic = platform::loopback_magic;
        shm.version = platform::loopback_version;
        shm.size_bytes = platform::loopback_object_size_bytes;
        shm.write_position = interesting_u64(in);
        const int wrong_fields = in.ConsumeIntegralInRange(0, 40) < 34 ? 0 : in.ConsumeIntegralInRange(1, 2);
        for (int i = 0; i < wrong_fields; ++i) {
            const std::size_t offset = in.ConsumeIntegralInRange<std::size_t>(0x100 / 4, 0x13C / 4) * 4;
            const std::uint32_t value = in.ConsumeIntegral<std::uint32_t>();
            std::memcpy(reinterpret_cast<std::byte*>(&shm) + offset, &value, sizeof value);
        }
    }
    const bool compatible = shm.magic == platform::loopback_magic && shm.version == platform::loopback_version &&
                            shm.size_bytes == platform::loopback_object_size_bytes && shm.active != 0 &&
                            (shm.channels == 1 || shm.channels == 2) && shm.reader_claim == 0;

    // The frames already in the ring when the reader arrives.
    Driver driver(shm, in);
    driver.start_timeline(interesting_u64(in));
    const std::uint64_t before = frame_count(in, ring + 16);
    store(shm.write_position, shm.write_position - before);
    driver.write_frames(before, in.ConsumeProbability<float>() < 0.1f, true);

    std::unique_ptr<tdv_asp_reader, ReaderDeleter> reader(tdv_asp_open_reader_at(object_name().c_str()));
    check((reader != nullptr) == compatible);
    if (!reader) return 0;
    check(load(shm.reader_claim) == 1 && load(shm.read_position) == load(shm.write_position));
    const OpenedHeader opened{load(shm.sample_rate_hz), load(shm.channels)};
    check(tdv_asp_sample_rate(reader.get()) == opened.sample_rate_hz && tdv_asp_channels(reader.get()) == opened.channels);
    // A second reader is refused while the claim is held.
    if (in.ConsumeProbability<float>() < 0.02f) check(tdv_asp_open_reader_at(object_name().c_str()) == nullptr);

    while (in.remaining_bytes() > 0) {
        switch (in.ConsumeIntegralInRange(0, 9)) {
            case 0:
            case 1: read_once(reader.get(), shm, opened, in); break;
            case 2: {  // The driver writes; once in a while its timeline breaks mid-write.
                const std::uint64_t count = frame_count(in, ring + ring / 4);
                driver.write_frames(count, in.ConsumeProbability<float>() < 0.2f, true);
                break;
            }
            case 3: {  // A torn write: the slots are written but the position has not moved, or the reverse.
                const std::uint64_t count = in.ConsumeIntegralInRange<std::uint64_t>(1, 4096);
                if (in.ConsumeBool()) {
                    driver.write_frames(count, false, false);
                } else {
                    store(shm.write_position, load(shm.write_position) + count);
                }
                break;
            }
            case 4: store(shm.write_position, interesting_u64(in)); break;
            case 5: {  // A header field changes under the reader.
                const std::size_t offset = in.ConsumeIntegralInRange<std::size_t>(0x080 / 4, 0x13C / 4) * 4;
                const auto value = in.ConsumeIntegral<std::uint32_t>();
                std::atomic_ref<std::uint32_t>(*reinterpret_cast<std::uint32_t*>(reinterpret_cast<std::byte*>(&shm) + offset))
                    .store(value, std::memory_order_release);
                break;
            }
            case 6: {  // A slot's timeline position is overwritten, near the reader or anywhere.
                const std::uint64_t near = load(shm.read_position) + in.ConsumeIntegralInRange<std::uint64_t>(0, 64);
                const std::uint64_t slot = in.ConsumeBool() ? near % ring : in.ConsumeIntegral<std::uint64_t>() % ring;
                RingObject::instance().touch_position(slot);
                store(shm.frame_positions[slot], interesting_u64(in));
                break;
            }
            case 7: {  // Another process resizes the object; a read meanwhile finds it unreadable.
                constexpr off_t layout = platform::loopback_object_size_bytes;
                const off_t size = in.PickValueInArray<off_t>(
                    {0, 0x100, 0x140, 4096, off_t{offsetof(LoopbackSharedMemory, samples)}, layout - 8, layout + 4096});
                RingObject::instance().resize(size);
                if (in.ConsumeBool()) {
                    const LoopbackReaderStatus before = tdv_asp_reader_status(reader.get());
                    float destination[2 * 64];
                    std::uint64_t first = 0;
                    check(tdv_asp_read_frames(reader.get(), destination, 2 * 64, 64, &first) == 0);
                    check(tdv_asp_reader_status(reader.get()) ==
                          (before == LoopbackReaderStatus::ok ? LoopbackReaderStatus::ring_unreadable : before));
                }
                // Given back its size, the object reads as zeros past where it was cut.
                RingObject::instance().resize(layout);
                break;
            }
            case 8: {  // The name still leads to the object the reader opened.
                const LoopbackReaderStatus before = tdv_asp_reader_status(reader.get());
                check(tdv_asp_check_object_identity(reader.get()) == before);
                break;
            }
            default: {  // Sample bytes of any value, NaNs included.
                const std::uint64_t slot = in.ConsumeIntegral<std::uint64_t>() % ring;
                const std::uint32_t bits = in.ConsumeIntegral<std::uint32_t>();
                RingObject::instance().touch_sample(slot * 2);
                std::memcpy(&shm.samples[slot * 2], &bits, sizeof bits);
                break;
            }
        }
        // The driver's counters are read as they stand.
        check(tdv_asp_drop_count(reader.get()) == load(shm.drop_count));
    }
    tdv_asp_close_reader(reader.release());
    check(load(shm.reader_claim) == 0);
    return 0;
}
