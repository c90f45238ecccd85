// File writing for the recording directory.
#include "engine/recording/recording_files.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "engine/recording/file_io.h"
#include "engine/recording/recording_paths.h"
#include "engine/util/fnv.h"

namespace tindervox::recording {

namespace {

// Every failure names the path it concerns.
RecorderError io_error(std::error_code code, const std::filesystem::path& path) {
    return RecorderError::io(code, path);
}

// Read end of a file, closed on every path out.
class ReadFd {
public:
    // Takes ownership of the descriptor. The negative result of a failed open is accepted too, so
    // callers construct first and test get() afterwards; errno is still that of the open, since
    // nothing here changes it.
    explicit ReadFd(int fd) noexcept : fd_(fd) {}
    // A copy would close the same descriptor number twice, and by then the number could belong to
    // another file.
    ReadFd(const ReadFd&) = delete;
    ReadFd& operator=(const ReadFd&) = delete;
    ~ReadFd() {
        if (fd_ >= 0) ::close(fd_);
    }
    [[nodiscard]] int get() const noexcept { return fd_; }

    // Reads up to `size` bytes; 0 at the end of the file.
    util::Result<std::size_t, std::error_code> read(std::byte* data, std::size_t size) const {
        // Only a call interrupted by a signal is repeated. A short read is returned as it is, so
        // callers loop until they get 0.
        for (;;) {
            ssize_t n = ::read(fd_, data, size);
            if (n >= 0) return static_cast<std::size_t>(n);
            if (errno != EINTR) return util::fail(last_os_error());
        }
    }

private:
    int fd_;
};

// Buffered bytes may reach the file only at the close, so its result decides whether the write
// succeeded.
RecorderResult<void> finish_file(BufferedFile& file, const std::filesystem::path& path) {
    if (auto closed = file.close(); !closed) return util::fail(io_error(closed.error(), path));
    return {};
}

}  // namespace

std::error_code rename_path(const std::filesystem::path& from, const std::filesystem::path& to) {
    // rename(2) replaces an existing target in one step, but only within one file system. The
    // empty code returned below tests as false, which callers read as success.
    if (std::rename(from.c_str(), to.c_str()) != 0) return last_os_error();
    return {};
}

std::filesystem::path replacement_path(const std::filesystem::path& target) {
    // The replacement stays in the target's directory, which keeps the later rename within one
    // file system. Its name depends on the target alone, so replacements of the same target have
    // to run one after another.
    std::filesystem::path temporary = target;
    temporary.replace_extension("json.next");
    return temporary;
}

RecorderResult<void> replace_json_document(const std::filesystem::path& target, std::string_view document,
                                           const FileSystemSeam& fs) {
    const std::filesystem::path temporary = replacement_path(target);
    auto file = BufferedFile::create(temporary);
    if (!file) return util::fail(io_error(file.error(), temporary));
    // A replacement that could not be written whole is of no use to anyone: it goes (closed first,
    // when it still is open).
    auto torn = [&](std::error_code code) {
        (void)file->close();
        // The cleanup's own error is dropped so that the caller sees the failure that made the
        // file useless.
        std::error_code ignored;
        std::filesystem::remove(temporary, ignored);
        return util::fail(io_error(code, temporary));
    };
    if (auto written = file->write(document); !written) return torn(written.error());
    if (auto written = file->write("\n"); !written) return torn(written.error());
    // The data has to be on disk before the rename. Otherwise a crash could leave the target's
    // name on a file whose contents were never stored.
    if (auto synced = file->sync(); !synced) return torn(synced.error());
    if (auto closed = file->close(); !closed) return torn(closed.error());
    if (std::error_code renamed = fs.rename(temporary, target)) return util::fail(io_error(renamed, target));
    // Without this the rename itself may not survive a crash.
    const std::filesystem::path directory = target.parent_path();
    // A bare file name has an empty parent path, so the current directory is synced instead. A
    // failure here comes after the rename: the target already holds the new document, although an
    // error is returned.
    if (auto synced = sync_directory(directory.empty() ? "." : directory); !synced) {
        return util::fail(io_error(synced.error(), directory));
    }
    return {};
}

RecorderResult<void> write_jsonl_file(const std::filesystem::path& path, std::span<const std::string> lines) {
    auto file = BufferedFile::create(path);
    if (!file) return util::fail(io_error(file.error(), path));
    std::string record;
    for (const std::string& line : lines) {
        // The line feed joins its line first, so both are handed over in one call. The string
        // lives outside the loop to reuse its capacity. An empty list of lines still leaves an
        // empty file.
        record.assign(line).push_back('\n');
        if (auto written = file->write_whole(record); !written) return util::fail(io_error(written.error(), path));
    }
    return finish_file(*file, path);
}

namespace {

// Renders every record before the caller opens its file. A record that cannot be rendered
// therefore fails the call while a file from an earlier write is still untouched.
template <class Record>
RecorderResult<std::vector<std::string>> render_lines(std::span<const Record> records) {
    std::vector<std::string> lines;
    lines.reserve(records.size());
    for (const Record& record : records) {
        auto line = jsonl_line(record);
        if (!line) return util::fail(line.error());
        lines.push_back(std::move(*line));
    }
    return lines;
}

}  // namespace

RecorderResult<void> write_permissions(const std::filesystem::path& session_dir,
                                       std::span<const PermissionRecord> records) {
    auto lines = render_lines(records);
    if (!lines) return util::fail(lines.error());
    return write_jsonl_file(permissions_path(session_dir), *lines);
}

RecorderResult<void> write_destinations(const std::filesystem::path& session_dir,
                                        std::span<const DestinationRecord> records) {
    auto lines = render_lines(records);
    if (!lines) return util::fail(lines.error());
    return write_jsonl_file(destinations_path(session_dir), *lines);
}

RecorderResult<void> merge_discontinuity_files(const std::filesystem::path& session_dir,
                                               std::span<const std::string> labels) {
    const std::filesystem::path merged_path = discontinuities_path(session_dir);
    // This truncates an earlier merge, whose stem files are already deleted, so a second call for
    // the same session would discard the merged lines.
    auto merged = BufferedFile::create(merged_path);
    if (!merged) return util::fail(io_error(merged.error(), merged_path));
    std::array<std::byte, file_buffer_bytes> chunk{};
    for (const std::string& label : labels) {
        const std::filesystem::path stem_file = stem_event_path(session_dir, label);
        ReadFd input(::open(stem_file.c_str(), O_RDONLY | O_CLOEXEC));
        if (input.get() < 0) {
            // errno still belongs to the open above. Only a missing file is skipped; another
            // failure, such as denied access, ends the merge. A label listed twice also lands here
            // the second time, its file being gone.
            if (errno == ENOENT) continue;
            return util::fail(io_error(last_os_error(), stem_file));
        }
        for (;;) {
            auto n = input.read(chunk.data(), chunk.size());
            if (!n) return util::fail(io_error(n.error(), stem_file));
            if (*n == 0) break;
            // Bytes are copied without looking for line ends. A line split between two chunks
            // comes out whole because the chunks follow each other, but each stem file has to end
            // in a line feed, or the next stem's first record would join its last.
            if (auto written = merged->write(std::span(chunk.data(), *n)); !written) {
                return util::fail(io_error(written.error(), merged_path));
            }
        }
        // The stem's lines must have reached the merged file before their only other copy goes.
        if (auto flushed = merged->flush(); !flushed) return util::fail(io_error(flushed.error(), merged_path));
        // The file is still open for reading, which unlink allows; its storage is released once
        // the descriptor closes. If a later stem fails, the stems before it exist only in the
        // merged file and those after it still have their own files.
        if (::unlink(stem_file.c_str()) != 0) return util::fail(io_error(last_os_error(), stem_file));
    }
    return finish_file(*merged, merged_path);
}

// Padded with zeros to full width: 255 gives "00000000000000ff".
std::string format_checksum(std::uint64_t hash) { return fmt::format("{:016x}", hash); }

RecorderResult<std::string> checksum_fnv1a64(const std::filesystem::path& path) {
    ReadFd input(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (input.get() < 0) return util::fail(io_error(last_os_error(), path));
    // The file is read once from start to end, most of it still in the page cache from the write:
    // read-ahead in large steps keeps the reads cheap. Advice only; its failure is ignored.
    (void)::posix_fadvise(input.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    // The buffer is left uninitialized because only bytes that a read has just filled are hashed.
    const auto chunk = std::make_unique_for_overwrite<std::byte[]>(checksum_read_bytes);
    util::Fnv1a64 hash;
    for (;;) {
        auto n = input.read(chunk.get(), checksum_read_bytes);
        if (!n) return util::fail(io_error(n.error(), path));
        if (*n == 0) break;
        // Only the first n bytes are new; after a short read the rest is left over from an earlier
        // one. The hash carries its state from chunk to chunk, so the chunk size does not affect
        // the result.
        hash.update(std::span<const std::byte>(chunk.get(), *n));
    }
    return format_checksum(hash.value());
}

}  // namespace tindervox::recording
