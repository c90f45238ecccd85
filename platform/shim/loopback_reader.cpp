// The loopback ring's reader over POSIX shared memory. Every field of the object is loaded once per
// use through atomic_ref, since another process may change it at any time; indices into the ring
// come only from the reader's own position and the channel count fixed at open.
#include "platform/shim/loopback_reader.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "platform/api/loopback_shared_memory.h"
#include "platform/api/platform.h"

using tindervox::platform::LoopbackSharedMemory;
using tindervox::platform::shim::LoopbackReaderStatus;

struct tdv_asp_reader {
    int fd = -1;
    LoopbackSharedMemory* shm = nullptr;
    std::uint64_t position = 0;  // the next frame to read, in the write position's count
    std::uint32_t sample_rate_hz = 0;
    std::uint32_t channels = 0;
    LoopbackReaderStatus status = LoopbackReaderStatus::ok;
};

namespace {

namespace platform = tindervox::platform;

constexpr std::uint64_t ring_frames = platform::loopback_ring_frames;

template <class T>
T load(const T& field, std::memory_order order = std::memory_order_relaxed) noexcept {
    return std::atomic_ref<T>(const_cast<T&>(field)).load(order);
}

template <class T>
void store(T& field, T value, std::memory_order order = std::memory_order_relaxed) noexcept {
    std::atomic_ref<T>(field).store(value, order);
}

// The object mapped whole, unmapped and closed when this goes unless released to a reader.
class ObjectMapping {
public:
    enum class Access { read_only, read_write };

    static std::optional<ObjectMapping> open(Access access, const std::string& name) {
        ObjectMapping mapping;
        mapping.fd_ = shm_open(name.c_str(), access == Access::read_only ? O_RDONLY : O_RDWR, 0);
        if (mapping.fd_ < 0) return std::nullopt;
        struct stat status {};
        if (fstat(mapping.fd_, &status) != 0 || status.st_size != platform::loopback_object_size_bytes) {
            return std::nullopt;
        }
        const int protection = access == Access::read_only ? PROT_READ : PROT_READ | PROT_WRITE;
        void* address = mmap(nullptr, platform::loopback_object_size_bytes, protection, MAP_SHARED, mapping.fd_, 0);
        if (address == MAP_FAILED) return std::nullopt;
        mapping.shm_ = static_cast<LoopbackSharedMemory*>(address);
        return mapping;
    }

    ObjectMapping(ObjectMapping&& other) noexcept
        : fd_(std::exchange(other.fd_, -1)), shm_(std::exchange(other.shm_, nullptr)) {}
    ObjectMapping& operator=(ObjectMapping&&) = delete;
    ~ObjectMapping() {
        if (shm_ != nullptr) munmap(shm_, platform::loopback_object_size_bytes);
        if (fd_ >= 0) close(fd_);
    }

    [[nodiscard]] LoopbackSharedMemory& shm() const noexcept { return *shm_; }

    void release_to(tdv_asp_reader& reader) noexcept {
        reader.fd = std::exchange(fd_, -1);
        reader.shm = std::exchange(shm_, nullptr);
    }

private:
    ObjectMapping() = default;

    int fd_ = -1;
    LoopbackSharedMemory* shm_ = nullptr;
};

// An active driver writing this layout. The magic goes first: a driver stores it last.
bool header_compatible(const LoopbackSharedMemory& shm) noexcept {
    return load(shm.magic, std::memory_order_acquire) == platform::loopback_magic && load(shm.active) != 0 &&
           load(shm.version) == platform::loopback_version &&
           load(shm.size_bytes) == platform::loopback_object_size_bytes;
}

bool header_unchanged(const tdv_asp_reader& reader) noexcept {
    const LoopbackSharedMemory& shm = *reader.shm;
    return load(shm.magic) == platform::loopback_magic && load(shm.version) == platform::loopback_version &&
           load(shm.size_bytes) == platform::loopback_object_size_bytes &&
           load(shm.sample_rate_hz) == reader.sample_rate_hz && load(shm.channels) == reader.channels;
}

std::uint32_t fail(tdv_asp_reader& reader, LoopbackReaderStatus status) noexcept {
    reader.status = status;
    return 0;
}

}  // namespace

