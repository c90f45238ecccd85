// The publish loop and its adapters over the WebRTC session, the media socket and the WebSocket.
#include "engine/relay/rtc/publisher.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <utility>

#include <fmt/format.h>

#include "engine/relay/rtc/handshake.h"
#include "engine/relay/rtc/signaling.h"
#include "engine/util/saturating.h"

namespace tindervox_relay::rtc::publisher {
namespace {

using tindervox::util::saturating_add;

// Sends encoded audio from several buses over one WebRTC session while keeping the signalling
// WebSocket alive, all on the calling thread. The last overload wraps session and sockets in
// adapters, the one before it checks the streams and sets the limits, and Loop does the work. Each
// pass serves a due timer first, then waiting datagrams, then one packet; only when no stream has
// a packet does it turn to signalling and sleep in EpollWait. Every input the stack takes is
// followed by a flush, which also yields the next timer. The first failure ends the loop and
// carries the counts so far.
std::unexpected<std::string> failure(std::string text) { return std::unexpected(std::move(text)); }

// Holds the state of one publication. The two readiness flags carry over from pass to pass: a wait
// sets them, and only a read that finds nothing clears them, so data left behind by a bounded
// batch is not forgotten.
class Loop {
public:
    Loop(PublishIo io, const SocketAddress& local, std::vector<ActivePublishStream> streams, std::string_view room)
        : io_(io), local_(local), streams_(std::move(streams)), room_(room) {}

    PublishResult run() {
        // Setting the timer to the start makes the first pass run a timeout at once, and its flush
        // supplies the real next timer. The first ping is due one full interval later.
        start_ = io_.clock.now();
        next_timer_ = start_;
        last_ping_ = start_;
        auto ended = pump();
        // Taken after pump on both outcomes, so a failure reports what was sent before it and the
        // elapsed time includes the closing.
        auto stats = sent_so_far();
        if (!ended) return std::unexpected(PublishFailure{std::move(ended.error()), std::move(stats)});
        return stats;
    }

private:
    // Until every bus has ended (after LEAVE and a close frame) or the first failure.
    std::expected<void, std::string> pump() {
        for (;;) {
            const auto now = io_.clock.now();
            if (now >= next_timer_) {
                if (auto handled = io_.stack.handle_timeout(now); !handled) {
                    return failure(fmt::format("handle_input Timeout: {}", handled.error()));
                }
                count_event();
                if (auto flushed = flush(); !flushed) return std::unexpected(std::move(flushed.error()));
                // Starts over with a fresh clock reading, so another timer already due runs before
                // any media.
                continue;
            }
            if (media_ready_) {
                if (auto received = receive_batch(now); !received) return received;
            }
            auto sent = publish_next();
            if (!sent) return std::unexpected(std::move(sent.error()));
            // While streams keep yielding packets the pass ends here, so pings, signalling and
            // sleep get their turn only once every queue came up empty.
            if (*sent) continue;
            // publish_next has just polled every unfinished stream, so a stream that ended since
            // the last pass is already marked.
            if (all_finished()) {
                io_.signaling.leave_and_close(room_);
                return {};
            }
            if (auto idle = idle_pass(); !idle) return idle;
        }
    }

    // Up to `datagrams_per_pass` datagrams waiting, each handed to the stack; what it took is
    // flushed at once, what it dropped unread costs nothing more.
    std::expected<void, std::string> receive_batch(Clock::time_point now) {
        for (std::size_t n = 0; n < datagrams_per_pass; ++n) {
            auto datagram = io_.socket.try_receive(buffer_);
            if (!datagram) {
                // A timeout or would-block only means the socket is empty. Any other receive error
                // ends the publication.
                if (!datagram.error().is_timeout() && !datagram.error().would_block()) {
                    return failure(datagram.error().to_string());
                }
                // Cleared only when the socket ran dry. If the batch stops at its bound the flag
                // stays set, and idle_pass then waits with no sleep.
                media_ready_ = false;
                return {};
            }
            const auto bytes = std::span<const std::uint8_t>(buffer_).first(datagram->size);
            auto handled = io_.stack.handle_receive(now, datagram->from, local_, bytes);
            if (!handled) return failure(fmt::format("handle_input Receive: {}", handled.error()));
            // Counts datagrams the stack dropped as well as those it took; only the latter can
            // have produced output to flush.
            count_event();
            if (*handled == RtcReceived::Taken) {
                if (auto flushed = flush(); !flushed) return std::unexpected(std::move(flushed.error()));
            }
        }
        return {};
    }

