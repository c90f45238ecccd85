// STUN decoding, verification and writing.
#include "engine/relay/rtc/stun_message.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstring>

namespace tindervox_relay::rtc::stun {
namespace {

using tindervox::util::fail;

// add_fingerprint and verify_fingerprint both apply this to the CRC, so a trailer holding the bare
// CRC-32 does not verify.
constexpr std::uint32_t fingerprint_xor = 0x5354554E;
constexpr std::size_t integrity_bytes = 20;
constexpr std::size_t username_max_bytes = 513;
// Counts only the text after the four-byte prefix, so a whole error value may reach 767 bytes.
constexpr std::size_t reason_max_bytes = 763;

// These readers take network byte order and check no bounds: the caller must already know that
// enough bytes are there. For attribute values, decode and valid_value establish that.
constexpr std::uint16_t read16(const std::uint8_t* p) noexcept {
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
// Each byte is widened before its shift; promoted only to int, a high first byte shifted by 24
// would run into the sign bit.
constexpr std::uint32_t read32(const std::uint8_t* p) noexcept {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
constexpr std::uint64_t read64(const std::uint8_t* p) noexcept {
    return (std::uint64_t{read32(p)} << 32) | read32(p + 4);
}
void write16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}
void write32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    write16(out, static_cast<std::uint16_t>(v >> 16));
    write16(out, static_cast<std::uint16_t>(v));
}
void write64(std::vector<std::uint8_t>& out, std::uint64_t v) {
    write32(out, static_cast<std::uint32_t>(v >> 32));
    write32(out, static_cast<std::uint32_t>(v));
}
// Rounds up to the four-byte boundary on which attributes start: 5 becomes 8, while 0 and 8 stay
// as they are.
constexpr std::size_t padded(std::size_t length) noexcept { return (length + 3) & ~std::size_t{3}; }

// Whether a known attribute's value has a length and content this codec can use.
bool valid_value(std::uint16_t type, std::span<const std::uint8_t> value) noexcept {
    // decode runs this on each attribute before keeping it, which is why the typed accessors can
    // index into a value without checking its size again. Loosening a case here means adding
    // checks there.
    switch (type) {
        case attribute::mapped_address:
        case attribute::xor_mapped_address:
            // The size test comes first so that the family byte, value[1], can be read. Four bytes
            // of prefix plus the address give 8 for IPv4 and 20 for IPv6.
            if (value.size() < 4) return false;
            if (value[1] == 0x01) return value.size() == 8;
            if (value[1] == 0x02) return value.size() == 20;
            return false;
        case attribute::username: return value.size() <= username_max_bytes;
        case attribute::message_integrity: return value.size() == integrity_bytes;
        case attribute::error_code: {
            if (value.size() < 4 || value.size() > 4 + reason_max_bytes) return false;
            // Only the low three bits of this byte carry the class. With the range test below, the
            // combined code lies between 300 and 699.
            const unsigned error_class = value[2] & 0x07;
            return error_class >= 3 && error_class <= 6 && value[3] < 100;
        }
        case attribute::priority:
        case attribute::fingerprint: return value.size() == 4;
        case attribute::use_candidate: return value.empty();
        case attribute::ice_controlled:
        case attribute::ice_controlling: return value.size() == 8;
        // Types not listed here are accepted whatever their content, and stay reachable through
        // attribute().
        default: return true;
    }
}

// The HMAC-SHA1 of `bytes`.
std::array<std::uint8_t, integrity_bytes> hmac_sha1(std::span<const std::uint8_t> key,
                                                     std::span<const std::uint8_t> bytes) {
    std::array<std::uint8_t, integrity_bytes> out{};
    unsigned int length = 0;
    // An empty span may have a null data pointer, so HMAC is given a real address together with
    // length zero.
    static const std::uint8_t empty_key = 0;
    ::HMAC(EVP_sha1(), key.empty() ? &empty_key : key.data(), static_cast<int>(key.size()), bytes.data(),
           bytes.size(), out.data(), &length);
    return out;
}

// Built at compile time: entry i is the result of pushing byte i through eight steps of the
// bit-reversed CRC-32. For example, 0x80 shifts down to 1 in seven steps, and the eighth turns it
// into 0xEDB88320.
constexpr std::array<std::uint32_t, 256> crc_table = [] {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320U ^ (c >> 1) : c >> 1;
        table[i] = c;
    }
    return table;
}();

}  // namespace

