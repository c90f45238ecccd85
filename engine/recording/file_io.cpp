// POSIX implementation of the recording's buffered files.
#include "engine/recording/file_io.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>
#include <string_view>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tindervox::recording {

// Collects appended bytes in a memory buffer and passes them to a file descriptor in large blocks.
// The append methods fill the buffer; flush and write_all empty it and count what reached the
// file, and the first error there is kept and refuses all later appends. Rewriting at an offset
// and truncating bypass both buffer and count. Process-wide atomics, set through the testing
// functions, can slow down, fill up or observe the writes. The error code is taken from errno, so
// it must be read before another system call replaces it.
std::error_code last_os_error() noexcept { return {errno, std::system_category()}; }

namespace {

// Kept as a plain count so that it can be atomic; zero means no delay.
std::atomic<std::chrono::nanoseconds::rep> wav_write_delay_ns{0};

// The full disk of `testing::set_wav_disk_full`: the size a WAV file may reach (the largest value
// when there is no such disk), and whether rewrites fail. The size is stored last when the disk
// fills and first when it empties, so a write that sees it sees the flag that goes with it.
constexpr std::uint64_t no_disk_full = std::numeric_limits<std::uint64_t>::max();
std::atomic<std::uint64_t> wav_space_bytes{no_disk_full};
std::atomic<bool> wav_rewrites_fail{false};

// Goes by the end of the file name and is case-sensitive: "take.wav.next" counts, "take.wav.tmp"
// does not.
bool is_wav_file(const std::filesystem::path& path) {
    const std::string name = path.filename().string();
    return name.ends_with(".wav") || name.ends_with(".wav.next");
}

// The slow disk of `testing::set_wav_write_delay`, before each write that reaches a WAV file.
void delay_wav_write(const std::filesystem::path& path) {
    const auto delay = wav_write_delay_ns.load(std::memory_order_relaxed);
    // Tested before the name, so without a delay a write costs one atomic load and builds no
    // string.
    if (delay <= 0) return;
    if (!is_wav_file(path)) return;
    std::this_thread::sleep_for(std::chrono::nanoseconds(delay));
}

// How many of `size` bytes written at `offset` of the file at `path` the full disk of
// `testing::set_wav_disk_full` stores: all of them when there is none.
std::size_t room_on_disk(const std::filesystem::path& path, std::uint64_t offset, std::size_t size) {
    const std::uint64_t space = wav_space_bytes.load(std::memory_order_acquire);
    if (space == no_disk_full || !is_wav_file(path)) return size;
    // With space 100, 30 bytes at offset 90 get 10 and at offset 100 get 0. The comparison comes
    // first because the unsigned subtraction would wrap for an offset beyond the space.
    return offset >= space ? 0 : static_cast<std::size_t>(std::min<std::uint64_t>(size, space - offset));
}

// Whether the full disk of `testing::set_wav_disk_full` refuses a rewrite of the file at `path`.
bool rewrite_refused(const std::filesystem::path& path) {
    // This acquire load has to come before the flag is read, since it is what makes the flag
    // stored earlier visible.
    if (wav_space_bytes.load(std::memory_order_acquire) == no_disk_full) return false;
    return wav_rewrites_fail.load(std::memory_order_relaxed) && is_wav_file(path);
}

std::error_code no_space() noexcept { return std::make_error_code(std::errc::no_space_on_device); }

std::atomic<const testing::FileChangeObserver*> file_change_observer{nullptr};

// The observer of `testing::set_file_change_observer`, after each change to the file at `path`.
void file_changed(const std::filesystem::path& path) {
    if (file_change_observer.load(std::memory_order_relaxed) == nullptr) return;
    // Loaded again with acquire so that the observer's contents are visible, and tested again
    // because it may have been cleared since the first load.
    if (const testing::FileChangeObserver* observer = file_change_observer.load(std::memory_order_acquire)) {
        (*observer)(path);
    }
}

}  // namespace

