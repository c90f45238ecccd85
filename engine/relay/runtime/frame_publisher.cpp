// Encoder threads per bus, then the publish loop on the calling thread.
#include "engine/relay/runtime/frame_publisher.h"

#include <utility>

#include <fmt/format.h>

#include "engine/relay/audio/opus_worker.h"

namespace tindervox_relay::frame_publisher {
namespace {

// Runs a group's publication on an already handshaken connection. The calling thread checks that
// media ids, streams and frame receivers match in number, then starts one encoder per bus, each
// joined to the publish loop by a bounded packet channel. All encoders share one wake descriptor
// with that loop, which then blocks until publication ends. Success and a failed encoder start
// both return the encoder threads, still unjoined. The connection object is single-use, because
// publishing and cancelling each move its handshake away.
class HandshakeConnection final : public PublishConnection {
public:
    HandshakeConnection(rtc::HandshakeResult handshake, std::string room_id)
        : handshake_(std::move(handshake)), room_id_(std::move(room_id)) {}

    const std::vector<std::string>& media_ids() const noexcept override { return handshake_.media_ids; }

    PublishResult publish(std::vector<PublishStream> streams, const tindervox::util::WakeFd& packets_ready) && override {
        auto& h = handshake_;
        return rtc::publisher::run_publish_loop(std::move(h.session), std::move(h.socket), std::move(h.websocket),
                                                h.local_address, std::move(streams), room_id_, packets_ready);
    }

    std::expected<void, std::string> cancel() && override {
        return rtc::cancel_handshake(std::move(handshake_), room_id_);
    }

private:
    rtc::HandshakeResult handshake_;
    std::string room_id_;
};

}  // namespace

std::unique_ptr<PublishConnection> handshake_connection(rtc::HandshakeResult handshake, std::string room_id) {
    return std::make_unique<HandshakeConnection>(std::move(handshake), std::move(room_id));
}

std::expected<FramePublisherExecution, FramePublisherStartFailure> run_prepared_frame_publisher(
    PreparedFramePublisher publisher,
    std::vector<tindervox::util::SpscReceiver<tindervox::runtime::plan::EndpointAudioFrame>> frames) {
    // This reference points into the connection, so it is used only before `publish` consumes that
    // connection.
    const auto& media_ids = publisher.connection->media_ids();
    // The loop below indexes all three lists with the same `bus`, so unequal sizes are refused
    // before a thread starts.
    if (media_ids.size() != publisher.streams.size() || frames.size() != publisher.streams.size()) {
        // Dropping the connection closes its sockets.
        return std::unexpected(FramePublisherStartFailure{std::string(count_mismatch_text), {}});
    }
    // Shared with the encoders, which may outlive this call until the caller joins them.
    auto wake = tindervox::util::WakeFd::create();
    if (!wake) {
        return std::unexpected(FramePublisherStartFailure{
            fmt::format("relay publisher wake-up descriptor: {}", rtc::os_error_text(wake.error())), {}});
    }
    // Each encoder gets its own shared reference, so the descriptor stays open for a thread still
    // running after this function returns.
    const auto packets_ready = std::make_shared<const tindervox::util::WakeFd>(std::move(*wake));
    std::vector<tindervox::util::NamedThread> encoders;
    encoders.reserve(publisher.streams.size());
    std::vector<PublishStream> streams;
    streams.reserve(publisher.streams.size());
    for (std::size_t bus = 0; bus < publisher.streams.size(); ++bus) {
        const auto& prepared = publisher.streams[bus];
        // Packets flow from the encoder through `sender` to the publish loop through `receiver`;
        // the capacity depends on the bus's latency setting.
        auto [sender, receiver] = tindervox::util::make_bounded_channel<audio::EncodedAudioFrame>(
            audio::packet_queue_capacity(prepared.standard_latency));
        auto encoder = audio::spawn_opus_encoder(std::move(frames[bus]), std::move(sender), prepared.counters,
                                                 audio::encoder_config(prepared.profile), !prepared.standard_latency,
                                                 packets_ready);
        if (!encoder) {
            // The encoders already running end once their feeders stop; the caller joins them.
            return std::unexpected(
                FramePublisherStartFailure{fmt::format("encoder thread spawn: {}", encoder.error()), std::move(encoders)});
        }
        encoders.push_back(std::move(*encoder));
        // The stream keeps the counters its encoder also updates, and pairs them with the media id
        // at the same index.
        streams.push_back(PublishStream{std::move(receiver), prepared.counters, media_ids[bus], !prepared.standard_latency});
    }
    // Blocks until the loop ends. A publish error is still returned inside a
    // `FramePublisherExecution`, since the start itself succeeded.
    auto result = std::move(*publisher.connection).publish(std::move(streams), *packets_ready);
    return FramePublisherExecution{std::move(encoders), std::move(result)};
}

}  // namespace tindervox_relay::frame_publisher
