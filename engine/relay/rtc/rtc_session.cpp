// The WebRTC session: offer and answer, ICE, DTLS, SRTP and the RTP writers on one caller thread.
#include "engine/relay/rtc/rtc_session.h"

#include <openssl/rand.h>

#include <algorithm>
#include <array>

#include "engine/util/debug.h"

namespace tindervox_relay::rtc {
namespace {

using tindervox::util::fail;

// Datagrams held for DTLS before ICE has selected a pair. The store never grows past this; the
// ninth one is dropped, and DTLS then depends on retransmission.
constexpr std::size_t early_dtls_max = 8;
constexpr std::size_t media_id_max_bytes = 64;
// With nothing else due, the caller comes back this soon anyway.
constexpr std::chrono::milliseconds idle_timeout{100};

// Leaves the `dtls` field empty, which is what makes `to_string` and `debug` go by the kind and
// the detail.
RtcError error(RtcError::Kind kind, std::string detail = {}) { return RtcError{kind, std::nullopt, std::move(detail)}; }
// Keeps the DTLS failure whole; its own text then replaces the generic one in `to_string`.
RtcError dtls_error(DtlsError cause) { return RtcError{RtcError::Kind::Dtls, std::move(cause), {}}; }

// Maps each random byte to a symbol by modulo: byte 200 gives 200 % 62 = 14, the letter O. One
// symbol carries about 5.95 bits. None when the random generator fails, so no identifier is built
// from unfilled bytes.
std::optional<std::string> random_text(std::size_t length) {
    static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::vector<std::uint8_t> bytes(length);
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) return std::nullopt;
    std::string text;
    // 62 symbols: the small bias of the modulo does not matter for identifiers the peer echoes.
    for (const auto byte : bytes) text += alphabet[byte % alphabet.size()];
    return text;
}

std::optional<std::uint64_t> random_u64() {
    std::uint64_t value = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&value), sizeof value) != 1) return std::nullopt;
    return value;
}

// These ids go into the offer's text, so the short list of ASCII characters keeps out spaces and
// line breaks that would split its lines. An id of 64 characters passes; an empty one or one of 65
// is refused.
bool valid_media_text(std::string_view text) {
    return !text.empty() && text.size() <= media_id_max_bytes && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
               c == '-';
    });
}

std::string_view dtls_kind_name(DtlsError::Kind kind) {
    switch (kind) {
        case DtlsError::Kind::Setup: return "Setup";
        case DtlsError::Kind::CloseNotify: return "CloseNotify";
        case DtlsError::Kind::PeerAlert: return "PeerAlert";
        case DtlsError::Kind::FingerprintMismatch: return "FingerprintMismatch";
        case DtlsError::Kind::HandshakeFailed: return "HandshakeFailed";
        case DtlsError::Kind::NoSrtpProfile: return "NoSrtpProfile";
        case DtlsError::Kind::KeyExport: return "KeyExport";
        case DtlsError::Kind::Closed: return "Closed";
    }
    // Reached only by a value outside the enumerators above; with no default case, the compiler
    // can warn when a new kind is left out.
    return "Unknown";
}

std::string_view kind_name(RtcError::Kind kind) {
    switch (kind) {
        case RtcError::Kind::Setup: return "Setup";
        case RtcError::Kind::BadCandidate: return "BadCandidate";
        case RtcError::Kind::BadMediaId: return "BadMediaId";
        case RtcError::Kind::NoPendingOffer: return "NoPendingOffer";
        case RtcError::Kind::AnswerMismatch: return "AnswerMismatch";
        case RtcError::Kind::Dtls: return "Dtls";
        case RtcError::Kind::Srtp: return "Srtp";
        case RtcError::Kind::Rtp: return "Rtp";
        case RtcError::Kind::UnknownMedia: return "UnknownMedia";
        case RtcError::Kind::NotConnected: return "NotConnected";
        case RtcError::Kind::ConsentLost: return "ConsentLost";
    }
    return "Unknown";
}

