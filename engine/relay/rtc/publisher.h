// The publish loop: one thread pumps a publisher group's encoded packets into its WebRTC
// connection. Each pass serves the stack's timer, then at most `datagrams_per_pass` received
// datagrams, then one packet taken round-robin from the buses, so that no receive load holds the
// packets back by more than one batch. Datagrams the stack drops unread (from another address
// than the selected peer, of no kind it reads) cost a receive and a look at their first byte, and
// are counted. When there is nothing to send it reads the signalling waiting (a bounded number of
// frames per pass, fragments and control frames alike), writes what the socket takes of the queued pongs and keep-alive pings (never
// waiting for room: a relay that takes nothing for `signaling_write_limit` has stopped reading,
// and that ends the publication), and then sleeps in one epoll wait on the media socket, the
// signalling socket (also for room, while output waits) and the encoders' wake-up descriptor
// until one of them has something or the next timer (the stack's, the keep-alive ping, or the
// signalling write limit) is due. The stack, the sockets, the wait and the clock are reached
// through small interfaces so the loop can be driven by fakes.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/relay/audio/encoded_audio_frame.h"
#include "engine/relay/audio/encoder_counters.h"
#include "engine/relay/rtc/handshake.h"
#include "engine/relay/rtc/limits.h"
#include "engine/relay/rtc/rtc_session.h"
#include "engine/relay/rtc/socket_address.h"
#include "engine/relay/rtc/socket_io.h"
#include "engine/relay/rtc/websocket.h"
#include "engine/util/channel.h"
#include "engine/util/wake_fd.h"

namespace tindervox_relay::rtc::publisher {

inline constexpr std::chrono::seconds ping_interval{45};
// Signalling is read only once the wait has found it readable, so a read never waits.
inline constexpr std::chrono::nanoseconds signaling_read_limit{0};
// Signalling frames read in one idle pass at most (a fragment of a message counts as one); a
// longer backlog is read on the next passes, without sleeping in between.
inline constexpr std::size_t signaling_frames_per_pass = limits::signaling_frames_per_pass;
// Datagrams read in one pass at most before the next packet due is sent.
inline constexpr std::size_t datagrams_per_pass = limits::media_datagrams_per_pass;
// The wait of LEAVE and the close frame at the end. During publication nothing waits to be
// written: queued pongs and pings that make no progress for this long end the publication.
inline constexpr std::chrono::seconds signaling_write_limit{1};
// Voice activity is flagged below this level (-dBov).
inline constexpr std::uint8_t voice_activity_below_level = 40;

namespace text {
inline constexpr std::string_view no_streams = "relay publisher requires at least one encoded AudioBus";
inline constexpr std::string_view no_payload_type = "relay AudioBus has no negotiated Opus payload type";
inline constexpr std::string_view writer_disappeared = "negotiated Relay AudioBus writer disappeared";
inline constexpr std::string_view signaling_closed = "relay signaling connection closed during publication";
inline constexpr std::string_view signaling_unread =
    "relay stopped reading signaling: nothing could be written to it for 1 s";
static_assert(signaling_write_limit == std::chrono::seconds(1), "the text names the limit");
}  // namespace text

// A refused RTP write: the media's writer is gone, or the stack refused with `detail`.
struct PacketWriteError {
    bool writer_missing = false;
    std::string detail;
};

// The WebRTC session with the socket its output goes to.
class PublishStack {
public:
    virtual ~PublishStack() = default;
    // Each refusal is the stack's error text.
    [[nodiscard]] virtual std::expected<void, std::string> handle_timeout(Clock::time_point now) = 0;
    // Whether the stack took the datagram or dropped it unread (then there is nothing to flush).
    [[nodiscard]] virtual std::expected<RtcReceived, std::string> handle_receive(Clock::time_point now,
                                                                               const SocketAddress& source,
                                                                               const SocketAddress& destination,
                                                                               std::span<const std::uint8_t> bytes) = 0;
    // Sends everything pending: when the stack next wants the clock, and how many RTP packets the
    // system refused (a full send buffer drops them, as the network would).
    [[nodiscard]] virtual std::expected<DrainedOutputs, std::string> flush() = 0;
    // Datagrams the stack has dropped unread so far.
    [[nodiscard]] virtual std::uint64_t datagrams_dropped() const = 0;
    // The Opus payload type negotiated for the media; none when it has no writer.
    [[nodiscard]] virtual std::optional<std::uint8_t> payload_type(std::string_view media_id) = 0;
    [[nodiscard]] virtual std::expected<void, PacketWriteError> write(std::string_view media_id,
                                                                      std::uint8_t payload_type,
                                                                      Clock::time_point wallclock,
                                                                      std::uint64_t rtp_time,
                                                                      std::span<const std::uint8_t> payload,
                                                                      std::optional<std::int8_t> audio_level,
                                                                      bool voice_activity) = 0;
};

// The media socket, read without waiting.
class PublishSocket {
public:
    virtual ~PublishSocket() = default;
    [[nodiscard]] virtual std::expected<void, std::string> set_nonblocking() = 0;
    [[nodiscard]] virtual std::expected<Datagram, SocketError> try_receive(std::span<std::uint8_t> buffer) = 0;
};

// The signalling connection during publication.
class PublishSignaling {
public:
    virtual ~PublishSignaling() = default;
    [[nodiscard]] virtual std::expected<void, std::string> set_limits(std::chrono::nanoseconds read,
                                                                      std::chrono::nanoseconds write) = 0;
    // One frame, waiting at most the read limit (set_limits): the message it completes, or none
    // for a fragment of one; a timed-out read means nothing is left to read. A ping read is
    // answered with a queued pong.
    [[nodiscard]] virtual std::expected<std::optional<ws::Message>, WsError> read() = 0;
    // Queues a keep-alive ping. Neither this nor `flush` waits for room in the socket.
    [[nodiscard]] virtual std::expected<void, WsError> queue_ping() = 0;
    // Writes what the socket takes of the queued pongs and pings.
    [[nodiscard]] virtual std::expected<WsControlOutput, WsError> flush() = 0;
    // LEAVE for the room, then a close frame (without status, or with the one a protocol failure
    // of the read calls for) and the wait for the relay's close (`WebSocket::close`); outcomes
    // ignored.
    virtual void leave_and_close(std::string_view room_id) = 0;
};

// What the wait found ready to read. The encoders' wake-ups are not reported: the loop looks at
// their queues on every pass.
struct PublishReadiness {
    bool media = false;
    bool signaling = false;
};

// The loop's only sleep.
class PublishWait {
public:
    virtual ~PublishWait() = default;
    // Sleeps until the media socket or the signalling connection can be read (an error or a
    // hang-up counts), the signalling connection can be written when `signaling_output` waits,
    // an encoder signals, or `deadline` passes; a deadline already passed only looks. A failure
    // is the system's error text.
    [[nodiscard]] virtual std::expected<PublishReadiness, std::string> wait_until(Clock::time_point deadline,
                                                                                bool signaling_output) = 0;
};

// The wait as one epoll instance over the media socket, the signalling socket and the encoders'
// wake-up descriptor, registered once, so that each sleep is a single system call (and one more
// when signalling output starts or stops waiting for room). The wake-up descriptor is
// edge-triggered: each signal ends one sleep, and nothing needs to be read from it. Deadlines are
// kept to the millisecond, rounded up.
class EpollWait final : public PublishWait {
public:
    // Fails with the system's error text.
    [[nodiscard]] static std::expected<EpollWait, std::string> create(int media_fd, int signaling_fd,
                                                                      const tindervox::util::WakeFd& wake);
    EpollWait(EpollWait&& other) noexcept
        : epoll_fd_(std::exchange(other.epoll_fd_, -1)),
          signaling_fd_(other.signaling_fd_),
          signaling_output_(other.signaling_output_) {}
    EpollWait& operator=(EpollWait&&) = delete;
    EpollWait(const EpollWait&) = delete;
    EpollWait& operator=(const EpollWait&) = delete;
    ~EpollWait() override;

