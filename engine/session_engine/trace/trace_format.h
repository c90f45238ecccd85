// The byte layout of a session trace file: a 40-byte header, one 88-byte record per event and a
// 64-byte footer, little-endian, each part closed by an FNV-1a 64 checksum. Writing and reading
// share these encoders so that both sides agree on every offset.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "engine/session_engine/events/session_event.h"

namespace tindervox::session::lifecycle::trace {

inline constexpr std::string_view trace_header_magic = "TDVTRC01";
inline constexpr std::string_view trace_record_magic = "DCER";
inline constexpr std::string_view trace_footer_magic = "TOOF";
inline constexpr std::uint16_t trace_format_version = 1;
inline constexpr std::uint16_t trace_footer_version = 1;
inline constexpr std::size_t trace_header_bytes = 40;
inline constexpr std::size_t trace_record_bytes = 88;
inline constexpr std::size_t trace_footer_bytes = 64;

// Record kinds as stored: one more than the event kind.
inline constexpr std::uint8_t trace_record_kind_first = 1;
inline constexpr std::uint8_t trace_record_kind_last = 6;
// Terminal record codes.
inline constexpr std::uint8_t trace_terminal_code_stopped = 1;
inline constexpr std::uint8_t trace_terminal_code_failed = 2;

using TraceHeaderBytes = std::array<std::byte, trace_header_bytes>;
using TraceRecordBytes = std::array<std::byte, trace_record_bytes>;
using TraceFooterBytes = std::array<std::byte, trace_footer_bytes>;

// One record's fields as stored (kind and code already shifted by one).
struct TraceRecordFields {
    std::uint8_t kind = 0;
    std::uint8_t code = 0;
    std::uint64_t sequence_index = 0;
    std::uint64_t observed_ns = 0;
    std::uint64_t session_id = 0;
    // Source failure: stem id; endpoint failure: route id; terminal: source failure count.
    std::uint64_t first_id = 0;
    // Endpoint failure: endpoint id; terminal: endpoint failure count.
    std::uint64_t second_id = 0;
    // Terminal only.
    std::uint64_t rollback_failure_count = 0;
    std::uint64_t finalization_failure_count = 0;

    friend bool operator==(const TraceRecordFields&, const TraceRecordFields&) = default;
};

struct TraceFooterFields {
    std::uint64_t records_attempted_total = 0;
    std::uint64_t records_enqueued_total = 0;
    std::uint64_t records_dropped_total = 0;
    std::uint64_t records_written_total = 0;
    std::uint64_t rolling_hash = 0;

    friend bool operator==(const TraceFooterFields&, const TraceFooterFields&) = default;
};

// What a record keeps of an event: its kind, code and identifiers. The sequence index and the
// observed time are the recorder's.
[[nodiscard]] TraceRecordFields trace_record_fields(const events::SessionEvent& event) noexcept;

[[nodiscard]] TraceHeaderBytes encode_trace_header(std::uint64_t session_id, std::uint64_t capacity_records) noexcept;
[[nodiscard]] TraceRecordBytes encode_trace_record(const TraceRecordFields& fields) noexcept;
[[nodiscard]] TraceFooterBytes encode_trace_footer(const TraceFooterFields& fields) noexcept;

// Little-endian field access for the reader.
[[nodiscard]] std::uint16_t load_u16(std::span<const std::byte> bytes, std::size_t offset) noexcept;
[[nodiscard]] std::uint64_t load_u64(std::span<const std::byte> bytes, std::size_t offset) noexcept;
// FNV-1a 64 of the first `length` bytes.
[[nodiscard]] std::uint64_t checksum_of(std::span<const std::byte> bytes, std::size_t length) noexcept;
// Whether the bytes at `offset` spell `magic`.
[[nodiscard]] bool has_magic(std::span<const std::byte> bytes, std::size_t offset, std::string_view magic) noexcept;

}  // namespace tindervox::session::lifecycle::trace
