// The RTP side of relay media: random numbering for a group of outgoing streams, and the writer that
// lays out one stream's packets (RFC 3550 header, RFC 8285 one-byte header extensions carrying the
// RFC 6464 audio level and the SDES mid).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "engine/util/result.h"

namespace tindervox_relay::rtc {

enum class RtpError : std::uint8_t {
    RandomUnavailable,
    PayloadTypeOutOfRange,
    ExtensionIdOutOfRange,
    DuplicateExtensionId,
    MidLength,
    BufferTooSmall,
};

[[nodiscard]] std::string_view to_string(RtpError error) noexcept;

// Where one stream's RTP numbering starts (RFC 3550 5.1): its SSRC, its first sequence number and
// the offset added to its RTP time.
struct RtpStreamNumbering {
    std::uint32_t ssrc = 0;
    std::uint16_t first_sequence_number = 0;
    std::uint32_t timestamp_offset = 0;

    friend bool operator==(const RtpStreamNumbering&, const RtpStreamNumbering&) = default;
};

// Random numbering for the `count` streams of one group from the cryptographic generator, so that
// neither SSRCs nor starting points can be guessed; the SSRCs are distinct within the group.
[[nodiscard]] tindervox::util::Result<std::vector<RtpStreamNumbering>, RtpError> random_stream_numbering(
    std::size_t count);

// The audio level of one packet (RFC 6464), in dBov: 0 is the loudest, -127 silence.
struct RtpAudioLevel {
    std::int8_t dbov = -127;
    bool voice_activity = false;
};

struct RtpStreamConfig {
    // 0 to 127, as negotiated.
    std::uint8_t payload_type = 0;
    RtpStreamNumbering numbering;
    // The negotiated one-byte extension ids (1 to 14); absent when not negotiated.
    std::optional<std::uint8_t> audio_level_extension_id;
    std::optional<std::uint8_t> mid_extension_id;
    // 1 to 16 bytes when the mid extension is negotiated.
    std::string mid;
};

struct RtpOutgoingPacket {
    std::span<const std::uint8_t> payload;
    // Ticks from the stream's start; the writer adds the stream's offset.
    std::uint64_t rtp_timestamp = 0;
    std::optional<RtpAudioLevel> audio_level;
};

inline constexpr std::size_t rtp_fixed_header_bytes = 12;
// Fixed header, extension header, audio level (2 bytes), mid (up to 17 bytes), padding.
inline constexpr std::size_t rtp_max_header_bytes = rtp_fixed_header_bytes + 4 + 20;

// One outgoing stream. Owned by one thread; allocates nothing per packet.
class RtpPacketWriter {
public:
    [[nodiscard]] static tindervox::util::Result<RtpPacketWriter, RtpError> create(RtpStreamConfig config);

    // Lays out one packet at the start of `out` and returns its length; the sequence number then
    // advances by one. The first packet of the stream carries the marker bit. A level outside 0 to
    // -127 dBov is clamped. Nothing is written or advanced when `out` is too small.
    [[nodiscard]] tindervox::util::Result<std::size_t, RtpError> write(const RtpOutgoingPacket& packet,
                                                                       std::span<std::uint8_t> out) noexcept;

    [[nodiscard]] std::uint32_t ssrc() const noexcept { return config_.numbering.ssrc; }
    [[nodiscard]] std::uint16_t next_sequence_number() const noexcept { return next_sequence_number_; }
    [[nodiscard]] std::uint64_t packets_written() const noexcept { return packets_written_; }

private:
    explicit RtpPacketWriter(RtpStreamConfig config) noexcept;

    RtpStreamConfig config_;
    std::uint16_t next_sequence_number_;
    std::uint64_t packets_written_ = 0;
};

}  // namespace tindervox_relay::rtc

template <>
struct fmt::formatter<tindervox_relay::rtc::RtpError> : tindervox::util::DisplayFormatter<tindervox_relay::rtc::RtpError> {};