// One audio stream offered to the peer. It is filled in three steps: ids in `add_send_audio`,
// numbering in `apply_changes`, and the negotiated payload type and writer once DTLS is
// established.
struct Section {
    std::string mid;
    std::string stream_id;
    std::string track_id;
    // Drawn when the section first enters an offer and kept in later offers, so its SSRC stays the
    // same.
    RtpStreamNumbering numbering;
    std::uint8_t payload_type = sdp::opus_payload_type;
    // Empty until the connection is finished; `MediaWriter::write` refuses media without it.
    std::optional<RtpPacketWriter> writer;
};

}  // namespace

// A stored DTLS cause takes precedence over the kind, so the plain "DTLS failed" appears only for
// a Dtls error made without one.
std::string RtcError::to_string() const {
    if (dtls) return dtls->to_string();
    switch (kind) {
        case Kind::Setup: return fmt::format("WebRTC session setup failed: {}", detail);
        case Kind::BadCandidate: return fmt::format("invalid ICE candidate: {}", detail);
        case Kind::BadMediaId: return fmt::format("invalid stream or track id: {}", detail);
        case Kind::NoPendingOffer: return "no offer is waiting for this answer";
        case Kind::AnswerMismatch: return fmt::format("answer does not match the offer: {}", detail);
        case Kind::Dtls: return "DTLS failed";
        case Kind::Srtp: return fmt::format("SRTP failed: {}", detail);
        case Kind::Rtp: return fmt::format("RTP failed: {}", detail);
        case Kind::UnknownMedia: return fmt::format("no media with id {}", detail);
        case Kind::NotConnected: return "media written before the connection was established";
        case Kind::ConsentLost:
            // Here the detail is the consent lifetime in whole seconds, put in by `handle_input`.
            return fmt::format("relay stopped answering: no reply to ICE consent checks for {} s", detail);
    }
    return detail;
}

// Short form for logs: `Dtls(CloseNotify)` for a DTLS cause, the bare kind such as
// `NoPendingOffer` without a detail, otherwise the kind with its detail quoted in brackets.
std::string RtcError::debug() const {
    if (dtls) return fmt::format("Dtls({})", dtls_kind_name(dtls->kind));
    if (detail.empty()) return std::string(kind_name(kind));
    return fmt::format("{}({})", kind_name(kind), tindervox::util::debug_quote(detail));
}

// Everything behind the session, kept in one heap object so that its address survives a move of
// the RtcSession; the media writers rely on that.
struct RtcSession::State {
    RtcOptions options;
    DtlsCertificate certificate;
    IceAgent ice;
    std::uint64_t session_id = 0;
    std::string cname;
    std::vector<IceCandidate> local_candidates;
    std::vector<Section> sections;
    // How many leading entries of `sections` the latest offer contains. Anything beyond it was
    // added since and still needs `apply_changes`.
    std::size_t applied_sections = 0;
    // Rebuilt with each offer, so a section added afterwards is not listed until the next one.
    std::vector<std::string> media_ids;
    // Zero until the first offer. Each new offer raises it, which makes the pending handles of
    // earlier offers stale.
    std::uint64_t offer_version = 0;
    bool answered = false;
    // The answer's sections, in offer order.
    std::optional<std::vector<sdp::AnswerMedia>> answered_media;
    std::optional<DtlsTransport> dtls;
    bool dtls_started = false;
    std::optional<SrtpSession> srtp;
    // DTLS datagrams with their sources, kept until ICE selects a pair; `advance` then replays
    // those of the selected peer and counts the others as dropped.
    std::vector<std::pair<SocketAddress, std::vector<std::uint8_t>>> early_dtls;
    bool ice_connected = false;
    bool connected = false;
    std::deque<RtcEvent> events;
    // Packets already protected by SRTP, in the order written, waiting for `poll_output`.
    std::deque<std::vector<std::uint8_t>> media_out;
    // Emptied packet buffers for reuse: `poll_output` puts one back as it hands out the next media
    // packet, and `write` takes one, so steady sending needs few allocations.
    std::vector<std::vector<std::uint8_t>> spare_buffers;
    // Owns the bytes of the ICE or media packet handed out last. The next such packet replaces
    // them, so the caller must be done with one output before polling for another.
    std::vector<std::uint8_t> current;
    // The failure that ended the session. Once set it is never cleared, and polling, input and
    // media writes all return it from then on.
    std::optional<RtcError> fatal;
    Clock::time_point last_now;
    // The STUN counts are not kept here; `drop_counters` takes them from the ICE agent.
    RtcDropCounters drops;
    std::array<std::uint8_t, srtp_max_rtp_bytes> rtp_scratch{};

