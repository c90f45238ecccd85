// The loopback ring's reader over POSIX shared memory. The object is read and written only through
// its descriptor: another process may change, shrink or replace it at any time, and a read past its
// end comes back short where a load through a mapping would raise SIGBUS in whichever thread made
// it. Every field is read afresh for each use; indices into the ring come only from the reader's own
// position and the channel count fixed at open.
#include "platform/shim/loopback_reader.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <limits>
#include <memory>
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
    // The object opened, to tell it from another object given the same name later.
    dev_t device = 0;
    ino_t inode = 0;
    std::string object_name;
    std::uint64_t position = 0;  // the next frame to read, in the write position's count
    std::uint32_t sample_rate_hz = 0;
    std::uint32_t channels = 0;
    LoopbackReaderStatus status = LoopbackReaderStatus::ok;
};

namespace {

namespace platform = tindervox::platform;

constexpr std::uint64_t ring_frames = platform::loopback_ring_frames;
constexpr std::uint64_t write_position_offset = offsetof(LoopbackSharedMemory, write_position);
constexpr std::uint64_t read_position_offset = offsetof(LoopbackSharedMemory, read_position);
constexpr std::uint64_t drop_count_offset = offsetof(LoopbackSharedMemory, drop_count);
constexpr std::uint64_t reject_count_offset = offsetof(LoopbackSharedMemory, timeline_reject_count);
constexpr std::uint64_t claim_offset = offsetof(LoopbackSharedMemory, reader_claim);
constexpr std::uint64_t magic_offset = offsetof(LoopbackSharedMemory, magic);
constexpr std::uint64_t positions_offset = offsetof(LoopbackSharedMemory, frame_positions);
constexpr std::uint64_t samples_offset = offsetof(LoopbackSharedMemory, samples);
// Timeline positions are read this many slots at a time, into a buffer on the reader's stack.
constexpr std::uint64_t position_block_slots = 512;

// Exactly `size` bytes at `offset`; false when the object ends before them or the read fails.
bool read_at(int fd, void* into, std::size_t size, std::uint64_t offset) noexcept {
    auto* bytes = static_cast<std::byte*>(into);
    while (size > 0) {
        const ssize_t got = pread(fd, bytes, size, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        bytes += got;
        size -= static_cast<std::size_t>(got);
        offset += static_cast<std::uint64_t>(got);
    }
    return true;
}

bool write_at(int fd, const void* from, std::size_t size, std::uint64_t offset) noexcept {
    const auto* bytes = static_cast<const std::byte*>(from);
    while (size > 0) {
        const ssize_t put = pwrite(fd, bytes, size, static_cast<off_t>(offset));
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        bytes += put;
        size -= static_cast<std::size_t>(put);
        offset += static_cast<std::uint64_t>(put);
    }
    return true;
}

// A read through the descriptor copies bytes, not one 64-bit value: a counter the driver stores
// during the copy may come back torn. Two reads that agree give a value it really held; a counter
// that changes under every read is returned as last seen.
std::optional<std::uint64_t> read_counter(int fd, std::uint64_t offset) noexcept {
    std::uint64_t seen = 0;
    if (!read_at(fd, &seen, sizeof seen, offset)) return std::nullopt;
    for (int attempt = 0; attempt < 4; ++attempt) {
        std::uint64_t again = 0;
        if (!read_at(fd, &again, sizeof again, offset)) return std::nullopt;
        if (again == seen) break;
        seen = again;
    }
    return seen;
}

// The header's 32-bit fields, in the layout's order.
struct HeaderWords {
    std::uint32_t sample_rate_hz;
    std::uint32_t channels;
    std::uint32_t active;
    std::uint32_t reader_claim;
    std::uint32_t magic;
    std::uint32_t version;
    std::uint32_t size_bytes;
};
constexpr std::uint64_t header_words_offset = offsetof(LoopbackSharedMemory, sample_rate_hz);
static_assert(offsetof(LoopbackSharedMemory, size_bytes) - header_words_offset == offsetof(HeaderWords, size_bytes));
static_assert(sizeof(HeaderWords) == 7 * sizeof(std::uint32_t));

// The magic is read first: a driver stores it last, so the fields read after it are the driver's.
std::optional<HeaderWords> read_header(int fd) noexcept {
    std::uint32_t magic = 0;
    if (!read_at(fd, &magic, sizeof magic, magic_offset)) return std::nullopt;
    std::atomic_thread_fence(std::memory_order_acquire);
    HeaderWords words{};
    if (!read_at(fd, &words, sizeof words, header_words_offset)) return std::nullopt;
    if (words.magic != magic) words.magic = 0;
    return words;
}

// The object's status when it has exactly the layout's size.
std::optional<struct stat> layout_sized(int fd) noexcept {
    struct stat status {};
    if (fstat(fd, &status) != 0 || status.st_size != platform::loopback_object_size_bytes) return std::nullopt;
    return status;
}

// An active driver writing this layout.
bool header_compatible(const HeaderWords& header) noexcept {
    return header.magic == platform::loopback_magic && header.active != 0 &&
           header.version == platform::loopback_version && header.size_bytes == platform::loopback_object_size_bytes;
}

bool header_unchanged(const tdv_asp_reader& reader, const HeaderWords& header) noexcept {
    return header.magic == platform::loopback_magic && header.version == platform::loopback_version &&
           header.size_bytes == platform::loopback_object_size_bytes &&
           header.sample_rate_hz == reader.sample_rate_hz && header.channels == reader.channels;
}

// A descriptor on the object, closed when this goes unless released.
class ObjectDescriptor {
public:
    explicit ObjectDescriptor(int fd) noexcept : fd_(fd) {}
    ObjectDescriptor(const ObjectDescriptor&) = delete;
    ObjectDescriptor& operator=(const ObjectDescriptor&) = delete;
    ~ObjectDescriptor() {
        if (fd_ >= 0) close(fd_);
    }
    [[nodiscard]] int get() const noexcept { return fd_; }
    [[nodiscard]] int release() noexcept { return std::exchange(fd_, -1); }

private:
    int fd_;
};

// Readers of the object take its claim under an exclusive lock of the object, so that testing and
// setting the claim is one step among them without a mapping to compare and swap in. A lock held by
// another reader means it is taking or testing the claim at this moment: the ring counts as claimed.
// Non-blocking, so that no other process can make an open wait.
bool claim(int fd) noexcept {
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) return false;
    std::uint32_t current = 1;
    const std::uint32_t claimed = 1;
    const bool taken = read_at(fd, &current, sizeof current, claim_offset) && current == 0 &&
                       write_at(fd, &claimed, sizeof claimed, claim_offset);
    flock(fd, LOCK_UN);
    return taken;
}

void release_claim(int fd) noexcept {
    // An object that has lost the layout's size is left as it is: a write would grow it again.
    if (!layout_sized(fd)) return;
    const std::uint32_t free_claim = 0;
    (void)write_at(fd, &free_claim, sizeof free_claim, claim_offset);
}

bool publish_read_position(int fd, std::uint64_t position) noexcept {
    // The copies are done before the driver may see the slots as free.
    std::atomic_thread_fence(std::memory_order_release);
    return write_at(fd, &position, sizeof position, read_position_offset);
}

std::uint32_t fail(tdv_asp_reader& reader, LoopbackReaderStatus status) noexcept {
    reader.status = status;
    return 0;
}

}  // namespace

