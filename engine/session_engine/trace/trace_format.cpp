// Encoding of trace headers, records and footers.
#include "engine/session_engine/trace/trace_format.h"

#include <cstring>

#include "engine/model/graph/overloaded.h"
#include "engine/util/fnv.h"

namespace tindervox::session::lifecycle::trace {
namespace {

// Builds one fixed-size part in a buffer that starts zeroed, so gaps between fields are stored as
// zero bytes. The write methods check no bounds: the caller keeps offset plus field width within
// N.
template <std::size_t N>
class Encoder {
public:
    void u8(std::size_t offset, std::uint8_t v) noexcept { bytes_[offset] = static_cast<std::byte>(v); }
    void u16(std::size_t offset, std::uint16_t v) noexcept {
        // Low byte first, whatever the host's byte order; the cast to std::byte keeps only the low
        // 8 bits of each shift. The record size 88 (0x0058) becomes 58 00.
        for (std::size_t i = 0; i < 2; ++i) bytes_[offset + i] = static_cast<std::byte>(v >> (8 * i));
    }
    void u64(std::size_t offset, std::uint64_t v) noexcept {
        for (std::size_t i = 0; i < 8; ++i) bytes_[offset + i] = static_cast<std::byte>(v >> (8 * i));
    }
    void text(std::size_t offset, std::string_view s) noexcept {
        std::memcpy(bytes_.data() + offset, s.data(), s.size());
    }
    // Closes the part: the checksum of every byte before `offset`, stored at `offset`.
    void checksum(std::size_t offset) noexcept { u64(offset, checksum_of(bytes_, offset)); }
    [[nodiscard]] const std::array<std::byte, N>& bytes() const noexcept { return bytes_; }

private:
    std::array<std::byte, N> bytes_{};
};

}  // namespace

std::uint16_t load_u16(std::span<const std::byte> bytes, std::size_t offset) noexcept {
    // The operands are promoted to int before the shift, so the high byte is not lost. Bytes 58 00
    // give 0x58 | 0 = 88. Both bytes must lie inside the span.
    return static_cast<std::uint16_t>(std::to_integer<std::uint16_t>(bytes[offset]) |
                                      (std::to_integer<std::uint16_t>(bytes[offset + 1]) << 8));
}

std::uint64_t load_u64(std::span<const std::byte> bytes, std::size_t offset) noexcept {
    std::uint64_t v = 0;
    // Each byte is widened to 64 bits before shifting, because the last one moves by 56 bits.
    for (std::size_t i = 0; i < 8; ++i) v |= std::to_integer<std::uint64_t>(bytes[offset + i]) << (8 * i);
    return v;
}

std::uint64_t checksum_of(std::span<const std::byte> bytes, std::size_t length) noexcept {
    util::Fnv1a64 hash;
    // `length` must not exceed the span's size, which is a precondition of first().
    hash.update(bytes.first(length));
    return hash.value();
}

bool has_magic(std::span<const std::byte> bytes, std::size_t offset, std::string_view magic) noexcept {
    // memcmp does not see the span's size, so the caller must make sure that magic.size() bytes
    // exist from `offset` on.
    return std::memcmp(bytes.data() + offset, magic.data(), magic.size()) == 0;
}

TraceRecordFields trace_record_fields(const events::SessionEvent& event) noexcept {
    using namespace events;
    TraceRecordFields fields;
    // Event kind 0 is stored as 1, so a zero byte is never the first kind. The numeric enum value
    // goes into the file, so reordering the event kinds changes the format.
    fields.kind = static_cast<std::uint8_t>(static_cast<std::uint8_t>(event.kind()) + 1);
    fields.session_id = event.session_id;
    // Each alternative sets just the fields it has a use for; the rest keep their default of 0.
    std::visit(graph::detail::Overloaded{
                   [&](SessionLifecycleState state) { fields.code = static_cast<std::uint8_t>(state) + 1; },
                   [&](const SessionSourceFailure& f) { fields.first_id = f.stem_id.value(); },
                   [&](const SessionEndpointFailure& f) {
                       // Shifted by one so that stage 0, stored as 1, differs from a code that was
                       // never set.
                       fields.code = static_cast<std::uint8_t>(f.failure.stage()) + 1;
                       fields.first_id = f.route_id.value();
                       fields.second_id = f.endpoint_id.value();
                   },
                   [&](const SessionRollbackFailure& f) { fields.code = static_cast<std::uint8_t>(f.stage) + 1; },
                   [&](const SessionFinalizationFailure& f) { fields.code = static_cast<std::uint8_t>(f.stage) + 1; },
                   [&](const SessionTerminalOutcome& t) {
                       fields.code = t.failed() ? trace_terminal_code_failed : trace_terminal_code_stopped;
                       // A terminal record keeps how many failures there were, not which ones.
                       fields.first_id = t.source_failures().size();
                       fields.second_id = t.endpoint_failures().size();
                       fields.rollback_failure_count = t.rollback_failures().size();
                       fields.finalization_failure_count = t.finalization_failures().size();
                   },
               },
               event.payload);
    return fields;
}

TraceHeaderBytes encode_trace_header(std::uint64_t session_id, std::uint64_t capacity_records) noexcept {
    Encoder<trace_header_bytes> e;
    e.text(0, trace_header_magic);
    e.u16(8, trace_format_version);
    // The part sizes are stored next to the version; bytes 14 and 15 stay zero so that the 64-bit
    // fields start at 16.
    e.u16(10, trace_header_bytes);
    e.u16(12, trace_record_bytes);
    e.u64(16, session_id);
    e.u64(24, capacity_records);
    e.checksum(32);
    return e.bytes();
}

TraceRecordBytes encode_trace_record(const TraceRecordFields& fields) noexcept {
    Encoder<trace_record_bytes> e;
    e.text(0, trace_record_magic);
    // Kind and code follow the 4-byte magic; bytes 6 and 7 stay zero, which puts the 64-bit fields
    // on multiples of 8.
    e.u8(4, fields.kind);
    e.u8(5, fields.code);
    e.u64(8, fields.sequence_index);
    e.u64(16, fields.observed_ns);
    e.u64(24, fields.session_id);
    e.u64(32, fields.first_id);
    e.u64(40, fields.second_id);
    e.u64(48, fields.rollback_failure_count);
    e.u64(56, fields.finalization_failure_count);
    // The last field ends at 64, so bytes 64 to 79 are zero but still summed. The checksum fills
    // 80 to 87, the end of the record.
    e.checksum(80);
    return e.bytes();
}

TraceFooterBytes encode_trace_footer(const TraceFooterFields& fields) noexcept {
    Encoder<trace_footer_bytes> e;
    e.text(0, trace_footer_magic);
    e.u16(4, trace_footer_version);
    e.u16(6, trace_footer_bytes);
    e.u64(8, fields.records_attempted_total);
    e.u64(16, fields.records_enqueued_total);
    e.u64(24, fields.records_dropped_total);
    e.u64(32, fields.records_written_total);
    e.u64(40, fields.rolling_hash);
    // Covers bytes 0 to 47 and occupies 48 to 55; the remaining 8 bytes of the footer stay zero
    // and are outside the sum.
    e.checksum(48);
    return e.bytes();
}

}  // namespace tindervox::session::lifecycle::trace