    // The RTP packets the system refused while flushing.
    std::expected<std::uint64_t, std::string> flush() {
        auto drained = io_.stack.flush();
        if (!drained) return std::unexpected(std::move(drained.error()));
        // Every flush replaces the timer. Without one after each handled input, pump would work
        // from an outdated deadline.
        next_timer_ = drained->next_timer;
        return drained->media_refused;
    }

    void count_event() noexcept { events_ = saturating_add<std::uint64_t>(events_, 1); }

    // Whether a stream yielded a packet (sent, dropped by the system, or dropped as stale).
    std::expected<bool, std::string> publish_next() {
        // Round robin starting after the stream served last. With 3 streams and next_stream_ at 2
        // the order is 2, 0, 1; if stream 0 yields, the next search starts at 1.
        const auto count = streams_.size();
        for (std::size_t step = 0; step < count; ++step) {
            const auto index = (next_stream_ + step) % count;
            auto& active = streams_[index];
            if (active.finished) continue;
            auto packet = active.stream.packets.try_recv();
            if (!packet) {
                // An empty queue is merely passed over this time, while a disconnected one is
                // never polled again.
                if (packet.error() == tindervox::util::TryRecvError::Disconnected) active.finished = true;
                continue;
            }
            // A low-latency stream jumps to its newest packet: with 5 queued, the fifth is sent
            // and 4 are counted as superseded. If the inner poll stops because the sender is gone,
            // the next search notices that.
            if (active.stream.low_latency) {
                std::uint64_t superseded = 0;
                while (auto newer = active.stream.packets.try_recv()) {
                    *packet = std::move(*newer);
                    ++superseded;
                }
                audio::add_count(active.stream.counters->superseded_packets_total, superseded);
            }
            // Advanced before the packet is handled, so a busy stream cannot keep the others from
            // their turn.
            next_stream_ = (index + 1) % count;
            if (auto handled = handle_packet(active, *packet); !handled) return std::unexpected(std::move(handled.error()));
            // True even if the packet was dropped: it tells pump that a queue yielded something
            // and another look is worthwhile before sleeping.
            return true;
        }
        return false;
    }

    std::expected<void, std::string> handle_packet(ActivePublishStream& active, const audio::EncodedAudioFrame& packet) {
        // A packet whose generation has ended is dropped before it reaches the stack. It shows up
        // in the stream's stale counter, not in the sent or dropped counts of the stats.
        if (packet.generation && !packet.generation->is_active()) {
            audio::add_count(active.stream.counters->stale_drops_total);
            return {};
        }
        std::optional<std::int8_t> level;
        bool voice_activity = false;
        if (packet.audio_level) {
            // Capped at 127 so the negated value fits a signed byte: 30 becomes -30 and 200
            // becomes -127. A smaller number means louder, hence voice activity lies below the
            // threshold.
            const auto l = std::min<std::uint8_t>(*packet.audio_level, 127);
            level = static_cast<std::int8_t>(-static_cast<int>(l));
            voice_activity = l < voice_activity_below_level;
        }
        auto written = io_.stack.write(active.stream.media_id, active.payload_type, packet.encoded_at,
                                       packet.rtp_timestamp, packet.payload, level, voice_activity);
        if (!written) {
            // A vanished writer has its own fixed text; other write errors carry the session's
            // detail.
            if (written.error().writer_missing) return failure(std::string(text::writer_disappeared));
            return failure(fmt::format("Relay AudioBus RTP write failed: {}", written.error().detail));
        }
        count_event();
        auto refused = flush();
        if (!refused) return std::unexpected(std::move(refused.error()));
        // A packet the system refused is a loss, not a failure: it counts as dropped for this bus
        // and the loop goes on.
        if (*refused != 0) {
            active.packets_dropped = saturating_add<std::uint64_t>(active.packets_dropped, 1);
            return {};
        }
        active.packets_sent = saturating_add<std::uint64_t>(active.packets_sent, 1);
        // Counts the encoded payload alone, without RTP headers or encryption overhead.
        active.payload_bytes_sent = saturating_add<std::uint64_t>(active.payload_bytes_sent, packet.payload.size());
        packets_sent_total_ = saturating_add<std::uint64_t>(packets_sent_total_, 1);
        return {};
    }

