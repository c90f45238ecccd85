// One WebRTC media connection of the relay publisher, sans IO: the caller owns the UDP socket and
// the clock, feeds every datagram and timer in, and sends what comes out. Inside: our candidates
// and the offer of one send-only Opus section per bus, the answer, the controlling ICE agent,
// DTLS in the role the answer leaves us, SRTP with the exported keys, and one RTP writer per
// section. Incoming datagrams are told apart by their first byte (RFC 7983); whatever is not for
// this connection is dropped and counted, never an error. Owned by one thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "engine/relay/rtc/dtls_transport.h"
#include "engine/relay/rtc/ice_agent.h"
#include "engine/relay/rtc/ice_candidate.h"
#include "engine/relay/rtc/rtp_writer.h"
#include "engine/relay/rtc/sdp.h"
#include "engine/relay/rtc/socket_address.h"
#include "engine/relay/rtc/socket_io.h"
#include "engine/relay/rtc/srtp_session.h"
#include "engine/util/result.h"

namespace tindervox_relay::rtc {

struct RtcError {
    enum class Kind : std::uint8_t {
        // Randomness, certificate or context setup failed.
        Setup,
        BadCandidate,
        BadMediaId,
        NoPendingOffer,
        AnswerMismatch,
        // The association ended or was refused; `dtls` says how.
        Dtls,
        Srtp,
        Rtp,
        UnknownMedia,
        NotConnected,
        // The peer stopped answering consent checks on the selected pair; `detail` holds the
        // consent lifetime in seconds.
        ConsentLost,
    };
    Kind kind = Kind::Setup;
    std::optional<DtlsError> dtls;
    std::string detail;

    [[nodiscard]] bool is_close_notify() const noexcept {
        return dtls && dtls->kind == DtlsError::Kind::CloseNotify;
    }
    [[nodiscard]] std::string to_string() const;
    // "Dtls(CloseNotify)", "BadCandidate(\"...\")": the kind first, as the handshake reads it.
    [[nodiscard]] std::string debug() const;
};

// The peer's datagram: where it came from, the local address it reached, and its bytes.
struct RtcReceive {
    Clock::time_point now;
    SocketAddress source;
    SocketAddress destination;
    std::span<const std::uint8_t> contents;
};
struct RtcTimeoutInput {
    Clock::time_point now;
};
using RtcInput = std::variant<RtcTimeoutInput, RtcReceive>;

// A datagram to send; `contents` is valid until the next call on the session.
struct RtcTransmit {
    SocketAddress source;
    SocketAddress destination;
    std::span<const std::uint8_t> contents;
    // An RTP packet a media writer wrote (not STUN or DTLS).
    bool media = false;
};

// What became of a received datagram.
enum class RtcReceived : std::uint8_t {
    // Taken by ICE, DTLS or SRTCP: there may be something to send, or a new timer.
    Taken,
    // Not for this connection: from another address than the selected peer, of no kind it reads,
    // or RTP or SRTCP it refuses. Counted in the drop counters; nothing else changed.
    Dropped,
};
enum class RtcEvent : std::uint8_t {
    IceConnected,
    // ICE connected and DTLS complete: media may flow.
    Connected,
};
struct RtcTimeout {
    Clock::time_point at;
};
using RtcOutput = std::variant<RtcTransmit, RtcEvent, RtcTimeout>;

// What was dropped, by reason. Each stray datagram raises exactly one counter.
struct RtcDropCounters {
    // DTLS, SRTP or SRTCP from another address than the selected peer.
    std::uint64_t unknown_source_total = 0;
    // Empty, or a first byte outside the STUN, DTLS and RTP ranges.
    std::uint64_t unclassified_total = 0;
    std::uint64_t stun_malformed_total = 0;
    std::uint64_t stun_unknown_transaction_total = 0;
    std::uint64_t stun_integrity_failures_total = 0;
    std::uint64_t stun_wrong_source_total = 0;
    // DTLS-range datagrams from the peer that are no records it could have sent (or arrived before
    // there was an answer), and, once connected, those whose records DTLS read and discarded.
    std::uint64_t dtls_unreadable_total = 0;
    // SRTCP that failed authentication, the replay check or its layout.
    std::uint64_t srtcp_rejected_total = 0;
    // RTP from the peer: this connection only sends.
    std::uint64_t rtp_ignored_total = 0;

    [[nodiscard]] std::uint64_t total() const noexcept {
        return unknown_source_total + unclassified_total + stun_malformed_total + stun_unknown_transaction_total +
               stun_integrity_failures_total + stun_wrong_source_total + dtls_unreadable_total + srtcp_rejected_total +
               rtp_ignored_total;
    }
    friend bool operator==(const RtcDropCounters&, const RtcDropCounters&) = default;
};

struct SdpOffer {
    std::string sdp;
    [[nodiscard]] const std::string& to_sdp_string() const noexcept { return sdp; }
};
// The offer an answer must answer.
struct SdpPendingOffer {
    std::uint64_t version = 0;
};
struct AppliedOffer {
    SdpOffer offer;
    SdpPendingOffer pending;
};

struct RtcOptions {
    IceOptions ice;
    DtlsOptions dtls;
};

class RtcSession {
public:
    // A fresh certificate, ICE credentials and tie-breaker, drawn at `now`.
    [[nodiscard]] static tindervox::util::Result<RtcSession, RtcError> create(Clock::time_point now,
                                                                              RtcOptions options = {});