// Starting from all ones makes leading zero bytes change the result. The low byte of the running
// value, mixed with the input byte, picks the table entry; empty input gives 0.
std::uint32_t crc32(std::span<const std::uint8_t> bytes) noexcept {
    std::uint32_t c = 0xFFFFFFFFU;
    for (const auto b : bytes) c = crc_table[(c ^ b) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFU;
}

// Accepts a datagram only as a whole: the first broken rule ends the parse with its error and no
// partial message gets out. Integrity and fingerprint are checked for size and position only, so
// the caller still has to call the verify methods.
tindervox::util::Result<StunMessage, StunError> StunMessage::decode(std::span<const std::uint8_t> datagram) {
    if (datagram.size() < header_bytes) return fail(StunError::TooShort);
    const auto* p = datagram.data();
    const std::uint16_t type = read16(p);
    // STUN types have their top two bits clear, which tells them apart from RTP and RTCP, whose
    // first byte starts with binary 10.
    if ((type & 0xC000) != 0) return fail(StunError::NotStun);
    const std::size_t length = read16(p + 2);
    // The datagram must hold exactly one message, so trailing bytes are refused just like
    // truncation. With the 20-byte header, a 28-byte datagram has to declare 8.
    if (length % 4 != 0 || header_bytes + length != datagram.size()) return fail(StunError::BadLength);
    if (read32(p + 4) != magic_cookie) return fail(StunError::BadCookie);

    StunMessage message;
    message.type_ = type;
    std::copy_n(p + 8, message.transaction_id_.size(), message.transaction_id_.begin());
    bool fingerprint_seen = false;
    std::size_t at = header_bytes;
    while (at < datagram.size()) {
        // Tested on entering the next attribute, so a fingerprint passes only in last place;
        // verify_fingerprint relies on this when it looks at the last entry alone.
        if (fingerprint_seen) return fail(StunError::FingerprintNotLast);
        if (datagram.size() - at < 4) return fail(StunError::AttributeOverrun);
        const std::uint16_t attribute_type = read16(p + at);
        const std::uint16_t attribute_length = read16(p + at + 2);
        // The padding must be present too, not just the value. The check above guarantees four
        // bytes remain, so the subtraction cannot wrap.
        if (padded(attribute_length) > datagram.size() - at - 4) return fail(StunError::AttributeOverrun);
        if (!valid_value(attribute_type, datagram.subspan(at + 4, attribute_length))) {
            return fail(StunError::BadAttribute);
        }
        // Stores the offset of the value, not of its header; the verify methods step back 4 to
        // reach the header. An offset into the datagram serves equally for bytes_, which becomes a
        // full copy of it.
        message.attributes_.push_back({attribute_type, attribute_length, at + 4});
        fingerprint_seen = attribute_type == attribute::fingerprint;
        at += 4 + padded(attribute_length);
    }
    // From here the message owns its bytes, and the caller may reuse the receive buffer.
    message.bytes_.assign(datagram.begin(), datagram.end());
    return message;
}

// The first of several attributes with the same type wins. The match is tested before the stop, so
// the integrity attribute can itself be found, whereas a username placed after it, which the HMAC
// does not cover, reads as absent.
std::optional<StunMessage::Attribute> StunMessage::find(std::uint16_t type) const noexcept {
    for (const auto& a : attributes_) {
        if (a.type == type) return a;
        // Past the integrity only the fingerprint counts.
        if (a.type == attribute::message_integrity && type != attribute::fingerprint) return std::nullopt;
    }
    return std::nullopt;
}

// The span points into bytes_, so it must not outlive the message. An attribute present with no
// content gives an empty span, not nullopt.
std::optional<std::span<const std::uint8_t>> StunMessage::attribute(std::uint16_t type) const noexcept {
    const auto found = find(type);
    if (!found) return std::nullopt;
    return std::span<const std::uint8_t>(bytes_).subspan(found->offset, found->length);
}

std::optional<SocketAddress> StunMessage::xor_mapped_address() const noexcept {
    const auto value = attribute(attribute::xor_mapped_address);
    if (!value) return std::nullopt;
    const auto* v = value->data();
    // The port is masked with the upper half of the cookie: 0x2C84 on the wire XOR 0x2112 gives
    // 0x0D96, port 3478.
    const auto port = static_cast<std::uint16_t>(read16(v + 2) ^ (magic_cookie >> 16));
    if (v[1] == 0x01) {
        const std::uint32_t ip = read32(v + 4) ^ magic_cookie;
        return SocketAddress::ipv4({static_cast<std::uint8_t>(ip >> 24), static_cast<std::uint8_t>(ip >> 16),
                                    static_cast<std::uint8_t>(ip >> 8), static_cast<std::uint8_t>(ip)},
                                   port);
    }
    // IPv6: XOR with the cookie followed by the transaction id.
    std::array<std::uint8_t, 16> ip{};
    // The cookie in wire order, so the loop can unmask byte by byte; the twelve bytes after the
    // first four use the transaction id.
    const std::array<std::uint8_t, 4> cookie{0x21, 0x12, 0xA4, 0x42};
    for (std::size_t i = 0; i < 16; ++i) {
        ip[i] = v[4 + i] ^ (i < 4 ? cookie[i] : transaction_id_[i - 4]);
    }
    return SocketAddress::ipv6(ip, port);
}

// A view into the message's own bytes, without a terminating NUL.
std::optional<std::string_view> StunMessage::username() const noexcept {
    const auto value = attribute(attribute::username);
    if (!value) return std::nullopt;
    return std::string_view(reinterpret_cast<const char*>(value->data()), value->size());
}

// Class 4 with number 38 gives 438. The reason is copied, so it outlives the message, and is empty
// when the value is just the four-byte prefix.
std::optional<StunErrorCode> StunMessage::error_code() const {
    const auto value = attribute(attribute::error_code);
    if (!value) return std::nullopt;
    const auto* v = value->data();
    return StunErrorCode{static_cast<std::uint16_t>((v[2] & 0x07) * 100 + v[3]),
                         std::string(reinterpret_cast<const char*>(v + 4), value->size() - 4)};
}

std::optional<std::uint32_t> StunMessage::priority() const noexcept {
    const auto value = attribute(attribute::priority);
    if (!value) return std::nullopt;
    return read32(value->data());
}

// The attribute carries no content; being present is the whole signal.
bool StunMessage::use_candidate() const noexcept { return attribute(attribute::use_candidate).has_value(); }

std::optional<std::uint64_t> StunMessage::ice_controlling() const noexcept {
    const auto value = attribute(attribute::ice_controlling);
    if (!value) return std::nullopt;
    return read64(value->data());
}

std::optional<std::uint64_t> StunMessage::ice_controlled() const noexcept {
    const auto value = attribute(attribute::ice_controlled);
    if (!value) return std::nullopt;
    return read64(value->data());
}

bool StunMessage::verify_message_integrity(std::span<const std::uint8_t> key) const {
    const auto found = find(attribute::message_integrity);
    if (!found) return false;
    // The header's length as if the message ended with this attribute.
    std::vector<std::uint8_t> covered(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(found->offset - 4));
    // Leaves out anything after the integrity attribute. With its value at offset 44, the HMAC
    // covers 40 bytes and the length becomes 44, although a fingerprint behind it makes the
    // received header say 52.
    const auto length = static_cast<std::uint16_t>(found->offset + integrity_bytes - header_bytes);
    covered[2] = static_cast<std::uint8_t>(length >> 8);
    covered[3] = static_cast<std::uint8_t>(length);
    const auto expected = hmac_sha1(key, covered);
    // Compares in constant time, so the duration does not reveal how many leading bytes matched.
    return CRYPTO_memcmp(expected.data(), bytes_.data() + found->offset, integrity_bytes) == 0;
}

// Needs no key, so a match shows that the bytes are intact STUN, not who sent them.
bool StunMessage::verify_fingerprint() const noexcept {
    if (attributes_.empty() || attributes_.back().type != attribute::fingerprint) return false;
    const auto offset = attributes_.back().offset;
    // The header's length already ends with the fingerprint: it is the last attribute.
    const std::uint32_t crc = crc32(std::span<const std::uint8_t>(bytes_).first(offset - 4));
    return (crc ^ fingerprint_xor) == read32(bytes_.data() + offset);
}

// Writes the header with length zero; each add then brings the length up to date. The transaction
// id lands at byte 8, where add_xor_mapped_address reads it back.
StunWriter::StunWriter(std::uint16_t type, const TransactionId& transaction_id) {
    bytes_.reserve(128);
    write16(bytes_, type);
    write16(bytes_, 0);
    write32(bytes_, magic_cookie);
    bytes_.insert(bytes_.end(), transaction_id.begin(), transaction_id.end());
}

void StunWriter::set_length(std::size_t length) noexcept {
    bytes_[2] = static_cast<std::uint8_t>(length >> 8);
    bytes_[3] = static_cast<std::uint8_t>(length);
}

// The attribute's own length leaves out the padding, while the message length includes it: a
// 5-byte value is recorded as 5, gets three zero bytes and lengthens the message by 12. The value
// must not point into bytes_, which may reallocate while growing.
StunWriter& StunWriter::add(std::uint16_t type, std::span<const std::uint8_t> value) {
    write16(bytes_, type);
    write16(bytes_, static_cast<std::uint16_t>(value.size()));
    bytes_.insert(bytes_.end(), value.begin(), value.end());
    bytes_.resize(bytes_.size() + padded(value.size()) - value.size(), 0);
    set_length(bytes_.size() - header_bytes);
    return *this;
}

StunWriter& StunWriter::add_xor_mapped_address(const SocketAddress& address) {
    std::vector<std::uint8_t> value;
    value.push_back(0);
    value.push_back(address.is_ipv4() ? 0x01 : 0x02);
    write16(value, static_cast<std::uint16_t>(address.port() ^ (magic_cookie >> 16)));
    const auto ip = address.ip_bytes();
    const std::array<std::uint8_t, 4> cookie{0x21, 0x12, 0xA4, 0x42};
    for (std::size_t i = 0; i < address.ip_size(); ++i) {
        // Index 4 of an IPv6 address maps to bytes_[8], the first byte of the transaction id.
        value.push_back(ip[i] ^ (i < 4 ? cookie[i] : bytes_[8 + i - 4]));
    }
    return add(attribute::xor_mapped_address, value);
}

StunWriter& StunWriter::add_username(std::string_view username) {
    return add(attribute::username, std::span(reinterpret_cast<const std::uint8_t*>(username.data()), username.size()));
}

StunWriter& StunWriter::add_error_code(std::uint16_t code, std::string_view reason) {
    // The inverse of error_code(): 438 is written as 4 and 38.
    std::vector<std::uint8_t> value{0, 0, static_cast<std::uint8_t>(code / 100), static_cast<std::uint8_t>(code % 100)};
    value.insert(value.end(), reason.begin(), reason.end());
    return add(attribute::error_code, value);
}

StunWriter& StunWriter::add_priority(std::uint32_t priority) {
    std::vector<std::uint8_t> value;
    write32(value, priority);
    return add(attribute::priority, value);
}

StunWriter& StunWriter::add_use_candidate() { return add(attribute::use_candidate, {}); }

StunWriter& StunWriter::add_ice_controlling(std::uint64_t tie_breaker) {
    std::vector<std::uint8_t> value;
    write64(value, tie_breaker);
    return add(attribute::ice_controlling, value);
}

StunWriter& StunWriter::add_ice_controlled(std::uint64_t tie_breaker) {
    std::vector<std::uint8_t> value;
    write64(value, tie_breaker);
    return add(attribute::ice_controlled, value);
}

// Call this after the attributes it has to protect: find() ignores later ones except the
// fingerprint. The length set here equals the one add() computes afterwards, so the header that
// was hashed is the header that is sent.
StunWriter& StunWriter::add_message_integrity(std::span<const std::uint8_t> key) {
    // The length covers the integrity attribute while the HMAC is computed over what precedes it.
    set_length(bytes_.size() + 4 + integrity_bytes - header_bytes);
    const auto mac = hmac_sha1(key, bytes_);
    return add(attribute::message_integrity, mac);
}

// Must be the last call, since decode refuses any attribute after a fingerprint. The CRC covers
// the header, so the length has to include this attribute's 8 bytes before the CRC is taken.
StunWriter& StunWriter::add_fingerprint() {
    set_length(bytes_.size() + 8 - header_bytes);
    std::vector<std::uint8_t> value;
    write32(value, crc32(bytes_) ^ fingerprint_xor);
    return add(attribute::fingerprint, value);
}

}  // namespace tindervox_relay::rtc::stun