    State(RtcOptions o, DtlsCertificate c, IceAgent i) : options(o), certificate(std::move(c)), ice(std::move(i)) {}

    // Records the cause before returning it, so the caller sees the failure now and every later
    // poll or input sees it again.
    tindervox::util::Result<void, RtcError> end(RtcError cause) {
        fatal = cause;
        return fail(std::move(cause));
    }

    // Whether DTLS took the datagram or dropped it (then counted).
    tindervox::util::Result<DtlsReceive, RtcError> feed_dtls(std::span<const std::uint8_t> datagram,
                                                             Clock::time_point now) {
        const auto handled = dtls->handle_datagram(datagram, now);
        if (!handled && handled.error().kind == DtlsError::Kind::CloseNotify) {
            // An orderly close is no refused input: the datagram was taken, and the end shows in
            // the next poll_output, where the caller flushing its output learns of it.
            fatal = dtls_error(handled.error());
            return DtlsReceive::Processed;
        }
        if (!handled) {
            fatal = dtls_error(handled.error());
            return fail(*fatal);
        }
        // A dropped datagram is no failure: it is counted and the session goes on.
        if (*handled == DtlsReceive::Dropped) ++drops.dtls_unreadable_total;
        return *handled;
    }

    // Moves the connection on as far as it can go: pair selected, DTLS started, keys exported. It
    // runs after each timer and each STUN or DTLS datagram taken, and the flags make each step
    // happen once, so calling it with nothing new changes nothing.
    tindervox::util::Result<void, RtcError> advance(Clock::time_point now) {
        const auto& selected = ice.selected();
        if (!selected) return {};
        if (!ice_connected) {
            ice_connected = true;
            events.push_back(RtcEvent::IceConnected);
        }
        if (dtls && !dtls_started) {
            dtls_started = true;
            dtls->start(now);
            // Taken out of the state before the replay, which must come after `start`, since DTLS
            // has to be running to accept them. Datagrams from an address that lost the selection
            // are only counted.
            auto early = std::move(early_dtls);
            for (const auto& [source, datagram] : early) {
                if (source != selected->remote) {
                    ++drops.unknown_source_total;
                } else if (auto fed = feed_dtls(datagram, now); !fed) {
                    // `feed_dtls` has already stored this error as fatal.
                    return fail(std::move(fed.error()));
                }
            }
        }
        // Checked after the replay, because an early datagram may already have completed the
        // handshake.
        if (dtls && dtls->is_established() && !connected) return finish_connection();
        return {};
    }

