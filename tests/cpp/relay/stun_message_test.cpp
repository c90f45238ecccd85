// The STUN codec against the published test vectors, its writer read back by its reader, and
// malformed datagrams that must be refused without reading past their end.
#include "engine/relay/rtc/stun_message.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace tindervox_relay::rtc::stun {
namespace {

// Views the characters without copying, so the text must outlive the span. The callers here pass
// string literals or the constant below, which last for the whole program.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Keys the MESSAGE-INTEGRITY of all three samples below, used as raw bytes with no further
// derivation in the tests.
constexpr std::string_view short_term_password = "VOgYmcXo6WrTqBz/QlBxDz";
// Bytes 8 to 19 of each sample datagram, straight after the type, length and cookie.
constexpr TransactionId vector_transaction{0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae};

// 108 bytes in all: the 20-byte header and the 0x0058 = 88 bytes of attributes that its length
// field declares. The USERNAME value is 9 bytes long and padded to 12 with 0x20, so padding here
// is not zero. FINGERPRINT takes the last 8 bytes, which the changed-byte test relies on.
const std::vector<std::uint8_t> sample_request{
    0x00, 0x01, 0x00, 0x58, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87,
    0xdf, 0xae, 0x80, 0x22, 0x00, 0x10, 0x53, 0x54, 0x55, 0x4e, 0x20, 0x74, 0x65, 0x73, 0x74, 0x20, 0x63, 0x6c,
    0x69, 0x65, 0x6e, 0x74, 0x00, 0x24, 0x00, 0x04, 0x6e, 0x00, 0x01, 0xff, 0x80, 0x29, 0x00, 0x08, 0x93, 0x2f,
    0xf9, 0xb1, 0x51, 0x26, 0x3b, 0x36, 0x00, 0x06, 0x00, 0x09, 0x65, 0x76, 0x74, 0x6a, 0x3a, 0x68, 0x36, 0x76,
    0x59, 0x20, 0x20, 0x20, 0x00, 0x08, 0x00, 0x14, 0x9a, 0xea, 0xa7, 0x0c, 0xbf, 0xd8, 0xcb, 0x56, 0x78, 0x1e,
    0xf2, 0xb5, 0xb2, 0xd3, 0xf2, 0x49, 0xc1, 0xb5, 0x71, 0xa2, 0x80, 0x28, 0x00, 0x04, 0xe5, 0x7a, 0x3b, 0xcf};

// The mapped address is stored XORed with the cookie 0x2112a442: port 0xa147 ^ 0x2112 = 0x8055 =
// 32853, and e1 12 a6 43 becomes c0 00 02 01, which is 192.0.2.1.
const std::vector<std::uint8_t> sample_ipv4_response{
    0x01, 0x01, 0x00, 0x3c, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86,
    0xfa, 0x87, 0xdf, 0xae, 0x80, 0x22, 0x00, 0x0b, 0x74, 0x65, 0x73, 0x74, 0x20, 0x76, 0x65, 0x63,
    0x74, 0x6f, 0x72, 0x20, 0x00, 0x20, 0x00, 0x08, 0x00, 0x01, 0xa1, 0x47, 0xe1, 0x12, 0xa6, 0x43,
    0x00, 0x08, 0x00, 0x14, 0x2b, 0x91, 0xf5, 0x99, 0xfd, 0x9e, 0x90, 0xc3, 0x8c, 0x74, 0x89, 0xf9,
    0x2a, 0xf9, 0xba, 0x53, 0xf0, 0x6b, 0xe7, 0xd7, 0x80, 0x28, 0x00, 0x04, 0xc0, 0x7d, 0x4c, 0x96};

// An IPv6 address is XORed with the cookie followed by the transaction id, so its last 12 bytes
// decode correctly only if the header's id is used too. The first four, 01 13 a9 fa, give 20 01 0d
// b8.
const std::vector<std::uint8_t> sample_ipv6_response{
    0x01, 0x01, 0x00, 0x48, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87,
    0xdf, 0xae, 0x80, 0x22, 0x00, 0x0b, 0x74, 0x65, 0x73, 0x74, 0x20, 0x76, 0x65, 0x63, 0x74, 0x6f, 0x72, 0x20,
    0x00, 0x20, 0x00, 0x14, 0x00, 0x02, 0xa1, 0x47, 0x01, 0x13, 0xa9, 0xfa, 0xa5, 0xd3, 0xf1, 0x79, 0xbc, 0x25,
    0xf4, 0xb5, 0xbe, 0xd2, 0xb9, 0xd9, 0x00, 0x08, 0x00, 0x14, 0xa3, 0x82, 0x95, 0x4e, 0x4b, 0xe6, 0x7b, 0xf1,
    0x17, 0x84, 0xc9, 0x7c, 0x82, 0x92, 0xc2, 0x75, 0xbf, 0xe3, 0xed, 0x41, 0x80, 0x28, 0x00, 0x04, 0xc8, 0xfb,
    0x0b, 0x4c};

TEST(StunVectors, SampleRequestVerifiesAndReadsItsIceAttributes) {
    const auto message = StunMessage::decode(sample_request);
    // Stops the test on a refused datagram, since the lines below dereference the result.
    ASSERT_TRUE(message) << to_string(message.error());
    EXPECT_EQ(message->type(), binding_request);
    EXPECT_EQ(message->transaction_id(), vector_transaction);
    // The declared length of 9 decides where the name ends; taking the padded 12 bytes would leave
    // three trailing spaces.
    EXPECT_EQ(message->username(), "evtj:h6vY");
    EXPECT_EQ(message->priority(), 0x6e0001ffU);
    EXPECT_EQ(message->ice_controlled(), 0x932ff9b151263b36ULL);
    // The sample carries only the controlled role (0x8029), so the opposite role and the
    // nomination flag must read as absent.
    EXPECT_FALSE(message->ice_controlling());
    EXPECT_FALSE(message->use_candidate());
    EXPECT_TRUE(message->verify_message_integrity(bytes_of(short_term_password)));
    // Differs from the right password in its last character only, which shows that the check
    // really depends on the key.
    EXPECT_FALSE(message->verify_message_integrity(bytes_of("VOkJxbRl1RmTxUk/WvJxBu")));
    EXPECT_TRUE(message->verify_fingerprint());
}

TEST(StunVectors, SampleResponsesGiveTheirMappedAddresses) {
    // Points at the shared samples instead of copying them; they have static storage, so the
    // pointers stay valid.
    struct Case {
        const std::vector<std::uint8_t>* datagram;
        std::string_view mapped;
    };
    for (const Case& c : {Case{&sample_ipv4_response, "192.0.2.1:32853"},
                          Case{&sample_ipv6_response, "[2001:db8:1234:5678:11:2233:4455:6677]:32853"}}) {
        const auto message = StunMessage::decode(*c.datagram);
        ASSERT_TRUE(message) << c.mapped;
        EXPECT_EQ(message->type(), binding_success);
        // Checked apart from the comparison below because the address is optional and is
        // dereferenced there.
        ASSERT_TRUE(message->xor_mapped_address()) << c.mapped;
        EXPECT_EQ(message->xor_mapped_address()->to_string(), c.mapped);
        EXPECT_TRUE(message->verify_message_integrity(bytes_of(short_term_password))) << c.mapped;
        EXPECT_TRUE(message->verify_fingerprint()) << c.mapped;
    }
}

// Every byte after the header up to the fingerprint is covered by both checks.
TEST(StunVectors, AnyChangedByteFailsTheChecks) {
    // Runs over bytes 20 to 99 of the 108. The header is left out at the front and the 8-byte
    // FINGERPRINT attribute at the back.
    for (std::size_t at = header_bytes; at < sample_request.size() - 8; ++at) {
        // A fresh copy each time, so exactly one bit differs from the valid sample.
        auto changed = sample_request;
        changed[at] ^= 0x01;
        const auto message = StunMessage::decode(changed);
        // A flipped bit in an attribute's type or length can make the datagram malformed. Byte 22,
        // for instance, turns the length 0x0010 into 0x0110, which runs past the end. Refusal is
        // as good as a failed check there.
        if (!message) continue;
        EXPECT_FALSE(message->verify_fingerprint()) << "byte " << at;
        // The range includes the MESSAGE-INTEGRITY attribute itself, so a changed type or digest
        // must fail as well as a changed attribute before it.
        EXPECT_FALSE(message->verify_message_integrity(bytes_of(short_term_password))) << "byte " << at;
    }
}

TEST(StunWriterTest, WrittenMessagesReadBackAndVerify) {
    const TransactionId id{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    const auto key = bytes_of("ice-password");
    // The order of the last two calls matters: the reader ignores most of what follows the
    // integrity and refuses anything after the fingerprint, and the fingerprint has to cover the
    // finished integrity attribute.
    auto request = StunWriter(binding_request, id)
                       .add_username("remote:local")
                       .add_priority(0x7e7f00ff)
                       .add_ice_controlling(0x0102030405060708ULL)
                       .add_use_candidate()
                       .add_message_integrity(key)
                       .add_fingerprint()
                       .take();
    const auto read = StunMessage::decode(request);
    ASSERT_TRUE(read) << to_string(read.error());
    EXPECT_EQ(read->transaction_id(), id);
    EXPECT_EQ(read->username(), "remote:local");
    EXPECT_EQ(read->priority(), 0x7e7f00ffU);
    EXPECT_EQ(read->ice_controlling(), 0x0102030405060708ULL);
    EXPECT_TRUE(read->use_candidate());
    EXPECT_TRUE(read->verify_message_integrity(key));
    EXPECT_TRUE(read->verify_fingerprint());

    // Runs both address families through the writer's XOR step and back, because IPv6 also mixes
    // in the transaction id. These replies carry a fingerprint but no integrity.
    for (const auto& mapped : {SocketAddress::ipv4({203, 0, 113, 9}, 40000),
                               SocketAddress::ipv6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7}, 5)}) {
        auto response = StunWriter(binding_success, id).add_xor_mapped_address(mapped).add_fingerprint().take();
        const auto back = StunMessage::decode(response);
        ASSERT_TRUE(back);
        // Compares the optional directly with the address, so a missing attribute fails the
        // expectation without being dereferenced.
        EXPECT_EQ(back->xor_mapped_address(), mapped);
        EXPECT_TRUE(back->verify_fingerprint());
    }

