// DTLS 1.2 over OpenSSL with a datagram BIO of our own: each record OpenSSL writes becomes one
// queued datagram and each datagram handed in is read whole, so record boundaries survive without
// a socket. The peer is accepted only by its certificate's SHA-256 digest.
#include "engine/relay/rtc/dtls_transport.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <bitset>
#include <cstring>
#include <utility>
#include <vector>

#include "engine/util/secret_string.h"

namespace tindervox_relay::rtc {
namespace {

namespace util = tindervox::util;

struct X509Free {
    void operator()(X509* certificate) const noexcept { X509_free(certificate); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }
};
struct SslCtxFree {
    void operator()(SSL_CTX* context) const noexcept { SSL_CTX_free(context); }
};
struct SslFree {
    void operator()(SSL* ssl) const noexcept { SSL_free(ssl); }
};
struct BnFree {
    void operator()(BIGNUM* number) const noexcept { BN_free(number); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;
using SslPtr = std::unique_ptr<SSL, SslFree>;
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;

// Forward-secret AEAD ciphers only, for either kind of peer certificate.
constexpr const char* cipher_list =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";
// In our order of preference.
constexpr const char* srtp_profiles = "SRTP_AEAD_AES_128_GCM:SRTP_AES128_CM_SHA1_80";
constexpr char srtp_exporter_label[] = "EXTRACTOR-dtls_srtp";

// One DTLS record at its largest, as OpenSSL reads it; a longer one would end the association.
constexpr std::size_t record_header_bytes = 13;
constexpr std::size_t max_record_body_bytes = SSL3_RT_MAX_ENCRYPTED_LENGTH;
constexpr std::size_t max_datagram_bytes = record_header_bytes + max_record_body_bytes;
constexpr unsigned int max_retransmit_timeout_us = 60'000'000;

// Content types (RFC 6347 §4.1).
constexpr std::uint8_t change_cipher_spec_type = 20;
constexpr std::uint8_t alert_type = 21;
constexpr std::uint8_t handshake_type = 22;
constexpr std::uint8_t application_data_type = 23;
// The record numbers a peer's unprotected records can carry: the first 64 of epoch 0. A peer
// numbers an epoch's records from 0 (RFC 6347 §4.1) and sends few in the clear, and OpenSSL reads
// no record 64 or more behind the highest number it has read. A record further ahead, which anyone
// at the peer's address can send, would put every record the peer has yet to send behind that
// window, and the handshake would wait for them until it gave up.
constexpr std::uint64_t clear_record_numbers = 64;
// A handshake message's header inside its record: type, length, message_seq, fragment_offset and
// fragment_length (RFC 6347 §4.2.2).
constexpr std::size_t handshake_header_bytes = 12;

std::size_t u24(std::span<const std::uint8_t> bytes) noexcept {
    return (std::size_t{bytes[0]} << 16) | (std::size_t{bytes[1]} << 8) | bytes[2];
}

// Handshake message types (RFC 5246 §7.4, RFC 6347 §4.2.1).
constexpr std::uint8_t client_hello = 1;
constexpr std::uint8_t server_hello = 2;
constexpr std::uint8_t hello_verify_request = 3;
constexpr std::uint8_t certificate = 11;
constexpr std::uint8_t server_key_exchange = 12;
constexpr std::uint8_t certificate_request = 13;
constexpr std::uint8_t server_hello_done = 14;
constexpr std::uint8_t certificate_verify = 15;
constexpr std::uint8_t client_key_exchange = 16;
// Alert levels and the one warning that means something (RFC 5246 §7.2).
constexpr std::uint8_t warning_level = 1;
constexpr std::uint8_t fatal_level = 2;
constexpr std::uint8_t close_notify = 0;
// The only curve type OpenSSL reads in a ServerKeyExchange (RFC 8422 §5.4).
constexpr std::uint8_t named_curve_type = 3;

// Whether the peer of a `role` endpoint sends handshake messages of `type` in the clear: we use no
// renegotiation, tickets or HelloVerifyRequest of our own, and Finished is always protected.
bool peer_sends_in_clear(DtlsRole role, std::uint8_t type) noexcept {
    switch (type) {
        case certificate: return true;
        case hello_verify_request:
        case server_hello:
        case server_key_exchange:
        case certificate_request:
        case server_hello_done: return role == DtlsRole::Client;
        case client_hello:
        case certificate_verify:
        case client_key_exchange: return role == DtlsRole::Server;
        default: return false;
    }
}

// Whether the peer's clear message of `type` can carry the message sequence number `sequence`
// (RFC 6347 §4.2.2: each side numbers its messages from 0). As the server we ask for no cookie and
// for a certificate, so the client's messages have fixed places: its hello, its certificate (empty
// when it has none), its key exchange and the verify. A server's messages may start with one
// HelloVerifyRequest, and may ask for our certificate or not. A message anywhere else would be
// taken by OpenSSL as the one due there, and refused as unexpected.
bool fits_sequence(DtlsRole role, std::uint8_t type, std::size_t sequence) noexcept {
    const auto within = [sequence](std::size_t first, std::size_t last) {
        return sequence >= first && sequence <= last;
    };
    if (role == DtlsRole::Server) {
        switch (type) {
            case client_hello: return sequence == 0;
            case certificate: return sequence == 1;
            case client_key_exchange: return sequence == 2;
            case certificate_verify: return sequence == 3;
            default: return false;
        }
    }
    switch (type) {
        case hello_verify_request: return sequence == 0;
        case server_hello: return within(0, 1);
        case certificate: return within(1, 2);
        case server_key_exchange: return within(2, 3);
        case certificate_request: return within(3, 4);
        case server_hello_done: return within(3, 5);
        default: return false;
    }
}

// Reads a handshake message's body front to back (RFC 5246 §4 presentation language); every read
// fails once the body does not hold what it asks for.
class BodyReader {
public:
    explicit BodyReader(std::span<const std::uint8_t> bytes) noexcept : rest_(bytes) {}

    [[nodiscard]] bool skip(std::size_t bytes) noexcept {
        if (bytes > rest_.size()) return false;
        rest_ = rest_.subspan(bytes);
        return true;
    }
    // A big-endian number of `width` bytes (1 to 3).
    [[nodiscard]] std::optional<std::size_t> number(std::size_t width) noexcept {
        if (width > rest_.size()) return std::nullopt;
        std::size_t value = 0;
        for (std::size_t i = 0; i < width; ++i) value = (value << 8) | rest_[i];
        rest_ = rest_.subspan(width);
        return value;
    }
    // A vector with a `width`-byte length of `least` to `most` bytes: its contents.
    [[nodiscard]] std::optional<std::span<const std::uint8_t>> vector(std::size_t width, std::size_t least,
                                                                       std::size_t most) noexcept {
        const auto length = number(width);
        if (!length || *length < least || *length > most || *length > rest_.size()) return std::nullopt;
        const auto contents = rest_.first(*length);
        rest_ = rest_.subspan(*length);
        return contents;
    }
    [[nodiscard]] bool done() const noexcept { return rest_.empty(); }

private:
    std::span<const std::uint8_t> rest_;
};

// A hello's extensions: absent, or a block that holds exactly whole extensions, none twice
// (RFC 5246 §7.4.1.4).
bool extensions_read(BodyReader& reader) noexcept {
    if (reader.done()) return true;
    const auto block = reader.vector(2, 0, 0xFFFF);
    if (!block || !reader.done()) return false;
    std::bitset<0x10000> seen;
    BodyReader extensions(*block);
    while (!extensions.done()) {
        const auto type = extensions.number(2);
        if (!type || seen.test(*type) || !extensions.vector(2, 0, 0xFFFF)) return false;
        seen.set(*type);
    }
    return true;
}

// Items that fill `list` exactly, each a vector with a `width`-byte length of 1 to `most` bytes.
bool items_fill(std::span<const std::uint8_t> list, std::size_t width, std::size_t most) noexcept {
    BodyReader items(list);
    while (!items.done()) {
        if (!items.vector(width, 1, most)) return false;
    }
    return true;
}

// Whether a whole handshake message of `type` has the body its type prescribes (RFC 5246 §7.4,
// RFC 6347 §4.2.1; the key exchanges as the ECDHE suites, our only ones, have them, RFC 8422 §5.4
// and §5.7). OpenSSL ends the handshake on a body it cannot read.
bool is_well_formed_message(std::uint8_t type, std::span<const std::uint8_t> body) noexcept {
    BodyReader r(body);
    switch (type) {
        case client_hello: {
            if (!r.skip(2 + 32) || !r.vector(1, 0, 32) || !r.vector(1, 0, 0xFF)) return false;
            const auto suites = r.vector(2, 2, 0xFFFE);
            return suites && suites->size() % 2 == 0 && r.vector(1, 1, 0xFF) && extensions_read(r);
        }
        case server_hello:
            return r.skip(2 + 32) && r.vector(1, 0, 32) && r.skip(2 + 1) && extensions_read(r);
        case hello_verify_request: return r.skip(2) && r.vector(1, 0, 0xFF) && r.done();
        case certificate: {
            const auto list = r.vector(3, 0, 0xFFFFFF);
            return list && r.done() && items_fill(*list, 3, 0xFFFFFF);
        }
        case server_key_exchange:
            return r.number(1) == named_curve_type && r.skip(2) && r.vector(1, 1, 0xFF) && r.skip(2) &&
                   r.vector(2, 0, 0xFFFF) && r.done();
        case certificate_request: {
            if (!r.vector(1, 1, 0xFF)) return false;
            const auto algorithms = r.vector(2, 2, 0xFFFE);
            if (!algorithms || algorithms->size() % 2 != 0) return false;
            const auto authorities = r.vector(2, 0, 0xFFFF);
            return authorities && r.done() && items_fill(*authorities, 2, 0xFFFF);
        }
        case server_hello_done: return r.done();
        case certificate_verify: return r.skip(2) && r.vector(2, 0, 0xFFFF) && r.done();
        case client_key_exchange: return r.vector(1, 1, 0xFF) && r.done();
        default: return false;
    }
}

// The client's random, which sets one ClientHello apart from another: the 32 bytes after the
// version at the start of the hello's body (RFC 5246 §7.4.1.2).
using HelloRandom = std::array<std::uint8_t, 32>;
constexpr std::size_t hello_random_offset = 2;

// The random of a ClientHello fragment that starts the message and holds it; none otherwise.
std::optional<HelloRandom> client_hello_random(std::uint8_t type, std::size_t fragment_offset,
                                               std::span<const std::uint8_t> fragment) noexcept {
    if (type != client_hello || fragment_offset != 0 || fragment.size() < hello_random_offset + HelloRandom{}.size()) {
        return std::nullopt;
    }
    HelloRandom random{};
    std::copy_n(fragment.begin() + hello_random_offset, random.size(), random.begin());
    return random;
}

// What the server has made of the client's hellos so far.
struct HelloContext {
    // Whether we have answered a ClientHello: until then nothing else of the client's can be due.
    bool answered = false;
    // The random of the one answered, when its first fragment told it.
    const std::optional<HelloRandom>* answered_random = nullptr;
};

// Whether records from the peer may reach OpenSSL.
enum class Readability : std::uint8_t {
    Readable,
    Unreadable,
    // As the server, a ClientHello other than the one answered: it cannot replace it, and is
    // dropped like anything else unreadable.
    OtherHello,
};

// The body of an unprotected handshake record: whole message fragments back to back, each of a
// kind the peer sends in the clear, at a place in its sequence where the peer sends that kind,
// within its record and within the message it belongs to; a message whole in its fragment must
// also read as its kind. (A message in several fragments is read by OpenSSL alone, once whole.)
// As the server, until a ClientHello has been answered nothing but a ClientHello can come from
// the client (its later messages answer our flight), so any other message is out of its place
// even at its own sequence number; once one has been answered, a ClientHello with another random
// is not a retransmission of it and is refused too.
Readability read_clear_handshake_body(std::span<const std::uint8_t> body, DtlsRole role,
                                      const HelloContext& hellos) noexcept {
    if (body.empty()) return Readability::Unreadable;
    Readability verdict = Readability::Readable;
    while (!body.empty()) {
        if (body.size() < handshake_header_bytes) return Readability::Unreadable;
        const std::uint8_t type = body[0];
        const std::size_t message_length = u24(body.subspan(1));
        const std::size_t sequence = (std::size_t{body[4]} << 8) | body[5];
        const std::size_t fragment_offset = u24(body.subspan(6));
        const std::size_t fragment_length = u24(body.subspan(9));
        if (!peer_sends_in_clear(role, type) || !fits_sequence(role, type, sequence)) return Readability::Unreadable;
        if (role == DtlsRole::Server && !hellos.answered && type != client_hello) return Readability::Unreadable;
        if (fragment_length > body.size() - handshake_header_bytes || fragment_offset > message_length ||
            fragment_length > message_length - fragment_offset) {
            return Readability::Unreadable;
        }
        const auto fragment = body.subspan(handshake_header_bytes, fragment_length);
        if (fragment_length == message_length && !is_well_formed_message(type, fragment)) {
            return Readability::Unreadable;
        }
        if (role == DtlsRole::Server && hellos.answered && hellos.answered_random != nullptr &&
            *hellos.answered_random) {
            const auto random = client_hello_random(type, fragment_offset, fragment);
            if (random && *random != **hellos.answered_random) verdict = Readability::OtherHello;
        }
        body = body.subspan(handshake_header_bytes + fragment_length);
    }
    return verdict;
}

// What a record from the peer can be at this point of the association.
struct RecordContext {
    DtlsRole role = DtlsRole::Client;
    // The shortest protected record body the cipher in use can produce.
    std::size_t min_protected_body = 0;
    // Whether the peer can have its keys yet (see Endpoint::peer_may_protect): before, it can
    // neither change cipher nor protect a record.
    bool peer_may_protect = false;
    // As the server: the client's hellos so far.
    HelloContext hellos{};
};

// A datagram OpenSSL may read: whole DTLS records back to back, each one that can be valid from
// the peer at this point of an association without renegotiation (RFC 6347 §4.1.2.7 has invalid
// records discarded, and OpenSSL would end the association on many of them, or take them without
// a trace, instead):
// - a known content type and version (DTLS 1.0, which a ClientHello's record may carry, or 1.2);
// - epoch 0 (in the clear) or 1 (protected), the only ones a single handshake uses; in the clear,
//   one of the first record numbers (clear_record_numbers);
// - in the clear: a handshake record of message fragments as read_clear_handshake_body has them
//   (as the server, a ClientHello other than the one answered is told apart, to be counted), a
//   change-cipher-spec of its single byte 1 once the peer may have its keys, or a fatal alert or
//   close_notify (a warning never ends an association, RFC 5246 §7.2, and OpenSSL would count it
//   towards its limit of warnings); application data is never in the clear;
// - protected: once the peer may have its keys, at least `min_protected_body` long.
// Anything else (stray bytes that the demultiplexer took for DTLS, a forged record from the
// peer's address) never reaches OpenSSL.
Readability read_record_sequence(std::span<const std::uint8_t> datagram, const RecordContext& context) noexcept {
    constexpr auto unreadable = Readability::Unreadable;
    if (datagram.empty() || datagram.size() > max_datagram_bytes) return unreadable;
    Readability verdict = Readability::Readable;
    while (!datagram.empty()) {
        if (datagram.size() < record_header_bytes) return unreadable;
        const std::uint8_t type = datagram[0];
        if (type < change_cipher_spec_type || type > application_data_type) return unreadable;
        if (datagram[1] != 0xFE || (datagram[2] != 0xFF && datagram[2] != 0xFD)) return unreadable;
        const std::size_t epoch = (std::size_t{datagram[3]} << 8) | datagram[4];
        std::uint64_t number = 0;
        for (std::size_t i = 5; i < 11; ++i) number = (number << 8) | datagram[i];
        const std::size_t length = (std::size_t{datagram[11]} << 8) | datagram[12];
        if (epoch > 1 || (epoch == 0 && number >= clear_record_numbers) || length > max_record_body_bytes ||
            datagram.size() - record_header_bytes < length) {
            return unreadable;
        }
        const auto body = datagram.subspan(record_header_bytes, length);
        if (epoch == 1) {
            if (!context.peer_may_protect || length < context.min_protected_body) return unreadable;
        } else if (type == handshake_type) {
            const Readability handshake = read_clear_handshake_body(body, context.role, context.hellos);
            if (handshake == unreadable) return unreadable;
            if (handshake == Readability::OtherHello) verdict = handshake;
        } else if (type == change_cipher_spec_type) {
            if (!context.peer_may_protect || length != 1 || body[0] != 1) return unreadable;
        } else if (type == alert_type) {
            // Its level, then its description.
            if (length != 2 || (body[0] != fatal_level && !(body[0] == warning_level && body[1] == close_notify))) {
                return unreadable;
            }
        } else {
            return unreadable;
        }
        datagram = datagram.subspan(record_header_bytes + length);
    }
    return verdict;
}

// As the server, the random of the first ClientHello fragment among whole records we wrote or
// read; none when there is none. The records have been checked already.
std::optional<HelloRandom> first_client_hello_random(std::span<const std::uint8_t> records) noexcept {
    while (records.size() >= record_header_bytes) {
        const std::size_t length = (std::size_t{records[11]} << 8) | records[12];
        if (records.size() - record_header_bytes < length) return std::nullopt;
        if (records[0] == handshake_type && records[3] == 0 && records[4] == 0) {
            auto body = records.subspan(record_header_bytes, length);
            while (body.size() >= handshake_header_bytes) {
                const std::size_t fragment_length = u24(body.subspan(9));
                if (fragment_length > body.size() - handshake_header_bytes) break;
                const auto fragment = body.subspan(handshake_header_bytes, fragment_length);
                if (auto random = client_hello_random(body[0], u24(body.subspan(6)), fragment)) return random;
                body = body.subspan(handshake_header_bytes + fragment_length);
            }
        }
        records = records.subspan(record_header_bytes + length);
    }
    return std::nullopt;
}

// Whether records we wrote hold a change-cipher-spec.
bool holds_change_cipher_spec(std::span<const std::uint8_t> written) noexcept {
    while (written.size() >= record_header_bytes) {
        if (written[0] == change_cipher_spec_type) return true;
        const std::size_t length = (std::size_t{written[11]} << 8) | written[12];
        if (written.size() - record_header_bytes < length) return false;
        written = written.subspan(record_header_bytes + length);
    }
    return false;
}

std::string openssl_reason() {
    const unsigned long code = ERR_peek_last_error();
    ERR_clear_error();
    if (code == 0) return {};
    const char* reason = ERR_reason_error_string(code);
    return reason != nullptr ? std::string(reason) : fmt::format("OpenSSL error {:#x}", code);
}

DtlsError setup_error(std::string_view what) {
    std::string detail(what);
    if (const std::string reason = openssl_reason(); !reason.empty()) detail += fmt::format(" ({})", reason);
    return {.kind = DtlsError::Kind::Setup, .alert = 0, .detail = std::move(detail)};
}

std::optional<Sha256Digest> certificate_digest(const X509* certificate) noexcept {
    Sha256Digest digest{};
    unsigned int length = 0;
    if (certificate == nullptr || X509_digest(certificate, EVP_sha256(), digest.data(), &length) != 1 ||
        length != digest.size()) {
        return std::nullopt;
    }
    return digest;
}

int hex_value(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string format_sha256_fingerprint(const Sha256Digest& digest) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(digest.size() * 3 - 1);
    for (std::size_t i = 0; i < digest.size(); ++i) {
        if (i != 0) text.push_back(':');
        text.push_back(hex[digest[i] >> 4]);
        text.push_back(hex[digest[i] & 0x0F]);
    }
    return text;
}

std::optional<Sha256Digest> parse_sha256_fingerprint(std::string_view text) noexcept {
    Sha256Digest digest{};
    if (text.size() != digest.size() * 3 - 1) return std::nullopt;
    for (std::size_t i = 0; i < digest.size(); ++i) {
        const std::size_t at = i * 3;
        if (i != 0 && text[at - 1] != ':') return std::nullopt;
        const int high = hex_value(text[at]);
        const int low = hex_value(text[at + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        digest[i] = static_cast<std::uint8_t>((high << 4) | low);
    }
    return digest;
}

std::string DtlsError::to_string() const {
    std::string text;
    switch (kind) {
        case Kind::Setup: text = "DTLS setup failed"; break;
        case Kind::CloseNotify: text = "DTLS peer closed the connection (close_notify)"; break;
        case Kind::PeerAlert:
            // Said as what is known: an unprotected alert may come from anyone who can send from there.
            text = fmt::format("DTLS fatal alert {} ({}) arrived from the relay's address",
                               SSL_alert_desc_string_long(alert), alert);
            break;
        case Kind::FingerprintMismatch:
            text = "DTLS peer certificate does not match the expected SHA-256 fingerprint";
            break;
        case Kind::HandshakeFailed: text = "DTLS handshake failed"; break;
        case Kind::NoSrtpProfile: text = "DTLS handshake agreed on no SRTP protection profile"; break;
        case Kind::KeyExport: text = "DTLS-SRTP key export failed"; break;
        case Kind::Closed: text = "DTLS connection is closed"; break;
    }
    if (!detail.empty()) text += fmt::format(": {}", detail);
    return text + hello_note();
}

std::string DtlsError::hello_note() const {
    switch (hello) {
        case Hello::Unknown: break;
        case Hello::Refused:
            return "; the ClientHello refused came from the relay's address and may not be the relay's";
        case Hello::AnsweredAmongOthers:
            return fmt::format(
                "; the ClientHello answered came from the relay's address and may not be the relay's: {} other "
                "ClientHello{} came from there after it and {} dropped",
                other_hellos, other_hellos == 1 ? "" : "s", other_hellos == 1 ? "was" : "were");
    }
    return {};
}

// ---- certificate ----

DtlsCertificate::DtlsCertificate(x509_st* certificate, evp_pkey_st* key, const Sha256Digest& digest) noexcept
    : certificate_(certificate), key_(key), digest_(digest) {}

DtlsCertificate::DtlsCertificate(DtlsCertificate&& other) noexcept
    : certificate_(std::exchange(other.certificate_, nullptr)),
      key_(std::exchange(other.key_, nullptr)),
      digest_(other.digest_) {}

DtlsCertificate& DtlsCertificate::operator=(DtlsCertificate&& other) noexcept {
    if (this != &other) {
        X509_free(certificate_);
        EVP_PKEY_free(key_);
        certificate_ = std::exchange(other.certificate_, nullptr);
        key_ = std::exchange(other.key_, nullptr);
        digest_ = other.digest_;
    }
    return *this;
}

DtlsCertificate::~DtlsCertificate() {
    X509_free(certificate_);
    EVP_PKEY_free(key_);
}

util::Result<DtlsCertificate, DtlsError> DtlsCertificate::generate() {
    PkeyPtr key(EVP_EC_gen("P-256"));
    if (!key) return util::fail(setup_error("P-256 key generation failed"));
    X509Ptr certificate(X509_new());
    if (!certificate) return util::fail(setup_error("certificate allocation failed"));

    // A random positive 63-bit serial: peers may cache by issuer and serial.
    std::array<unsigned char, 8> serial_bytes{};
    if (RAND_bytes(serial_bytes.data(), static_cast<int>(serial_bytes.size())) != 1) {
        return util::fail(setup_error("random serial failed"));
    }
    serial_bytes[0] &= 0x7F;
    BnPtr serial(BN_bin2bn(serial_bytes.data(), static_cast<int>(serial_bytes.size()), nullptr));
    X509_NAME* name = X509_get_subject_name(certificate.get());
    // Valid from a day back so that a peer whose clock is behind ours still accepts it.
    constexpr long day_seconds = 24L * 60 * 60;
    const bool built =
        serial && BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(certificate.get())) != nullptr &&
        X509_set_version(certificate.get(), X509_VERSION_3) == 1 &&
        X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -day_seconds) != nullptr &&
        X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 30 * day_seconds) != nullptr &&
        X509_set_pubkey(certificate.get(), key.get()) == 1 && name != nullptr &&
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("tindervox"),
                                   -1, -1, 0) == 1 &&
        X509_set_issuer_name(certificate.get(), name) == 1 &&
        X509_sign(certificate.get(), key.get(), EVP_sha256()) > 0;
    if (!built) return util::fail(setup_error("self-signed certificate could not be made"));
    const std::optional<Sha256Digest> digest = certificate_digest(certificate.get());
    if (!digest) return util::fail(setup_error("certificate digest failed"));
    return DtlsCertificate(certificate.release(), key.release(), *digest);
}

// ---- transport ----

namespace {

// Everything the OpenSSL callbacks reach, at a fixed address for the transport's lifetime.
struct Endpoint {
    DtlsRole role = DtlsRole::Client;
    DtlsOptions options;
    Sha256Digest expected_peer_digest{};
    SslCtxPtr context;
    SslPtr ssl;