extern "C" {

int tdv_asp_is_installed(void) {
    try {
        const auto mapping = ObjectMapping::open(ObjectMapping::Access::read_only,
                                                 platform::current().loopback_driver.object_name());
        return mapping && header_compatible(mapping->shm()) ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

tdv_asp_reader* tdv_asp_open_reader(void) {
    try {
        return tdv_asp_open_reader_at(platform::current().loopback_driver.object_name().c_str());
    } catch (...) {
        return nullptr;
    }
}

tdv_asp_reader* tdv_asp_open_reader_at(const char* object_name) {
    if (object_name == nullptr) return nullptr;
    try {
        auto mapping = ObjectMapping::open(ObjectMapping::Access::read_write, object_name);
        if (!mapping || !header_compatible(mapping->shm())) return nullptr;
        LoopbackSharedMemory& shm = mapping->shm();
        const std::uint32_t channels = load(shm.channels);
        if (channels != 1 && channels != 2) return nullptr;
        auto* reader = new (std::nothrow) tdv_asp_reader();
        if (reader == nullptr) return nullptr;
        std::uint32_t free_claim = 0;
        if (!std::atomic_ref<std::uint32_t>(shm.reader_claim).compare_exchange_strong(free_claim, 1,
                                                                                     std::memory_order_acq_rel)) {
            delete reader;
            return nullptr;
        }
        reader->sample_rate_hz = load(shm.sample_rate_hz);
        reader->channels = channels;
        reader->position = load(shm.write_position, std::memory_order_acquire);
        store(shm.read_position, reader->position, std::memory_order_release);
        mapping->release_to(*reader);
        return reader;
    } catch (...) {
        return nullptr;
    }
}

std::uint32_t tdv_asp_sample_rate(const tdv_asp_reader* reader) {
    return reader == nullptr || reader->shm == nullptr ? 48000 : reader->sample_rate_hz;
}

std::uint32_t tdv_asp_channels(const tdv_asp_reader* reader) {
    return reader == nullptr || reader->shm == nullptr ? 2 : reader->channels;
}

std::uint64_t tdv_asp_drop_count(const tdv_asp_reader* reader) {
    return reader == nullptr || reader->shm == nullptr ? 0 : load(reader->shm->drop_count);
}

std::uint64_t tdv_asp_timeline_reject_callback_count(const tdv_asp_reader* reader) {
    return reader == nullptr || reader->shm == nullptr ? 0 : load(reader->shm->timeline_reject_count);
}

LoopbackReaderStatus tdv_asp_reader_status(const tdv_asp_reader* reader) {
    return reader == nullptr ? LoopbackReaderStatus::ok : reader->status;
}

std::uint32_t tdv_asp_read_frames(tdv_asp_reader* reader, float* destination, std::uint32_t destination_samples,
                                  std::uint32_t max_frames, std::uint64_t* out_first_position) {
    if (reader == nullptr || reader->shm == nullptr || destination == nullptr || out_first_position == nullptr ||
        max_frames == 0 || reader->status != LoopbackReaderStatus::ok) {
        return 0;
    }
    LoopbackSharedMemory& shm = *reader->shm;
    const std::uint64_t channels = reader->channels;
    const std::uint64_t room_frames = destination_samples / channels;
    if (room_frames == 0) return 0;
    if (!header_unchanged(*reader)) return fail(*reader, LoopbackReaderStatus::header_changed);

    // Acquire: the slots up to the write position are complete once it has been seen.
    const std::uint64_t written = load(shm.write_position, std::memory_order_acquire);
    std::uint64_t position = reader->position;
    if (written < position) return fail(*reader, LoopbackReaderStatus::write_position_rewound);
    if (written == position) return 0;
    std::uint64_t available = written - position;
    if (available > ring_frames) {
        position = written - ring_frames;
        reader->position = position;
        store(shm.read_position, position, std::memory_order_release);
        available = ring_frames;
    }

    const std::uint64_t limit = std::min({available, std::uint64_t{max_frames}, room_frames});
    const std::uint64_t first = load(shm.frame_positions[position % ring_frames]);
    std::uint64_t run = 1;
    while (run < limit && first <= std::numeric_limits<std::uint64_t>::max() - run &&
           load(shm.frame_positions[(position + run) % ring_frames]) == first + run) {
        ++run;
    }

    const std::uint64_t start_slot = position % ring_frames;
    const std::uint64_t before_wrap = std::min(run, ring_frames - start_slot);
    std::memcpy(destination, shm.samples + start_slot * channels, before_wrap * channels * sizeof(float));
    std::memcpy(destination + before_wrap * channels, shm.samples, (run - before_wrap) * channels * sizeof(float));

    // The driver announces nothing before it writes, so a frame is known intact only while the
    // write position is less than a ring's length past it; a frame behind that may have changed
    // under the copy and is skipped as though the reader had been lapped.
    std::atomic_thread_fence(std::memory_order_acquire);
    const std::uint64_t written_after = load(shm.write_position);
    if (written_after < position) return fail(*reader, LoopbackReaderStatus::write_position_rewound);
    if (!header_unchanged(*reader)) return fail(*reader, LoopbackReaderStatus::header_changed);
    const std::uint64_t intact_from = written_after > ring_frames ? written_after - ring_frames : 0;
    std::uint64_t skipped = 0;
    if (position < intact_from) {
        skipped = std::min(intact_from - position, run);
        std::memmove(destination, destination + skipped * channels, (run - skipped) * channels * sizeof(float));
    }

    reader->position = position + run;
    // Release: the copies are done before the driver may see the slots as free.
    store(shm.read_position, reader->position, std::memory_order_release);
    *out_first_position = first + skipped;
    return static_cast<std::uint32_t>(run - skipped);
}

void tdv_asp_close_reader(tdv_asp_reader* reader) {
    if (reader == nullptr) return;
    if (reader->shm != nullptr) {
        std::atomic_ref<std::uint32_t>(reader->shm->reader_claim).store(0, std::memory_order_release);
        munmap(reader->shm, tindervox::platform::loopback_object_size_bytes);
    }
    if (reader->fd >= 0) close(reader->fd);
    delete reader;
}

}  // extern "C"