namespace testing {
void set_wav_write_delay(std::chrono::nanoseconds delay) noexcept {
    wav_write_delay_ns.store(delay.count(), std::memory_order_relaxed);
}

void set_wav_disk_full(std::optional<WavDiskFull> fault) noexcept {
    if (!fault) {
        wav_space_bytes.store(no_disk_full, std::memory_order_release);
        wav_rewrites_fail.store(false, std::memory_order_relaxed);
        return;
    }
    wav_rewrites_fail.store(fault->rewrites_fail, std::memory_order_relaxed);
    // A requested size equal to the "no such disk" marker is lowered by one, so it still counts as
    // a disk.
    wav_space_bytes.store(std::min(fault->space_bytes, no_disk_full - 1), std::memory_order_release);
}

void set_file_change_observer(const FileChangeObserver* observer) noexcept {
    // Just the pointer is stored: the observer must stay alive until it has been replaced and no
    // write can still be calling it.
    file_change_observer.store(observer, std::memory_order_release);
}
}  // namespace testing

std::error_code make_directory(const std::filesystem::path& path) {
    // Makes one level only; a missing parent or an existing path is an error. The process umask
    // narrows the mode.
    return ::mkdir(path.c_str(), 0777) == 0 ? std::error_code{} : last_os_error();
}

util::Result<BufferedFile, std::error_code> BufferedFile::create(const std::filesystem::path& path) {
    // Allocated before the open, so a failed allocation neither leaks a descriptor nor empties an
    // existing file.
    auto buffer = std::make_unique<std::byte[]>(file_buffer_bytes);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return util::fail(last_os_error());
    return BufferedFile(fd, std::move(buffer), path);
}

util::Result<BufferedFile, std::error_code> BufferedFile::create_new(const std::filesystem::path& path) {
    auto buffer = std::make_unique<std::byte[]>(file_buffer_bytes);
    // O_EXCL makes an existing path an error, where create would truncate the file.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return util::fail(last_os_error());
    return BufferedFile(fd, std::move(buffer), path);
}

BufferedFile::BufferedFile(int fd, std::unique_ptr<std::byte[]> buffer, std::filesystem::path path) noexcept
    : fd_(fd), buffer_(std::move(buffer)), path_(std::move(path)) {}

