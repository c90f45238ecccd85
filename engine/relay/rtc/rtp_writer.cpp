// RTP numbering from OpenSSL's generator and the byte layout of outgoing RTP packets.
#include "engine/relay/rtc/rtp_writer.h"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

namespace tindervox_relay::rtc {
namespace {

namespace util = tindervox::util;

// Draws starting numbers for a group of streams and lays out each stream's packets in a buffer the
// caller supplies. A stream's config is checked once in create, so write relies on it and tests
// only the buffer size. write works out the full packet length first, fills the buffer front to
// back through an unchecked cursor, and last advances the sequence number and packet count that
// the next call reads.
constexpr std::uint8_t rtp_version_bits = 0x80;
constexpr std::uint8_t extension_bit = 0x10;
constexpr std::uint8_t marker_bit = 0x80;
// RFC 8285: the one-byte header form is announced by 0xBEDE; ids 1 to 14, each element 1 to 16 bytes.
constexpr std::uint8_t one_byte_profile[2] = {0xBE, 0xDE};
constexpr std::uint8_t max_one_byte_id = 14;
constexpr std::size_t max_one_byte_element = 16;
constexpr std::uint8_t voice_activity_bit = 0x80;

// An absent id passes, since the extension is then left out. The upper bound also keeps the id
// within the four bits write gives it.
bool valid_extension_id(const std::optional<std::uint8_t>& id) noexcept {
    return !id || (*id >= 1 && *id <= max_one_byte_id);
}

// Fills value by copying raw bytes over it, so T must be a type for which any bit pattern is
// valid, such as an unsigned integer. On failure value keeps its old contents.
template <class T>
bool random_value(T& value) noexcept {
    std::array<unsigned char, sizeof(T)> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) return false;
    std::memcpy(&value, bytes.data(), sizeof(T));
    return true;
}

// A forward-only cursor that writes integers in network byte order. It has no bounds check: the
// caller must have proved that everything it writes fits.
class ByteWriter {
public:
    explicit ByteWriter(std::uint8_t* at) noexcept : at_(at) {}
    void u8(std::uint8_t v) noexcept { *at_++ = v; }
    void u16(std::uint16_t v) noexcept {
        u8(static_cast<std::uint8_t>(v >> 8));
        u8(static_cast<std::uint8_t>(v));
    }
    void u32(std::uint32_t v) noexcept {
        u16(static_cast<std::uint16_t>(v >> 16));
        u16(static_cast<std::uint16_t>(v));
    }
    void bytes(const void* data, std::size_t size) noexcept {
        // An empty span may hold a null pointer, which memcpy must not be given even for zero
        // bytes.
        if (size != 0) std::memcpy(at_, data, size);
        at_ += size;
    }
    void zeros(std::size_t count) noexcept {
        std::fill_n(at_, count, std::uint8_t{0});
        at_ += count;
    }

private:
    std::uint8_t* at_;
};

}  // namespace

std::string_view to_string(RtpError error) noexcept {
    switch (error) {
        case RtpError::RandomUnavailable: return "the random number generator is unavailable";
        case RtpError::PayloadTypeOutOfRange: return "RTP payload type must be between 0 and 127";
        case RtpError::ExtensionIdOutOfRange: return "RTP header extension id must be between 1 and 14";
        case RtpError::DuplicateExtensionId: return "RTP header extensions must have distinct ids";
        case RtpError::MidLength: return "RTP mid must be between 1 and 16 bytes";
        case RtpError::BufferTooSmall: return "RTP packet does not fit the buffer";
    }
    return "RTP error";
}

util::Result<std::vector<RtpStreamNumbering>, RtpError> random_stream_numbering(std::size_t count) {
    std::vector<RtpStreamNumbering> streams;
    streams.reserve(count);
    // Loops on the size reached, not on attempts, because a repeated SSRC is thrown away and drawn
    // again. A count of zero returns an empty vector without using the generator.
    while (streams.size() < count) {
        RtpStreamNumbering stream;
        if (!random_value(stream.ssrc) || !random_value(stream.first_sequence_number) ||
            !random_value(stream.timestamp_offset)) {
            return util::fail(RtpError::RandomUnavailable);
        }
        const bool taken = std::any_of(streams.begin(), streams.end(),
                                       [&](const RtpStreamNumbering& s) { return s.ssrc == stream.ssrc; });
        if (!taken) streams.push_back(stream);
    }
    return streams;
}

