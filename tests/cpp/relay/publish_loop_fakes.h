// Fakes of what the publish loop drives: a WebRTC stack that records the packets written (and
// drops the datagrams of one address unread, and may have the system refuse packets), a media
// socket fed from a script, a signalling connection that answers reads from a script and whose
// output may stop going out, a wait that finds both sockets readable at once, and a clock that
// moves only when the loop reads signalling.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/relay/rtc/publisher.h"
#include "engine/util/channel.h"

namespace tindervox_relay::rtc::publisher::fakes {

struct FakeClock final : PublishClock {
    Clock::time_point t = Clock::time_point{} + std::chrono::hours(1);
    Clock::time_point now() override { return t; }
};

struct WrittenPacket {
    std::string media_id;
    std::uint8_t payload_type = 0;
    std::uint64_t rtp_time = 0;
    std::size_t payload_size = 0;
    std::optional<std::int8_t> audio_level;
    bool voice_activity = false;
};

struct FakeStack final : PublishStack {
    explicit FakeStack(FakeClock& clock) : clock(clock) {}

    std::expected<void, std::string> handle_timeout(Clock::time_point) override {
        ++timeouts;
        return {};
    }
    std::expected<RtcReceived, std::string> handle_receive(Clock::time_point, const SocketAddress& source,
                                                           const SocketAddress& destination,
                                                           std::span<const std::uint8_t> bytes) override {
        if (stranger && source == *stranger) {
            ++dropped;
            return RtcReceived::Dropped;
        }
        received.push_back({source, destination, std::vector<std::uint8_t>(bytes.begin(), bytes.end())});
        return RtcReceived::Taken;
    }
    std::expected<DrainedOutputs, std::string> flush() override {
        ++flushes;
        return DrainedOutputs{.next_timer = clock.now() + std::chrono::hours(1),
                              .media_refused = std::exchange(unsent_media, 0)};
    }
    std::uint64_t datagrams_dropped() const override { return dropped; }
    std::optional<std::uint8_t> payload_type(std::string_view media_id) override {
        const auto found = payload_types.find(std::string(media_id));
        if (found == payload_types.end()) return std::nullopt;
        return found->second;
    }
    std::expected<void, PacketWriteError> write(std::string_view media_id, std::uint8_t pt, Clock::time_point,
                                                std::uint64_t rtp_time, std::span<const std::uint8_t> payload,
                                                std::optional<std::int8_t> level, bool vad) override {
        if (write_error) return std::unexpected(*write_error);
        written.push_back({std::string(media_id), pt, rtp_time, payload.size(), level, vad});
        if (refuse_writes > 0) {
            --refuse_writes;
            ++unsent_media;
        }
        return {};
    }

    struct Received {
        SocketAddress source;
        SocketAddress destination;
        std::vector<std::uint8_t> bytes;
    };

    FakeClock& clock;
    std::map<std::string, std::uint8_t> payload_types;
    std::optional<PacketWriteError> write_error;
    // Datagrams from here are dropped unread.
    std::optional<SocketAddress> stranger;
    std::uint64_t dropped = 0;
    // The next packets written that the system refuses to send, as with a full send buffer.
    int refuse_writes = 0;
    std::uint64_t unsent_media = 0;
    std::vector<WrittenPacket> written;
    std::vector<Received> received;
    int timeouts = 0;
    int flushes = 0;
};

struct FakeSocket final : PublishSocket {
    std::expected<void, std::string> set_nonblocking() override {
        nonblocking = true;
        return {};
    }
    // Copies the scripted datagram's bytes; a would-block once the script is empty.
    std::expected<Datagram, SocketError> try_receive(std::span<std::uint8_t> buffer) override {
        ++tries;
        if (script.empty()) return std::unexpected(SocketError::os(EAGAIN));
        auto next = std::move(script.front());
        script.pop_front();
        if (!next) return std::unexpected(next.error());
        std::copy(next->second.begin(), next->second.end(), buffer.begin());
        return Datagram{next->second.size(), next->first};
    }

    bool nonblocking = false;
    int tries = 0;
    std::deque<std::expected<std::pair<SocketAddress, std::vector<std::uint8_t>>, SocketError>> script;
};

struct FakeSignaling final : PublishSignaling {
    explicit FakeSignaling(FakeClock& clock) : clock(clock) {}