    // True for an empty list too, but run_publish_loop refuses to start without streams.
    [[nodiscard]] bool all_finished() const noexcept {
        for (const auto& active : streams_) {
            if (!active.finished) return false;
        }
        return true;
    }

    // Nothing to send: the keep-alive, the signalling waiting, the signalling output, then the
    // sleep until there is work.
    std::expected<void, std::string> idle_pass() {
        // One reading serves the ping, the stall check and the sleep deadline, so they agree with
        // each other.
        const auto now = io_.clock.now();
        if (now - last_ping_ >= ping_interval) {
            // This only queues the ping; the flush further down writes it. Restarting the interval
            // from now keeps a late ping from being followed by a quick second one.
            if (auto pinged = io_.signaling.queue_ping(); !pinged) return failure(pinged.error().to_string());
            last_ping_ = now;
        }
        // Reading comes before the flush so that replies queued by the read, such as pongs, go out
        // in this same pass.
        if (signaling_ready_) {
            if (auto read = read_signaling(); !read) return read;
        }
        auto output = io_.signaling.flush();
        if (!output && output.error().kind == WsError::Kind::Closed) return failure(std::string(text::signaling_closed));
        if (!output) return failure(signaling_failure_text(output.error()));
        // The stall clock starts when output is first left pending and restarts whenever bytes go
        // out. A relay that reads slowly is therefore tolerated; one that takes nothing for
        // signalling_write_limit is not.
        if (!output->pending) {
            output_stalled_since_.reset();
        } else if (output->written != 0 || !output_stalled_since_) {
            output_stalled_since_ = now;
        }
        // Sleeps until the earliest of the stack's timer, the next ping and, with output stuck,
        // the moment the stall limit is reached.
        auto deadline = std::min(next_timer_, last_ping_ + ping_interval);
        if (output_stalled_since_) {
            if (now - *output_stalled_since_ >= signaling_write_limit) return failure(std::string(text::signaling_unread));
            deadline = std::min(deadline, *output_stalled_since_ + signaling_write_limit);
        }
        // What is still waiting to be read is read on the next pass: this wait only looks.
        if (media_ready_ || signaling_ready_) deadline = now;
        auto ready = io_.wait.wait_until(deadline, output->pending);
        if (!ready) return failure(fmt::format("relay publisher wait failed: {}", ready.error()));
        // Combined with the old value because a wait may return without reporting a socket that
        // still has unread data from an earlier pass.
        media_ready_ = media_ready_ || ready->media;
        signaling_ready_ = signaling_ready_ || ready->signaling;
        return {};
    }

    // The frames waiting, up to the bound, whatever messages they make; a close among them ends
    // the publication. Reading up to a timed-out read leaves nothing for the wait to miss; a pass
    // that ends at the bound comes back without sleeping. A timed-out read is always the read's
    // own: the pongs it queues are written without waiting.
    std::expected<void, std::string> read_signaling() {
        for (std::size_t read = 0; read < signaling_frames_per_pass; ++read) {
            auto frame = io_.signaling.read();
            if (frame) {
                // A successful read may bring no frame to look at. It still counts towards the
                // bound, as does every frame other than a close, and its content is ignored here.
                if (*frame && (*frame)->opcode == ws::Opcode::Close) return failure(std::string(text::signaling_closed));
                continue;
            }
            switch (frame.error().kind) {
                case WsError::Kind::TimedOut: signaling_ready_ = false; return {};
                case WsError::Kind::Closed: return failure(std::string(text::signaling_closed));
                case WsError::Kind::Protocol:
                case WsError::Kind::MessageTooLarge:
                case WsError::Kind::MessageUnfinished:
                    // Refused what the relay sent: the connection still writes, so the room is
                    // left and the connection closed with the status the refusal calls for.
                    io_.signaling.leave_and_close(room_);
                    return failure(signaling_failure_text(frame.error()));
                // Remaining errors end the publication without a LEAVE or a close.
                default: return failure(signaling_failure_text(frame.error()));
            }
        }
        return {};
    }

