// Publications for driving the native transport's run directly: plan edges pre-filled with mono
// frames, and a connection that takes every packet until every encoder has ended.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/relay/runtime/native_transport.h"
#include "tests/cpp/relay/relay_runtime_test_support.h"
#include "tests/cpp/runtime/endpoint_test_support.h"

namespace tindervox_relay::runtime::testing {

namespace ep = tindervox::endpoint;

// An edge holding `frames` mono frames.
inline ep::testing::TestEdge edge_with(std::uint64_t frames, ep::testing::FrameMaker& maker) {
    auto edge = ep::testing::make_edge(32);
    // Frames are numbered from 0 and all queued before anything reads the edge. A refused send
    // fails the test but does not stop the loop.
    for (std::uint64_t i = 0; i < frames; ++i) EXPECT_TRUE(edge.send(*maker.try_make(i)));
    return edge;
}

// Takes every packet until every encoder has ended, or fails at once with `error`, having sent
// what `sent_before_error` says.
struct FakeConnection final : frame_publisher::PublishConnection {
    std::vector<std::string> ids;
    std::optional<std::string> error;
    // Read only when `error` is set; `buses` is in stream order, so {{7, 70}, {4, 40}} gives bus 0
    // seven packets and 70 bytes.
    rtc::publisher::PublishStats sent_before_error{};

    const std::vector<std::string>& media_ids() const noexcept override { return ids; }
    rtc::publisher::PublishResult publish(std::vector<rtc::publisher::PublishStream> streams,
                                          const tindervox::util::WakeFd&) && override {
        // Checked before any packet is taken, so the counts come from the test alone. `streams` is
        // held by value, so its packet receivers are destroyed on return.
        if (error) return std::unexpected(rtc::publisher::PublishFailure{*error, sent_before_error});
        rtc::publisher::PublishStats stats;
        stats.buses.resize(streams.size());
        std::vector<bool> finished(streams.size(), false);
        // `left` counts the streams not yet finished; with no streams the loop is skipped and the
        // totals stay zero.
        for (std::size_t left = streams.size(); left > 0;) {
            bool took = false;
            for (std::size_t i = 0; i < streams.size(); ++i) {
                // Without this skip a finished stream would report Disconnected again and lower
                // `left` twice, ending the loop while another encoder still runs.
                if (finished[i]) continue;
                // Takes at most one packet per stream in each pass, so a busy bus cannot hold up
                // the others. An empty channel that is still connected matches neither branch and
                // is tried again.
                auto packet = streams[i].packets.try_recv();
                if (packet) {
                    ++stats.buses[i].packets_sent;
                    stats.buses[i].payload_bytes_sent += packet->payload.size();
                    ++stats.packets_sent_total;
                    took = true;
                } else if (packet.error() == tindervox::util::TryRecvError::Disconnected) {
                    finished[i] = true;
                    --left;
                }
            }
            // Sleeps only after a pass in which no stream had a packet.
            if (!took) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        stats.events_handled_total = stats.packets_sent_total;
        // A fixed figure, not a measured one, so that tests can compare the reported time exactly.
        stats.elapsed = std::chrono::milliseconds(60);
        return stats;
    }
    std::expected<void, std::string> cancel() && override { return {}; }
};

// Good for one run: `run` moves the connection, streams and routes out, so a test makes its
// changes to them beforehand.
struct Publication {
    ep::testing::FrameMaker maker;
    std::vector<ep::testing::TestEdge> edges;
    std::vector<PreparedRelayRoute> routes;
    std::vector<audio::PreparedFrameStream> streams;
    std::unique_ptr<FakeConnection> connection = std::make_unique<FakeConnection>();

    // `buses` mono buses whose edges hold `frames` frames each.
    Publication(std::size_t buses, std::uint64_t frames,
                audio::RelayEncoderProfile profile = audio::RelayEncoderProfile::Mono) {
        edges.reserve(buses);
        for (std::size_t k = 0; k < buses; ++k) {
            edges.push_back(edge_with(frames, maker));
            // The edge stays in `edges` without its receiver, which now belongs to the route.
            routes.push_back(PreparedRelayRoute{std::move(*edges.back().receiver),
                                                std::make_shared<RelayPublishReceiptState>(),
                                                RelayPublishReceiptKey{k + 1, k + 1}});
            // Pushed in the same order as the routes, so index k is one bus in `routes`, `streams`
            // and the media ids.
            streams.push_back(
                audio::PreparedFrameStream{std::make_shared<audio::EncoderCounters>(), profile, true});
            connection->ids.push_back(std::to_string(k));
        }
    }

    std::vector<RelayTransportOutcome> run(const ConnectorContext& context) {
        // Leaves `connection` null, so a test must not reach through it afterwards.
        auto transport = native_prepared_transport(
            frame_publisher::PreparedFramePublisher{std::move(connection), std::move(streams)});
        return std::move(*transport).run(std::move(routes), context);
    }
};

}  // namespace tindervox_relay::runtime::testing
