// An in-memory WebRTC peer for the session tests: our own ICE agent in the controlled role, a DTLS
// endpoint in the role its answer names, and libsrtp2 for the media, all driven by a pump that
// moves datagrams between the session and the peer on a clock of the test's own.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "engine/relay/rtc/dtls_transport.h"
#include "engine/relay/rtc/ice_agent.h"
#include "engine/relay/rtc/rtc_session.h"
#include "relay/relay_test_support.h"

namespace tindervox_relay::testing {

using rtc::Clock;

struct RtcPeer {
    rtc::SocketAddress address = *rtc::SocketAddress::parse("127.0.0.1:50000");
    rtc::DtlsCertificate certificate = std::move(*rtc::DtlsCertificate::generate());
    rtc::IceAgent ice{{"PeeR", "peerpassword0123456789ab"}, 1, {.initial_role = rtc::IceRole::Controlled}};
    rtc::sdp::DtlsSetup setup = rtc::sdp::DtlsSetup::Active;
    std::optional<rtc::DtlsTransport> dtls;
    bool dtls_started = false;
    // While set, the peer's DTLS neither starts nor hears from us: what we send it waits in
    // `held_for_dtls` and reaches it once the hold is lifted.
    bool dtls_held = false;
    std::vector<std::vector<std::uint8_t>> held_for_dtls;
    // DTLS datagrams the peer sent us.
    std::size_t dtls_datagrams_sent = 0;
    std::optional<rtc::DtlsError> dtls_failure;
    std::optional<PeerSrtp> receive_srtp;
    std::optional<PeerSrtp> send_srtp;
    // Our RTP, decrypted.
    std::vector<ParsedRtp> media;

    // The answer to `offer` this peer would send; `fingerprint` defaults to its certificate's.
    rtc::sdp::AnswerDescription answer(const std::vector<std::string>& mids,
                                       std::optional<rtc::Sha256Digest> fingerprint = std::nullopt) const {
        rtc::sdp::AnswerDescription answer;
        answer.ice_ufrag = ice.local_credentials().ufrag;
        answer.ice_pwd = ice.local_credentials().pwd;
        answer.fingerprint = fingerprint.value_or(certificate.digest_sha256());
        answer.setup = setup;
        for (const auto& mid : mids) answer.media.push_back({mid, 111, 1, 2});
        auto candidate = rtc::IceCandidate::host(address);
        answer.candidates.push_back(candidate.to_sdp());
        return answer;
    }

    // Learns what the offer told about us: our credentials and fingerprint.
    void learn(const rtc::RtcSession& session, const rtc::SocketAddress& ours, const std::string& ufrag,
               const std::string& pwd) {
        ice.add_local_candidate(rtc::IceCandidate::host(address));
        ice.set_remote_credentials({ufrag, pwd});
        ice.add_remote_candidate(rtc::IceCandidate::host(ours));
        const auto role = setup == rtc::sdp::DtlsSetup::Active ? rtc::DtlsRole::Client : rtc::DtlsRole::Server;
        dtls.emplace(std::move(*rtc::DtlsTransport::create(certificate, role, session.local_fingerprint())));
    }

    void receive(std::span<const std::uint8_t> bytes, const rtc::SocketAddress& from, Clock::time_point now) {
        if (bytes.empty()) return;
        if (bytes[0] <= 3) {
            ice.handle_stun(bytes, from, address, now);
        } else if (bytes[0] >= 20 && bytes[0] <= 63 && dtls && dtls_held) {
            held_for_dtls.emplace_back(bytes.begin(), bytes.end());
        } else if (bytes[0] >= 20 && bytes[0] <= 63 && dtls) {
            if (auto handled = dtls->handle_datagram(bytes, now); !handled) dtls_failure = handled.error();
            if (dtls->is_established() && !receive_srtp) {
                auto keys = dtls->export_srtp_keys();
                receive_srtp.emplace(keys->remote.profile(), keys->remote.expose(), false);
                send_srtp.emplace(keys->local.profile(), keys->local.expose(), true);
            }
        } else if (bytes[0] >= 128 && bytes[0] <= 191 && receive_srtp) {
            std::vector<std::uint8_t> packet(bytes.begin(), bytes.end());
            if (receive_srtp->unprotect_rtp(packet)) {
                if (auto parsed = parse_rtp(packet)) media.push_back(std::move(*parsed));
            }
        }
    }
};

// Moves datagrams both ways until `done` holds or `limit` of test time passes; the session's
// first error ends the pump and is returned.
template <class Done>
std::optional<rtc::RtcError> pump(rtc::RtcSession& session, RtcPeer& peer, const rtc::SocketAddress& ours,
                                  Clock::time_point& now, Done done,
                                  std::chrono::milliseconds limit = std::chrono::seconds(10),
                                  std::vector<rtc::RtcEvent>* events = nullptr) {
    const auto end = now + limit;
    while (now < end) {
        for (;;) {
            auto output = session.poll_output();
            if (!output) return output.error();
            if (const auto* transmit = std::get_if<rtc::RtcTransmit>(&*output)) {
                if (transmit->destination == peer.address) peer.receive(transmit->contents, ours, now);
                continue;
            }
            if (const auto* event = std::get_if<rtc::RtcEvent>(&*output)) {
                if (events) events->push_back(*event);
                continue;
            }
            break;
        }
        if (done()) return std::nullopt;
        if (!peer.dtls_held) {
            for (const auto& held : std::exchange(peer.held_for_dtls, {})) peer.receive(held, ours, now);
        }
        if (peer.ice.selected() && peer.dtls && !peer.dtls_started && !peer.dtls_held) {
            peer.dtls->start(now);
            peer.dtls_started = true;
        }
        while (auto transmit = peer.ice.poll_transmit()) {
            if (auto handled = session.handle_input(rtc::RtcReceive{now, transmit->source, ours, transmit->bytes});
                !handled) {
                return handled.error();
            }
        }
        if (peer.dtls && !peer.dtls_held) {
            while (auto datagram = peer.dtls->poll_transmit()) {
                ++peer.dtls_datagrams_sent;
                const std::vector<std::uint8_t> copy(datagram->begin(), datagram->end());
                if (auto handled = session.handle_input(rtc::RtcReceive{now, peer.address, ours, copy}); !handled) {
                    return handled.error();
                }
            }
        }
        now += std::chrono::milliseconds(1);
        if (auto handled = session.handle_input(rtc::RtcTimeoutInput{now}); !handled) return handled.error();
        peer.ice.handle_timeout(now);
        if (peer.dtls && peer.dtls_started) (void)peer.dtls->handle_timeout(now);
    }
    return std::nullopt;
}

}  // namespace tindervox_relay::testing
