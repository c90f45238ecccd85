// The native relay transport: `prepare` checks each route's format and runs the group's WebRTC
// handshake on the preparing thread, so a start never commits a publisher that did not connect;
// `run` moves each bus's frames from its plan edge to its encoder on a feeder thread
// "tdv-relay-bus-feed-{k}", publishes through the frame publisher, then stops and joins every
// thread it started and reports one outcome per route.
#pragma once

#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "engine/relay/rtc/handshake.h"
#include "engine/relay/runtime/frame_publisher.h"
#include "engine/relay/runtime/publish_runtime.h"

namespace tindervox_relay::runtime {

inline constexpr std::string_view feeder_thread_prefix = "tdv-relay-bus-feed-";

// One bus's feeder: moves frames from the plan edge into the bus's encoder channel. A full channel
// is waited out, so that the edge (and the pushed audio before it) is held back by the encoder's
// pace; only the end of the publication (`done`) or an abort drops the frame in hand, counted in
// the receipt. Leaves when `done` is set, on an abort, once the edge is empty after a stop (so a
// stop drains it), or when the encoder is gone. With nothing queued it sleeps on the edge until a frame arrives (the
// producer wakes it), the executor lets go of the edge (then it waits on the stop token), or the
// publication ends; at most 50 ms at a time, which bounds how late it sees a stop that nothing
// else woke it for.
void run_bus_feeder(tindervox::runtime::plan::EndpointAudioReceiver& edge,
                    tindervox::util::SpscSender<tindervox::runtime::plan::EndpointAudioFrame>& frames,
                    const ConnectorContext& context, const std::atomic<bool>& done, RelayPublishReceiptState& receipt);

// Runs a group's handshake from its first route's shared settings and the buses' media.
using RelayHandshake = std::function<std::expected<std::unique_ptr<frame_publisher::PublishConnection>, std::string>(
    const configuration::RelayRouteConfiguration& group, std::span<const rtc::PublishMedia> media)>;

// The handshake over the network.
[[nodiscard]] RelayHandshake network_handshake();

// The native transport over `handshake`.
[[nodiscard]] std::shared_ptr<RelayPublishTransport> native_relay_publish_transport(RelayHandshake handshake);

// A prepared native transport around a prepared frame publisher.
[[nodiscard]] std::unique_ptr<PreparedRelayPublishTransport> native_prepared_transport(
    frame_publisher::PreparedFramePublisher publisher);

}  // namespace tindervox_relay::runtime
