// The DTLS endpoint against a plain OpenSSL DTLS peer over memory BIOs: both roles complete and
// derive the same SRTP keys under each profile; a wrong fingerprint, a refused certificate, a peer
// without SRTP or without a certificate each end the handshake with their own error; close-notify
// is told apart from a fatal alert; a lost flight is sent again; unreadable datagrams, records that
// cannot be valid during the handshake and records discarded after it are dropped and counted.
#include "engine/relay/rtc/dtls_transport.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/alloc_counter.h"

namespace tindervox_relay::rtc {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct PeerSslCtxFree {
    void operator()(SSL_CTX* context) const noexcept { SSL_CTX_free(context); }
};
struct PeerSslFree {
    void operator()(SSL* ssl) const noexcept { SSL_free(ssl); }
};
struct PeerX509Free {
    void operator()(X509* certificate) const noexcept { X509_free(certificate); }
};
struct PeerPkeyFree {
    void operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }
};

struct DtlsPeerOptions {
    DtlsRole role = DtlsRole::Server;
    // Empty: the peer does not negotiate SRTP at all.
    std::string srtp_profiles = "SRTP_AEAD_AES_128_GCM:SRTP_AES128_CM_SHA1_80";
    bool rsa_certificate = false;
    bool with_certificate = true;
    bool refuse_our_certificate = false;
    // Empty: OpenSSL's default list.
    std::string ciphers = {};
};

// A DTLS endpoint written the plain way: an OpenSSL SSL object between two memory BIOs.
class PlainDtlsPeer {
public:
    explicit PlainDtlsPeer(DtlsPeerOptions options) : options_(std::move(options)) {
        context_.reset(SSL_CTX_new(DTLS_method()));
        SSL_CTX* context = context_.get();
        if (options_.with_certificate) {
            key_.reset(options_.rsa_certificate ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256"));
            certificate_.reset(X509_new());
            X509* certificate = certificate_.get();
            ASN1_INTEGER_set(X509_get_serialNumber(certificate), 7);
            X509_gmtime_adj(X509_getm_notBefore(certificate), 0);
            X509_gmtime_adj(X509_getm_notAfter(certificate), 3600);
            X509_set_pubkey(certificate, key_.get());
            X509_NAME* name = X509_get_subject_name(certificate);
            X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("peer"), -1,
                                       -1, 0);
            X509_set_issuer_name(certificate, name);
            X509_sign(certificate, key_.get(), EVP_sha256());
            SSL_CTX_use_certificate(context, certificate);
            SSL_CTX_use_PrivateKey(context, key_.get());
        }
        if (!options_.srtp_profiles.empty()) SSL_CTX_set_tlsext_use_srtp(context, options_.srtp_profiles.c_str());
        if (!options_.ciphers.empty()) SSL_CTX_set_cipher_list(context, options_.ciphers.c_str());
        SSL_CTX_set_options(context, SSL_OP_NO_QUERY_MTU);
        SSL_CTX_set_verify(context, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
        SSL_CTX_set_cert_verify_callback(context, &PlainDtlsPeer::verify, this);

        ssl_.reset(SSL_new(context));
        BIO* in = BIO_new(BIO_s_mem());
        BIO* out = BIO_new(BIO_s_mem());
        BIO_set_mem_eof_return(in, -1);
        BIO_set_mem_eof_return(out, -1);
        SSL_set_bio(ssl_.get(), in, out);
        in_ = in;
        out_ = out;
        SSL_set_mtu(ssl_.get(), 1200);
        SSL_set_app_data(ssl_.get(), this);
        SSL_set_info_callback(ssl_.get(), &PlainDtlsPeer::on_info);
        if (options_.role == DtlsRole::Client) {
            SSL_set_connect_state(ssl_.get());
        } else {
            SSL_set_accept_state(ssl_.get());
        }
    }

    Sha256Digest digest() const {
        Sha256Digest digest{};
        unsigned int length = 0;
        if (certificate_) X509_digest(certificate_.get(), EVP_sha256(), digest.data(), &length);
        return digest;
    }

    void receive(std::span<const std::uint8_t> datagram) {
        BIO_write(in_, datagram.data(), static_cast<int>(datagram.size()));
    }

    // Runs the handshake, or reads once it is done; what it wrote is in take_output().
    void step() {
        if (failed_ || closed_by_us_) return;
        ERR_clear_error();
        if (!established_) {
            const int done = SSL_do_handshake(ssl_.get());
            if (done == 1) {
                established_ = true;
            } else if (SSL_get_error(ssl_.get(), done) != SSL_ERROR_WANT_READ) {
                failed_ = true;
            }
        }
        while (established_ && !failed_) {
            std::array<unsigned char, 2048> data{};
            const int read = SSL_read(ssl_.get(), data.data(), static_cast<int>(data.size()));
            if (read > 0) continue;
            const int error = SSL_get_error(ssl_.get(), read);
            if (error == SSL_ERROR_ZERO_RETURN) saw_close_notify_ = true;
            if (error != SSL_ERROR_WANT_READ) failed_ = true;
            break;
        }
        ERR_clear_error();
    }

    Bytes take_output() {
        Bytes bytes(static_cast<std::size_t>(BIO_ctrl_pending(out_)));
        if (!bytes.empty()) BIO_read(out_, bytes.data(), static_cast<int>(bytes.size()));
        return bytes;
    }

    // Waits for the peer's retransmission timer and lets it send its last flight again.
    void retransmit_when_due() {
        timeval left{};
        ASSERT_EQ(DTLSv1_get_timeout(ssl_.get(), &left), 1);
        std::this_thread::sleep_for(std::chrono::seconds(left.tv_sec) + std::chrono::microseconds(left.tv_usec) +
                                    std::chrono::milliseconds(5));
        ASSERT_GT(DTLSv1_handle_timeout(ssl_.get()), 0);
    }

    void close() {
        SSL_shutdown(ssl_.get());
        closed_by_us_ = true;
    }

    // Application data, once established: one protected record in take_output().
    void send(std::string_view data) {
        ASSERT_GT(SSL_write(ssl_.get(), data.data(), static_cast<int>(data.size())), 0);
    }

    // The keys as the peer splits them: its `local` is our `remote` and the other way round.
    SrtpKeyPair keys() const {
        const SRTP_PROTECTION_PROFILE* selected = SSL_get_selected_srtp_profile(ssl_.get());
        EXPECT_NE(selected, nullptr);
        const SrtpProfile profile = *srtp_profile_from_dtls_id(static_cast<std::uint16_t>(selected->id));
        Bytes material(dtls_srtp_keying_material_bytes(profile));
        EXPECT_EQ(SSL_export_keying_material(ssl_.get(), material.data(), material.size(), "EXTRACTOR-dtls_srtp", 19,
                                             nullptr, 0, 0),
                  1);
        return *srtp_keys_from_dtls(profile, material, options_.role);
    }

    bool established() const { return established_; }
    bool failed() const { return failed_; }
    bool saw_close_notify() const { return saw_close_notify_; }
    std::optional<int> fatal_alert_seen() const { return fatal_alert_seen_; }
    const std::optional<Sha256Digest>& our_digest_seen() const { return our_digest_seen_; }
    std::optional<std::string> our_key_group() const { return our_key_group_; }

private:
    static int verify(X509_STORE_CTX* store, void* arg) {
        auto* peer = static_cast<PlainDtlsPeer*>(arg);
        X509* certificate = X509_STORE_CTX_get0_cert(store);
        Sha256Digest digest{};
        unsigned int length = 0;
        X509_digest(certificate, EVP_sha256(), digest.data(), &length);
        peer->our_digest_seen_ = digest;
        std::array<char, 64> group{};
        if (EVP_PKEY_get_group_name(X509_get0_pubkey(certificate), group.data(), group.size(), nullptr) == 1) {
            peer->our_key_group_ = group.data();
        }
        return peer->options_.refuse_our_certificate ? 0 : 1;
    }

    static void on_info(const SSL* ssl, int where, int value) {
        if ((where & SSL_CB_READ_ALERT) == SSL_CB_READ_ALERT && (value >> 8) == SSL3_AL_FATAL) {
            static_cast<PlainDtlsPeer*>(SSL_get_app_data(ssl))->fatal_alert_seen_ = value & 0xFF;
        }
    }

    DtlsPeerOptions options_;
    std::unique_ptr<SSL_CTX, PeerSslCtxFree> context_;
    std::unique_ptr<EVP_PKEY, PeerPkeyFree> key_;
    std::unique_ptr<X509, PeerX509Free> certificate_;
    std::unique_ptr<SSL, PeerSslFree> ssl_;
    BIO* in_ = nullptr;
    BIO* out_ = nullptr;
    bool established_ = false;
    bool failed_ = false;
    bool closed_by_us_ = false;
    bool saw_close_notify_ = false;
    std::optional<int> fatal_alert_seen_;
    std::optional<Sha256Digest> our_digest_seen_;
    std::optional<std::string> our_key_group_;
};

DtlsRole dtls_peer_role(DtlsRole role) { return role == DtlsRole::Client ? DtlsRole::Server : DtlsRole::Client; }

// Our endpoint and a plain peer of the opposite role, and the wire between them.
struct DtlsPair {
    explicit DtlsPair(DtlsRole our_role, DtlsPeerOptions peer_options = {},
                      std::optional<Sha256Digest> expected = std::nullopt, DtlsOptions options = {})
        : peer((peer_options.role = dtls_peer_role(our_role), std::move(peer_options))),
          certificate(DtlsCertificate::generate().value()),
          ours(DtlsTransport::create(certificate, our_role, expected.value_or(peer.digest()), options).value()) {}

