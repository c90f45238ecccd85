// Fixed sizes and time limits of the relay's signalling and media sockets, and the bound on what a
// relay may make a connection keep.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace tindervox_relay::rtc::limits {

// The media socket's read limit between STUN probes and during publication.
inline constexpr std::chrono::milliseconds media_read_timeout{5};
inline constexpr std::uint16_t stun_default_port = 3478;
// The longest wait for one STUN reply.
inline constexpr std::chrono::seconds stun_reply_wait_max{2};
inline constexpr std::size_t stun_receive_bytes = 256;
// Datagrams the handshake and the publish loop read from the media socket in one pass at most,
// before the connection's timers and output are served again: a flood of stray datagrams is read
// as fast as it comes and holds nothing back for more than one batch.
inline constexpr std::size_t media_datagrams_per_pass = 16;
// Signalling frames (control frames and each fragment of a message alike) read in one pass at most;
// a longer backlog is read on the next passes, without waiting in between, so no signalling
// traffic holds the media back by more than one batch.
inline constexpr std::size_t signaling_frames_per_pass = 64;

// An SDP answer is a few kilobytes; nothing a relay sends comes near this.
inline constexpr std::size_t signaling_message_max_bytes = 1 << 20;
// The frames one signalling message may take. Servers split a message at a few kilobytes if at
// all; a message still unfinished after this many frames (a relay streaming empty continuation
// frames, say) fails the connection, as an oversize one does.
inline constexpr std::size_t signaling_message_frames_max = 1024;
// The HTTP upgrade response, headers included.
inline constexpr std::size_t signaling_handshake_response_max_bytes = 16 * 1024;
// The signalling socket's send buffer. Our messages are a few kilobytes; a fixed buffer (the
// system would let it grow to megabytes) fills within seconds when a relay that pings stops
// reading, so the publication notices.
inline constexpr std::size_t signaling_send_buffer_bytes = 64 * 1024;

// How long a close of the signalling connection waits at most, for the relay's close frame and
// then for the relay to end the TCP connection, as the server does first (RFC 6455 §7.1.1). A
// relay answers within a round trip; one that never does holds a stop or a failed start no longer.
inline constexpr std::chrono::seconds signaling_close_wait_max{2};

// The relay's ICE candidates one connection keeps, those it trickles and those learned from its
// checks alike. A relay announces a handful; the bound keeps a relay that floods candidates from
// growing memory and the pairing work without limit. Candidates past it are counted and ignored.
inline constexpr std::size_t remote_candidates_max = 64;

}  // namespace tindervox_relay::rtc::limits
