// Relay publications on the engine's public session, for the end-to-end tests and the benches:
// pushed tone inputs fed at real-time pace, relay routes declared through one `RelayConnector`
// against the stand-in, and each route's result taken after the stop.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <numbers>
#include <span>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "engine/relay/connector/relay_connector.h"
#include "engine/session_engine/session.h"
#include "engine/util/result.h"

namespace tindervox_relay::testing {

namespace pcm = tindervox::session::extensions::audio_input;
using ToneClock = std::chrono::steady_clock;

inline constexpr std::uint32_t kRelayRate = 48000;
inline constexpr std::uint64_t kFrameSamples = 960;
inline constexpr std::uint64_t kPushCapacityFrames = 16;
// A sine of this amplitude is 9 dB below full scale: RFC 6464 level 9.
inline constexpr double kToneAmplitude = 0.5;

inline pcm::AudioInputConfig pushed_format(std::uint8_t channels) {
    return *pcm::AudioInputConfig::create(kRelayRate, channels, kPushCapacityFrames, kFrameSamples);
}

// One pushed input and the tone it gets.
struct ToneFeed {
    pcm::AudioInput* input = nullptr;
    double hz = 440.0;
    std::uint8_t channels = 1;
    // Interleaved audio pushed instead of the tone when set, frame k from sample k * 960 on (it
    // holds at least as many frames as are pushed).
    std::span<const float> signal{};
    // When each frame went out, filled by `push_tones`.
    std::vector<ToneClock::time_point> pushed_at{};
};

// Pushes `frames` 20 ms frames of every feed's tone, frame k of all feeds at start + k * 20 ms,
// waiting for a free buffer when the session is behind. The first failure's text, or none. Only a
// session that takes no frame for half a minute has stopped taking them: on a busy machine the
// relay's connection alone, which the inputs wait for once they are full, can take seconds.
inline std::optional<std::string> push_tones(std::vector<ToneFeed>& feeds, std::uint64_t frames) {
    constexpr auto quiet_limit = std::chrono::seconds(30);
    std::vector<float> samples;
    const auto start = ToneClock::now();
    auto give_up = start + quiet_limit;
    for (std::uint64_t k = 0; k < frames; ++k) {
        std::this_thread::sleep_until(start + k * std::chrono::milliseconds(20));
        for (auto& feed : feeds) {
            samples.resize(kFrameSamples * feed.channels);
            if (!feed.signal.empty()) {
                const auto frame = feed.signal.subspan(k * samples.size(), samples.size());
                std::copy(frame.begin(), frame.end(), samples.begin());
            }
            for (std::uint64_t i = 0; i < kFrameSamples && feed.signal.empty(); ++i) {
                const double t = static_cast<double>(k * kFrameSamples + i) / kRelayRate;
                const auto value = static_cast<float>(kToneAmplitude * std::sin(2.0 * std::numbers::pi * feed.hz * t));
                for (std::uint8_t c = 0; c < feed.channels; ++c) samples[i * feed.channels + c] = value;
            }
            for (;;) {
                if (ToneClock::now() > give_up) return std::string("the session took no frames");
                auto buffer = feed.input->try_acquire();
                if (!buffer) {
                    if (!buffer.error().is<pcm::audio_input_write_error::Full>()) {
                        return tindervox::util::display(buffer.error());
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    continue;
                }
                if (auto copied = buffer->try_copy_from_slice(samples); !copied) {
                    return tindervox::util::display(copied.error());
                }
                auto sent = feed.input->try_send(std::move(*buffer));
                if (sent) {
                    give_up = ToneClock::now() + quiet_limit;
                    break;
                }
                if (!sent.error().error.is<pcm::audio_input_write_error::Full>()) {
                    return tindervox::util::display(sent.error().error);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            feed.pushed_at.push_back(ToneClock::now());
        }
    }
    return std::nullopt;
}

// One declared relay route: its bus, its pushed input and the keys its result is filed under.
struct RelayRoute {
    std::string bus_id;
    tindervox::PcmSource source;
    std::uint64_t endpoint_id = 0;
    std::uint64_t route_id = 0;
};

// Declares one relay endpoint for `bus_id` through `registered`, fed by `source`.
inline RelayRoute declare_route(const tindervox::Session& session,
                                const tindervox::connector::RegisteredConnector& registered, std::string relay_url,
                                std::string_view token, std::string bus_id, tindervox::PcmSource source,
                                std::string relay_session_id = "room-1") {
    auto secret = configuration::ConnectorSecret::create(token);
    if (!secret) throw std::logic_error("token");
    auto route = configuration::RelayRouteConfiguration::create(std::move(relay_url), std::move(relay_session_id),
                                                                std::move(*secret), bus_id);
    if (!route) throw std::logic_error(tindervox::util::display(route.error()));
    auto config = route->connector_configuration();
    if (!config) throw std::logic_error(tindervox::util::display(config.error()));
    auto endpoint = registered.declare(session, std::move(*config), std::nullopt);
    if (!endpoint) throw std::logic_error(tindervox::util::display(endpoint.error()));
    auto routed = source.output.send(*endpoint);
    if (!routed) throw std::logic_error(tindervox::util::display(routed.error()));
    return RelayRoute{std::move(bus_id), std::move(source), endpoint->endpoint_id.value(), routed->value()};
}

}  // namespace tindervox_relay::testing