    // Carries every queued datagram both ways until neither side has anything more to say.
    void exchange(Clock::time_point now = Clock::now()) {
        for (int round = 0; round < 32; ++round) {
            bool moved = false;
            while (auto datagram = ours.poll_transmit()) {
                ++sent_by_us;
                peer.receive(*datagram);
                moved = true;
            }
            peer.step();
            const Bytes reply = peer.take_output();
            if (!reply.empty()) {
                moved = true;
                auto received = ours.handle_datagram(reply, now);
                if (!received) last_error = received.error();
            }
            if (!moved) return;
        }
        ADD_FAILURE() << "the exchange did not settle";
    }

    // How many datagrams it carried.
    int deliver_our_flight() {
        int delivered = 0;
        while (auto datagram = ours.poll_transmit()) {
            ++sent_by_us;
            ++delivered;
            peer.receive(*datagram);
        }
        return delivered;
    }

    void deliver_peer_flight(Clock::time_point now = Clock::now()) {
        peer.step();
        const Bytes flight = peer.take_output();
        ASSERT_FALSE(flight.empty());
        auto received = ours.handle_datagram(flight, now);
        ASSERT_TRUE(received.has_value()) << received.error().to_string();
    }

    // Our queued datagrams, thrown away as a lossy path would.
    int lose_our_datagrams() {
        int lost = 0;
        while (ours.poll_transmit()) ++lost;
        return lost;
    }

