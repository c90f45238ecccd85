// The WebRTC session against an in-memory peer: offer and answer, ICE, DTLS in both roles, SRTP
// media, a peer that closes, a forged fingerprint, and stray datagrams of every kind.
#include "engine/relay/rtc/rtc_session.h"

#include <gtest/gtest.h>

#include "relay/rtc_peer_support.h"

namespace tindervox_relay::rtc {
namespace rtc_session_test {

using namespace std::chrono_literals;
using testing::pump;
using testing::RtcPeer;

// Returns the text between the first occurrence of `prefix` and the end of its line, so
// "a=ice-ufrag:abcd\r\n" gives "abcd". An absent attribute gives an empty string. Where several
// sections repeat an attribute, the first one wins.
std::string attribute_of(const std::string& sdp, std::string_view prefix) {
    const auto at = sdp.find(prefix);
    if (at == std::string::npos) return {};
    // With no line break after the match `end` is npos, and substr cuts the oversized count down
    // to the end of the text.
    const auto end = sdp.find("\r\n", at);
    return sdp.substr(at + prefix.size(), end - at - prefix.size());
}

// One session and the in-memory peer it talks to, with what the tests need to drive both.
// offer_and_answer() does the signalling only, and connect() goes on to exchange datagrams until
// both ends are ready. Tests that need to step in between the two call the first and pump by
// themselves.
struct Connection {
    SocketAddress ours = *SocketAddress::parse("127.0.0.1:40000");
    // The session is handed its time by the caller, and this is the value the tests pass in. It
    // must stay declared before `session`, because members are initialised in declaration order
    // and the session is created from it.
    Clock::time_point now = Clock::now();
    RtcSession session = std::move(*RtcSession::create(now));
    RtcPeer peer;
    // Names the offer that is still open. It comes from apply_changes() and has to go back with
    // the answer, which is refused without it.
    SdpPendingOffer pending;
    // Filled through connect() alone. A test that pumps by itself passes no list and leaves this
    // empty.
    std::vector<RtcEvent> events;

    // Offers `buses` and answers with `fingerprint` (the peer's own by default).
    std::optional<RtcError> offer_and_answer(std::vector<std::string> buses,
                                             sdp::DtlsSetup setup = sdp::DtlsSetup::Active,
                                             std::optional<Sha256Digest> fingerprint = std::nullopt) {
        // The role has to be in place before the peer builds its answer further down.
        peer.setup = setup;
        EXPECT_TRUE(session.add_local_candidate(IceCandidate::host(ours)).has_value());
        for (const auto& bus : buses) EXPECT_TRUE(session.add_send_audio(bus, bus).has_value());
        // The result has two layers: the outer one says whether the call failed, the inner one
        // whether there was anything to offer. Both must hold here, since at least one bus is
        // expected to have been added.
        auto applied = session.apply_changes();
        EXPECT_TRUE(applied.has_value() && applied->has_value());
        const auto& offer = (*applied)->offer.to_sdp_string();
        pending = (*applied)->pending;
        // The peer takes the ICE user fragment and password from the offer's text, as a remote end
        // would, so the offer must exist first.
        peer.learn(session, ours, attribute_of(offer, "a=ice-ufrag:"), attribute_of(offer, "a=ice-pwd:"));
        // The answer names the session's own media ids in their order. A refusal is returned
        // instead of asserted, which leaves the verdict to the calling test.
        if (auto accepted = session.accept_answer(pending, peer.answer(session.media_ids(), fingerprint)); !accepted) {
            return accepted.error();
        }
        return std::nullopt;
    }