// The source is left with descriptor -1 and nothing buffered, so its destructor does not touch the
// file.
BufferedFile::BufferedFile(BufferedFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      buffer_(std::move(other.buffer_)),
      buffered_(std::exchange(other.buffered_, 0)),
      bytes_written_(other.bytes_written_),
      failure_(other.failure_),
      whole_records_(other.whole_records_),
      path_(std::move(other.path_)) {}

BufferedFile& BufferedFile::operator=(BufferedFile&& other) noexcept {
    if (this != &other) {
        // The file held so far is flushed and closed first; an error in that is not reported.
        release();
        fd_ = std::exchange(other.fd_, -1);
        buffer_ = std::move(other.buffer_);
        buffered_ = std::exchange(other.buffered_, 0);
        bytes_written_ = other.bytes_written_;
        failure_ = other.failure_;
        whole_records_ = other.whole_records_;
        path_ = std::move(other.path_);
    }
    return *this;
}

BufferedFile::~BufferedFile() { release(); }

void BufferedFile::release() noexcept {
    // Already closed or moved from. Otherwise the flush below can fail unnoticed, so a caller that
    // needs the outcome calls close() first.
    if (fd_ < 0) return;
    (void)flush();
    ::close(fd_);
    fd_ = -1;
}

IoResult BufferedFile::write_all(const std::byte* data, std::size_t size) {
    const std::uint64_t began_at = bytes_written_;
    const auto failed = [&](std::error_code error) -> IoResult {
        failure_ = error;
        // The part of a record that reached the file goes again: a record is whole or absent.
        if (whole_records_ && bytes_written_ != began_at &&
            ::ftruncate(fd_, static_cast<off_t>(began_at)) == 0) {
            // If a write began at 100 and stopped at 120, the file is back at 100. A flush may
            // carry several buffered records, and then all of them go. The descriptor's position
            // stays behind the cut, but the stored failure prevents further appends.
            bytes_written_ = began_at;
            file_changed(path_);
        }
        return util::fail(failure_);
    };
    while (size > 0) {
        delay_wav_write(path_);
        const std::size_t room = room_on_disk(path_, bytes_written_, size);
        // A simulated full disk first takes what fits and then fails here on the next turn, as a
        // short write followed by an error would.
        if (room == 0) return failed(no_space());
        ssize_t n = ::write(fd_, data, room);
        if (n < 0) {
            // Interrupted before anything was written, so the same bytes are tried again.
            if (errno == EINTR) continue;
            return failed(last_os_error());
        }
        data += n;
        size -= static_cast<std::size_t>(n);
        bytes_written_ += static_cast<std::uint64_t>(n);
        file_changed(path_);
    }
    return {};
}

IoResult BufferedFile::flush() {
    if (failure_) return util::fail(failure_);
    if (fd_ < 0) return util::fail(std::make_error_code(std::errc::bad_file_descriptor));
    // The buffer counts as empty even if the write fails: the pending bytes are not tried a second
    // time.
    std::size_t pending = std::exchange(buffered_, 0);
    return write_all(buffer_.get(), pending);
}

// If file_buffer_bytes were 1000, a file with 44 bytes written and 100 buffered would have room
// for 856.
std::size_t BufferedFile::room() const noexcept {
    // The buffer fills up to the file's next multiple of file_buffer_bytes: after a short flush
    // (a header put on disk at once) the writes that follow still cover whole blocks of the file.
    return file_buffer_bytes - static_cast<std::size_t>(bytes_written_ % file_buffer_bytes) - buffered_;
}

IoResult BufferedFile::write(std::span<const std::byte> bytes) {
    if (failure_) return util::fail(failure_);
    if (fd_ < 0) return util::fail(std::make_error_code(std::errc::bad_file_descriptor));
    // Every write() the file sees ends on a multiple of file_buffer_bytes (the last one aside),
    // whatever the pieces' sizes are.
    const std::byte* data = bytes.data();
    std::size_t size = bytes.size();
    while (size > 0) {
        // No room means the buffer ends on a block border, so after the flush a whole block is
        // free again.
        if (room() == 0) {
            if (auto flushed = flush(); !flushed) return flushed;
        }
        // Whole blocks skip the copy when the file stands on a border and nothing is buffered
        // ahead of them. With blocks of 1000, 2500 bytes send 2000 directly and leave 500 for the
        // buffer.
        if (buffered_ == 0 && bytes_written_ % file_buffer_bytes == 0 && size >= file_buffer_bytes) {
            const std::size_t whole = size / file_buffer_bytes * file_buffer_bytes;
            if (auto written = write_all(data, whole); !written) return written;
            data += whole;
            size -= whole;
            continue;
        }
        const std::size_t chunk = std::min(size, room());
        std::memcpy(buffer_.get() + buffered_, data, chunk);
        buffered_ += chunk;
        data += chunk;
        size -= chunk;
    }
    return {};
}

IoResult BufferedFile::write(std::string_view text) { return write(std::as_bytes(std::span(text))); }

IoResult BufferedFile::write_whole(std::string_view text) {
    if (failure_) return util::fail(failure_);
    if (fd_ < 0) return util::fail(std::make_error_code(std::errc::bad_file_descriptor));
    const auto bytes = std::as_bytes(std::span(text));
    // Stays set for the life of the file: from the first whole record on, a failed write cuts off
    // its partial bytes.
    whole_records_ = true;
    // A record is not split across two flushes, so what is buffered goes out first when the record
    // does not fit behind it.
    if (bytes.size() > room()) {
        if (auto flushed = flush(); !flushed) return flushed;
    }
    // Still too long with an empty buffer, so it goes out in a single write_all, which can undo it
    // as a unit.
    if (bytes.size() > room()) return write_all(bytes.data(), bytes.size());
    std::memcpy(buffer_.get() + buffered_, bytes.data(), bytes.size());
    buffered_ += bytes.size();
    return {};
}

IoResult BufferedFile::write_zeros(std::uint64_t count) {
    if (failure_) return util::fail(failure_);
    if (fd_ < 0) return util::fail(std::make_error_code(std::errc::bad_file_descriptor));
    while (count > 0) {
        if (room() == 0) {
            if (auto flushed = flush(); !flushed) return flushed;
        }
        // The minimum is taken in 64 bits because the count may exceed size_t; the result is at
        // most the room left.
        const std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(count, room()));
        std::memset(buffer_.get() + buffered_, 0, chunk);
        buffered_ += chunk;
        count -= chunk;
    }
    return {};
}

