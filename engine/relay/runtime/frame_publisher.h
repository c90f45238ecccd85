// The frame publisher: starts one encoder thread per bus of a handshaken publisher group and runs
// the publish loop over the group's connection on the calling thread. Every encoder thread it
// started is handed back to the caller, who joins it after the bus's feeder has stopped, also
// when a later encoder could not be started.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/relay/audio/encoder_profile.h"
#include "engine/relay/rtc/handshake.h"
#include "engine/relay/rtc/publisher.h"
#include "engine/runtime/plan/endpoint_audio_receiver.h"
#include "engine/util/channel.h"
#include "engine/util/named_thread.h"
#include "engine/util/spsc_channel.h"
#include "engine/util/wake_fd.h"

namespace tindervox_relay::frame_publisher {

using rtc::publisher::PublishResult;
using rtc::publisher::PublishStats;
using rtc::publisher::PublishStream;

inline constexpr std::string_view count_mismatch_text =
    "relay publisher media, stream and receiver counts do not match";

// A handshaken connection, ready to publish or to be undone. Owned by one thread.
class PublishConnection {
public:
    virtual ~PublishConnection() = default;
    // One per bus, in bus order.
    [[nodiscard]] virtual const std::vector<std::string>& media_ids() const noexcept = 0;
    // Runs the publish loop over the connection and releases it; the loop sleeps on its sockets
    // and on `packets_ready`, which the streams' encoders signal.
    [[nodiscard]] virtual PublishResult publish(std::vector<PublishStream> streams,
                                                const tindervox::util::WakeFd& packets_ready) && = 0;
    // Undoes the handshake (LEAVE, then a close frame) and releases the connection.
    [[nodiscard]] virtual std::expected<void, std::string> cancel() && = 0;
};

// The connection a handshake made for the relay session `room_id`.
[[nodiscard]] std::unique_ptr<PublishConnection> handshake_connection(rtc::HandshakeResult handshake,
                                                                      std::string room_id);

// What the handshake leaves for publication.
struct PreparedFramePublisher {
    std::unique_ptr<PublishConnection> connection;
    // One per bus, in bus order.
    std::vector<audio::PreparedFrameStream> streams;
};

// A publication that ran: its encoder threads (bus order) and the publish loop's result, which
// counts what was sent whatever ended it.
struct FramePublisherExecution {
    std::vector<tindervox::util::NamedThread> encoders;
    PublishResult publish_result;
};

// A publication that could not start, with the encoder threads already running.
struct FramePublisherStartFailure {
    std::string error;
    std::vector<tindervox::util::NamedThread> encoders;
};

// Blocks for the whole publication. `frames` are the buses' frame receivers, in bus order.
[[nodiscard]] std::expected<FramePublisherExecution, FramePublisherStartFailure> run_prepared_frame_publisher(
    PreparedFramePublisher publisher,
    std::vector<tindervox::util::SpscReceiver<tindervox::runtime::plan::EndpointAudioFrame>> frames);

}  // namespace tindervox_relay::frame_publisher