    // Turns the finished DTLS handshake into a session that can send: exports the SRTP keys, then
    // builds one RTP writer per section from what the answer negotiated for it. Any failure on the
    // way ends the session.
    tindervox::util::Result<void, RtcError> finish_connection() {
        auto keys = dtls->export_srtp_keys();
        if (!keys) return end(dtls_error(keys.error()));
        auto session = SrtpSession::create(keys->local, keys->remote);
        if (!session) return end(error(RtcError::Kind::Srtp, std::string(to_string(session.error()))));
        srtp.emplace(std::move(*session));
        for (auto& section : sections) {
            if (section.writer) continue;
            const auto& answer = *answered_media;
            const auto found =
                std::find_if(answer.begin(), answer.end(), [&](const auto& m) { return m.mid == section.mid; });
            RtpStreamConfig config{.payload_type = found->opus_payload_type,
                                   .numbering = section.numbering,
                                   .audio_level_extension_id = found->audio_level_extension_id,
                                   .mid_extension_id = found->mid_extension_id,
                                   .mid = section.mid};
            auto writer = RtpPacketWriter::create(std::move(config));
            if (!writer) return end(error(RtcError::Kind::Rtp, std::string(to_string(writer.error()))));
            // Until now the section carried the default Opus type; from here `write` accepts only
            // the one in the answer.
            section.payload_type = found->opus_payload_type;
            section.writer.emplace(std::move(*writer));
        }
        // Set last, when SRTP and all writers exist, so that media written on seeing the Connected
        // event is accepted.
        connected = true;
        events.push_back(RtcEvent::Connected);
        return {};
    }