    // The 13-character reason makes a 17-byte value, which is padded to 20 on the wire; it must
    // read back without the padding. The message also shows that decoding needs neither integrity
    // nor fingerprint.
    auto error = StunWriter(binding_error, id).add_error_code(487, "Role Conflict").take();
    const auto back = StunMessage::decode(error);
    ASSERT_TRUE(back);
    ASSERT_TRUE(back->error_code());
    EXPECT_EQ(back->error_code()->code, 487);
    EXPECT_EQ(back->error_code()->reason, "Role Conflict");
}

TEST(StunWriterTest, AttributesAfterTheIntegrityAreIgnored) {
    const TransactionId id{};
    // Adds the priority after the integrity on purpose, where the HMAC no longer covers it.
    auto message = StunWriter(binding_request, id).add_message_integrity(bytes_of("k")).add_priority(5).take();
    const auto read = StunMessage::decode(message);
    ASSERT_TRUE(read);
    // The datagram is accepted but the uncovered attribute is not reported, so callers cannot act
    // on a value that the key does not vouch for.
    EXPECT_FALSE(read->priority());
    // The header length counts the 8 trailing bytes of the priority as well, while the HMAC is
    // taken as if the message ended at the integrity: 24 bytes of attributes, not 32.
    EXPECT_TRUE(read->verify_message_integrity(bytes_of("k")));
}

