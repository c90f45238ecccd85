// Plain POSIX file writing for the recording directory: an 8192-byte buffered sequential writer that
// knows exactly how many bytes reached the file, and directory syncs for durable renames.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>

#include "engine/recording/limits.h"
#include "engine/util/result.h"

namespace tindervox::recording {

using IoResult = util::Result<void, std::error_code>;

// Sequential writer over one file descriptor. After a failed write the file is broken: every later
// write reports the same error, and `bytes_written` stays the count the operating system accepted.
// Dropping it flushes what is buffered (best effort) and closes the file.
class BufferedFile {
public:
    // Creates or truncates `path` for writing (mode 0666 before the umask).
    [[nodiscard]] static util::Result<BufferedFile, std::error_code> create(const std::filesystem::path& path);
    // Creates `path` only when nothing is there, not even a dangling symbolic link (EEXIST).
    [[nodiscard]] static util::Result<BufferedFile, std::error_code> create_new(const std::filesystem::path& path);

    BufferedFile(BufferedFile&& other) noexcept;
    BufferedFile& operator=(BufferedFile&& other) noexcept;
    BufferedFile(const BufferedFile&) = delete;
    BufferedFile& operator=(const BufferedFile&) = delete;
    ~BufferedFile();

    IoResult write(std::span<const std::byte> bytes);
    IoResult write(std::string_view text);
    // Appends `text` as one record, for files read line by line while they are written: when it
    // does not fit the room the buffer has left, what is buffered goes to the file first, and a text
    // the buffer cannot take goes to the file at once (the system may take it in several writes).
    // A record is whole on the file or absent: a write that fails part way (a full disk, a file size
    // limit) cuts the file back to where that write began, which is where a record began. A file
    // written this way takes its records through this call only.
    IoResult write_whole(std::string_view text);
    // Appends `count` zero bytes through the buffer, without any allocation.
    IoResult write_zeros(std::uint64_t count);
    IoResult flush();
    // Flushes, then asks the operating system to put the file's data on disk.
    IoResult sync();
    // Asks the operating system to start writing what reached the file to the device, without
    // waiting, so that a later sync waits for less. A hint only: where the system has no such
    // call, or the call fails, the sync does all the work.
    void start_writeback() noexcept;
    // Writes at a fixed offset, bypassing the buffer; used to patch headers after a flush.
    IoResult write_at(std::uint64_t offset, std::span<const std::byte> bytes);
    IoResult truncate(std::uint64_t size);
    // Flushes and closes, reporting a failure of either.
    IoResult close();

    // The path it was created at, for the errors that concern it.
    [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }
    [[nodiscard]] std::uint64_t bytes_written() const noexcept { return bytes_written_; }
    [[nodiscard]] std::size_t bytes_buffered() const noexcept { return buffered_; }
    [[nodiscard]] bool is_open() const noexcept { return fd_ >= 0; }

private:
    BufferedFile(int fd, std::unique_ptr<std::byte[]> buffer, std::filesystem::path path) noexcept;
    IoResult write_all(const std::byte* data, std::size_t size);
    [[nodiscard]] std::size_t room() const noexcept;
    void release() noexcept;

    int fd_ = -1;
    std::unique_ptr<std::byte[]> buffer_;
    std::size_t buffered_ = 0;
    std::uint64_t bytes_written_ = 0;
    std::error_code failure_;
    // Whether the file holds records written whole (`write_whole`): a failed write is then undone.
    bool whole_records_ = false;
    std::filesystem::path path_;
};

// Makes a rename or creation inside `directory` durable.
IoResult sync_directory(const std::filesystem::path& directory);

// mkdir(2): an entry that is already there is EEXIST, never success. Empty on success.
[[nodiscard]] std::error_code make_directory(const std::filesystem::path& path);

// The error of the last failed system call.
[[nodiscard]] std::error_code last_os_error() noexcept;

namespace testing {
// Makes every write that reaches a stem's WAV file (named `*.wav`, or `*.wav.next` while its header
// goes in) take `delay` longer, standing in for a slow disk; zero ends it. For tests only: one
// relaxed load per write otherwise.
void set_wav_write_delay(std::chrono::nanoseconds delay) noexcept;

// A full disk under the stems' WAV files (named as above). A write that would take a WAV file past
// `space_bytes` stores the bytes that fit and then fails with ENOSPC. With `rewrites_fail`, every
// write over bytes a WAV file already holds (its header's sizes) fails the same way, as on a
// copy-on-write or quota-bound file system that needs fresh space for a rewritten block. Cutting a
// file shorter still works.
struct WavDiskFull {
    std::uint64_t space_bytes = 0;
    bool rewrites_fail = false;
};
// None ends it. For tests only: one relaxed load per write otherwise.
void set_wav_disk_full(std::optional<WavDiskFull> fault) noexcept;

// Called on the writing thread after every change a `BufferedFile` makes to its file (a write, a
// write at an offset, a cut), with the file's path: there a test finds the files as a process
// killed at that instant leaves them. The observer must outlive its use; null ends it. For tests
// only: one relaxed load per change otherwise.
using FileChangeObserver = std::function<void(const std::filesystem::path&)>;
void set_file_change_observer(const FileChangeObserver* observer) noexcept;
}  // namespace testing

}  // namespace tindervox::recording