    // The buses come out in the order the streams were passed in, so a caller can match them by
    // index.
    PublishStats sent_so_far() const {
        PublishStats stats;
        stats.buses.reserve(streams_.size());
        for (const auto& active : streams_) {
            stats.buses.push_back({active.packets_sent, active.payload_bytes_sent, active.packets_dropped});
        }
        stats.elapsed = io_.clock.now() - start_;
        stats.events_handled_total = events_;
        stats.packets_sent_total = packets_sent_total_;
        stats.datagrams_dropped_total = io_.stack.datagrams_dropped();
        return stats;
    }

    PublishIo io_;
    SocketAddress local_;
    std::vector<ActivePublishStream> streams_;
    // A view, not a copy: the room text must outlive the loop, which uses it when leaving.
    std::string_view room_;
    Clock::time_point start_{};
    Clock::time_point next_timer_{};
    Clock::time_point last_ping_{};
    // Since when queued signalling output has waited without a byte going out.
    std::optional<Clock::time_point> output_stalled_since_;
    // Where the next search for a packet begins; always below the number of streams.
    std::size_t next_stream_ = 0;
    // Whether a socket may hold something to read; both are looked at once at the start.
    bool media_ready_ = true;
    bool signaling_ready_ = true;
    // Timeouts run, datagrams handed to the stack and packets written, all added up.
    std::uint64_t events_ = 0;
    std::uint64_t packets_sent_total_ = 0;
    // Reused for every datagram, so its bytes hold only until the next receive.
    std::array<std::uint8_t, media_datagram_max_bytes> buffer_{};
};

// Adapts the WebRTC session and its UDP socket to the interface Loop works with, turning typed
// errors into text. It owns neither; both must outlive it.
class SessionStack final : public PublishStack {
public:
    SessionStack(RtcSession& session, UdpSocket& socket) : session_(session), socket_(socket) {}