    DtlsState state = DtlsState::Handshaking;
    std::optional<DtlsError> failure;
    std::optional<SrtpProfile> profile;
    std::optional<Clock::time_point> deadline;
    std::uint64_t dropped = 0;
    // What OpenSSL did with input so far: datagrams it queued, data and alerts it read. A
    // datagram that moves none of it, once the association is established, was discarded.
    std::uint64_t effects = 0;
    // Whether the peer can have derived its keys, from what we sent: as the server, once we have
    // answered a hello (we ask for no cookie, so our first flight carries our key share); as the
    // client, once our change-cipher-spec is out (no resumption, so the server never changes
    // cipher first). Until then no change-cipher-spec or protected record of the peer's can be valid.
    bool peer_may_protect = false;

    // As the server: whether we have answered a ClientHello (written our first flight), the random
    // of the hello handed to OpenSSL last before that (the one answered), and the hellos with
    // another random dropped since.
    bool hello_answered = false;
    std::optional<HelloRandom> hello_random;
    std::uint64_t other_hellos = 0;

    // What the callbacks saw; each ends the association, so none is ever cleared.
    bool peer_close_notify = false;
    std::optional<std::uint8_t> peer_fatal_alert;
    bool fingerprint_mismatch = false;

    // The datagram OpenSSL may read during the current call; empty once read.
    std::span<const std::uint8_t> incoming;
    // Queued datagrams to send; the buffers keep their capacity for the next flights.
    std::vector<std::vector<std::uint8_t>> outgoing;
    std::size_t outgoing_head = 0;
    std::size_t outgoing_count = 0;
    // Application data has no use on a media connection; it is read here and discarded.
    std::array<std::uint8_t, 2048> discard{};