    [[nodiscard]] std::expected<PublishReadiness, std::string> wait_until(Clock::time_point deadline,
                                                                        bool signaling_output) override;

private:
    EpollWait(int epoll_fd, int signaling_fd) noexcept : epoll_fd_(epoll_fd), signaling_fd_(signaling_fd) {}

    int epoll_fd_ = -1;
    int signaling_fd_ = -1;
    // Whether the signalling socket is registered for room to write too.
    bool signaling_output_ = false;
};

class PublishClock {
public:
    virtual ~PublishClock() = default;
    [[nodiscard]] virtual Clock::time_point now() = 0;
};

// One bus, in bus order.
struct PublishStream {
    tindervox::util::Receiver<audio::EncodedAudioFrame> packets;
    std::shared_ptr<audio::EncoderCounters> counters;
    std::string media_id;
    bool low_latency = false;
};

struct ActivePublishStream {
    PublishStream stream;
    std::uint8_t payload_type = 0;
    std::uint64_t packets_sent = 0;
    std::uint64_t payload_bytes_sent = 0;
    std::uint64_t packets_dropped = 0;
    // The bus's encoder has ended and its queue is empty.
    bool finished = false;
};

struct BusPublishStats {
    std::uint64_t packets_sent = 0;
    // Opus payload bytes, without RTP headers.
    std::uint64_t payload_bytes_sent = 0;
    // Packets written that the system refused to send (its send buffer full); not in the above.
    std::uint64_t packets_dropped = 0;

    friend bool operator==(const BusPublishStats&, const BusPublishStats&) = default;
};

struct PublishStats {
    // In bus order.
    std::vector<BusPublishStats> buses;
    std::chrono::nanoseconds elapsed{0};
    // Timer expiries handled, datagrams handed to the stack and packets written.
    std::uint64_t events_handled_total = 0;
    std::uint64_t packets_sent_total = 0;
    // Received datagrams the stack dropped unread (not from the selected peer, or of no kind it
    // reads).
    std::uint64_t datagrams_dropped_total = 0;
};

// A publication that ended in a failure: its text, and what had gone out until then (nothing for
// a loop that could not start).
struct PublishFailure {
    std::string text;
    PublishStats sent;
};

using PublishResult = std::expected<PublishStats, PublishFailure>;

struct PublishIo {
    PublishStack& stack;
    PublishSocket& socket;
    PublishSignaling& signaling;
    PublishClock& clock;
    PublishWait& wait;
};

// Returns when every bus's encoder has ended and its packets are out (after LEAVE and a close
// frame), or at the first failure with its text and what was sent before it (nothing more is
// sent, but for LEAVE and a close frame after a signalling read the connection refused: a
// protocol error, a message past its bounds).
[[nodiscard]] PublishResult run_publish_loop(PublishIo io, const SocketAddress& local_address,
                                             std::vector<PublishStream> streams, std::string_view room_id);

// The same over the connection a handshake left, sleeping on its sockets and on `packets_ready`,
// which the encoders signal after each packet and as they end; everything is released before it
// returns.
[[nodiscard]] PublishResult run_publish_loop(RtcSession session, UdpSocket socket, WebSocket websocket,
                                             const SocketAddress& local_address, std::vector<PublishStream> streams,
                                             std::string_view room_id, const tindervox::util::WakeFd& packets_ready);

}  // namespace tindervox_relay::rtc::publisher