IoResult BufferedFile::sync() {
    // fsync covers just what the kernel already has, so the buffer must be written first.
    if (auto flushed = flush(); !flushed) return flushed;
    if (::fsync(fd_) != 0) return util::fail(last_os_error());
    return {};
}

void BufferedFile::start_writeback() noexcept {
#if defined(__linux__)
    // A length of zero means up to the end of the file. This starts the writing without waiting
    // for it, so it does not replace sync(), and bytes still in the buffer are not included.
    if (fd_ >= 0) (void)::sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
}

// Rewrites bytes in place without moving the append position. The range should already be flushed,
// since a later flush would write buffered bytes over it. An earlier append failure does not block
// it, and its own errors are not kept.
IoResult BufferedFile::write_at(std::uint64_t offset, std::span<const std::byte> bytes) {
    if (fd_ < 0) return util::fail(std::make_error_code(std::errc::bad_file_descriptor));
    const std::byte* data = bytes.data();
    std::size_t size = bytes.size();
    auto at = static_cast<off_t>(offset);
    if (rewrite_refused(path_)) return util::fail(no_space());
    while (size > 0) {
        delay_wav_write(path_);
        ssize_t n = ::pwrite(fd_, data, size, at);
        if (n < 0) {
            if (errno == EINTR) continue;
            return util::fail(last_os_error());
        }
        data += n;
        size -= static_cast<std::size_t>(n);
        at += n;
        file_changed(path_);
    }
    return {};
}

IoResult BufferedFile::truncate(std::uint64_t size) {
    if (fd_ < 0) return util::fail(std::make_error_code(std::errc::bad_file_descriptor));
    // Acts on the file alone: buffered bytes stay buffered and the append position does not move.
    if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) return util::fail(last_os_error());
    file_changed(path_);
    return {};
}

IoResult BufferedFile::close() {
    if (fd_ < 0) return util::fail(std::make_error_code(std::errc::bad_file_descriptor));
    IoResult flushed = flush();
    // The descriptor is closed even when the flush failed, and is set to -1 so that the destructor
    // does not close it again. The flush error is the one reported if both fail.
    int rc = ::close(std::exchange(fd_, -1));
    if (!flushed) return flushed;
    if (rc != 0) return util::fail(last_os_error());
    return {};
}

// Makes the directory's entries durable, such as a newly created or renamed file, which syncing
// the file itself need not do.
IoResult sync_directory(const std::filesystem::path& directory) {
    int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return util::fail(last_os_error());
    int rc = ::fsync(fd);
    // Read before the close below, which could overwrite errno.
    std::error_code error = rc != 0 ? last_os_error() : std::error_code{};
    ::close(fd);
    if (error) return util::fail(error);
    return {};
}

}  // namespace tindervox::recording