    void queue_datagram(const std::uint8_t* data, std::size_t size) {
        ++effects;
        if (role == DtlsRole::Server || holds_change_cipher_spec({data, size})) peer_may_protect = true;
        // Our first flight opens with the ServerHello; an alert alone answers nothing.
        if (role == DtlsRole::Server && size > 0 && data[0] == handshake_type) hello_answered = true;
        if (outgoing_head == outgoing_count) outgoing_head = outgoing_count = 0;
        if (outgoing_count == outgoing.size()) outgoing.emplace_back();
        outgoing[outgoing_count++].assign(data, data + size);
    }

    void fail(DtlsError error) {
        // A handshake that fails on what came in the clear says so when a ClientHello may be the
        // cause: nothing tells whose a hello is before the client's certificate.
        if (role == DtlsRole::Server && state == DtlsState::Handshaking) {
            if (!hello_answered && error.kind == DtlsError::Kind::HandshakeFailed) {
                error.hello = DtlsError::Hello::Refused;
            } else if (hello_answered && other_hellos > 0 &&
                       (error.kind == DtlsError::Kind::HandshakeFailed || error.kind == DtlsError::Kind::PeerAlert)) {
                error.hello = DtlsError::Hello::AnsweredAmongOthers;
                error.other_hellos = other_hellos;
            }
        }
        state = DtlsState::Failed;
        deadline.reset();
        failure = std::move(error);
    }

