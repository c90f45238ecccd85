// Format checks and the handshake in preparation; feeders, encoders and the publish loop in run.
#include "engine/relay/runtime/native_transport.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "engine/util/named_thread.h"

namespace tindervox_relay::runtime {
namespace {

using tindervox::runtime::plan::EndpointAudioFrame;
using tindervox::runtime::plan::EndpointAudioReceiver;
using tindervox::util::NamedThread;

// Prepares a relay group and carries its audio from the plan edges to the publish loop.
// Preparation validates every route before the handshake, and the result can then be run or
// cancelled once. In a run, feeder threads move frames into per-bus channels, encoders consume
// them, and the calling thread blocks in the publish loop. Afterwards the `done` flag is set and
// the feeders are woken and joined before the encoders, whose input ends with the feeders. Shared
// counters and receipts are then read into one outcome per route, in route order.
constexpr std::uint32_t relay_sample_rate = 48000;
// The longest a feeder sleeps between looks. Frames, the executor letting go of the edge and the
// end of the publication wake it at once; this bounds only what nothing wakes it for, such as a
// stop requested while the executor still holds the edge. Longer than a relay frame, so that it
// does not race each frame's own wake-up.
constexpr std::chrono::milliseconds feeder_longest_sleep{50};
// How often a feeder whose encoder channel is full offers the frame again.
constexpr std::chrono::milliseconds feeder_full_retry{1};

std::uint64_t whole_milliseconds(std::chrono::nanoseconds elapsed) {
    // Zero or negative durations give 0, as a negative count would wrap to a huge unsigned value.
    // Fractions are cut off: 1,999,999 ns becomes 1 ms.
    if (elapsed.count() <= 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

// Where a feeder hands its receiver back; empty when the feeder ended in a fatal error.
using ReceiverSlot = std::shared_ptr<std::optional<EndpointAudioReceiver>>;

}  // namespace

void run_bus_feeder(EndpointAudioReceiver& receiver, tindervox::util::SpscSender<EndpointAudioFrame>& frames,
                    const ConnectorContext& context, const std::atomic<bool>& done, RelayPublishReceiptState& receipt) {
    for (;;) {
        // This check comes before the receive, so `done` or an abort leaves queued frames unread,
        // whereas an ordinary stop is looked at only when the edge is empty. The acquire load
        // pairs with the release store in `finish_feeders`.
        if (done.load(std::memory_order_acquire) || context.is_abort_requested()) return;
        // Does not block, so the loop can tell an empty edge from a waiting frame and choose what
        // to sleep on.
        auto queued = receiver.try_recv();
        if (!queued) {
            // A stop drains: the edge is empty now, so the feeder is done.
            if (context.shutdown_mode()) return;
            // No frame will come once the executor is gone: only the stop is left to wait for.
            if (receiver.is_abandoned()) {
                (void)context.wait_for_stop(feeder_longest_sleep);
            } else {
                receiver.wait_for_frame(feeder_longest_sleep);
            }
            // Whatever ended the sleep, the loop starts again and checks the flags and the edge
            // afresh, so a timeout and a real wake-up need no separate handling.
            continue;
        }
        // Counted once as the frame leaves the edge, before any send attempt, so retries do not
        // count it again.
        context.record_frame_received(1);
        auto sent = frames.try_send(std::move(queued->frame));
        // While this loop waits, no further frame is taken from the edge, which is how a slow
        // encoder holds back its producer. Both end conditions are tested on each pass, since a
        // channel that stays full would otherwise keep the thread from being joined.
        while (!sent && sent.error().kind == tindervox::util::TrySendErrorKind::Full &&
               !done.load(std::memory_order_acquire) && !context.is_abort_requested()) {
            std::this_thread::sleep_for(feeder_full_retry);
            // A failed send hands the frame back inside the error. Offering that same item again
            // keeps the frame and its order.
            sent = frames.try_send(std::move(sent.error().item));
        }
        if (sent) continue;
        // Still full here means the retry loop was ended by `done` or an abort, so the frame is
        // counted as dropped. The `continue` leads back to the check at the top of the loop.
        if (sent.error().kind == tindervox::util::TrySendErrorKind::Full) {
            audio::add_count(receipt.ingress_queue_drops_total);
            continue;
        }
        // The send failed for a reason other than a full channel, so waiting would not help and
        // the feeder ends.
        return;
    }
}

namespace {

// Copies one bus's encoder and receipt counts into its outcome. Both callers do this after joining
// the threads that could still change them, so the values are final.
void fill_counters(RelayTransportOutcome& outcome, const audio::EncoderCounters& counters,
                   const RelayPublishReceiptState& receipt) {
    const auto snapshot = counters.snapshot();
    outcome.packets_encoded_total = snapshot.packets_encoded_total;
    outcome.processing_failures_total = snapshot.processing_failures_total;
    outcome.publisher_queue_drops_total = snapshot.publisher_queue_drops_total;
    outcome.superseded_packets_total = snapshot.superseded_packets_total;
    outcome.stale_drops_total = snapshot.stale_drops_total;
    outcome.generation_dropped_samples_total = snapshot.generation_dropped_samples_total;
    outcome.ingress_queue_drops_total = receipt.ingress_queue_drops_total.load();
}

// A prepared group that is either run or cancelled. Both calls move `publisher_` out first, so the
// connection has one user and is released when that call finishes with it.
class NativePreparedRelayPublishTransport final : public PreparedRelayPublishTransport {
public:
    explicit NativePreparedRelayPublishTransport(frame_publisher::PreparedFramePublisher publisher)
        : publisher_(std::move(publisher)) {}

    std::vector<RelayTransportOutcome> run(std::vector<PreparedRelayRoute> routes, ConnectorContext context) && override {
        auto publisher = std::move(publisher_);
        // Sized up front so that each return path gives one outcome per route, which
        // `RelayPublishWorker::run` checks before pairing outcomes with receipts by index.
        std::vector<RelayTransportOutcome> outcomes(routes.size());
        // Streams and routes are matched by index below, so a difference in size fails every route
        // before a thread starts. The receivers have not been moved yet, and their observations
        // can be read directly.
        if (publisher.streams.size() != routes.size()) {
            for (std::size_t k = 0; k < routes.size(); ++k) {
                outcomes[k].error = relay_error(codes::prepared_stream_mismatch);
                outcomes[k].receiver = routes[k].receiver.observations();
            }
            return outcomes;
        }
        // The counters outlive the publisher, which the frame publisher consumes.
        std::vector<std::shared_ptr<audio::EncoderCounters>> counters;
        // Filled in stream order, so `counters[k]` belongs to route `k` even after `publisher` has
        // been moved away.
        for (const auto& stream : publisher.streams) counters.push_back(stream.counters);

        const auto done = std::make_shared<std::atomic<bool>>(false);
        std::vector<NamedThread> feeders;
        std::vector<tindervox::runtime::plan::EdgeWaker> wakers;
        // Ends the feeders' sleeps once `done` is set, so that they leave at once.
        const auto finish_feeders = [&done, &wakers] {
            // The flag must be set before the wake-ups. A feeder woken first could still read
            // false and go back to sleep for up to 50 ms.
            done->store(true, std::memory_order_release);
            for (const auto& waker : wakers) waker.wake();
        };
        std::vector<ReceiverSlot> slots;
        std::vector<tindervox::util::SpscReceiver<EndpointAudioFrame>> frame_receivers;
        for (std::size_t k = 0; k < routes.size(); ++k) {
            auto [sender, receiver] = tindervox::util::make_spsc_channel<EndpointAudioFrame>(
                audio::frame_queue_capacity(publisher.streams[k].standard_latency));
            auto slot = std::make_shared<std::optional<EndpointAudioReceiver>>();
            // Taken before the receiver moves into the feeder's lambda below, since afterwards
            // this thread can reach the edge only through its waker.
            wakers.push_back(routes[k].receiver.waker());
            auto feeder = NamedThread::spawn(
                fmt::format("{}{}", feeder_thread_prefix, k),
                [edge = std::move(routes[k].receiver), frames = std::move(sender), context, done,
                 receipt = routes[k].receipt, slot]() mutable {
                    // The feeder works on the receiver owned by the lambda and hands it back on
                    // the next line. If the feeder throws, that line is not reached and the slot
                    // stays empty.
                    run_bus_feeder(edge, frames, context, *done, *receipt);
                    slot->emplace(std::move(edge));
                });
            // A group publishes with all its buses or not at all. If the third feeder cannot
            // start, the two already running are told to finish, woken and joined, and every route
            // reports the same spawn error. No encoder has been started at this point.
            if (!feeder) {
                finish_feeders();
                for (auto& started : feeders) (void)started.join();
                for (std::size_t r = 0; r < routes.size(); ++r) {
                    outcomes[r] = {};
                    outcomes[r].error = feeder_spawn_failed_error(feeder.error());
                    fill_counters(outcomes[r], *counters[r], *routes[r].receipt);
                }
                return outcomes;
            }
            feeders.push_back(std::move(*feeder));
            slots.push_back(std::move(slot));
            frame_receivers.push_back(std::move(receiver));
        }

        // Blocks for the whole publication and consumes the connection, the streams and the frame
        // receivers. The feeders are already running, so frames can queue up before their encoders
        // start.
        auto execution = frame_publisher::run_prepared_frame_publisher(std::move(publisher), std::move(frame_receivers));
        // Needed after a failed start as well as after a finished publication, because the feeders
        // are running in both cases.
        finish_feeders();

        bool feeder_failed = false;
        // Feeders are joined before encoders: an encoder ends once its feeder has stopped, so
        // joining it first could wait for frames that are still arriving.
        for (auto& feeder : feeders) {
            if (!feeder.join()) feeder_failed = true;
        }
        std::optional<ConnectorError> group_error;
        // Points at the thread list inside `execution`, for either result, so one join loop serves
        // both; `execution` has to outlive that loop.
        std::vector<NamedThread>* encoders = nullptr;
        // What the publish loop sent, also when a failure ended it.
        std::optional<rtc::publisher::PublishStats> stats;
        if (!execution) {
            group_error = relay_error(codes::publisher_start_failed, execution.error().error);
            encoders = &execution.error().encoders;
        } else {
            encoders = &execution->encoders;
            auto& published = execution->publish_result;
            if (!published) {
                group_error = relay_error(codes::publisher_failed, published.error().text);
                // The error carries what was sent before the failure, so the outcomes report those
                // packets along with the error.
                stats = std::move(published.error().sent);
            } else {
                stats = std::move(*published);
            }
        }
        // Every encoder thread that started is joined, whatever ended the publication.
        bool encoder_failed = false;
        for (auto& encoder : *encoders) {
            if (!encoder.join()) encoder_failed = true;
        }
        // A start or publish error takes precedence, then a failed encoder, then a failed feeder.
        // A later check never replaces an earlier cause.
        if (!group_error && encoder_failed) group_error = relay_error(codes::encoder_panicked);
        if (!group_error && feeder_failed) group_error = relay_error(codes::feeder_panicked);

        for (std::size_t k = 0; k < routes.size(); ++k) {
            auto& outcome = outcomes[k];
            const auto snapshot = counters[k]->snapshot();
            // A group error is given to every route, while audio processing failures stay with
            // their bus. With no group error, 2 failures on bus 0 and none on bus 1 give an error
            // to outcome 0 only.
            if (group_error) {
                outcome.error = group_error;
            } else if (snapshot.processing_failures_total != 0 || snapshot.gap_dropped_samples_total != 0) {
                outcome.error =
                    audio_processing_failed_error(snapshot.processing_failures_total, snapshot.gap_dropped_samples_total);
            }
            // An empty slot means the feeder did not hand its receiver back, and the outcome then
            // keeps its default observations.
            if (auto& receiver = *slots[k]) {
                // The receiver is told of the failure before its observations are read and before
                // `reset` destroys it.
                if (outcome.error) receiver->report_worker_failure();
                outcome.receiver = receiver->observations();
                receiver.reset();
            }
            if (stats) {
                // The list comes from the publish loop, so its length is checked before indexing;
                // a bus without an entry keeps its default packet counts.
                if (k < stats->buses.size()) {
                    outcome.rtp_packets_sent_total = stats->buses[k].packets_sent;
                    outcome.rtp_payload_bytes_sent_total = stats->buses[k].payload_bytes_sent;
                    outcome.rtp_packets_dropped_total = stats->buses[k].packets_dropped;
                }
                // These values describe the whole group and are repeated in each outcome. If two
                // buses sent 300 packets together, both outcomes show 300 in `packets_sent_total`,
                // so adding them up would double the count.
                outcome.media_datagrams_dropped_total = stats->datagrams_dropped_total;
                outcome.events_handled_total = stats->events_handled_total;
                outcome.packets_sent_total = stats->packets_sent_total;
                outcome.publish_elapsed_ms = whole_milliseconds(stats->elapsed);
            }
            fill_counters(outcome, *counters[k], *routes[k].receipt);
        }
        return outcomes;
    }

    tindervox::util::Result<void, ConnectorError> cancel() && override {
        auto publisher = std::move(publisher_);
        // The pointer is null once a run or an earlier cancel has moved the connection out, so a
        // repeated cancel succeeds without doing anything.
        if (!publisher.connection) return {};
        auto cancelled = std::move(*publisher.connection).cancel();
        if (!cancelled) return std::unexpected(relay_error(codes::preparation_cancel_failed, cancelled.error()));
        return {};
    }

private:
    frame_publisher::PreparedFramePublisher publisher_;
};

class NativeRelayPublishTransport final : public RelayPublishTransport {
public:
    explicit NativeRelayPublishTransport(RelayHandshake handshake) : handshake_(std::move(handshake)) {}

    tindervox::util::Result<std::unique_ptr<PreparedRelayPublishTransport>, ConnectorError> prepare(
        std::vector<RelayTransportPreparation> routes) override {
        // The handshake takes its settings from `routes.front()`, which requires at least one
        // route.
        if (routes.empty()) return std::unexpected(relay_error(codes::empty_group));
        std::vector<rtc::PublishMedia> media;
        std::vector<audio::PreparedFrameStream> streams;
        media.reserve(routes.size());
        streams.reserve(routes.size());
        for (const auto& route : routes) {
            // Checked before any network work. A rate left open in the media arrives as 0 and is
            // refused here too, with 0 in the error.
            if (route.sample_rate != relay_sample_rate) {
                return std::unexpected(unsupported_sample_rate_error(route.sample_rate));
            }
            const auto profile = audio::profile_for_channels(route.channel_count);
            if (!profile) return std::unexpected(unsupported_channel_count_error(route.channel_count));
            media.push_back(rtc::PublishMedia{route.configuration.bus_id(), audio::bitrate_kbps(*profile),
                                              *profile == audio::RelayEncoderProfile::Stereo});
            // `media` and `streams` grow together in route order, so the handshake's media, the
            // encoders and the routes share one index. The counters are created here and shared
            // later by the encoder, the publish stream and the outcome.
            streams.push_back(audio::PreparedFrameStream{
                std::make_shared<audio::EncoderCounters>(), *profile,
                route.configuration.latency_profile() == configuration::RelayLatencyProfile::Standard});
        }
        // Only the first route's configuration is passed on, which relies on the routes sharing
        // one publisher; `RelayConnectorFactory::prepare` checks this before calling the
        // transport.
        auto connection = handshake_(routes.front().configuration, media);
        if (!connection) return std::unexpected(handshake_failed_error(connection.error()));
        return native_prepared_transport(
            frame_publisher::PreparedFramePublisher{std::move(*connection), std::move(streams)});
    }

private:
    RelayHandshake handshake_;
};

}  // namespace

RelayHandshake network_handshake() {
    // Captures nothing, so each call depends only on its arguments and the function can be copied
    // and used for several groups.
    return [](const configuration::RelayRouteConfiguration& group,
              std::span<const rtc::PublishMedia> media)
               -> std::expected<std::unique_ptr<frame_publisher::PublishConnection>, std::string> {
        auto result = rtc::run_handshake(group.relay_url(), group.relay_session_id(), group.source_token().secret(),
                                         media, group.ice_servers(),
                                         std::chrono::duration_cast<std::chrono::milliseconds>(group.startup_timeout()));
        if (!result) return std::unexpected(std::move(result.error()));
        // The session id is kept with the connection because publishing and cancelling both need
        // it after the configuration is gone.
        return frame_publisher::handshake_connection(std::move(*result), group.relay_session_id());
    };
}

std::shared_ptr<RelayPublishTransport> native_relay_publish_transport(RelayHandshake handshake) {
    return std::make_shared<NativeRelayPublishTransport>(std::move(handshake));
}

std::shared_ptr<RelayPublishTransport> native_relay_publish_transport() {
    return native_relay_publish_transport(network_handshake());
}

std::unique_ptr<PreparedRelayPublishTransport> native_prepared_transport(frame_publisher::PreparedFramePublisher publisher) {
    return std::make_unique<NativePreparedRelayPublishTransport>(std::move(publisher));
}

}  // namespace tindervox_relay::runtime