    std::expected<void, std::string> set_limits(std::chrono::nanoseconds r, std::chrono::nanoseconds w) override {
        read_limit = r;
        write_limit = w;
        return {};
    }
    // Each read waits its limit on the fake clock, then answers from the script (a timeout once
    // the script is empty, or a close after `close_after_reads` reads).
    std::expected<std::optional<ws::Message>, WsError> read() override {
        clock.t += read_step;
        ++reads;
        if (close_after_reads && reads >= *close_after_reads) return std::unexpected(WsError{WsError::Kind::Closed, {}});
        if (script.empty()) return std::unexpected(WsError{WsError::Kind::TimedOut, "read"});
        auto next = std::move(script.front());
        script.pop_front();
        if (next && *next && (*next)->opcode == ws::Opcode::Ping) pinged = true;
        return next;
    }
    std::expected<void, WsError> queue_ping() override {
        pings.push_back(clock.now());
        return {};
    }
    // Output waits from the first ping read on while `relay_reads` is false; nothing of it goes
    // out then.
    std::expected<WsControlOutput, WsError> flush() override {
        ++flushes;
        if (flush_error) return std::unexpected(*flush_error);
        return WsControlOutput{.written = 0, .pending = pinged && !relay_reads};
    }
    void leave_and_close(std::string_view room_id) override { left_room = std::string(room_id); }

    FakeClock& clock;
    std::chrono::nanoseconds read_step = std::chrono::milliseconds(1);
    std::optional<int> close_after_reads;
    // Each read's frame: the message it completes, none for a fragment, or an error.
    std::deque<std::expected<std::optional<ws::Message>, WsError>> script;
    std::vector<Clock::time_point> pings;
    std::optional<std::string> left_room;
    bool relay_reads = true;
    bool pinged = false;
    std::optional<WsError> flush_error;
    int flushes = 0;
    std::chrono::nanoseconds read_limit{0};
    std::chrono::nanoseconds write_limit{0};
    int reads = 0;
};

// Never sleeps: both sockets are reported readable, so the loop looks at them on every pass.
struct FakeWait final : PublishWait {
    explicit FakeWait(FakeClock& clock) : clock(clock) {}

    std::expected<PublishReadiness, std::string> wait_until(Clock::time_point deadline, bool output) override {
        ++waits;
        if (deadline > clock.now()) ++sleeps;
        if (output) ++waits_for_room;
        return PublishReadiness{.media = true, .signaling = true};
    }

    FakeClock& clock;
    int waits = 0;
    // Waits that would have slept: their deadline was still ahead.
    int sleeps = 0;
    // Waits that looked for room to write signalling.
    int waits_for_room = 0;
};

// The fakes together.
struct FakeIo {
    FakeClock clock;
    FakeStack stack{clock};
    FakeSocket socket;
    FakeSignaling signaling{clock};
    FakeWait wait{clock};

    PublishIo io() { return PublishIo{stack, socket, signaling, clock, wait}; }
};

inline audio::EncodedAudioFrame packet(std::uint64_t rtp_timestamp, std::optional<std::uint8_t> level = std::nullopt,
                                       std::size_t bytes = 10) {
    audio::EncodedAudioFrame frame;
    frame.payload.assign(bytes, 0xAB);
    frame.rtp_timestamp = rtp_timestamp;
    frame.rtp_duration = 960;
    frame.audio_level = level;
    return frame;
}

// A bus whose queue holds `packets`; its sender is dropped unless kept in `sender`.
struct TestBus {
    PublishStream stream;
    std::optional<tindervox::util::Sender<audio::EncodedAudioFrame>> sender;
};

inline TestBus make_bus(std::string media_id, std::vector<audio::EncodedAudioFrame> packets, bool low_latency = false,
                        bool keep_sender = false) {
    auto [tx, rx] = tindervox::util::make_bounded_channel<audio::EncodedAudioFrame>(16);
    for (auto& p : packets) (void)tx.try_send(std::move(p));
    TestBus bus{PublishStream{std::move(rx), std::make_shared<audio::EncoderCounters>(), std::move(media_id),
                              low_latency},
                std::nullopt};
    if (keep_sender) bus.sender.emplace(std::move(tx));
    return bus;
}

}  // namespace tindervox_relay::rtc::publisher::fakes