    // Why OpenSSL's last call failed, from what the callbacks saw.
    DtlsError failure_cause() {
        std::string reason = openssl_reason();
        if (peer_close_notify) return {.kind = DtlsError::Kind::CloseNotify, .alert = 0, .detail = {}};
        if (peer_fatal_alert) return {.kind = DtlsError::Kind::PeerAlert, .alert = *peer_fatal_alert, .detail = {}};
        if (fingerprint_mismatch) return {.kind = DtlsError::Kind::FingerprintMismatch, .alert = 0, .detail = {}};
        return {.kind = DtlsError::Kind::HandshakeFailed, .alert = 0, .detail = std::move(reason)};
    }

    void update_deadline(Clock::time_point now) noexcept {
        timeval left{};
        if (state == DtlsState::Handshaking && DTLSv1_get_timeout(ssl.get(), &left) == 1) {
            deadline = now + std::chrono::seconds(left.tv_sec) + std::chrono::microseconds(left.tv_usec);
        } else {
            deadline.reset();
        }
    }

    void finish_handshake() {
        const std::optional<Sha256Digest> digest = certificate_digest(SSL_get0_peer_certificate(ssl.get()));
        if (!digest || CRYPTO_memcmp(digest->data(), expected_peer_digest.data(), digest->size()) != 0) {
            fail({.kind = DtlsError::Kind::FingerprintMismatch, .alert = 0, .detail = {}});
            return;
        }
        const SRTP_PROTECTION_PROFILE* selected = SSL_get_selected_srtp_profile(ssl.get());
        profile = selected != nullptr ? srtp_profile_from_dtls_id(static_cast<std::uint16_t>(selected->id))
                                      : std::nullopt;
        if (!profile) {
            fail({.kind = DtlsError::Kind::NoSrtpProfile, .alert = 0, .detail = {}});
            return;
        }
        state = DtlsState::Established;
    }