    RtcSession(RtcSession&&) noexcept;
    RtcSession& operator=(RtcSession&&) noexcept;
    RtcSession(const RtcSession&) = delete;
    RtcSession& operator=(const RtcSession&) = delete;
    ~RtcSession();

    // A host or server-reflexive UDP candidate of ours; refused with a specified or zero address.
    [[nodiscard]] tindervox::util::Result<void, RtcError> add_local_candidate(const IceCandidate& candidate);

    // Queues one send-only audio section; returns its media identifier. The identifiers must be
    // 1 to 64 letters, digits, '.', '_' or '-'.
    [[nodiscard]] tindervox::util::Result<std::string, RtcError> add_send_audio(std::string_view stream_id,
                                                                                std::string_view track_id);
    // The offer for every queued section, or none when nothing was queued.
    [[nodiscard]] tindervox::util::Result<std::optional<AppliedOffer>, RtcError> apply_changes();

    // Takes the peer's credentials, fingerprint, role and candidates. Fails when the answer does
    // not answer the pending offer (other sections, another offer).
    [[nodiscard]] tindervox::util::Result<void, RtcError> accept_answer(const SdpPendingOffer& pending,
                                                                        const sdp::AnswerDescription& answer);
    // "candidate:..." as the relay sends it. TCP and host-name candidates are accepted and unused;
    // so are candidates at an address that is no single host's (counted in the ICE counters).
    [[nodiscard]] tindervox::util::Result<void, RtcError> add_remote_candidate(std::string_view text);
    // A datagram for `destination` could not be sent. The ICE pairs to it fail and the others go
    // on; false when it is the selected peer, whom the connection cannot do without.
    [[nodiscard]] bool handle_send_failure(const SocketAddress& destination);

    // The next datagram, event or timer. Fails, from then on, once the association has ended.
    [[nodiscard]] tindervox::util::Result<RtcOutput, RtcError> poll_output();
    // Fails only when the association ends with a failure (the selected peer's fatal alert, a
    // refused DTLS handshake); stray input is dropped and counted. The peer's close-notify, and a
    // timer that finds the peer's consent lost, are taken without error and end the session at
    // the next poll_output; every call after the end fails with the same error.
    [[nodiscard]] tindervox::util::Result<void, RtcError> handle_input(const RtcInput& input);
    // The receive half of handle_input, telling a datagram taken from one dropped unread.
    [[nodiscard]] tindervox::util::Result<RtcReceived, RtcError> handle_receive(const RtcReceive& input);

    [[nodiscard]] bool is_connected() const noexcept;
    [[nodiscard]] const std::vector<std::string>& media_ids() const noexcept;
    [[nodiscard]] RtcDropCounters drop_counters() const noexcept;
    [[nodiscard]] IceCountersSnapshot ice_counters() const noexcept;
    [[nodiscard]] std::optional<IceSelectedPair> selected_pair() const;
    [[nodiscard]] std::shared_ptr<const SrtcpCounters> srtcp_counters() const;
    [[nodiscard]] const Sha256Digest& local_fingerprint() const noexcept;
    // What a DTLS handshake given up unfinished owes to the hellos it read (DtlsTransport::hello_note).
    [[nodiscard]] std::string dtls_hello_note() const;

    // Our close-notify, queued for the selected peer.
    void close(Clock::time_point now);

private:
    struct State;

public:
    // One section's media: `write` lays out, protects and queues one RTP packet for the peer.
    // Valid while the session lives, wherever it is moved.
    class MediaWriter {
    public:
        // `wallclock` is when the audio was captured (for the caller's records; no sender report
        // is sent); `rtp_time` counts 48 kHz ticks from the stream's start.
        [[nodiscard]] tindervox::util::Result<void, RtcError> write(std::uint8_t payload_type,
                                                                    Clock::time_point wallclock, std::uint64_t rtp_time,
                                                                    std::span<const std::uint8_t> payload,
                                                                    std::optional<std::int8_t> audio_level,
                                                                    bool voice_activity);
        // The Opus payload type the answer chose for this section.
        [[nodiscard]] std::uint8_t payload_type() const noexcept;

    private:
        friend class RtcSession;
        // The session's inner state, which stays in place when the session object is moved.
        MediaWriter(State& state, std::size_t index) noexcept : state_(&state), index_(index) {}
        State* state_;
        std::size_t index_;
    };
    // None for an identifier this session did not assign.
    [[nodiscard]] std::optional<MediaWriter> writer(std::string_view media_id);

private:
    explicit RtcSession(std::unique_ptr<State> state) noexcept;

    std::unique_ptr<State> state_;
};

}  // namespace tindervox_relay::rtc

template <>
struct fmt::formatter<tindervox_relay::rtc::RtcError>
    : tindervox::util::DisplayFormatter<tindervox_relay::rtc::RtcError> {};