// Each case is copied into a heap block of exactly its size, so that the address sanitizer traps
// any read past the datagram.
TEST(StunMalformed, RefusedWithoutReadingPastTheDatagram) {
    // Overwrites bytes in place and never grows the datagram, so the patch must fit between the
    // offset and the end. The datagram is taken by value, which leaves the shared samples
    // unchanged.
    auto with = [](std::vector<std::uint8_t> bytes, std::size_t at, std::vector<std::uint8_t> patch) {
        std::copy(patch.begin(), patch.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
        return bytes;
    };
    auto cut = [](std::vector<std::uint8_t> bytes, std::size_t size) {
        bytes.resize(size);
        return bytes;
    };
    // A valid request without attributes. The cases below start from it, so each refusal can be
    // traced to the one thing that was altered.
    const std::vector<std::uint8_t> header_only{0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xa4, 0x42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    // Appends the attributes exactly as given, without padding, and makes the header length agree
    // with them. Only the low length byte is written, so the attributes must stay under 256 bytes.
    auto header_with = [&](std::vector<std::uint8_t> attributes) {
        auto out = header_only;
        out.insert(out.end(), attributes.begin(), attributes.end());
        out[3] = static_cast<std::uint8_t>(attributes.size());
        return out;
    };
    struct Case {
        std::string_view what;
        std::vector<std::uint8_t> datagram;
        StunError error;
    };
    // Each case keeps the other fields consistent so that the intended check is the one that
    // fires. For the misaligned length, the sample is cut to 79 bytes and the length set to 0x3b =
    // 59: 20 + 59 matches the size, and only the multiple of four is broken. An attribute length
    // of 0xffff rounds up to 65536, which would wrap to 0 in 16 bits.
    const Case cases[] = {
        {"empty", {}, StunError::TooShort},
        {"short header", cut(header_only, 19), StunError::TooShort},
        {"top bits set", with(header_only, 0, {0xc0}), StunError::NotStun},
        {"length beyond the datagram", with(header_only, 3, {0x04}), StunError::BadLength},
        {"length not a multiple of four", with(cut(sample_ipv4_response, 79), 3, {0x3b}), StunError::BadLength},
        {"datagram longer than its length", with(header_with({0, 0x24, 0, 4, 0, 0, 0, 1}), 3, {0x04}),
         StunError::BadLength},
        {"wrong cookie", with(header_only, 4, {0x21, 0x12, 0xa4, 0x43}), StunError::BadCookie},
        {"attribute header cut", header_with({0x00, 0x24, 0x00, 0x04}), StunError::AttributeOverrun},
        {"attribute past the end", header_with({0x00, 0x06, 0x00, 0x09, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'}),
         StunError::AttributeOverrun},
        {"attribute length past a huge value", header_with({0x00, 0x06, 0xff, 0xff}), StunError::AttributeOverrun},
        {"truncated XOR-MAPPED-ADDRESS", header_with({0x00, 0x20, 0x00, 0x04, 0x00, 0x01, 0xa1, 0x47}),
         StunError::BadAttribute},
        {"IPv6 XOR-MAPPED-ADDRESS of IPv4 length", header_with({0x00, 0x20, 0x00, 0x08, 0x00, 0x02, 0xa1, 0x47, 1, 2, 3, 4}),
         StunError::BadAttribute},
        {"XOR-MAPPED-ADDRESS of an unknown family", header_with({0x00, 0x20, 0x00, 0x08, 0x00, 0x03, 0xa1, 0x47, 1, 2, 3, 4}),
         StunError::BadAttribute},
        {"short MESSAGE-INTEGRITY", header_with({0x00, 0x08, 0x00, 0x04, 1, 2, 3, 4}), StunError::BadAttribute},
        {"ERROR-CODE of class 7", header_with({0x00, 0x09, 0x00, 0x04, 0, 0, 7, 0}), StunError::BadAttribute},
        {"attribute after FINGERPRINT", header_with({0x80, 0x28, 0x00, 0x04, 1, 2, 3, 4, 0x00, 0x25, 0x00, 0x00}),
         StunError::FingerprintNotLast},
    };
    for (const auto& c : cases) {
        const auto size = c.datagram.size();
        // A vector may own spare capacity beyond its size, where an overread could go unnoticed.
        // The empty case gets a one-byte block, but its span still has length 0.
        auto exact = std::make_unique<std::uint8_t[]>(size == 0 ? 1 : size);
        std::copy(c.datagram.begin(), c.datagram.end(), exact.get());
        const auto decoded = StunMessage::decode(std::span<const std::uint8_t>(exact.get(), size));
        // Must stop here if the datagram was accepted, because an expected that holds a value has
        // no error to read.
        ASSERT_FALSE(decoded) << c.what;
        EXPECT_EQ(decoded.error(), c.error) << c.what << ": " << to_string(decoded.error());
    }
}

}  // namespace
}  // namespace tindervox_relay::rtc::stun