    // The shortest protected record body the negotiated cipher can produce (explicit nonce and
    // tag). OpenSSL 3.0 takes a shorter one under a fresh sequence number for an internal error
    // and ends the association, so such records are dropped before it sees them. Before a cipher
    // is agreed no protected record is due; the GCM bound is the stricter.
    std::size_t min_protected_body() const noexcept {
        const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl.get());
        return cipher != nullptr && SSL_CIPHER_get_cipher_nid(cipher) == NID_chacha20_poly1305 ? 16 : 24;
    }

    // Whether OpenSSL, as the server, now reads the client's change-cipher-spec: once it has read
    // the client's certificate verify, the last message before it (we ask for a certificate). One
    // that comes earlier, from a reordered flight or from anyone at the client's address, OpenSSL
    // takes for an out-of-order record, and the handshake then stalls on the client's flight.
    bool change_cipher_due() const noexcept {
        return state == DtlsState::Handshaking && SSL_get_state(ssl.get()) == TLS_ST_SR_CERT_VRFY;
    }

    // Hands OpenSSL `records` (whole records of one datagram) and lets it run.
    void feed(std::span<const std::uint8_t> records, Clock::time_point now) {
        incoming = records;
        drive(now);
        incoming = {};
    }

    // Lets OpenSSL run on whatever input is at hand: the handshake while it lasts, then reads that
    // answer the peer's retransmissions and surface its alerts.
    void drive(Clock::time_point now) {
        ERR_clear_error();
        if (state == DtlsState::Handshaking) {
            const int done = SSL_do_handshake(ssl.get());
            if (done == 1) {
                finish_handshake();
            } else if (SSL_get_error(ssl.get(), done) != SSL_ERROR_WANT_READ) {
                fail(failure_cause());
            }
        }
        while (state == DtlsState::Established) {
            const int read = SSL_read(ssl.get(), discard.data(), static_cast<int>(discard.size()));
            if (read > 0) {
                ++effects;
                continue;
            }
            const int error = SSL_get_error(ssl.get(), read);
            if (error == SSL_ERROR_WANT_READ) break;
            if (error == SSL_ERROR_ZERO_RETURN) {
                fail({.kind = DtlsError::Kind::CloseNotify, .alert = 0, .detail = {}});
            } else {
                fail(failure_cause());
            }
        }
        ERR_clear_error();
        update_deadline(now);
    }
};

Endpoint* state_of(BIO* bio) noexcept { return static_cast<Endpoint*>(BIO_get_data(bio)); }
Endpoint* state_of(const SSL* ssl) noexcept { return static_cast<Endpoint*>(SSL_get_app_data(ssl)); }

int bio_write(BIO* bio, const char* data, int size) {
    BIO_clear_retry_flags(bio);
    if (size < 0) return -1;
    Endpoint* state = state_of(bio);
    try {
        state->queue_datagram(reinterpret_cast<const std::uint8_t*>(data), static_cast<std::size_t>(size));
    } catch (...) {
        return -1;
    }
    return size;
}

int bio_read(BIO* bio, char* out, int capacity) {
    BIO_clear_retry_flags(bio);
    Endpoint* state = state_of(bio);
    const std::span<const std::uint8_t> datagram = std::exchange(state->incoming, {});
    // A datagram is read whole or not at all; one larger than OpenSSL's buffer cannot be a record
    // it would accept.
    if (datagram.empty() || capacity < 0 || datagram.size() > static_cast<std::size_t>(capacity)) {
        BIO_set_retry_read(bio);
        return -1;
    }
    std::memcpy(out, datagram.data(), datagram.size());
    return static_cast<int>(datagram.size());
}

long bio_ctrl(BIO*, int command, long, void*) {
    switch (command) {
        // Writes are complete when they return: nothing is ever pending.
        case BIO_CTRL_FLUSH: return 1;
        case BIO_CTRL_PENDING:
        case BIO_CTRL_WPENDING: return 0;
        // The MTU is set explicitly; no IP or UDP header counts against it here.
        case BIO_CTRL_DGRAM_QUERY_MTU:
        case BIO_CTRL_DGRAM_GET_MTU_OVERHEAD: return 0;
        default: return 0;
    }
}

int bio_create(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
}

const BIO_METHOD* datagram_bio_method() {
    static const BIO_METHOD* method = [] {
        BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tindervox datagram");
        if (made == nullptr) return static_cast<BIO_METHOD*>(nullptr);
        BIO_meth_set_write(made, bio_write);
        BIO_meth_set_read(made, bio_read);
        BIO_meth_set_ctrl(made, bio_ctrl);
        BIO_meth_set_create(made, bio_create);
        return made;
    }();
    return method;
}

// Accepts the peer's self-signed certificate exactly when its digest is the one signalled.
int verify_peer(X509_STORE_CTX* store, void* arg) {
    Endpoint* state = static_cast<Endpoint*>(arg);
    const std::optional<Sha256Digest> digest = certificate_digest(X509_STORE_CTX_get0_cert(store));
    if (digest && CRYPTO_memcmp(digest->data(), state->expected_peer_digest.data(), digest->size()) == 0) {
        return 1;
    }
    state->fingerprint_mismatch = true;
    X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
    return 0;
}

void on_alert(const SSL* ssl, int where, int value) {
    // SSL_CB_READ_ALERT is two bits, one of which our own alerts carry too.
    if ((where & SSL_CB_READ_ALERT) != SSL_CB_READ_ALERT) return;
    Endpoint* state = state_of(ssl);
    ++state->effects;
    const auto description = static_cast<std::uint8_t>(value & 0xFF);
    if (description == SSL_AD_CLOSE_NOTIFY) {
        state->peer_close_notify = true;
    } else if ((value >> 8) == SSL3_AL_FATAL) {
        state->peer_fatal_alert = description;
    }
}

unsigned int retransmit_timeout(SSL* ssl, unsigned int previous_us) {
    if (previous_us == 0) {
        const auto initial = std::chrono::duration_cast<std::chrono::microseconds>(
            state_of(ssl)->options.initial_retransmit_timeout);
        return static_cast<unsigned int>(std::clamp<std::int64_t>(initial.count(), 1, max_retransmit_timeout_us));
    }
    return std::min(previous_us * 2U, max_retransmit_timeout_us);
}

}  // namespace

struct DtlsTransport::State : Endpoint {};

util::Result<DtlsTransport, DtlsError> DtlsTransport::create(const DtlsCertificate& certificate, DtlsRole role,
                                                             const Sha256Digest& expected_peer_digest,
                                                             const DtlsOptions& options) {
    if (certificate.certificate_ == nullptr || certificate.key_ == nullptr) {
        return util::fail(DtlsError{.kind = DtlsError::Kind::Setup, .alert = 0, .detail = "no certificate"});
    }
    const BIO_METHOD* method = datagram_bio_method();
    if (method == nullptr) return util::fail(setup_error("datagram BIO"));

    auto state = std::make_unique<State>();
    Endpoint* endpoint = state.get();
    state->role = role;
    state->options = options;
    state->expected_peer_digest = expected_peer_digest;

    ERR_clear_error();
    state->context.reset(SSL_CTX_new(DTLS_method()));
    SSL_CTX* context = state->context.get();
    if (context == nullptr) return util::fail(setup_error("SSL_CTX_new"));
    // SSL_CTX_set_tlsext_use_srtp returns 0 on success.
    const bool configured =
        SSL_CTX_set_min_proto_version(context, DTLS1_2_VERSION) == 1 &&
        SSL_CTX_set_max_proto_version(context, DTLS1_2_VERSION) == 1 &&
        SSL_CTX_set_cipher_list(context, cipher_list) == 1 &&
        SSL_CTX_set_tlsext_use_srtp(context, srtp_profiles) == 0 &&
        SSL_CTX_use_certificate(context, certificate.certificate_) == 1 &&
        SSL_CTX_use_PrivateKey(context, certificate.key_) == 1 && SSL_CTX_check_private_key(context) == 1;
    if (!configured) return util::fail(setup_error("DTLS context configuration"));
    // Each association is new: no resumption (it would skip the certificate check), no renegotiation.
    SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_options(context, SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_QUERY_MTU);
    SSL_CTX_set_read_ahead(context, 1);
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    SSL_CTX_set_cert_verify_callback(context, verify_peer, endpoint);

    state->ssl.reset(SSL_new(context));
    SSL* ssl = state->ssl.get();
    if (ssl == nullptr) return util::fail(setup_error("SSL_new"));
    BIO* bio = BIO_new(method);
    if (bio == nullptr) return util::fail(setup_error("BIO_new"));
    BIO_set_data(bio, endpoint);
    // One BIO reads and writes; the SSL owns it.
    SSL_set_bio(ssl, bio, bio);
    SSL_set_app_data(ssl, endpoint);
    SSL_set_info_callback(ssl, on_alert);
    DTLS_set_timer_cb(ssl, retransmit_timeout);
    if (SSL_set_mtu(ssl, static_cast<long>(options.mtu)) <= 0) return util::fail(setup_error("MTU too small"));
    if (role == DtlsRole::Client) {
        SSL_set_connect_state(ssl);
    } else {
        SSL_set_accept_state(ssl);
    }
    ERR_clear_error();
    return DtlsTransport(std::move(state));
}

DtlsTransport::DtlsTransport(std::unique_ptr<State> state) noexcept : state_(std::move(state)) {}
DtlsTransport::DtlsTransport(DtlsTransport&&) noexcept = default;
DtlsTransport& DtlsTransport::operator=(DtlsTransport&&) noexcept = default;
DtlsTransport::~DtlsTransport() = default;

DtlsRole DtlsTransport::role() const noexcept { return state_->role; }
DtlsState DtlsTransport::state() const noexcept { return state_->state; }
std::uint64_t DtlsTransport::datagrams_dropped() const noexcept { return state_->dropped; }
std::optional<SrtpProfile> DtlsTransport::srtp_profile() const noexcept { return state_->profile; }
std::optional<Clock::time_point> DtlsTransport::poll_timeout() const noexcept { return state_->deadline; }

std::string DtlsTransport::hello_note() const {
    const State& s = *state_;
    if (s.role != DtlsRole::Server || s.state != DtlsState::Handshaking || !s.hello_answered || s.other_hellos == 0) {
        return {};
    }
    DtlsError doubt{.kind = DtlsError::Kind::HandshakeFailed, .alert = 0, .detail = {}};
    doubt.hello = DtlsError::Hello::AnsweredAmongOthers;
    doubt.other_hellos = s.other_hellos;
    return doubt.hello_note();
}

void DtlsTransport::start(Clock::time_point now) {
    State& s = *state_;
    if (s.state != DtlsState::Handshaking || SSL_get_state(s.ssl.get()) != TLS_ST_BEFORE) return;
    s.drive(now);
}

util::Result<DtlsReceive, DtlsError> DtlsTransport::handle_datagram(std::span<const std::uint8_t> datagram,
                                                                    Clock::time_point now) {
    State& s = *state_;
    if (s.failure) return util::fail(*s.failure);
    if (s.state == DtlsState::Closed) {
        return util::fail(DtlsError{.kind = DtlsError::Kind::Closed, .alert = 0, .detail = {}});
    }
    const RecordContext context{.role = s.role,
                                .min_protected_body = s.min_protected_body(),
                                .peer_may_protect = s.peer_may_protect,
                                .hellos = {.answered = s.hello_answered, .answered_random = &s.hello_random}};
    const Readability readability = read_record_sequence(datagram, context);
    if (readability != Readability::Readable) {
        if (readability == Readability::OtherHello) ++s.other_hellos;
        ++s.dropped;
        return DtlsReceive::Dropped;
    }
    if (s.role == DtlsRole::Server && !s.hello_answered) {
        if (auto random = first_client_hello_random(datagram)) s.hello_random = random;
    }
    const bool established = s.state == DtlsState::Established;
    const std::uint64_t effects = s.effects;
    // As the server, the client's change-cipher-spec is read only once its certificate verify has
    // been (see Endpoint::change_cipher_due): OpenSSL is handed the records before each one first,
    // and the change-cipher-spec itself only if it is due by then.
    bool fed = false;
    std::size_t start = 0;
    for (std::size_t at = 0; at < datagram.size() && !s.failure;) {
        const std::size_t next = at + record_header_bytes + ((std::size_t{datagram[at + 11]} << 8) | datagram[at + 12]);
        if (s.role == DtlsRole::Server && datagram[at] == change_cipher_spec_type) {
            if (at > start) {
                s.feed(datagram.subspan(start, at - start), now);
                fed = true;
            }
            start = s.change_cipher_due() ? at : next;
        }
        at = next;
    }
    if (!s.failure && start < datagram.size()) {
        s.feed(datagram.subspan(start), now);
        fed = true;
    }
    if (s.failure) return util::fail(*s.failure);
    if (!fed) {
        ++s.dropped;
        return DtlsReceive::Dropped;
    }
    // Records OpenSSL reads and discards without a word (a failed authentication, a replay, a
    // stale epoch) leave no trace once the association is up. During the handshake a record may
    // also be kept for later without any answer, so only then is nothing told from silence.
    if (established && s.state == DtlsState::Established && s.effects == effects) {
        ++s.dropped;
        return DtlsReceive::Dropped;
    }
    return DtlsReceive::Processed;
}

std::optional<std::span<const std::uint8_t>> DtlsTransport::poll_transmit() noexcept {
    State& s = *state_;
    if (s.outgoing_head == s.outgoing_count) return std::nullopt;
    const std::vector<std::uint8_t>& datagram = s.outgoing[s.outgoing_head++];
    return std::span<const std::uint8_t>(datagram);
}

util::Result<void, DtlsError> DtlsTransport::handle_timeout(Clock::time_point now) {
    State& s = *state_;
    if (s.failure) return util::fail(*s.failure);
    if (s.state != DtlsState::Handshaking) return {};
    ERR_clear_error();
    if (DTLSv1_handle_timeout(s.ssl.get()) < 0) {
        s.fail(s.failure_cause());
        return util::fail(*s.failure);
    }
    ERR_clear_error();
    s.update_deadline(now);
    return {};
}

util::Result<SrtpKeyPair, DtlsError> DtlsTransport::export_srtp_keys() const {
    const State& s = *state_;
    if (!s.profile || s.state == DtlsState::Failed) {
        return util::fail(DtlsError{.kind = DtlsError::Kind::KeyExport, .alert = 0,
                                    .detail = "the handshake has not completed"});
    }
    std::array<std::uint8_t, dtls_srtp_keying_material_bytes(SrtpProfile::Aes128CmHmacSha1_80)> material{};
    const std::size_t size = dtls_srtp_keying_material_bytes(*s.profile);
    ERR_clear_error();
    const bool exported = SSL_export_keying_material(s.ssl.get(), material.data(), size, srtp_exporter_label,
                                                     sizeof srtp_exporter_label - 1, nullptr, 0, 0) == 1;
    if (!exported) {
        util::secure_wipe(material.data(), material.size());
        return util::fail(DtlsError{.kind = DtlsError::Kind::KeyExport, .alert = 0, .detail = openssl_reason()});
    }
    auto keys = srtp_keys_from_dtls(*s.profile, std::span(material.data(), size), s.role);
    util::secure_wipe(material.data(), material.size());
    if (!keys) {
        return util::fail(
            DtlsError{.kind = DtlsError::Kind::KeyExport, .alert = 0, .detail = std::string(to_string(keys.error()))});
    }
    return std::move(*keys);
}

void DtlsTransport::close(Clock::time_point) {
    State& s = *state_;
    if (s.state == DtlsState::Failed || s.state == DtlsState::Closed) return;
    // close_notify only means something once the association exists; a handshake is just abandoned.
    if (s.state == DtlsState::Established) {
        ERR_clear_error();
        SSL_shutdown(s.ssl.get());
        ERR_clear_error();
    }
    s.state = DtlsState::Closed;
    s.deadline.reset();
}

}  // namespace tindervox_relay::rtc