    // Sorts a datagram by its first byte: 0 to 3 is STUN, 20 to 63 DTLS, 128 to 191 RTP or RTCP,
    // and anything else, such as 70, is dropped. Each drop made here raises one counter; an error
    // means the session has ended.
    tindervox::util::Result<RtcReceived, RtcError> receive(const RtcReceive& input) {
        const auto& bytes = input.contents;
        const auto dropped = [](std::uint64_t& counter) {
            ++counter;
            return RtcReceived::Dropped;
        };
        // Must come before the first byte is read.
        if (bytes.empty()) return dropped(drops.unclassified_total);
        const auto first = bytes[0];
        const auto taken = [&](tindervox::util::Result<void, RtcError> advanced) -> tindervox::util::Result<RtcReceived, RtcError> {
            if (!advanced) return fail(std::move(advanced.error()));
            return RtcReceived::Taken;
        };
        // Accepted from any source, since these checks are what find the peer. The result is Taken
        // even for a malformed message; the ICE agent keeps its own counts of those.
        if (first <= 3) {
            ice.handle_stun(bytes, input.source, input.destination, input.now);
            // A check that just succeeded may be nominated now rather than at the next timer.
            ice.handle_timeout(input.now);
            return taken(advance(input.now));
        }
        const auto& selected = ice.selected();
        const bool from_peer = selected && input.source == selected->remote;
        if (first >= 20 && first <= 63) {
            // Without an accepted answer there is no DTLS transport, nor a fingerprint to check
            // the peer against.
            if (!dtls) return dropped(drops.dtls_unreadable_total);
            // After selection only the selected remote address reaches DTLS. Before it, a datagram
            // is kept if ICE already knows its source as valid and there is room; the rest is
            // dropped.
            if (from_peer && dtls_started) {
                const auto fed = feed_dtls(bytes, input.now);
                if (!fed) return fail(fed.error());
                // Counted already; nothing changed.
                if (*fed == DtlsReceive::Dropped) return RtcReceived::Dropped;
            } else if (!selected && ice.is_valid_remote(input.source) && early_dtls.size() < early_dtls_max) {
                // The peer may finish its side of ICE and start DTLS before our nomination is answered.
                early_dtls.emplace_back(input.source, std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
            } else {
                return dropped(drops.unknown_source_total);
            }
            // The datagram may have completed the handshake, in which case this exports the keys
            // at once.
            return taken(advance(input.now));
        }
        if (first >= 128 && first <= 191) {
            if (!from_peer) return dropped(drops.unknown_source_total);
            // The second byte tells RTCP from RTP: 200 passes as RTCP, while 111 is RTP, which
            // this session ignores because it only sends. The size test keeps a one-byte datagram
            // from being read past its end.
            if (bytes.size() < 2 || bytes[1] < 192 || bytes[1] > 223) return dropped(drops.rtp_ignored_total);
            // Also counts RTCP that arrives before the SRTP keys exist.
            if (!srtp || !srtp->unprotect_rtcp(bytes)) return dropped(drops.srtcp_rejected_total);
            return RtcReceived::Taken;
        }
        return dropped(drops.unclassified_total);
    }
};

RtcSession::RtcSession(std::unique_ptr<State> state) noexcept : state_(std::move(state)) {}
// The moves and the destructor are defined here because `State` is complete only in this file. A
// session moved from has no state, and its methods must not be called.
RtcSession::RtcSession(RtcSession&&) noexcept = default;
RtcSession& RtcSession::operator=(RtcSession&&) noexcept = default;
RtcSession::~RtcSession() = default;

// Makes a fresh certificate, ICE credentials and ids for each session; nothing is sent or offered
// yet. A failure of the certificate or of any random value refuses the session as a whole.
tindervox::util::Result<RtcSession, RtcError> RtcSession::create(Clock::time_point now, RtcOptions options) {
    auto certificate = DtlsCertificate::generate();
    if (!certificate) return fail(dtls_error(certificate.error()));
    auto ufrag = random_text(8);
    // 24 symbols give about 142 bits, above the 128 that ICE asks of a password.
    auto pwd = random_text(24);
    auto cname = random_text(16);
    const auto tie_breaker = random_u64();
    const auto session_id = random_u64();
    if (!ufrag || !pwd || !cname || !tie_breaker || !session_id) {
        return fail(error(RtcError::Kind::Setup, "no random numbers"));
    }
    IceAgent ice(IceCredentials{std::move(*ufrag), std::move(*pwd)}, *tie_breaker, options.ice);
    auto state = std::make_unique<State>(options, std::move(*certificate), std::move(ice));
    // The origin field's session id is a positive 63-bit number.
    state->session_id = *session_id >> 2;
    state->cname = std::move(*cname);
    state->last_now = now;
    return RtcSession(std::move(state));
}

tindervox::util::Result<void, RtcError> RtcSession::add_local_candidate(const IceCandidate& candidate) {
    if (candidate.address.is_unspecified() || candidate.address.port() == 0) {
        return fail(error(RtcError::Kind::BadCandidate,
                          fmt::format("{} is not a usable address", candidate.address.to_string())));
    }
    state_->local_candidates.push_back(candidate);
    state_->ice.add_local_candidate(candidate);
    return {};
}

tindervox::util::Result<std::string, RtcError> RtcSession::add_send_audio(std::string_view stream_id,
                                                                          std::string_view track_id) {
    if (!valid_media_text(stream_id) || !valid_media_text(track_id)) {
        return fail(error(RtcError::Kind::BadMediaId, fmt::format("{} {}", tindervox::util::debug_quote(stream_id),
                                                                  tindervox::util::debug_quote(track_id))));
    }
    Section section;
    // The mid is the section's index in decimal: "0", then "1". Sections are never removed, so it
    // stays unique and equal to the position.
    section.mid = std::to_string(state_->sections.size());
    section.stream_id = std::string(stream_id);
    section.track_id = std::string(track_id);
    state_->sections.push_back(std::move(section));
    return state_->sections.back().mid;
}

// Writes an offer covering all sections, old and new, or returns none when nothing was added since
// the last one. The returned handle carries the offer's version, which `accept_answer` requires.
tindervox::util::Result<std::optional<AppliedOffer>, RtcError> RtcSession::apply_changes() {
    auto& s = *state_;
    if (s.applied_sections == s.sections.size()) return std::optional<AppliedOffer>{};
    // Drawn for all sections so the indexes line up, but used only for new ones: with two applied
    // and one added, three are drawn and only the third is taken.
    auto numbering = random_stream_numbering(s.sections.size());
    if (!numbering) return fail(error(RtcError::Kind::Setup, std::string(to_string(numbering.error()))));
    sdp::OfferDescription offer;
    offer.session_id = s.session_id;
    offer.ice_ufrag = s.ice.local_credentials().ufrag;
    offer.ice_pwd = s.ice.local_credentials().pwd;
    // The certificate's hash travels in the signalling, so the peer can tie the DTLS handshake to
    // this offer.
    offer.fingerprint = s.certificate.digest_sha256();
    offer.cname = s.cname;
    offer.candidates = s.local_candidates;
    for (std::size_t i = 0; i < s.sections.size(); ++i) {
        auto& section = s.sections[i];
        if (i >= s.applied_sections) section.numbering = (*numbering)[i];
        offer.media.push_back({section.mid, section.stream_id, section.track_id, section.numbering.ssrc});
    }
    s.applied_sections = s.sections.size();
    s.media_ids.clear();
    for (const auto& section : s.sections) s.media_ids.push_back(section.mid);
    ++s.offer_version;
    s.answered = false;
    return std::optional<AppliedOffer>(
        AppliedOffer{SdpOffer{sdp::write_offer(offer)}, SdpPendingOffer{s.offer_version}});
}

// Checks everything and creates the DTLS transport before changing any state, so after a refusal
// the offer is still pending and another answer can be tried.
tindervox::util::Result<void, RtcError> RtcSession::accept_answer(const SdpPendingOffer& pending,
                                                                  const sdp::AnswerDescription& answer) {
    auto& s = *state_;
    // Refuses an answer when no offer was made, when a newer offer replaced this one, or when this
    // one is already answered.
    if (s.offer_version == 0 || pending.version != s.offer_version || s.answered) {
        return fail(error(RtcError::Kind::NoPendingOffer));
    }
    if (answer.media.size() != s.sections.size()) {
        return fail(error(RtcError::Kind::AnswerMismatch,
                          fmt::format("{} sections answered, {} offered", answer.media.size(), s.sections.size())));
    }
    // Sections must match by position as well as by mid; the same mids in another order are
    // refused.
    for (std::size_t i = 0; i < s.sections.size(); ++i) {
        if (answer.media[i].mid != s.sections[i].mid) {
            return fail(
                error(RtcError::Kind::AnswerMismatch,
                      fmt::format("section {} has mid {}", i, tindervox::util::debug_quote(answer.media[i].mid))));
        }
    }
    // The roles must be opposite: an active peer starts the handshake, so this side is the server.
    // For any other value this side starts it.
    const auto role = answer.setup == sdp::DtlsSetup::Active ? DtlsRole::Server : DtlsRole::Client;
    auto dtls = DtlsTransport::create(s.certificate, role, answer.fingerprint, s.options.dtls);
    if (!dtls) return fail(dtls_error(dtls.error()));
    s.dtls.emplace(std::move(*dtls));
    s.answered = true;
    s.answered_media = answer.media;
    // Set before the candidates are added, as ICE checks towards a candidate are made with these
    // credentials.
    s.ice.set_remote_credentials(IceCredentials{answer.ice_ufrag, answer.ice_pwd});
    // Errors are ignored so that one unreadable candidate does not void an answer whose others may
    // work.
    for (const auto& candidate : answer.candidates) (void)add_remote_candidate(candidate);
    return {};
}

tindervox::util::Result<void, RtcError> RtcSession::add_remote_candidate(std::string_view text) {
    const auto candidate = parse_candidate(text);
    if (!candidate) {
        const auto e = candidate.error();
        // A candidate that is well formed but of no use here is skipped as a success; other parse
        // errors are reported.
        if (e == CandidateError::NotUdp || e == CandidateError::BadAddress) return {};
        return fail(error(RtcError::Kind::BadCandidate, std::string(to_string(e))));
    }
    state_->ice.add_remote_candidate(*candidate);
    return {};
}

// Tells the caller whether a failed send can be absorbed. For an address that is not the selected
// one, ICE gives up that remote and the result is true; for the selected peer nothing changes and
// false leaves the decision to the caller.
bool RtcSession::handle_send_failure(const SocketAddress& destination) {
    const auto& selected = state_->ice.selected();
    if (selected && selected->remote == destination) return false;
    state_->ice.fail_remote(destination);
    return true;
}

// Hands out one thing per call: ICE packets first, then DTLS, media, events, and a timeout only
// when nothing else is left. The caller therefore polls until it gets the timeout, then waits
// until that time or for input.
tindervox::util::Result<RtcOutput, RtcError> RtcSession::poll_output() {
    auto& s = *state_;
    // Comes before all queues, so packets and events still waiting are not delivered once the
    // session has failed.
    if (s.fatal) return fail(*s.fatal);
    if (auto transmit = s.ice.poll_transmit()) {
        s.current = std::move(transmit->bytes);
        return RtcOutput(RtcTransmit{transmit->source, transmit->destination, s.current, false});
    }
    const auto& selected = s.ice.selected();
    // DTLS output has no addresses of its own and stays in the transport until a pair is selected.
    if (s.dtls && selected) {
        if (const auto datagram = s.dtls->poll_transmit()) {
            return RtcOutput(RtcTransmit{selected->local, selected->remote, *datagram, false});
        }
    }
    if (!s.media_out.empty() && selected) {
        if (s.current.capacity() > 0) s.spare_buffers.push_back(std::move(s.current));
        s.current = std::move(s.media_out.front());
        s.media_out.pop_front();
        // The last field is true only for media, which lets the caller tell an RTP packet from ICE
        // or DTLS traffic.
        return RtcOutput(RtcTransmit{selected->local, selected->remote, s.current, true});
    }
    if (!s.events.empty()) {
        const auto event = s.events.front();
        s.events.pop_front();
        return RtcOutput(event);
    }
    std::optional<Clock::time_point> at = s.ice.poll_timeout();
    if (s.dtls && s.dtls_started) {
        // The earlier timer wins: with ICE due in 50 ms and DTLS in 30 ms, the caller is asked
        // back in 30 ms.
        if (const auto dtls_at = s.dtls->poll_timeout(); dtls_at && (!at || *dtls_at < *at)) at = dtls_at;
    }
    // With no timer at all, the time is counted from the last input rather than from a clock,
    // which the session never reads itself.
    return RtcOutput(RtcTimeout{at.value_or(s.last_now + idle_timeout)});
}

tindervox::util::Result<void, RtcError> RtcSession::handle_input(const RtcInput& input) {
    auto& s = *state_;
    if (s.fatal) return fail(*s.fatal);
    if (const auto* timeout = std::get_if<RtcTimeoutInput>(&input)) {
        s.last_now = timeout->now;
        s.ice.handle_timeout(timeout->now);
        // Checked before DTLS is served. The call itself succeeds and the loss is reported by the
        // next `poll_output`, as with an orderly DTLS close.
        if (s.ice.consent_lost()) {
            const auto lifetime = std::chrono::duration_cast<std::chrono::seconds>(s.options.ice.consent_lifetime);
            s.fatal = error(RtcError::Kind::ConsentLost, std::to_string(lifetime.count()));
            return {};
        }
        if (s.dtls && s.dtls_started) {
            if (auto handled = s.dtls->handle_timeout(timeout->now); !handled) {
                return s.end(dtls_error(handled.error()));
            }
        }
        // The timers may have selected a pair or moved DTLS on, so the next step is tried here
        // too.
        return s.advance(timeout->now);
    }
    // Whether the datagram was taken or dropped is lost on this path; callers that need to know
    // use `handle_receive` directly.
    auto received = handle_receive(std::get<RtcReceive>(input));
    if (!received) return fail(std::move(received.error()));
    return {};
}

tindervox::util::Result<RtcReceived, RtcError> RtcSession::handle_receive(const RtcReceive& input) {
    auto& s = *state_;
    if (s.fatal) return fail(*s.fatal);
    s.last_now = input.now;
    return s.receive(input);
}

bool RtcSession::is_connected() const noexcept { return state_->connected; }

std::string RtcSession::dtls_hello_note() const { return state_->dtls ? state_->dtls->hello_note() : std::string(); }
const std::vector<std::string>& RtcSession::media_ids() const noexcept { return state_->media_ids; }
std::optional<IceSelectedPair> RtcSession::selected_pair() const { return state_->ice.selected(); }
const Sha256Digest& RtcSession::local_fingerprint() const noexcept { return state_->certificate.digest_sha256(); }

// Null until the connection is finished, since SRTP is created only then.
std::shared_ptr<const SrtcpCounters> RtcSession::srtcp_counters() const {
    return state_->srtp ? state_->srtp->counters() : nullptr;
}

IceCountersSnapshot RtcSession::ice_counters() const noexcept { return state_->ice.counters(); }

RtcDropCounters RtcSession::drop_counters() const noexcept {
    // Works on a copy; the STUN fields are filled in from the agent's current counts.
    auto drops = state_->drops;
    const auto ice = state_->ice.counters();
    drops.stun_malformed_total = ice.stun_malformed_total;
    drops.stun_unknown_transaction_total = ice.stun_unknown_transaction_total;
    drops.stun_integrity_failures_total = ice.stun_integrity_failures_total;
    drops.stun_wrong_source_total = ice.stun_wrong_source_total;
    return drops;
}

// Does nothing before an answer is accepted. Whatever DTLS then wants to send leaves through
// `poll_output`, so the caller has to poll once more after this.
void RtcSession::close(Clock::time_point now) {
    if (state_->dtls) state_->dtls->close(now);
}

std::optional<RtcSession::MediaWriter> RtcSession::writer(std::string_view media_id) {
    const auto& sections = state_->sections;
    for (std::size_t i = 0; i < sections.size(); ++i) {
        // Refers to the section by index, so adding sections, which may move the vector's
        // contents, does not invalidate the writer. It must not outlive the session. A writer is
        // given out before the connection stands too, but its `write` is then refused.
        if (sections[i].mid == media_id) return MediaWriter(*state_, i);
    }
    return std::nullopt;
}

std::uint8_t RtcSession::MediaWriter::payload_type() const noexcept { return state_->sections[index_].payload_type; }

// Builds the RTP packet in the scratch buffer, protects it and queues a copy. Success means
// queued, not sent: the packet leaves with a later `poll_output`. Errors found here are returned
// without ending the session.
tindervox::util::Result<void, RtcError> RtcSession::MediaWriter::write(std::uint8_t payload_type, Clock::time_point,
                                                                       std::uint64_t rtp_time,
                                                                       std::span<const std::uint8_t> payload,
                                                                       std::optional<std::int8_t> audio_level,
                                                                       bool voice_activity) {
    auto& s = *state_;
    if (s.fatal) return fail(*s.fatal);
    auto& section = s.sections[index_];
    if (!s.connected || !section.writer) return fail(error(RtcError::Kind::NotConnected));
    if (payload_type != section.payload_type) {
        return fail(error(RtcError::Kind::Rtp, fmt::format("payload type {} was not negotiated", payload_type)));
    }
    RtpOutgoingPacket packet{.payload = payload, .rtp_timestamp = rtp_time, .audio_level = std::nullopt};
    // Voice activity travels only together with a level; without one the flag has no effect.
    if (audio_level) packet.audio_level = RtpAudioLevel{*audio_level, voice_activity};
    const auto size = section.writer->write(packet, s.rtp_scratch);
    if (!size) return fail(error(RtcError::Kind::Rtp, std::string(to_string(size.error()))));
    const auto protected_packet = s.srtp->protect_rtp(std::span(s.rtp_scratch).first(*size));
    if (!protected_packet) return fail(error(RtcError::Kind::Srtp, std::string(to_string(protected_packet.error()))));
    std::vector<std::uint8_t> buffer;
    if (!s.spare_buffers.empty()) {
        buffer = std::move(s.spare_buffers.back());
        s.spare_buffers.pop_back();
    }
    // The copy frees the scratch buffer for the next packet, and a recycled buffer with enough
    // capacity takes it without allocating.
    buffer.assign(protected_packet->begin(), protected_packet->end());
    s.media_out.push_back(std::move(buffer));
    return {};
}

}  // namespace tindervox_relay::rtc