    // Offers `buses`, answers with `fingerprint` (the peer's own by default) and pumps until
    // connected or failed.
    std::optional<RtcError> connect(std::vector<std::string> buses, sdp::DtlsSetup setup = sdp::DtlsSetup::Active,
                                    std::optional<Sha256Digest> fingerprint = std::nullopt) {
        // A refused answer ends the attempt here, before any datagram is exchanged.
        if (auto failed = offer_and_answer(std::move(buses), setup, fingerprint)) return failed;
        // Waits for both ends, because they finish the DTLS handshake at different moments and the
        // peer can read media only once it has its receive keys. The result carries only an error,
        // so a test that depends on the connection still checks is_connected().
        return pump(session, peer, ours, now, [&] { return session.is_connected() && peer.receive_srtp.has_value(); },
                    10s, &events);
    }
};

TEST(RtcSession, ConnectsAndSendsMediaInEitherDtlsRole) {
    // The setup value is the peer's: an active peer opens the handshake as the DTLS client and
    // leaves the session the server role, and a passive one reverses that.
    for (const auto setup : {sdp::DtlsSetup::Active, sdp::DtlsSetup::Passive}) {
        SCOPED_TRACE(setup == sdp::DtlsSetup::Active ? "peer is the DTLS client" : "peer is the DTLS server");
        Connection c;
        const auto failure = c.connect({"voice", "music"}, setup);
        ASSERT_FALSE(failure.has_value()) << failure->to_string();
        ASSERT_TRUE(c.session.is_connected());
        // Compares the whole list, so a repeated event or the opposite order fails as well.
        EXPECT_EQ(c.events, (std::vector<RtcEvent>{RtcEvent::IceConnected, RtcEvent::Connected}));
        EXPECT_EQ(c.session.selected_pair()->remote, c.peer.address);
        // Media ids count the sections from "0" and do not reuse the bus names, which is why the
        // writers below are looked up by number.
        EXPECT_EQ(c.session.media_ids(), (std::vector<std::string>{"0", "1"}));

        const std::uint8_t payload[] = {0xF8, 0xFF, 0xFE};
        // Both streams are written in turn, which fixes what the indexes below mean: media[0] and
        // media[1] are the first packets of "0" and "1", and media[2] is the second packet of "0".
        for (int i = 0; i < 3; ++i) {
            for (const char* mid : {"0", "1"}) {
                auto writer = c.session.writer(mid);
                ASSERT_TRUE(writer.has_value());
                ASSERT_TRUE(writer->write(111, c.now, 960u * i, payload, -30, true).has_value());
            }
        }
        // Two sections were offered, so the id after the last one has no writer.
        EXPECT_FALSE(c.session.writer("2").has_value());
        // The writer itself exists, and it is the payload type that is refused: 96 fails where 111
        // was accepted above.
        EXPECT_EQ(c.session.writer("0")->write(96, c.now, 0, payload, std::nullopt, false).error().kind,
                  RtcError::Kind::Rtp);
        // No error from the pump does not show that all six packets came, hence the separate count
        // after it. That count also guards the indexing that follows.
        ASSERT_FALSE(pump(c.session, c.peer, c.ours, c.now, [&] { return c.peer.media.size() == 6; }, 100ms));
        ASSERT_EQ(c.peer.media.size(), 6u);
        // Each section sends under an SSRC of its own, which lets a receiver keep the two streams
        // apart.
        EXPECT_NE(c.peer.media[0].ssrc, c.peer.media[1].ssrc);
        // Streams start at an offset unknown to the test, so only the distance between two packets
        // of one stream can be checked. Here it is 960 * 1 - 960 * 0.
        EXPECT_EQ(c.peer.media[2].timestamp - c.peer.media[0].timestamp, 960u);
        EXPECT_EQ(c.peer.media[2].sequence_number - c.peer.media[0].sequence_number, 1);
        EXPECT_EQ(c.peer.media[0].payload, std::vector<std::uint8_t>(std::begin(payload), std::end(payload)));
        // A missing extension comes back as null, so this has to stop the test before the value is
        // read.
        ASSERT_NE(c.peer.media[1].extension(2), nullptr);
        EXPECT_EQ(*c.peer.media[1].extension(2), std::vector<std::uint8_t>{'1'});
        ASSERT_NE(c.peer.media[0].extension(1), nullptr);
        // The level travels as a magnitude with the voice-activity flag in the top bit: -30 with
        // activity gives 0x80 | 30, which is 0x9E.
        EXPECT_EQ(c.peer.media[0].extension(1)->at(0), 0x80 | 30);
    }
}

TEST(RtcSession, AnAlteredFingerprintFailsTheConnectionAfterTheDtlsExchange) {
    Connection c;
    auto forged = c.peer.certificate.digest_sha256();
    // One flipped bit leaves a digest of the right length, so the answer is still accepted. The
    // mismatch can show only when the certificate arrives in the handshake.
    forged[5] ^= 0x01;
    const auto failure = c.connect({"voice"}, sdp::DtlsSetup::Active, forged);
    ASSERT_TRUE(failure.has_value());
    // The DTLS detail is optional within the error, so its presence is settled before its kind is
    // read.
    ASSERT_TRUE(failure->dtls.has_value());
    EXPECT_EQ(failure->dtls->kind, DtlsError::Kind::FingerprintMismatch);
    EXPECT_TRUE(c.session.selected_pair().has_value()) << "ICE itself had completed";
    EXPECT_FALSE(c.session.is_connected());
    EXPECT_FALSE(c.session.poll_output().has_value()) << "the failure stays";
}

TEST(RtcSession, ThePeersCloseNotifyEndsTheSessionAndIsToldApart) {
    Connection c;
    ASSERT_FALSE(c.connect({"voice"}).has_value());
    // Closing only queues datagrams inside the peer's transport. The loop below has to carry them
    // over by hand.
    c.peer.dtls->close(c.now);
    // The close-notify comes last, after any retransmission the peer still had queued.
    std::size_t sent = 0;
    while (const auto datagram = c.peer.dtls->poll_transmit()) {
        const std::vector<std::uint8_t> copy(datagram->begin(), datagram->end());
        // Each datagram must be accepted, the closing one included. The end of the session is
        // reported by the next poll and not by the call that brought it.
        ASSERT_TRUE(c.session.handle_input(RtcReceive{c.now, c.peer.address, c.ours, copy}).has_value())
            << "an orderly close is no refused input";
        ++sent;
    }
    // Without this the test could pass the loop without having delivered anything.
    ASSERT_GE(sent, 1u);
    const auto polled = c.session.poll_output();
    ASSERT_FALSE(polled.has_value());
    EXPECT_TRUE(polled.error().is_close_notify());
    EXPECT_EQ(polled.error().debug(), "Dtls(CloseNotify)");
    // The end is final: even a plain timeout is now refused, and with the same reason, so a caller
    // that missed the first report still learns why.
    const auto later = c.session.handle_input(RtcTimeoutInput{c.now});
    ASSERT_FALSE(later.has_value());
    EXPECT_TRUE(later.error().is_close_notify());

}

// A SRTCP receiver report from the peer, protected with its key, with its tag altered or not.
std::vector<std::uint8_t> srtcp_from(RtcPeer& peer, bool corrupt) {
    // The smallest report there is: an eight-byte header whose length field of 1 means one 32-bit
    // word after the first, namely the sender's SSRC, with no report blocks behind it.
    std::vector<std::uint8_t> report = {0x80, 201, 0x00, 0x01, 0x12, 0x34, 0x56, 0x78};
    // Protects in place, so the vector grows by what SRTCP appends, and its last byte is no longer
    // a byte of the report.
    EXPECT_TRUE(peer.send_srtp->protect_rtcp(report));
    if (corrupt) report.back() ^= 0xFF;
    return report;
}

TEST(RtcSession, StrayInputIsDroppedAndCountedWhileTheSessionStaysConnected) {
    Connection c;
    ASSERT_FALSE(c.connect({"voice"}).has_value());
    const auto stranger = *SocketAddress::parse("127.0.0.1:50999");

    // A success reply under a transaction id made up here, which therefore matches none of the
    // session's own checks.
    stun::StunWriter late_reply(stun::binding_success, stun::TransactionId{7, 7, 7});
    late_reply.add_xor_mapped_address(c.ours);
    // A binding request with a username and a fingerprint but no message integrity. It is readable
    // as STUN and fails only when its integrity is checked.
    stun::StunWriter unsigned_check(stun::binding_request, stun::TransactionId{8, 8, 8});
    unsigned_check.add_username("x:y");
    unsigned_check.add_fingerprint();
    // The header is consistent: thirteen bytes, with a length field of 1 for the one byte of body.
    // From the stranger it is therefore the source address that decides, not the parsing.
    std::vector<std::uint8_t> dtls_record = {22, 0xFE, 0xFD, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0xAA};
    std::vector<std::uint8_t> srtp = {0x80, 111, 0, 1, 0, 0, 0, 0, 1, 2, 3, 4, 0xAA, 0xBB};

    // What ICE or DTLS reads is taken (it may answer); the rest is dropped unread.
    constexpr auto taken = RtcReceived::Taken;
    constexpr auto unread = RtcReceived::Dropped;
    // One row for each stray datagram, with the one counter it must raise. The first byte sorts
    // them: 22 and 23 lie in the DTLS range and 0x80 in the range of RTP and RTCP, where the
    // second byte separates 111 from 201. 0x70 belongs to none of the protocols handled here, and
    // an empty datagram has no first byte at all.
    const struct {
        const char* name;
        SocketAddress from;
        std::vector<std::uint8_t> bytes;
        // A pointer to member lets a row name its counter, which the loop then reads from the
        // snapshots taken before and after.
        std::uint64_t RtcDropCounters::*counter;
        RtcReceived received;
    } cases[] = {
        {"unsigned check from an unknown address", stranger, unsigned_check.bytes(),
         &RtcDropCounters::stun_integrity_failures_total, taken},
        {"reply to an unknown transaction", c.peer.address, late_reply.bytes(),
         &RtcDropCounters::stun_unknown_transaction_total, taken},
        {"garbage", c.peer.address, {0x70, 1, 2, 3}, &RtcDropCounters::unclassified_total, unread},
        {"empty", c.peer.address, {}, &RtcDropCounters::unclassified_total, unread},
        {"DTLS record from another address", stranger, dtls_record, &RtcDropCounters::unknown_source_total, unread},
        {"SRTP from another address", stranger, srtp, &RtcDropCounters::unknown_source_total, unread},
        {"SRTCP with a bad tag", c.peer.address, srtcp_from(c.peer, true), &RtcDropCounters::srtcp_rejected_total,
         unread},
        {"RTP from the peer", c.peer.address, srtp, &RtcDropCounters::rtp_ignored_total, unread},
        {"DTLS-range bytes that are no record", c.peer.address, {23, 1}, &RtcDropCounters::dtls_unreadable_total,
         unread},
    };
    // All rows run against the same connection, so each one also shows that those before it left
    // the session working. Counters are compared with a fresh snapshot because they keep adding
    // up.
    for (const auto& stray : cases) {
        const auto before = c.session.drop_counters();
        const auto handled = c.session.handle_receive(RtcReceive{c.now, stray.from, c.ours, stray.bytes});
        ASSERT_TRUE(handled.has_value()) << stray.name << ": " << handled.error().to_string();
        EXPECT_EQ(*handled, stray.received) << stray.name;
        const auto after = c.session.drop_counters();
        EXPECT_EQ(after.*stray.counter, before.*stray.counter + 1) << stray.name;
        // Together with the check above, a total that rises by exactly one shows that no other
        // counter moved.
        EXPECT_EQ(after.total(), before.total() + 1) << stray.name;
        EXPECT_TRUE(c.session.is_connected()) << stray.name;
        // Polling reports an error once a session has failed, so a successful poll shows that the
        // datagram did no lasting harm. What it returns is not needed.
        EXPECT_TRUE(c.session.poll_output().has_value()) << stray.name;
    }

    // A genuine report passes, and media still flows, told apart from other datagrams to send.
    const auto genuine = srtcp_from(c.peer, false);
    EXPECT_EQ(c.session.handle_receive(RtcReceive{c.now, c.peer.address, c.ours, genuine}), taken);
    // Exactly one: the report with the altered tag was counted as rejected and must not appear
    // here.
    EXPECT_EQ(c.session.srtcp_counters()->snapshot().rtcp_packets_unprotected_total, 1u);
    const std::uint8_t payload[] = {1, 2, 3};
    ASSERT_TRUE(c.session.writer("0")->write(111, c.now, 0, payload, std::nullopt, false).has_value());
    // This takes the packet out of the session, and it is never handed to the peer. Of the two
    // packets written, only the second can arrive, which is why the peer ends up with one.
    const auto first = c.session.poll_output();
    ASSERT_TRUE(first.has_value());
    ASSERT_TRUE(std::holds_alternative<RtcTransmit>(*first));
    EXPECT_TRUE(std::get<RtcTransmit>(*first).media);
    ASSERT_TRUE(c.session.writer("0")->write(111, c.now, 960, payload, std::nullopt, false).has_value());
    ASSERT_FALSE(pump(c.session, c.peer, c.ours, c.now, [&] { return !c.peer.media.empty(); }, 100ms));
    EXPECT_EQ(c.peer.media.size(), 1u);
}

// While DTLS is under way, records from another address than the selected peer never reach it:
// another client's hello (which would start a second handshake) and a record it cannot read are
// dropped and counted, and the peer's handshake completes.
TEST(RtcSession, DtlsRecordsFromAnotherAddressDuringTheHandshakeAreDropped) {
    for (const auto setup : {sdp::DtlsSetup::Active, sdp::DtlsSetup::Passive}) {
        SCOPED_TRACE(setup == sdp::DtlsSetup::Active ? "peer is the DTLS client" : "peer is the DTLS server");
        Connection c;
        c.peer.setup = setup;
        const auto stranger = *SocketAddress::parse("127.0.0.1:50999");
        // This client uses the peer's own certificate and expects the session's real fingerprint,
        // so nothing in its hello marks it as false. Only the address it comes from can tell it
        // apart.
        auto other_client = std::move(*DtlsTransport::create(c.peer.certificate, DtlsRole::Client,
                                                             c.session.local_fingerprint()));
        other_client.start(c.now);
        const auto hello = other_client.poll_transmit();
        ASSERT_TRUE(hello.has_value());
        // A complete hello that a DTLS server could act on, and a record with a matching length of
        // 4 whose body is no handshake message.
        const std::vector<std::vector<std::uint8_t>> records = {
            {hello->begin(), hello->end()},
            {22, 0xFE, 0xFD, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4, 0xDE, 0xAD, 0xBE, 0xEF},
        };

        // Signalling only. No datagram has been exchanged yet, so the first round of strays meets
        // a session without a selected pair.
        ASSERT_FALSE(c.offer_and_answer({"voice"}, setup).has_value());
        // Before ICE has a pair, and again once DTLS has started on the selected one.
        const auto stray = [&](const char* when) {
            for (const auto& record : records) {
                const auto before = c.session.drop_counters().unknown_source_total;
                const auto handled = c.session.handle_receive(RtcReceive{c.now, stranger, c.ours, record});
                // An assertion inside the lambda leaves only the lambda, so the test goes on to
                // its next stage after a failure here.
                ASSERT_TRUE(handled.has_value()) << when << ": " << handled.error().to_string();
                EXPECT_EQ(*handled, RtcReceived::Dropped) << when;
                EXPECT_EQ(c.session.drop_counters().unknown_source_total, before + 1) << when;
            }
        };
        stray("before ICE");
        // Stops the exchange part way. The two checks after it pin down the moment: ICE has chosen
        // its pair, but the handshake is not finished.
        ASSERT_FALSE(pump(c.session, c.peer, c.ours, c.now, [&] { return c.peer.dtls_started; }));
        ASSERT_TRUE(c.session.selected_pair().has_value());
        ASSERT_FALSE(c.session.is_connected());
        stray("during DTLS");
        // The same exchange now runs to its end, which it could not do if a stray record had
        // replaced or broken the handshake state.
        const auto failure = pump(c.session, c.peer, c.ours, c.now,
                                  [&] { return c.session.is_connected() && c.peer.receive_srtp.has_value(); });
        ASSERT_FALSE(failure.has_value()) << failure->to_string();
        EXPECT_TRUE(c.session.is_connected());
    }
}

// A record of `type` at `epoch` carrying `body`, as anyone may send it from the peer's address.
std::vector<std::uint8_t> record(std::uint8_t type, std::uint8_t epoch, std::vector<std::uint8_t> body) {
    // The fixed thirteen bytes: type, version, a two-byte epoch, a six-byte sequence number ending
    // in 0x7F, and the length with its high byte first. A body of 48 bytes gives 0x00, 0x30. The
    // epoch argument fills only the low byte.
    std::vector<std::uint8_t> bytes{type, 0xFE, 0xFD, 0, epoch, 0, 0, 0, 0, 0, 0x7F,
                                    static_cast<std::uint8_t>(body.size() >> 8), static_cast<std::uint8_t>(body.size())};
    bytes.insert(bytes.end(), body.begin(), body.end());
    return bytes;
}

// While DTLS is under way, before the peer's first DTLS message and once its first flight has been
// answered, records that cannot be valid from the selected peer's own address at that point are
// dropped and counted, and the handshake completes: the connection and its media go on. The
// same handshake without any completes alike.
TEST(RtcSession, RecordsFromThePeersAddressThatCannotBeValidLeaveTheHandshakeGoing) {
    enum class When { BeforeThePeersFirstMessage, AfterThePeersFirstFlight };
    // The hello the peer sends (a ClientHello to us as the DTLS server, a ServerHello to us as the
    // client), its header consistent (sequence 0, one whole fragment) and its body 8 zero bytes.
    const auto zero_hello = [](std::uint8_t type) {
        // The body is a twelve-byte handshake header and the 8 zeros, 20 bytes in all. Message
        // length and fragment length both say 8 and the offset is 0, so the header gives no ground
        // for refusal and only the content does.
        return record(22, 0, {type, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0});
    };
    // Each row gives a moment and what to send then. A row with neither record is a control that
    // runs in both roles, while a row with only one of them is skipped in the other role.
    const struct {
        const char* what;
        When when;
        // For the peer as the DTLS client (it sends the ClientHello), then as the server; none: nothing sent.
        std::optional<std::vector<std::uint8_t>> peer_client;
        std::optional<std::vector<std::uint8_t>> peer_server;
    } cases[] = {
        {"nothing (control)", When::BeforeThePeersFirstMessage, std::nullopt, std::nullopt},
        {"nothing (control)", When::AfterThePeersFirstFlight, std::nullopt, std::nullopt},
        {"a handshake record shorter than a handshake header", When::AfterThePeersFirstFlight,
         record(22, 0, {1, 0, 0, 4}), record(22, 0, {1, 0, 0, 4})},
        {"a warning alert (user_canceled)", When::BeforeThePeersFirstMessage, record(21, 0, {1, 90}),
         record(21, 0, {1, 90})},
        {"a warning alert (user_canceled)", When::AfterThePeersFirstFlight, record(21, 0, {1, 90}),
         record(21, 0, {1, 90})},
        {"the peer's hello of 8 zero bytes", When::BeforeThePeersFirstMessage, zero_hello(1), zero_hello(2)},
        {"a change-cipher-spec", When::BeforeThePeersFirstMessage, record(20, 0, {1}), record(20, 0, {1})},
        // Before the client's certificate verify has been read. (To us as the DTLS client, once our
        // own is out, the server's is due, and a forged one is the same.)
        {"a change-cipher-spec", When::AfterThePeersFirstFlight, record(20, 0, {1}), std::nullopt},
        {"application data at epoch 1", When::BeforeThePeersFirstMessage,
         record(23, 1, std::vector<std::uint8_t>(48, 0x17)), record(23, 1, std::vector<std::uint8_t>(48, 0x17))},
    };
    for (const auto setup : {sdp::DtlsSetup::Active, sdp::DtlsSetup::Passive}) {
        // Every row gets a new connection, since a handshake can be disturbed at a given moment
        // only once.
        for (const auto& c : cases) {
            SCOPED_TRACE(::testing::Message()
                         << (setup == sdp::DtlsSetup::Active ? "peer is the DTLS client, " : "peer is the DTLS server, ")
                         << (c.when == When::BeforeThePeersFirstMessage ? "before its first message: "
                                                                        : "after its first flight: ")
                         << c.what);
            // Each case on its own: a failed assertion ends only its case.
            const auto& forged = setup == sdp::DtlsSetup::Active ? c.peer_client : c.peer_server;
            // A row for the other role only.
            if (!forged && (c.peer_client || c.peer_server)) continue;
            [&] {
                Connection conn;
                // Must be set before any pumping. It keeps the peer's DTLS silent while ICE
                // completes, which holds open the moment before its first message.
                conn.peer.dtls_held = c.when == When::BeforeThePeersFirstMessage;
                ASSERT_FALSE(conn.offer_and_answer({"voice"}, setup).has_value());
                if (c.when == When::BeforeThePeersFirstMessage) {
                    // Our DTLS has started on the selected pair; the peer's has not said a word yet.
                    ASSERT_FALSE(pump(conn.session, conn.peer, conn.ours, conn.now,
                                      [&] { return conn.session.selected_pair().has_value(); }));
                    ASSERT_EQ(conn.peer.dtls_datagrams_sent, 0u);
                } else {
                    // Stops as soon as the peer has sent any DTLS datagram, so its handshake has
                    // begun but cannot yet be complete, as the check on is_connected() confirms.
                    ASSERT_FALSE(pump(conn.session, conn.peer, conn.ours, conn.now,
                                      [&] { return conn.peer.dtls_datagrams_sent > 0; }));
                }
                // The record below is sent from this address, so the source check cannot be what
                // drops it. The two conditions hold for both moments.
                ASSERT_EQ(conn.session.selected_pair()->remote, conn.peer.address);
                ASSERT_FALSE(conn.session.is_connected());

                if (forged) {
                    const auto before = conn.session.drop_counters();
                    const auto handled =
                        conn.session.handle_receive(RtcReceive{conn.now, conn.peer.address, conn.ours, *forged});
                    ASSERT_TRUE(handled.has_value()) << handled.error().to_string();
                    EXPECT_EQ(*handled, RtcReceived::Dropped);
                    // Counted as unreadable DTLS, and by the total as nothing else. An unknown
                    // source would have raised a different counter.
                    EXPECT_EQ(conn.session.drop_counters().dtls_unreadable_total, before.dtls_unreadable_total + 1);
                    EXPECT_EQ(conn.session.drop_counters().total(), before.total() + 1);
                }
                // Lets a silent peer begin its handshake. In the rows for the later moment it was
                // never held, and this changes nothing.
                conn.peer.dtls_held = false;
                const auto failure = pump(conn.session, conn.peer, conn.ours, conn.now, [&] {
                    return conn.session.is_connected() && conn.peer.receive_srtp.has_value();
                });
                ASSERT_FALSE(failure.has_value()) << failure->to_string();
                const std::uint8_t payload[] = {1, 2, 3};
                // Media that arrives shows more than a finished handshake: both ends must have
                // derived matching SRTP keys.
                ASSERT_TRUE(conn.session.writer("0")->write(111, conn.now, 0, payload, std::nullopt, false).has_value());
                ASSERT_FALSE(pump(conn.session, conn.peer, conn.ours, conn.now, [&] { return !conn.peer.media.empty(); },
                                  100ms));
                EXPECT_EQ(conn.peer.media.size(), 1u);
            }();
        }
    }
}

// The steps build on one another in a single session that never exchanges a datagram, so
// everything here concerns signalling state. Refused calls come before the accepted ones and must
// leave nothing behind.
TEST(RtcSession, OfferAndAnswerBookkeeping) {
    auto session = std::move(*RtcSession::create(Clock::now()));
    auto nothing = session.apply_changes();
    ASSERT_TRUE(nothing.has_value());
    EXPECT_FALSE(nothing->has_value()) << "no sections, no offer";
    // The id ends up in an msid line, where a space separates the two parts, so an id with a space
    // in it could not be read back.
    EXPECT_EQ(session.add_send_audio("has space", "x").error().kind, RtcError::Kind::BadMediaId);
    // The unspecified address names no host that a peer could send to.
    EXPECT_EQ(session.add_local_candidate(IceCandidate::host(*SocketAddress::parse("0.0.0.0:5"))).error().kind,
              RtcError::Kind::BadCandidate);
    RtcPeer peer;
    // Nothing has been offered yet, so even a well-formed answer has nothing to belong to.
    EXPECT_EQ(session.accept_answer(SdpPendingOffer{}, peer.answer({"0"})).error().kind,
              RtcError::Kind::NoPendingOffer);

    ASSERT_TRUE(session.add_send_audio("a", "a").has_value());
    // The outer result and the optional inside it are both opened here: with a section added there
    // is now an offer. That section is numbered "0", so the refused one above took no number.
    const auto applied = std::move(**session.apply_changes());
    EXPECT_NE(applied.offer.to_sdp_string().find("a=msid:a a\r\n"), std::string::npos);
    // The answer must match the offer section by section. Two sections for one offered is refused,
    // and so is one section with an unknown id.
    EXPECT_EQ(session.accept_answer(applied.pending, peer.answer({"0", "1"})).error().kind,
              RtcError::Kind::AnswerMismatch);
    EXPECT_EQ(session.accept_answer(applied.pending, peer.answer({"x"})).error().kind, RtcError::Kind::AnswerMismatch);
    // The two refusals left the offer open, so the same pending value still works. Accepting uses
    // it up, and a second answer to it finds no offer.
    ASSERT_TRUE(session.accept_answer(applied.pending, peer.answer({"0"})).has_value());
    EXPECT_EQ(session.accept_answer(applied.pending, peer.answer({"0"})).error().kind, RtcError::Kind::NoPendingOffer);

    // TCP candidates and .local host names are valid candidates that a browser may send, so they
    // raise no error. Text that does not parse as a candidate does.
    EXPECT_TRUE(session.add_remote_candidate("candidate:1 1 tcp 1 127.0.0.1 9 typ host tcptype passive").has_value());
    EXPECT_TRUE(session.add_remote_candidate("candidate:1 1 udp 1 peer.local 9 typ host").has_value());
    EXPECT_EQ(session.add_remote_candidate("candidate:garbage").error().kind, RtcError::Kind::BadCandidate);
    const std::uint8_t payload[] = {1};
    // The answer gives section "0" a writer, but without a connection there are no keys to protect
    // a packet with, so the write is refused.
    EXPECT_EQ(session.writer("0")->write(111, Clock::now(), 0, payload, std::nullopt, false).error().kind,
              RtcError::Kind::NotConnected);
}

}  // namespace rtc_session_test
}  // namespace tindervox_relay::rtc
