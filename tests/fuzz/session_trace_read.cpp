// Fuzz target for the session trace reader: the input is a whole trace file, handed to the public
// reader by path (an in-memory file, so that its size cap, its regular-file check and its streaming
// reads all run as they do on disk). A trace that reads back must hold every checksum it claims
// (checked here with a separate hash over the input bytes), decode each field from its place, and
// survive validation; a refusal must render its text.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "engine/session_engine/trace/session_trace.h"
#include "engine/session_engine/trace/trace_format.h"

namespace trace = tindervox::session::lifecycle::trace;

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

std::uint64_t fnv1a64(const std::uint8_t* bytes, std::size_t length, std::uint64_t hash = 0xcbf29ce484222325ULL) {
    for (std::size_t i = 0; i < length; ++i) {
        hash ^= bytes[i];
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

std::uint64_t u64_at(const std::uint8_t* bytes) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | bytes[i];
    return v;
}

// One in-memory file for the whole run, rewritten for each input.
const std::string& file_path() {
    static const std::string path = [] {
        const int fd = memfd_create("session-trace", MFD_CLOEXEC);
        check(fd >= 0);
        return "/proc/self/fd/" + std::to_string(fd);
    }();
    return path;
}

void write_file(const std::uint8_t* data, std::size_t size) {
    const int fd = std::stoi(file_path().substr(std::string("/proc/self/fd/").size()));
    check(ftruncate(fd, 0) == 0);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = pwrite(fd, data + done, size - done, static_cast<off_t>(done));
        check(n > 0);
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    write_file(data, size);
    auto read = trace::SessionTrace::read(file_path());
    if (!read) {
        check(!read.error().to_string().empty());
        return 0;
    }

    // The file's own checksums, recomputed over the bytes as given.
    const std::size_t records = read->records.size();
    check(size == trace::trace_header_bytes + trace::trace_footer_bytes + records * trace::trace_record_bytes);
    check(records == read->records_written_total);
    check(fnv1a64(data, 32) == u64_at(data + 32));
    const std::uint8_t* footer = data + size - trace::trace_footer_bytes;
    check(fnv1a64(footer, 48) == u64_at(footer + 48));
    std::uint64_t rolling = 0xcbf29ce484222325ULL;
    for (std::size_t i = 0; i < records; ++i) {
        const std::uint8_t* record = data + trace::trace_header_bytes + i * trace::trace_record_bytes;
        check(fnv1a64(record, 80) == u64_at(record + 80));
        rolling = fnv1a64(record, trace::trace_record_bytes, rolling);
        const trace::SessionTraceRecord& decoded = read->records[i];
        check(decoded.sequence_index == u64_at(record + 8) && decoded.observed_ns == u64_at(record + 16) &&
              decoded.session_id == u64_at(record + 24) && decoded.first_id == u64_at(record + 32) &&
              decoded.second_id == u64_at(record + 40));
    }
    check(rolling == read->rolling_hash && rolling == u64_at(footer + 40));
    check(read->session_id == u64_at(data + 16));

    auto validation = read->validate();
    if (!validation) {
        check(!validation.error().to_string().empty());
        return 0;
    }
    check(validation->record_count == records && validation->session_id == read->session_id);
    check(!validation->lifecycle_states.empty());
    return 0;
}