    std::expected<void, std::string> handle_timeout(Clock::time_point now) override {
        if (auto handled = session_.handle_input(RtcTimeoutInput{now}); !handled) {
            return failure(handled.error().to_string());
        }
        return {};
    }
    std::expected<RtcReceived, std::string> handle_receive(Clock::time_point now, const SocketAddress& source,
                                                           const SocketAddress& destination,
                                                           std::span<const std::uint8_t> bytes) override {
        auto handled = session_.handle_receive(RtcReceive{now, source, destination, bytes});
        if (!handled) return failure(handled.error().to_string());
        return *handled;
    }
    // Sends what the session has produced through the same socket that MediaSocket reads from.
    std::expected<DrainedOutputs, std::string> flush() override { return drain_outputs(session_, socket_); }
    std::uint64_t datagrams_dropped() const override { return session_.drop_counters().total(); }
    std::optional<std::uint8_t> payload_type(std::string_view media_id) override {
        auto writer = session_.writer(media_id);
        if (!writer) return std::nullopt;
        return writer->payload_type();
    }
    std::expected<void, PacketWriteError> write(std::string_view media_id, std::uint8_t payload_type,
                                                Clock::time_point wallclock, std::uint64_t rtp_time,
                                                std::span<const std::uint8_t> payload,
                                                std::optional<std::int8_t> audio_level,
                                                bool voice_activity) override {
        // Looked up anew for every packet, because the session may no longer have the writer it
        // had when the payload type was read.
        auto writer = session_.writer(media_id);
        if (!writer) return std::unexpected(PacketWriteError{.writer_missing = true, .detail = {}});
        if (auto written = writer->write(payload_type, wallclock, rtp_time, payload, audio_level, voice_activity);
            !written) {
            return std::unexpected(PacketWriteError{.writer_missing = false, .detail = written.error().to_string()});
        }
        return {};
    }

private:
    RtcSession& session_;
    UdpSocket& socket_;
};

class MediaSocket final : public PublishSocket {
public:
    explicit MediaSocket(UdpSocket& socket) : socket_(socket) {}
    // The socket never blocks; a zero read limit makes each receive a single try.
    std::expected<void, std::string> set_nonblocking() override {
        socket_.set_read_timeout(std::chrono::nanoseconds{0});
        return {};
    }
    std::expected<Datagram, SocketError> try_receive(std::span<std::uint8_t> buffer) override {
        return socket_.recv_from(buffer);
    }

private:
    UdpSocket& socket_;
};

// Adapts the WebSocket, which it borrows. Pings are only queued here and reach the wire through
// flush.
class WebSocketSignaling final : public PublishSignaling {
public:
    explicit WebSocketSignaling(WebSocket& websocket) : websocket_(websocket) {}
    std::expected<void, std::string> set_limits(std::chrono::nanoseconds read, std::chrono::nanoseconds write) override {
        if (auto set = ws_set_read_timeout(websocket_, read); !set) return set;
        return ws_set_write_timeout(websocket_, write);
    }
    std::expected<std::optional<ws::Message>, WsError> read() override { return websocket_.read_frame(); }
    std::expected<void, WsError> queue_ping() override { return websocket_.queue_ping(); }
    std::expected<WsControlOutput, WsError> flush() override { return websocket_.flush_control(); }
    // LEAVE goes first, since nothing may follow a close frame. Both results are ignored because
    // the publication is ending either way.
    void leave_and_close(std::string_view room_id) override {
        (void)send_leave(websocket_, room_id);
        (void)websocket_.close();
    }

private:
    WebSocket& websocket_;
};

// Reads the same Clock that EpollWait compares deadlines with; time points from a different clock
// would make its sleeps wrong.
class SteadyClock final : public PublishClock {
public:
    Clock::time_point now() override { return Clock::now(); }
};

}  // namespace

namespace {

// Tags stored with each epoll registration, so that wait_until can tell which descriptor an event
// belongs to.
enum WaitSource : std::uint32_t { media_source, signaling_source, wake_source };

}  // namespace

std::expected<EpollWait, std::string> EpollWait::create(int media_fd, int signaling_fd,
                                                        const tindervox::util::WakeFd& wake) {
    const int epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll_fd < 0) return std::unexpected(os_error_text(errno));
    // Takes over the epoll descriptor before anything is registered, so its destructor closes it
    // if a registration below fails.
    EpollWait wait(epoll_fd, signaling_fd);
    // The sockets are level-triggered: unread data is reported again by the next wait. The wake
    // descriptor is edge-triggered, so a wake that nobody reads ends one sleep instead of every
    // later one.
    const std::array<std::pair<int, epoll_event>, 3> entries{{
        {media_fd, {.events = EPOLLIN, .data = {.u32 = media_source}}},
        {signaling_fd, {.events = EPOLLIN, .data = {.u32 = signaling_source}}},
        {wake.fd(), {.events = EPOLLIN | EPOLLET, .data = {.u32 = wake_source}}},
    }};
    // Copies each entry because epoll_ctl takes a pointer to a non-const event.
    for (auto [fd, event] : entries) {
        if (::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &event) != 0) return std::unexpected(os_error_text(errno));
    }
    return wait;
}

EpollWait::~EpollWait() {
    if (epoll_fd_ >= 0) ::close(epoll_fd_);
}