    PlainDtlsPeer peer;
    DtlsCertificate certificate;
    DtlsTransport ours;
    std::optional<DtlsError> last_error;
    int sent_by_us = 0;
};

void expect_same_keys(const SrtpKeyPair& ours, const SrtpKeyPair& peer) {
    const auto bytes = [](const SrtpMasterKey& key) {
        const auto view = key.expose();
        return Bytes(view.begin(), view.end());
    };
    EXPECT_EQ(ours.local.profile(), peer.remote.profile());
    EXPECT_EQ(bytes(ours.local), bytes(peer.remote));
    EXPECT_EQ(bytes(ours.remote), bytes(peer.local));
    EXPECT_NE(bytes(ours.local), bytes(ours.remote));
}

TEST(DtlsTransport, CompletesWithAPlainPeerAndBothSidesDeriveTheSameKeys) {
    struct Case {
        DtlsRole role;
        std::string peer_profiles;
        bool peer_rsa;
        SrtpProfile expected;
        std::string peer_ciphers = {};
    };
    const Case cases[] = {
        {DtlsRole::Client, "SRTP_AEAD_AES_128_GCM", false, SrtpProfile::AeadAes128Gcm},
        {DtlsRole::Client, "SRTP_AES128_CM_SHA1_80", false, SrtpProfile::Aes128CmHmacSha1_80},
        {DtlsRole::Client, "SRTP_AEAD_AES_128_GCM:SRTP_AES128_CM_SHA1_80", true, SrtpProfile::AeadAes128Gcm},
        {DtlsRole::Server, "SRTP_AEAD_AES_128_GCM", false, SrtpProfile::AeadAes128Gcm},
        {DtlsRole::Server, "SRTP_AES128_CM_SHA1_80", true, SrtpProfile::Aes128CmHmacSha1_80},
        // As the server our order of preference decides.
        {DtlsRole::Server, "SRTP_AES128_CM_SHA1_80:SRTP_AEAD_AES_128_GCM", false, SrtpProfile::AeadAes128Gcm},
        {DtlsRole::Client, "SRTP_AEAD_AES_128_GCM", false, SrtpProfile::AeadAes128Gcm, "ECDHE-ECDSA-CHACHA20-POLY1305"},
        {DtlsRole::Client, "SRTP_AES128_CM_SHA1_80", true, SrtpProfile::Aes128CmHmacSha1_80,
         "ECDHE-RSA-AES256-GCM-SHA384"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << (c.role == DtlsRole::Client ? "client " : "server ") << c.peer_profiles
                                        << (c.peer_rsa ? " rsa " : " ec ") << c.peer_ciphers);
        DtlsPair pair(c.role,
                      {.srtp_profiles = c.peer_profiles, .rsa_certificate = c.peer_rsa, .ciphers = c.peer_ciphers});
        EXPECT_FALSE(pair.ours.export_srtp_keys().has_value());
        pair.ours.start(Clock::now());
        // The client waits for an answer to its hello; the server for a hello.
        EXPECT_EQ(pair.ours.poll_timeout().has_value(), c.role == DtlsRole::Client);
        pair.exchange();

        ASSERT_FALSE(pair.last_error.has_value()) << pair.last_error->to_string();
        ASSERT_TRUE(pair.ours.is_established());
        ASSERT_TRUE(pair.peer.established());
        EXPECT_EQ(pair.ours.role(), c.role);
        EXPECT_EQ(pair.ours.srtp_profile(), c.expected);
        EXPECT_FALSE(pair.ours.poll_timeout().has_value());
        // The peer saw our fresh certificate: the digest we announce, over a P-256 key.
        EXPECT_EQ(pair.peer.our_digest_seen(), pair.certificate.digest_sha256());
        EXPECT_EQ(pair.peer.our_key_group(), "prime256v1");

        auto keys = pair.ours.export_srtp_keys();
        ASSERT_TRUE(keys.has_value()) << keys.error().to_string();
        EXPECT_EQ(keys->local.profile(), c.expected);
        expect_same_keys(*keys, pair.peer.keys());
        EXPECT_EQ(pair.ours.datagrams_dropped(), 0U);
    }
}

TEST(DtlsTransport, RefusedHandshakesEndWithTheirOwnError) {
    struct Case {
        const char* name;
        DtlsRole role;
        DtlsPeerOptions peer;
        bool wrong_fingerprint;
        DtlsError::Kind expected;
    };
    const Case cases[] = {
        {"wrong fingerprint, we are client", DtlsRole::Client, {}, true, DtlsError::Kind::FingerprintMismatch},
        {"wrong fingerprint, we are server", DtlsRole::Server, {}, true, DtlsError::Kind::FingerprintMismatch},
        {"peer refuses our certificate, we are client", DtlsRole::Client, {.refuse_our_certificate = true}, false,
         DtlsError::Kind::PeerAlert},
        {"peer refuses our certificate, we are server", DtlsRole::Server, {.refuse_our_certificate = true}, false,
         DtlsError::Kind::PeerAlert},
        {"peer without SRTP, we are client", DtlsRole::Client, {.srtp_profiles = ""}, false,
         DtlsError::Kind::NoSrtpProfile},
        {"peer without SRTP, we are server", DtlsRole::Server, {.srtp_profiles = ""}, false,
         DtlsError::Kind::NoSrtpProfile},
        {"client without a certificate", DtlsRole::Server, {.with_certificate = false}, false,
         DtlsError::Kind::HandshakeFailed},
        // Only authenticated encryption: the record checks before OpenSSL rely on it.
        {"server with CBC ciphers only", DtlsRole::Client, {.ciphers = "ECDHE-ECDSA-AES128-SHA"}, false,
         DtlsError::Kind::PeerAlert},
        {"client with CBC ciphers only", DtlsRole::Server, {.ciphers = "ECDHE-ECDSA-AES128-SHA"}, false,
         DtlsError::Kind::HandshakeFailed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<Sha256Digest> expected;
        if (c.wrong_fingerprint) {
            expected = Sha256Digest{};
            expected->fill(0x5A);
        }
        DtlsPair pair(c.role, c.peer, expected);
        pair.ours.start(Clock::now());
        pair.exchange();

        ASSERT_TRUE(pair.last_error.has_value());
        EXPECT_EQ(pair.last_error->kind, c.expected) << pair.last_error->to_string();
        EXPECT_EQ(pair.ours.state(), DtlsState::Failed);
        EXPECT_FALSE(pair.ours.export_srtp_keys().has_value());
        EXPECT_FALSE(pair.ours.poll_timeout().has_value());
        if (c.expected == DtlsError::Kind::PeerAlert) {
            EXPECT_NE(pair.last_error->alert, 0);
        }
        if (c.expected == DtlsError::Kind::FingerprintMismatch) {
            // Refused during the exchange, and the peer was told with an alert of its own.
            EXPECT_FALSE(pair.peer.established());
            EXPECT_TRUE(pair.peer.fatal_alert_seen().has_value());
        }
        // The association stays ended with the same error.
        const Bytes more{22, 0xFE, 0xFD, 0, 0, 0, 0, 0, 0, 0, 9, 0, 0};
        auto again = pair.ours.handle_datagram(more, Clock::now());
        ASSERT_FALSE(again.has_value());
        EXPECT_EQ(again.error(), *pair.last_error);
    }
}

TEST(DtlsTransport, CloseNotifyIsToldApartFromAFatalAlert) {
    // The peer closes in order.
    DtlsPair closed(DtlsRole::Server);
    closed.exchange();
    ASSERT_TRUE(closed.ours.is_established());
    closed.peer.close();
    closed.exchange();
    ASSERT_TRUE(closed.last_error.has_value());
    EXPECT_EQ(closed.last_error->kind, DtlsError::Kind::CloseNotify);
    EXPECT_EQ(closed.ours.state(), DtlsState::Failed);
    // The keys of the ended association are no longer handed out.
    EXPECT_FALSE(closed.ours.export_srtp_keys().has_value());

    // The peer ends the handshake with a fatal alert.
    DtlsPair refused(DtlsRole::Client, {.refuse_our_certificate = true});
    refused.ours.start(Clock::now());
    refused.exchange();
    ASSERT_TRUE(refused.last_error.has_value());
    EXPECT_EQ(refused.last_error->kind, DtlsError::Kind::PeerAlert);
    EXPECT_NE(closed.last_error->to_string(), refused.last_error->to_string());
    // An alert in the clear may come from anyone who can send from the peer's address.
    EXPECT_EQ(refused.last_error->to_string(),
              fmt::format("DTLS fatal alert {} ({}) arrived from the relay's address",
                          SSL_alert_desc_string_long(refused.last_error->alert), refused.last_error->alert));

    // We close in order: the peer reads our close_notify, and we take no more input.
    DtlsPair ours_closed(DtlsRole::Client);
    ours_closed.ours.start(Clock::now());
    ours_closed.exchange();
    ASSERT_TRUE(ours_closed.ours.is_established());
    ours_closed.ours.close(Clock::now());
    EXPECT_EQ(ours_closed.ours.state(), DtlsState::Closed);
    ours_closed.exchange();
    EXPECT_TRUE(ours_closed.peer.saw_close_notify());
    EXPECT_FALSE(ours_closed.peer.fatal_alert_seen().has_value());
    const Bytes record{23, 0xFE, 0xFD, 0, 1, 0, 0, 0, 0, 0, 9, 0, 0};
    auto after = ours_closed.ours.handle_datagram(record, Clock::now());
    ASSERT_FALSE(after.has_value());
    EXPECT_EQ(after.error().kind, DtlsError::Kind::Closed);
}

TEST(DtlsTransport, ALostFlightIsSentAgain) {
    // Our first flight and our last, in each role. Our own timer answers for every flight but the
    // server's last, which the client's retransmission asks for again.
    struct Case {
        DtlsRole role;
        int flights_before;
    };
    for (const Case c : {Case{DtlsRole::Client, 0}, Case{DtlsRole::Client, 1}, Case{DtlsRole::Server, 0},
                         Case{DtlsRole::Server, 1}}) {
        SCOPED_TRACE(::testing::Message() << (c.role == DtlsRole::Client ? "client" : "server") << " flight "
                                          << c.flights_before);
        DtlsPair pair(c.role);
        pair.ours.start(Clock::now());
        if (c.role == DtlsRole::Server) pair.deliver_peer_flight();
        for (int flight = 0; flight < c.flights_before; ++flight) {
            pair.deliver_our_flight();
            pair.deliver_peer_flight();
        }
        ASSERT_GT(pair.lose_our_datagrams(), 0);
        const bool ours_to_repeat = !(c.role == DtlsRole::Server && c.flights_before == 1);
        const std::optional<Clock::time_point> due = pair.ours.poll_timeout();
        ASSERT_EQ(due.has_value(), ours_to_repeat);
        ASSERT_EQ(pair.ours.is_established(), !ours_to_repeat);

        if (ours_to_repeat) {
            EXPECT_LE(*due - Clock::now(), DtlsOptions{}.initial_retransmit_timeout);
            // Early, nothing is sent again (checked only while clearly early: a loaded machine may
            // already be past the deadline here).
            const Clock::time_point early = Clock::now();
            ASSERT_TRUE(pair.ours.handle_timeout(early).has_value());
            if (early + std::chrono::milliseconds(50) < *due) {
                EXPECT_FALSE(pair.ours.poll_transmit().has_value());
            }
            // The timer runs on the TLS library's clock, read a moment after ours: when that moment
            // is long on a loaded machine, the deadline we were given comes before the library's and
            // the transport then gives the rest. The flight goes out again within a few tries.
            int resent = 0;
            for (int tries = 0; tries < 10 && resent == 0; ++tries) {
                const std::optional<Clock::time_point> next = pair.ours.poll_timeout();
                ASSERT_TRUE(next.has_value());
                std::this_thread::sleep_until(*next + std::chrono::milliseconds(5));
                ASSERT_TRUE(pair.ours.handle_timeout(Clock::now()).has_value());
                resent = pair.deliver_our_flight();
            }
            ASSERT_GT(resent, 0);
        } else {
            pair.peer.retransmit_when_due();
        }
        pair.exchange();
        ASSERT_FALSE(pair.last_error.has_value()) << pair.last_error->to_string();
        EXPECT_GT(pair.sent_by_us, 0);
        ASSERT_TRUE(pair.ours.is_established());
        ASSERT_TRUE(pair.peer.established());
        expect_same_keys(*pair.ours.export_srtp_keys(), pair.peer.keys());
    }
}

TEST(DtlsTransport, UnreadableDatagramsAreDroppedAndTheAssociationGoesOn) {
    // Sequence numbers no real record has used yet, so that nothing is refused as a replay.
    std::uint8_t sequence = 40;
    const auto record = [&sequence](std::uint8_t type, std::uint16_t epoch, std::size_t length, std::size_t body) {
        Bytes bytes{type, 0xFE, 0xFD, static_cast<std::uint8_t>(epoch >> 8), static_cast<std::uint8_t>(epoch), 0, 0,
                    0, 0, 0, sequence++, static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
        bytes.resize(bytes.size() + body, 0xA5);
        return bytes;
    };
    Bytes two_records = record(22, 0, 4, 4);
    const Bytes cut = record(22, 0, 40, 10);
    two_records.insert(two_records.end(), cut.begin(), cut.end());
    Bytes old_version = record(22, 0, 4, 4);
    old_version[2] = 0xFE;
    const std::vector<Bytes> unreadable = {
        {},
        {22},
        Bytes(12, 22),
        record(22, 0, 100, 10),   // claims more than it carries
        record(22, 0, 4, 10),     // trailing bytes after the record
        record(24, 0, 4, 4),      // no content type of ours
        record(19, 0, 4, 4),
        old_version,
        two_records,
        Bytes(20000, 23),
        // Protected records too short for any cipher's nonce and tag.
        record(21, 1, 2, 2),
        record(23, 1, 15, 15),
    };
    // Well-formed records with nonsense inside reach OpenSSL (or, shorter than the cipher's
    // nonce and tag, stop before it); nothing of them ends the association.
    const std::vector<Bytes> nonsense = {record(23, 1, 48, 48), record(22, 0, 16, 16), record(21, 1, 20, 20),
                                         record(23, 1, 17, 17), record(23, 7, 32, 32), record(22, 1, 64, 64)};

    for (const auto& [role, ciphers] : {std::pair{DtlsRole::Client, ""}, std::pair{DtlsRole::Server, ""},
                                        std::pair{DtlsRole::Client, "ECDHE-ECDSA-CHACHA20-POLY1305"}}) {
        SCOPED_TRACE(::testing::Message() << (role == DtlsRole::Client ? "client " : "server ") << ciphers);
        DtlsPair pair(role, {.ciphers = ciphers});
        // Before the handshake, and after it.
        for (const Bytes& datagram : unreadable) {
            auto received = pair.ours.handle_datagram(datagram, Clock::now());
            ASSERT_TRUE(received.has_value());
            EXPECT_EQ(*received, DtlsReceive::Dropped);
        }
        EXPECT_EQ(pair.ours.datagrams_dropped(), unreadable.size());
        pair.ours.start(Clock::now());
        pair.exchange();
        ASSERT_TRUE(pair.ours.is_established());
        for (const Bytes& datagram : unreadable) EXPECT_TRUE(pair.ours.handle_datagram(datagram, Clock::now()));
        EXPECT_EQ(pair.ours.datagrams_dropped(), 2 * unreadable.size());
        for (const Bytes& datagram : nonsense) {
            auto received = pair.ours.handle_datagram(datagram, Clock::now());
            ASSERT_TRUE(received.has_value()) << received.error().to_string();
        }
        // Nothing of it made us answer: an alert would mean OpenSSL took it for a failure.
        EXPECT_FALSE(pair.ours.poll_transmit().has_value());
        EXPECT_TRUE(pair.ours.is_established());
        {
            // Once established, stray datagrams cost the publishing thread no allocation of ours.
            tindervox::test::AllocationScope scope;
            for (const Bytes& datagram : unreadable) (void)pair.ours.handle_datagram(datagram, Clock::now());
            for (const Bytes& datagram : nonsense) (void)pair.ours.handle_datagram(datagram, Clock::now());
            EXPECT_FALSE(pair.ours.poll_transmit().has_value());
            EXPECT_EQ(scope.allocations(), 0U);
        }
        EXPECT_TRUE(pair.ours.is_established());
        // Still the same association: the keys agree and an orderly close still reads as one.
        expect_same_keys(*pair.ours.export_srtp_keys(), pair.peer.keys());
        pair.peer.close();
        pair.exchange();
        ASSERT_TRUE(pair.last_error.has_value());
        EXPECT_EQ(pair.last_error->kind, DtlsError::Kind::CloseNotify);
    }
}

// Every record of `datagram` under the record number `number` (48 bits).
Bytes renumbered(Bytes datagram, std::uint64_t number) {
    std::size_t at = 0;
    while (at + 13 <= datagram.size()) {
        for (std::size_t i = 0; i < 6; ++i) datagram[at + 10 - i] = static_cast<std::uint8_t>(number >> (8 * i));
        at += 13 + ((std::size_t{datagram[at + 11]} << 8) | datagram[at + 12]);
    }
    return datagram;
}

// A record of `type` at `epoch` carrying `body`, under a record number above any the handshakes
// here use, among the first of its epoch.
Bytes forged_record(std::uint8_t type, std::uint16_t epoch, const Bytes& body, std::array<std::uint8_t, 2> version = {0xFE, 0xFD}) {
    Bytes bytes{type, version[0], version[1], static_cast<std::uint8_t>(epoch >> 8), static_cast<std::uint8_t>(epoch),
                0, 0, 0, 0, 0, 0, static_cast<std::uint8_t>(body.size() >> 8),
                static_cast<std::uint8_t>(body.size())};
    bytes.insert(bytes.end(), body.begin(), body.end());
    return renumbered(std::move(bytes), 40);
}

// A handshake message fragment: type, message length, sequence 9, fragment offset and length, body.
Bytes handshake_fragment(std::uint8_t type, std::uint32_t length, std::uint32_t offset, std::uint32_t fragment,
                         std::size_t carried) {
    const auto u24 = [](Bytes& out, std::uint32_t v) {
        out.insert(out.end(), {static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
                               static_cast<std::uint8_t>(v)});
    };
    Bytes out{type};
    u24(out, length);
    out.insert(out.end(), {0, 9});
    u24(out, offset);
    u24(out, fragment);
    out.resize(out.size() + carried, 0x5A);
    return out;
}

// Records from the peer's address that cannot be valid while the handshake runs (RFC 6347
// §4.1.2.7 has them discarded): each is dropped and counted before OpenSSL sees it, and the
// handshake completes. Several would otherwise end it ("unexpected message", "length mismatch",
// "bad change cipher spec", "invalid alert", ...).
TEST(DtlsTransport, RecordsThatCannotBeValidNeverEndTheHandshake) {
    Bytes two_messages = handshake_fragment(11, 4, 0, 4, 4);
    const Bytes cut = handshake_fragment(11, 40, 0, 40, 10);
    two_messages.insert(two_messages.end(), cut.begin(), cut.end());
    const struct {
        const char* what;
        // For us as the client, then as the server.
        Bytes as_client;
        Bytes as_server;
    } cases[] = {
        {"handshake record shorter than its header", forged_record(22, 0, Bytes(4, 0x01)),
         forged_record(22, 0, Bytes(4, 0x01))},
        {"empty handshake record", forged_record(22, 0, {}), forged_record(22, 0, {})},
        {"fragment longer than its record", forged_record(22, 0, handshake_fragment(2, 100, 0, 100, 20)),
         forged_record(22, 0, handshake_fragment(1, 100, 0, 100, 20))},
        {"fragment past its message", forged_record(22, 0, handshake_fragment(2, 10, 8, 4, 4)),
         forged_record(22, 0, handshake_fragment(1, 10, 8, 4, 4))},
        {"second message cut", forged_record(22, 0, two_messages), forged_record(22, 0, two_messages)},
        {"message the peer never sends us", forged_record(22, 0, handshake_fragment(1, 4, 0, 4, 4)),
         forged_record(22, 0, handshake_fragment(2, 4, 0, 4, 4))},
        {"finished in the clear", forged_record(22, 0, handshake_fragment(20, 12, 0, 12, 12)),
         forged_record(22, 0, handshake_fragment(20, 12, 0, 12, 12))},
        {"application data in the clear", forged_record(23, 0, Bytes(32, 0x17)), forged_record(23, 0, Bytes(32, 0x17))},
        {"change cipher spec of two bytes", forged_record(20, 0, {1, 1}), forged_record(20, 0, {1, 1})},
        {"change cipher spec other than 1", forged_record(20, 0, {2}), forged_record(20, 0, {2})},
        {"alert of three bytes", forged_record(21, 0, {2, 40, 0}), forged_record(21, 0, {2, 40, 0})},
        {"alert of no known level", forged_record(21, 0, {3, 40}), forged_record(21, 0, {3, 40})},
        {"epoch 2", forged_record(22, 2, Bytes(64, 0x16)), forged_record(22, 2, Bytes(64, 0x16))},
        {"unknown version", forged_record(22, 0, handshake_fragment(2, 4, 0, 4, 4), {0xFE, 0xFC}),
         forged_record(22, 0, handshake_fragment(1, 4, 0, 4, 4), {0xFE, 0xFC})},
        {"unknown content type", forged_record(25, 0, {1, 2, 3}), forged_record(25, 0, {1, 2, 3})},
    };
    for (const DtlsRole role : {DtlsRole::Client, DtlsRole::Server}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(::testing::Message() << (role == DtlsRole::Client ? "client: " : "server: ") << c.what);
            DtlsPair pair(role);
            pair.ours.start(Clock::now());
            // Under way: the client's hello has gone out, and the server has answered it.
            if (role == DtlsRole::Client) {
                pair.deliver_our_flight();
            } else {
                pair.deliver_peer_flight();
            }
            ASSERT_FALSE(pair.ours.is_established());
            const auto received = pair.ours.handle_datagram(role == DtlsRole::Client ? c.as_client : c.as_server,
                                                            Clock::now());
            ASSERT_TRUE(received.has_value()) << received.error().to_string();
            EXPECT_EQ(*received, DtlsReceive::Dropped);
            EXPECT_EQ(pair.ours.datagrams_dropped(), 1U);
            pair.exchange();
            ASSERT_FALSE(pair.last_error.has_value()) << pair.last_error->to_string();
            EXPECT_TRUE(pair.ours.is_established());
            EXPECT_TRUE(pair.peer.established());
        }
    }
}

// A whole handshake message in one fragment: its type, sequence number and body.
Bytes handshake_message(std::uint8_t type, std::uint16_t sequence, const Bytes& body) {
    const auto u24 = [](Bytes& out, std::size_t v) {
        out.insert(out.end(), {static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
                               static_cast<std::uint8_t>(v)});
    };
    Bytes out{type};
    u24(out, body.size());
    out.insert(out.end(), {static_cast<std::uint8_t>(sequence >> 8), static_cast<std::uint8_t>(sequence)});
    u24(out, 0);
    u24(out, body.size());
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// Records anyone who can send from the peer's address may send while the handshake runs: before
// the peer's first message, and once its first flight has been answered. Each is dropped and
// counted before OpenSSL sees it, and the handshake completes. OpenSSL would end the handshake on
// a warning alert ("too many warn alerts"), on a message whose body does not parse ("length
// mismatch") and on a message out of its place ("unexpected message"), and would take a
// change-cipher-spec or a protected record that no key can have made yet without a trace, or, as
// the server, stall on the client's flight after a change-cipher-spec that came before it.
TEST(DtlsTransport, ForgedRecordsFromThePeersAddressNeverEndTheHandshake) {
    enum class When { BeforeThePeersFirstMessage, AfterThePeersFirstFlight };
    const Bytes zeros(8, 0);
    const Bytes empty_certificate_list{0, 0, 0};
    // An uncompressed point's length and form, then bytes no curve has.
    Bytes junk_point{65, 4};
    junk_point.resize(66, 0x5A);
    // ecdsa_secp256r1_sha256, then 64 bytes of no signature.
    Bytes junk_signature{4, 3, 0, 64};
    junk_signature.resize(68, 0x5A);
    const struct {
        const char* what;
        When when;
        // For us as the client, then as the server; none: not sent in that role.
        std::optional<Bytes> as_client;
        std::optional<Bytes> as_server;
        // Whether it is told apart from what the peer may send there (else OpenSSL reads it).
        bool dropped = true;
    } cases[] = {
        {"nothing (control)", When::BeforeThePeersFirstMessage, std::nullopt, std::nullopt},
        {"nothing (control)", When::AfterThePeersFirstFlight, std::nullopt, std::nullopt},
        {"warning alert user_canceled", When::BeforeThePeersFirstMessage, forged_record(21, 0, {1, 90}),
         forged_record(21, 0, {1, 90})},
        {"warning alert user_canceled", When::AfterThePeersFirstFlight, forged_record(21, 0, {1, 90}),
         forged_record(21, 0, {1, 90})},
        {"the peer's hello of 8 zero bytes", When::BeforeThePeersFirstMessage,
         forged_record(22, 0, handshake_message(2, 0, zeros)), forged_record(22, 0, handshake_message(1, 0, zeros))},
        {"the client's certificate of 8 zero bytes", When::AfterThePeersFirstFlight, std::nullopt,
         forged_record(22, 0, handshake_message(11, 1, zeros))},
        {"a certificate in the hello's place", When::BeforeThePeersFirstMessage,
         forged_record(22, 0, handshake_message(11, 0, empty_certificate_list)),
         forged_record(22, 0, handshake_message(11, 0, empty_certificate_list))},
        // The client's later messages, each well formed and at its own place in the client's
        // sequence, before the client's hello: nothing but a hello can come before ours is
        // answered, and OpenSSL would keep them for their turn ("peer did not return a
        // certificate", "bad key share" once the real hello has been answered).
        {"the client's empty certificate at its place", When::BeforeThePeersFirstMessage, std::nullopt,
         forged_record(22, 0, handshake_message(11, 1, empty_certificate_list))},
        {"the client's key exchange with a junk point at its place", When::BeforeThePeersFirstMessage, std::nullopt,
         forged_record(22, 0, handshake_message(16, 2, junk_point))},
        {"the client's certificate verify at its place", When::BeforeThePeersFirstMessage, std::nullopt,
         forged_record(22, 0, handshake_message(15, 3, junk_signature))},
        {"change cipher spec", When::BeforeThePeersFirstMessage, forged_record(20, 0, {1}), forged_record(20, 0, {1})},
        {"change cipher spec", When::AfterThePeersFirstFlight, std::nullopt, forged_record(20, 0, {1})},
        // As the client, once our own is out, the server's is due, and a forged one is the same.
        {"change cipher spec", When::AfterThePeersFirstFlight, forged_record(20, 0, {1}), std::nullopt, false},
        {"protected application data", When::BeforeThePeersFirstMessage, forged_record(23, 1, Bytes(48, 0x17)),
         forged_record(23, 1, Bytes(48, 0x17))},
        // Once the peer may have its keys, a protected record cannot be told from its own before
        // OpenSSL reads it, which drops it when it fails authentication; the handshake goes on.
        {"protected application data", When::AfterThePeersFirstFlight, forged_record(23, 1, Bytes(48, 0x17)),
         forged_record(23, 1, Bytes(48, 0x17)), false},
    };
    for (const DtlsRole role : {DtlsRole::Client, DtlsRole::Server}) {
        for (const auto& c : cases) {
            const auto& forged = role == DtlsRole::Client ? c.as_client : c.as_server;
            // A row for the other role only.
            if (!forged && (c.as_client || c.as_server)) continue;
            SCOPED_TRACE(::testing::Message()
                         << (role == DtlsRole::Client ? "client, " : "server, ")
                         << (c.when == When::BeforeThePeersFirstMessage ? "before the peer's first message: "
                                                                        : "after the peer's first flight: ")
                         << c.what);
            // Each case on its own: a failed assertion ends only its case.
            [&] {
                DtlsPair pair(role);
                pair.ours.start(Clock::now());
                if (role == DtlsRole::Client) pair.deliver_our_flight();
                if (c.when == When::AfterThePeersFirstFlight) {
                    pair.deliver_peer_flight();
                    pair.deliver_our_flight();
                }
                ASSERT_FALSE(pair.ours.is_established());
                if (forged) {
                    const auto received = pair.ours.handle_datagram(*forged, Clock::now());
                    ASSERT_TRUE(received.has_value()) << received.error().to_string();
                    EXPECT_EQ(*received, c.dropped ? DtlsReceive::Dropped : DtlsReceive::Processed);
                    EXPECT_EQ(pair.ours.datagrams_dropped(), c.dropped ? 1U : 0U);
                    EXPECT_FALSE(pair.ours.poll_transmit().has_value()) << "nothing answers it";
                }
                pair.exchange();
                ASSERT_FALSE(pair.last_error.has_value()) << pair.last_error->to_string();
                EXPECT_TRUE(pair.ours.is_established());
                EXPECT_TRUE(pair.peer.established());
            }();
        }
    }
}

// An unprotected record is read only under one of the first 64 numbers of its epoch, as a peer
// numbers them from 0. One further ahead, which anyone at the peer's address can send, would take
// OpenSSL's replay window (64 records behind the highest number read) past every record the peer has
// yet to send, and the handshake would wait for them in vain: it is dropped and counted before
// OpenSSL sees it. A protected record is OpenSSL's to authenticate, under any number. Whether read
// or dropped, none of them keeps the handshake from completing.
TEST(DtlsTransport, AnUnprotectedRecordNumberedPastThePeersFirstRecordsIsDropped) {
    const std::uint64_t last_number = 0xFFFF'FFFF'FFFF;
    const struct {
        const char* what;
        DtlsRole role;
        std::uint64_t number;
        bool dropped;
    } cases[] = {
        // As the server, once the peer's hello has been answered: that hello again.
        {"the client's hello again", DtlsRole::Server, 1, false},
        {"the client's hello again", DtlsRole::Server, 63, false},
        {"the client's hello again", DtlsRole::Server, 64, true},
        {"the client's hello again", DtlsRole::Server, 0x7F00, true},
        {"the client's hello again", DtlsRole::Server, last_number, true},
        // As the client, once our change-cipher-spec is out: the server's, which is due.
        {"the server's change cipher spec", DtlsRole::Client, 63, false},
        {"the server's change cipher spec", DtlsRole::Client, 64, true},
        {"the server's change cipher spec", DtlsRole::Client, 0x7F00, true},
        // Protected, in either role once the peer may have its keys: OpenSSL's to drop.
        {"protected application data", DtlsRole::Server, 0x7F00, false},
        {"protected application data", DtlsRole::Client, last_number, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << (c.role == DtlsRole::Client ? "client: " : "server: ") << c.what
                                          << " under " << c.number);
        [&] {
            DtlsPair pair(c.role);
            pair.ours.start(Clock::now());
            Bytes record;
            if (c.role == DtlsRole::Server) {
                pair.peer.step();
                const Bytes hello = pair.peer.take_output();
                ASSERT_EQ(pair.ours.handle_datagram(hello, Clock::now()), DtlsReceive::Processed);
                record = std::string_view(c.what).starts_with("protected") ? forged_record(23, 1, Bytes(48, 0x17))
                                                                            : hello;
            } else {
                pair.deliver_our_flight();
                pair.deliver_peer_flight();
                record = std::string_view(c.what).starts_with("protected") ? forged_record(23, 1, Bytes(48, 0x17))
                                                                            : forged_record(20, 0, {1});
            }
            pair.deliver_our_flight();
            ASSERT_FALSE(pair.ours.is_established());
            const auto received = pair.ours.handle_datagram(renumbered(record, c.number), Clock::now());
            ASSERT_TRUE(received.has_value()) << received.error().to_string();
            EXPECT_EQ(*received, c.dropped ? DtlsReceive::Dropped : DtlsReceive::Processed);
            EXPECT_EQ(pair.ours.datagrams_dropped(), c.dropped ? 1U : 0U);
            pair.exchange();
            ASSERT_FALSE(pair.last_error.has_value()) << pair.last_error->to_string();
            EXPECT_TRUE(pair.ours.is_established());
            EXPECT_TRUE(pair.peer.established());
        }();
    }
}

// As the server, the ClientHello answered stays: a hello with another random that comes after it
// (from the peer, when the first was not its own) is dropped and counted, and a failure of the
// handshake then says the hello answered may not be the peer's; one refused says so itself. The
// peer's own hello sent again is a retransmission, answered as such.
TEST(DtlsTransport, AClientHelloAnsweredStaysAndAFailureSaysItMayNotBeThePeers) {
    const auto hello_of = [](DtlsPeerOptions options) {
        options.role = DtlsRole::Client;
        PlainDtlsPeer other(options);
        other.step();
        return other.take_output();
    };
    {
        SCOPED_TRACE("a hello we refuse, before the peer's");
        DtlsPair pair(DtlsRole::Server);
        pair.ours.start(Clock::now());
        // RSA key exchange only: no cipher of ours.
        const auto refused = pair.ours.handle_datagram(hello_of({.ciphers = "AES128-SHA"}), Clock::now());
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().kind, DtlsError::Kind::HandshakeFailed);
        EXPECT_EQ(refused.error().hello, DtlsError::Hello::Refused);
        EXPECT_EQ(refused.error().to_string(),
                  "DTLS handshake failed: no shared cipher; the ClientHello refused came from the relay's address and "
                  "may not be the relay's");
    }
    {
        SCOPED_TRACE("another client's hello, before the peer's");
        DtlsPair pair(DtlsRole::Server);
        pair.ours.start(Clock::now());
        const auto answered = pair.ours.handle_datagram(hello_of({}), Clock::now());
        ASSERT_TRUE(answered.has_value()) << answered.error().to_string();
        EXPECT_EQ(*answered, DtlsReceive::Processed);
        // Our answer to it is queued; the peer's own hello comes after it.
        pair.peer.step();
        const Bytes peers_hello = pair.peer.take_output();
        ASSERT_FALSE(peers_hello.empty());
        EXPECT_EQ(pair.ours.hello_note(), "");
        EXPECT_EQ(pair.ours.handle_datagram(peers_hello, Clock::now()), DtlsReceive::Dropped);
        EXPECT_EQ(pair.ours.datagrams_dropped(), 1U);
        // What a handshake given up now, at a deadline, says.
        EXPECT_EQ(pair.ours.hello_note(),
                  "; the ClientHello answered came from the relay's address and may not be the relay's: 1 other "
                  "ClientHello came from there after it and was dropped");
        // The peer gets the answer to the other hello and cannot go on with it.
        pair.exchange();
        ASSERT_TRUE(pair.last_error.has_value());
        EXPECT_FALSE(pair.ours.is_established());
        EXPECT_FALSE(pair.peer.established());
        EXPECT_EQ(pair.last_error->hello, DtlsError::Hello::AnsweredAmongOthers);
        EXPECT_EQ(pair.last_error->other_hellos, 1U);
        const std::string text = pair.last_error->to_string();
        EXPECT_TRUE(text.ends_with("; the ClientHello answered came from the relay's address and may not be the "
                                   "relay's: 1 other ClientHello came from there after it and was dropped"))
            << text;
    }
    {
        SCOPED_TRACE("another client's hello, after the peer's was answered");
        DtlsPair pair(DtlsRole::Server);
        pair.ours.start(Clock::now());
        pair.deliver_peer_flight();
        EXPECT_EQ(pair.ours.handle_datagram(hello_of({}), Clock::now()), DtlsReceive::Dropped);
        EXPECT_EQ(pair.ours.datagrams_dropped(), 1U);
        // It replaced nothing: the handshake with the peer completes.
        pair.exchange();
        ASSERT_FALSE(pair.last_error.has_value()) << pair.last_error->to_string();
        EXPECT_TRUE(pair.ours.is_established());
        EXPECT_TRUE(pair.peer.established());
        expect_same_keys(*pair.ours.export_srtp_keys(), pair.peer.keys());
    }
    {
        SCOPED_TRACE("the peer's own hello again, once answered");
        DtlsPair pair(DtlsRole::Server);
        pair.ours.start(Clock::now());
        pair.peer.step();
        const Bytes peers_hello = pair.peer.take_output();
        ASSERT_EQ(pair.ours.handle_datagram(peers_hello, Clock::now()), DtlsReceive::Processed);
        // A retransmission: OpenSSL's to read, not dropped.
        EXPECT_EQ(pair.ours.handle_datagram(peers_hello, Clock::now()), DtlsReceive::Processed);
        EXPECT_EQ(pair.ours.datagrams_dropped(), 0U);
        pair.exchange();
        ASSERT_FALSE(pair.last_error.has_value()) << pair.last_error->to_string();
        EXPECT_TRUE(pair.ours.is_established());
        EXPECT_TRUE(pair.peer.established());
    }
}

// Once established, a record OpenSSL reads and discards without a word (a replay, a failed
// authentication, a stale epoch) is counted as dropped; one it reads is not.
TEST(DtlsTransport, RecordsDiscardedAfterTheHandshakeAreCounted) {
    for (const DtlsRole role : {DtlsRole::Client, DtlsRole::Server}) {
        SCOPED_TRACE(role == DtlsRole::Client ? "client" : "server");
        DtlsPair pair(role);
        pair.ours.start(Clock::now());
        if (role == DtlsRole::Client) pair.deliver_our_flight();
        // The peer's first flight, all in the clear.
        pair.peer.step();
        const Bytes first_flight = pair.peer.take_output();
        ASSERT_FALSE(first_flight.empty());
        ASSERT_TRUE(pair.ours.handle_datagram(first_flight, Clock::now()).has_value());
        pair.exchange();
        ASSERT_TRUE(pair.ours.is_established());
        const auto dropped = pair.ours.datagrams_dropped();

        pair.peer.send("data nobody asked for");
        const Bytes genuine = pair.peer.take_output();
        ASSERT_FALSE(genuine.empty());
        Bytes tampered = genuine;
        tampered.back() ^= 0x01;
        EXPECT_EQ(pair.ours.handle_datagram(tampered, Clock::now()), DtlsReceive::Dropped) << "failed authentication";
        EXPECT_EQ(pair.ours.handle_datagram(genuine, Clock::now()), DtlsReceive::Processed);
        EXPECT_EQ(pair.ours.handle_datagram(genuine, Clock::now()), DtlsReceive::Dropped) << "replay";
        EXPECT_EQ(pair.ours.handle_datagram(first_flight, Clock::now()), DtlsReceive::Dropped) << "stale epoch";
        EXPECT_EQ(pair.ours.datagrams_dropped(), dropped + 3);
        EXPECT_TRUE(pair.ours.is_established());
        EXPECT_FALSE(pair.ours.poll_transmit().has_value());
    }
}

TEST(DtlsCertificate, EachIsFreshAndItsFingerprintReadsBack) {
    auto first = DtlsCertificate::generate();
    auto second = DtlsCertificate::generate();
    ASSERT_TRUE(first.has_value());
    ASSERT_TRUE(second.has_value());
    EXPECT_NE(first->digest_sha256(), second->digest_sha256());

    const std::string text = first->fingerprint_sha256();
    EXPECT_EQ(text.size(), 95U);
    EXPECT_EQ(text, format_sha256_fingerprint(first->digest_sha256()));
    EXPECT_TRUE(std::none_of(text.begin(), text.end(), [](char c) { return c >= 'a' && c <= 'z'; }));
    EXPECT_EQ(parse_sha256_fingerprint(text), first->digest_sha256());
    std::string lower = text;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](char c) { return static_cast<char>(std::tolower(c)); });
    EXPECT_EQ(parse_sha256_fingerprint(lower), first->digest_sha256());

    const std::string refused[] = {
        "",
        text.substr(0, 92),
        text + ":00",
        text + " ",
        " " + text.substr(1),
        std::string(text).replace(2, 1, "-"),
        std::string(text).replace(0, 1, "G"),
        std::string(95, ':'),
    };
    for (const std::string& bad : refused) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(parse_sha256_fingerprint(bad).has_value());
    }
}

}  // namespace
}  // namespace tindervox_relay::rtc
