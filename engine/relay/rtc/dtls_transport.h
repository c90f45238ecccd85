// The DTLS 1.2 endpoint of a media connection, sans IO: datagrams and the clock come from the
// caller, datagrams to send are polled. It authenticates the peer by the SHA-256 fingerprint the
// signalling carried, negotiates a DTLS-SRTP profile and exports the SRTP master keys.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "engine/relay/rtc/socket_io.h"
#include "engine/relay/rtc/srtp_session.h"
#include "engine/util/result.h"

// OpenSSL's types, kept opaque here so that only the implementation includes its headers.
struct x509_st;
struct evp_pkey_st;

namespace tindervox_relay::rtc {

// A SHA-256 certificate digest, as compared during the handshake.
using Sha256Digest = std::array<std::uint8_t, 32>;

// "AB:CD:..." (upper-case hex pairs joined by colons), the form an SDP a=fingerprint carries.
[[nodiscard]] std::string format_sha256_fingerprint(const Sha256Digest& digest);
// Reads the form above, hex in either case; nothing unless it is exactly 32 colon-joined pairs.
[[nodiscard]] std::optional<Sha256Digest> parse_sha256_fingerprint(std::string_view text) noexcept;

struct DtlsError {
    enum class Kind : std::uint8_t {
        // The certificate or the OpenSSL context could not be made.
        Setup,
        // The peer closed the association in order.
        CloseNotify,
        // A fatal alert arrived (`alert` holds its description): from the peer, or, unprotected
        // during the handshake, from whoever sends from the peer's address.
        PeerAlert,
        // The peer's certificate digest differs from the expected fingerprint.
        FingerprintMismatch,
        // The handshake failed on our side (the peer sent something we refuse).
        HandshakeFailed,
        // The handshake did not agree on one of our SRTP profiles.
        NoSrtpProfile,
        // Keys asked for before the handshake completed, or their export failed.
        KeyExport,
        // Called after the association ended.
        Closed,
    };

    // As the server, what a failed handshake may owe to a ClientHello that nothing authenticates
    // before the client's certificate: anyone who can send from the peer's address may have sent it.
    enum class Hello : std::uint8_t {
        // Nothing to say about one.
        Unknown,
        // We refused the ClientHello we read (HandshakeFailed before answering it).
        Refused,
        // We answered one, and others with another random came after it (`other_hellos`).
        AnsweredAmongOthers,
    };

    Kind kind = Kind::HandshakeFailed;
    // The TLS alert description for PeerAlert; 0 otherwise.
    std::uint8_t alert = 0;
    // OpenSSL's reason, where it gave one; empty otherwise.
    std::string detail;
    Hello hello = Hello::Unknown;
    // ClientHellos other than the one answered, dropped: they cannot replace it.
    std::uint64_t other_hellos = 0;

    [[nodiscard]] std::string to_string() const;
    // What `hello` says, as the end of to_string(): "; the ClientHello ..."; empty for Unknown.
    [[nodiscard]] std::string hello_note() const;
    friend bool operator==(const DtlsError&, const DtlsError&) = default;
};

// A self-signed P-256 certificate and its private key, made afresh for each connection; the key
// never leaves the process and is released (and cleared by OpenSSL) with the last holder. Move-only.
class DtlsCertificate {
public:
    [[nodiscard]] static tindervox::util::Result<DtlsCertificate, DtlsError> generate();

    DtlsCertificate(DtlsCertificate&&) noexcept;
    DtlsCertificate& operator=(DtlsCertificate&&) noexcept;
    DtlsCertificate(const DtlsCertificate&) = delete;
    DtlsCertificate& operator=(const DtlsCertificate&) = delete;
    ~DtlsCertificate();

    [[nodiscard]] const Sha256Digest& digest_sha256() const noexcept { return digest_; }
    // For the offer's a=fingerprint:sha-256.
    [[nodiscard]] std::string fingerprint_sha256() const { return format_sha256_fingerprint(digest_); }

private:
    friend class DtlsTransport;
    DtlsCertificate(x509_st* certificate, evp_pkey_st* key, const Sha256Digest& digest) noexcept;