std::expected<PublishReadiness, std::string> EpollWait::wait_until(Clock::time_point deadline,
                                                                   bool signaling_output) {
    // Writability is watched only while output is pending; a socket with room in its buffer would
    // otherwise end every wait at once. The registration is touched only when that changes.
    if (signaling_output != signaling_output_) {
        epoll_event event{.events = signaling_output ? EPOLLIN | EPOLLOUT : EPOLLIN,
                          .data = {.u32 = signaling_source}};
        if (::epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, signaling_fd_, &event) != 0) return std::unexpected(os_error_text(errno));
        // Updated after the call succeeded, so the field keeps matching what is registered.
        signaling_output_ = signaling_output;
    }
    // A deadline in the past becomes 0, a single look; a negative timeout would make epoll_wait
    // sleep without limit.
    const auto left = std::max(deadline - Clock::now(), Clock::duration::zero());
    // Rounded up: 0.4 ms left becomes 1 ms. Rounding down would give 0 and spin until the
    // deadline. The cap below can only end a sleep early, after which the loop works out a new
    // one.
    const auto milliseconds = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    const int timeout = static_cast<int>(std::min<std::int64_t>(milliseconds, INT_MAX));
    std::array<epoll_event, 3> events{};
    const int ready = ::epoll_wait(epoll_fd_, events.data(), static_cast<int>(events.size()), timeout);
    // A signal only ends the sleep early: the loop comes back.
    if (ready < 0 && errno == EINTR) return PublishReadiness{};
    if (ready < 0) return std::unexpected(os_error_text(errno));
    PublishReadiness readiness;
    // A timeout leaves this span empty and both flags false. A wake sets no flag either: ending
    // the sleep is enough, since the next pass polls the streams.
    for (const auto& event : std::span(events).first(static_cast<std::size_t>(ready))) {
        if (event.data.u32 == media_source) readiness.media = true;
        if (event.data.u32 == signaling_source) {
            // Room for the output waiting only ends the wait: the next pass writes it. An error or
            // a hang-up shows as readable too, so the read reports it.
            readiness.signaling = (event.events & ~EPOLLOUT) != 0;
        }
    }
    return readiness;
}

PublishResult run_publish_loop(PublishIo io, const SocketAddress& local_address, std::vector<PublishStream> streams,
                               std::string_view room_id) {
    // Failures before the loop starts carry empty stats, as no packet has been sent.
    const auto not_started = [](std::string text) { return std::unexpected(PublishFailure{std::move(text), {}}); };
    if (streams.empty()) return not_started(std::string(text::no_streams));
    std::vector<ActivePublishStream> active;
    active.reserve(streams.size());
    for (auto& stream : streams) {
        // The payload type is fixed here once per stream. A stream the session has no writer for
        // fails the whole start, before any stream's packets are read.
        const auto payload_type = io.stack.payload_type(stream.media_id);
        if (!payload_type) return not_started(std::string(text::no_payload_type));
        active.push_back(ActivePublishStream{.stream = std::move(stream), .payload_type = *payload_type});
    }
    // The write limit is the same value idle_pass uses to decide that the relay has stopped
    // reading.
    if (auto set = io.signaling.set_limits(signaling_read_limit, signaling_write_limit); !set) {
        return not_started(set.error());
    }
    if (auto set = io.socket.set_nonblocking(); !set) {
        return not_started(fmt::format("UDP set_nonblocking: {}", set.error()));
    }
    Loop loop(io, local_address, std::move(active), room_id);
    return loop.run();
}

// Takes the session and both sockets by value, so they live until the loop returns. The adapters
// and the wait are locals and go first, which keeps their references and registered descriptors
// valid throughout. New packets end a sleep only through packets_ready; without that signal they
// would wait for the next deadline or socket event.
PublishResult run_publish_loop(RtcSession session, UdpSocket socket, WebSocket websocket,
                               const SocketAddress& local_address, std::vector<PublishStream> streams,
                               std::string_view room_id, const tindervox::util::WakeFd& packets_ready) {
    SessionStack stack(session, socket);
    MediaSocket media(socket);
    WebSocketSignaling signaling(websocket);
    SteadyClock clock;
    auto wait = EpollWait::create(socket.fd(), websocket.fd(), packets_ready);
    if (!wait) {
        return std::unexpected(PublishFailure{fmt::format("relay publisher wait failed: {}", wait.error()), {}});
    }
    return run_publish_loop(PublishIo{stack, media, signaling, clock, *wait}, local_address, std::move(streams),
                            room_id);
}

}  // namespace tindervox_relay::rtc::publisher