util::Result<RtpPacketWriter, RtpError> RtpPacketWriter::create(RtpStreamConfig config) {
    if (config.payload_type > 127) return util::fail(RtpError::PayloadTypeOutOfRange);
    if (!valid_extension_id(config.audio_level_extension_id) || !valid_extension_id(config.mid_extension_id)) {
        return util::fail(RtpError::ExtensionIdOutOfRange);
    }
    // Two absent optionals compare equal, so the presence test keeps a config without extensions
    // from being refused as a duplicate.
    if (config.audio_level_extension_id && config.audio_level_extension_id == config.mid_extension_id) {
        return util::fail(RtpError::DuplicateExtensionId);
    }
    // The element header stores the length minus one in four bits, so neither 0 nor 17 bytes can
    // be expressed.
    if (config.mid_extension_id && (config.mid.empty() || config.mid.size() > max_one_byte_element)) {
        return util::fail(RtpError::MidLength);
    }
    return RtpPacketWriter(std::move(config));
}

// The sequence number is read from config_, which is declared first and so already initialised;
// the parameter has been moved from by then.
RtpPacketWriter::RtpPacketWriter(RtpStreamConfig config) noexcept
    : config_(std::move(config)), next_sequence_number_(config_.numbering.first_sequence_number) {}

util::Result<std::size_t, RtpError> RtpPacketWriter::write(const RtpOutgoingPacket& packet,
                                                           std::span<std::uint8_t> out) noexcept {
    const bool level = packet.audio_level && config_.audio_level_extension_id;
    const bool mid = config_.mid_extension_id.has_value();
    const std::size_t elements = (level ? 2 : 0) + (mid ? 1 + config_.mid.size() : 0);
    // Rounds up to whole 32-bit words. A level and a 3-byte mid give 2 + 4 = 6 bytes, padded to 8;
    // with the 4-byte extension header and the fixed 12, the payload starts at byte 24.
    const std::size_t padded = (elements + 3) / 4 * 4;
    const std::size_t extension_bytes = elements == 0 ? 0 : 4 + padded;
    const std::size_t total = rtp_fixed_header_bytes + extension_bytes + packet.payload.size();
    // This one check keeps every later cursor write in bounds.
    if (out.size() < total) return util::fail(RtpError::BufferTooSmall);

    ByteWriter w(out.data());
    w.u8(rtp_version_bits | (extension_bytes != 0 ? extension_bit : 0));
    w.u8(static_cast<std::uint8_t>((packets_written_ == 0 ? marker_bit : 0) | config_.payload_type));
    w.u16(next_sequence_number_);
    // RTP time wraps modulo 2^32 (RFC 3550), from the stream's random offset.
    w.u32(static_cast<std::uint32_t>(config_.numbering.timestamp_offset + packet.rtp_timestamp));
    w.u32(config_.numbering.ssrc);
    if (extension_bytes != 0) {
        w.bytes(one_byte_profile, sizeof one_byte_profile);
        // The length counts 32-bit words without the extension's own 4-byte header: 8 padded bytes
        // give 2.
        w.u16(static_cast<std::uint16_t>(padded / 4));
        if (level) {
            // RFC 6464 carries the magnitude: 0 for 0 dBov down to 127 for -127 dBov.
            const int magnitude = std::clamp(-static_cast<int>(packet.audio_level->dbov), 0, 127);
            w.u8(static_cast<std::uint8_t>(*config_.audio_level_extension_id << 4));  // one data byte: L-1 = 0
            // Voice at -30 dBov gives 0x80 | 30 = 0x9E.
            w.u8(static_cast<std::uint8_t>((packet.audio_level->voice_activity ? voice_activity_bit : 0) | magnitude));
        }
        if (mid) {
            // Id in the high half, length minus one in the low: id 4 with a 3-byte mid gives 0x42.
            w.u8(static_cast<std::uint8_t>(*config_.mid_extension_id << 4 | (config_.mid.size() - 1)));
            w.bytes(config_.mid.data(), config_.mid.size());
        }
        w.zeros(padded - elements);
    }
    w.bytes(packet.payload.data(), packet.payload.size());
    ++next_sequence_number_;  // wraps modulo 2^16
    // Counted apart from the 16-bit sequence number, so the marker bit does not return when that
    // wraps.
    ++packets_written_;
    return total;
}

}  // namespace tindervox_relay::rtc