    x509_st* certificate_ = nullptr;
    evp_pkey_st* key_ = nullptr;
    Sha256Digest digest_{};
};

enum class DtlsState : std::uint8_t { Handshaking, Established, Closed, Failed };

// What became of one incoming datagram.
enum class DtlsReceive : std::uint8_t {
    // Handed to the DTLS state machine.
    Processed,
    // Ignored, and counted in datagrams_dropped(): not a sequence of records that can be valid
    // (see handle_datagram), or, once established, records OpenSSL read and discarded without
    // any effect (a failed authentication, a replay, a stale epoch).
    Dropped,
};

struct DtlsOptions {
    // The first retransmission timeout of a flight; each further one doubles it.
    std::chrono::milliseconds initial_retransmit_timeout{250};
    // The largest datagram the handshake writes (the record fragments fit inside).
    std::size_t mtu = 1200;
};

// One side of a DTLS association. Owned by one thread; allocates nothing per datagram once its
// outgoing buffers have grown to the flight sizes. Move-only.
class DtlsTransport {
public:
    // `expected_peer_digest` is the SHA-256 fingerprint the peer announced: the handshake fails
    // unless its certificate has exactly that digest. The context keeps its own reference to the
    // certificate.
    [[nodiscard]] static tindervox::util::Result<DtlsTransport, DtlsError> create(
        const DtlsCertificate& certificate, DtlsRole role, const Sha256Digest& expected_peer_digest,
        const DtlsOptions& options = {});

    DtlsTransport(DtlsTransport&&) noexcept;
    DtlsTransport& operator=(DtlsTransport&&) noexcept;
    DtlsTransport(const DtlsTransport&) = delete;
    DtlsTransport& operator=(const DtlsTransport&) = delete;
    ~DtlsTransport();

    [[nodiscard]] DtlsRole role() const noexcept;
    [[nodiscard]] DtlsState state() const noexcept;
    [[nodiscard]] bool is_established() const noexcept { return state() == DtlsState::Established; }

    // Starts the handshake: the client queues its ClientHello, the server waits for one. Calling
    // it again does nothing.
    void start(Clock::time_point now);

    // One datagram from the peer (the caller has checked where it came from). Fails only when the
    // association ends: a close-notify or fatal alert from the peer, or a handshake we refuse
    // (a wrong fingerprint among them); after that every call returns the same error. Anything
    // that cannot be valid from the peer at this point is dropped, not an error: OpenSSL sees only
    // whole records of a known type and version at epoch 1, or at epoch 0 under one of the peer's
    // first record numbers (one far ahead would leave the peer's own records behind the replay
    // window), whose lengths agree with the datagram; handshake records whose message fragments
    // agree with their headers, are of kinds
    // the peer sends in the clear, at the places in its message sequence where it sends them, and,
    // when whole, read as their kind; as the server, nothing but a ClientHello until one has been
    // answered, and then no ClientHello with another random (the one answered stays: a later one
    // is no more surely the peer's); fatal alerts and close-notify (a warning alert never ends an
    // association); change-cipher-specs of their exact form and protected records only once the
    // peer can have its keys; no application data in the clear. As the server, a change-cipher-spec
    // reaches OpenSSL only once it has read the client's certificate verify (records before it in
    // the same datagram go first); an earlier one is dropped. What OpenSSL then discards without
    // effect once established is dropped too.
    [[nodiscard]] tindervox::util::Result<DtlsReceive, DtlsError> handle_datagram(
        std::span<const std::uint8_t> datagram, Clock::time_point now);

    // The next datagram to send, valid until the next call on this transport; nothing when none is
    // queued. Alerts we send on failure or close come out here too.
    [[nodiscard]] std::optional<std::span<const std::uint8_t>> poll_transmit() noexcept;

    // When handle_timeout is next due, on the caller's clock; nothing while no flight awaits an answer.
    [[nodiscard]] std::optional<Clock::time_point> poll_timeout() const noexcept;
    // Retransmits the last flight once its timeout has passed (OpenSSL keeps the timer, measured
    // on its own clock; poll_timeout reports it on the caller's). Fails when the handshake gives up.
    [[nodiscard]] tindervox::util::Result<void, DtlsError> handle_timeout(Clock::time_point now);

    // The negotiated profile's keys, split by our role: `local` protects what we send, `remote`
    // checks what the peer sends. Only once established; may be asked more than once.
    [[nodiscard]] tindervox::util::Result<SrtpKeyPair, DtlsError> export_srtp_keys() const;
    [[nodiscard]] std::optional<SrtpProfile> srtp_profile() const noexcept;

    // Queues our close-notify; the association is Closed from then on.
    void close(Clock::time_point now);

    // As the server, what a handshake given up before it completed (at a deadline) owes to the
    // client's hellos, as a failure says it (DtlsError::hello_note): that the hello answered may not
    // be the peer's, once others were dropped after it. Empty otherwise. (A hello refused fails the
    // handshake at once.)
    [[nodiscard]] std::string hello_note() const;

    // Datagrams handle_datagram dropped.
    [[nodiscard]] std::uint64_t datagrams_dropped() const noexcept;

private:
    struct State;
    explicit DtlsTransport(std::unique_ptr<State> state) noexcept;

    std::unique_ptr<State> state_;
};

}  // namespace tindervox_relay::rtc

template <>
struct fmt::formatter<tindervox_relay::rtc::DtlsError>
    : tindervox::util::DisplayFormatter<tindervox_relay::rtc::DtlsError> {};