extern "C" {

int tdv_asp_is_installed(void) {
    try {
        const std::string name = platform::current().loopback_driver.object_name();
        const ObjectDescriptor object(shm_open(name.c_str(), O_RDONLY, 0));
        if (object.get() < 0 || !layout_sized(object.get())) return 0;
        const auto header = read_header(object.get());
        return header && header_compatible(*header) ? 1 : 0;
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
        ObjectDescriptor object(shm_open(object_name, O_RDWR, 0));
        if (object.get() < 0) return nullptr;
        const auto status = layout_sized(object.get());
        if (!status) return nullptr;
        const auto header = read_header(object.get());
        if (!header || !header_compatible(*header)) return nullptr;
        if (header->channels != 1 && header->channels != 2) return nullptr;
        auto reader = std::unique_ptr<tdv_asp_reader>(new (std::nothrow) tdv_asp_reader());
        if (reader == nullptr) return nullptr;
        reader->object_name = object_name;
        reader->device = status->st_dev;
        reader->inode = status->st_ino;
        reader->sample_rate_hz = header->sample_rate_hz;
        reader->channels = header->channels;
        if (!claim(object.get())) return nullptr;
        const auto written = read_counter(object.get(), write_position_offset);
        if (!written || !publish_read_position(object.get(), *written)) {
            release_claim(object.get());
            return nullptr;
        }
        reader->position = *written;
        reader->fd = object.release();
        return reader.release();
    } catch (...) {
        return nullptr;
    }
}

std::uint32_t tdv_asp_sample_rate(const tdv_asp_reader* reader) {
    return reader == nullptr ? 48000 : reader->sample_rate_hz;
}

std::uint32_t tdv_asp_channels(const tdv_asp_reader* reader) {
    return reader == nullptr ? 2 : reader->channels;
}

std::uint64_t tdv_asp_drop_count(const tdv_asp_reader* reader) {
    return reader == nullptr ? 0 : read_counter(reader->fd, drop_count_offset).value_or(0);
}

std::uint64_t tdv_asp_timeline_reject_callback_count(const tdv_asp_reader* reader) {
    return reader == nullptr ? 0 : read_counter(reader->fd, reject_count_offset).value_or(0);
}

LoopbackReaderStatus tdv_asp_reader_status(const tdv_asp_reader* reader) {
    return reader == nullptr ? LoopbackReaderStatus::ok : reader->status;
}

std::uint32_t tdv_asp_read_frames(tdv_asp_reader* reader, float* destination, std::uint32_t destination_samples,
                                  std::uint32_t max_frames, std::uint64_t* out_first_position) {
    if (reader == nullptr || destination == nullptr || out_first_position == nullptr || max_frames == 0 ||
        reader->status != LoopbackReaderStatus::ok) {
        return 0;
    }
    const int fd = reader->fd;
    const std::uint64_t channels = reader->channels;
    const std::uint64_t room_frames = destination_samples / channels;
    if (room_frames == 0) return 0;
    if (!layout_sized(fd)) return fail(*reader, LoopbackReaderStatus::ring_unreadable);
    const auto header = read_header(fd);
    if (!header) return fail(*reader, LoopbackReaderStatus::ring_unreadable);
    if (!header_unchanged(*reader, *header)) return fail(*reader, LoopbackReaderStatus::header_changed);

    const auto written = read_counter(fd, write_position_offset);
    if (!written) return fail(*reader, LoopbackReaderStatus::ring_unreadable);
    // The slots up to the write position are complete once it has been seen.
    std::atomic_thread_fence(std::memory_order_acquire);
    std::uint64_t position = reader->position;
    if (*written < position) return fail(*reader, LoopbackReaderStatus::write_position_rewound);
    // A driver that ends clears its flag after its last frames; those are read first.
    if (*written == position) return header->active == 0 ? fail(*reader, LoopbackReaderStatus::driver_gone) : 0;
    std::uint64_t available = *written - position;
    if (available > ring_frames) {
        position = *written - ring_frames;
        reader->position = position;
        if (!publish_read_position(fd, position)) return fail(*reader, LoopbackReaderStatus::ring_unreadable);
        available = ring_frames;
    }

    const std::uint64_t limit = std::min({available, std::uint64_t{max_frames}, room_frames});
    std::array<std::uint64_t, position_block_slots> positions;
    std::uint64_t first = 0;
    std::uint64_t run = 0;
    bool consecutive = true;
    while (consecutive && run < limit) {
        const std::uint64_t slot = (position + run) % ring_frames;
        const std::uint64_t count = std::min({limit - run, ring_frames - slot, position_block_slots});
        if (!read_at(fd, positions.data(), count * sizeof(std::uint64_t), positions_offset + slot * sizeof(std::uint64_t))) {
            return fail(*reader, LoopbackReaderStatus::ring_unreadable);
        }
        for (std::uint64_t i = 0; i < count; ++i, ++run) {
            if (run == 0) {
                first = positions[0];
            } else if (first > std::numeric_limits<std::uint64_t>::max() - run || positions[i] != first + run) {
                consecutive = false;
                break;
            }
        }
    }

    const std::uint64_t start_slot = position % ring_frames;
    const std::uint64_t before_wrap = std::min(run, ring_frames - start_slot);
    constexpr std::uint64_t sample_bytes = sizeof(float);
    if (!read_at(fd, destination, before_wrap * channels * sample_bytes,
                 samples_offset + start_slot * channels * sample_bytes) ||
        (run > before_wrap &&
         !read_at(fd, destination + before_wrap * channels, (run - before_wrap) * channels * sample_bytes, samples_offset))) {
        return fail(*reader, LoopbackReaderStatus::ring_unreadable);
    }

    // The driver announces nothing before it writes, so a frame is known intact only while the
    // write position is less than a ring's length past it; a frame behind that may have changed
    // under the copy and is skipped as though the reader had been lapped.
    std::atomic_thread_fence(std::memory_order_acquire);
    const auto written_after = read_counter(fd, write_position_offset);
    if (!written_after) return fail(*reader, LoopbackReaderStatus::ring_unreadable);
    if (*written_after < position) return fail(*reader, LoopbackReaderStatus::write_position_rewound);
    const auto header_after = read_header(fd);
    if (!header_after) return fail(*reader, LoopbackReaderStatus::ring_unreadable);
    if (!header_unchanged(*reader, *header_after)) return fail(*reader, LoopbackReaderStatus::header_changed);
    const std::uint64_t intact_from = *written_after > ring_frames ? *written_after - ring_frames : 0;
    std::uint64_t skipped = 0;
    if (position < intact_from) {
        skipped = std::min(intact_from - position, run);
        std::memmove(destination, destination + skipped * channels, (run - skipped) * channels * sample_bytes);
    }

    reader->position = position + run;
    if (!publish_read_position(fd, reader->position)) return fail(*reader, LoopbackReaderStatus::ring_unreadable);
    *out_first_position = first + skipped;
    return static_cast<std::uint32_t>(run - skipped);
}

LoopbackReaderStatus tdv_asp_check_object_identity(tdv_asp_reader* reader) {
    if (reader == nullptr) return LoopbackReaderStatus::ok;
    if (reader->status != LoopbackReaderStatus::ok) return reader->status;
    const ObjectDescriptor named(shm_open(reader->object_name.c_str(), O_RDONLY, 0));
    if (named.get() < 0) {
        if (errno == ENOENT) reader->status = LoopbackReaderStatus::driver_gone;
        return reader->status;
    }
    struct stat status {};
    if (fstat(named.get(), &status) == 0 && (status.st_dev != reader->device || status.st_ino != reader->inode)) {
        reader->status = LoopbackReaderStatus::driver_gone;
    }
    return reader->status;
}

void tdv_asp_close_reader(tdv_asp_reader* reader) {
    if (reader == nullptr) return;
    if (reader->fd >= 0) {
        release_claim(reader->fd);
        close(reader->fd);
    }
    delete reader;
}

}  // extern "C"
