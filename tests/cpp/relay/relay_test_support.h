// Relay test helpers: bus frames made from given samples, an encoder thread with both of its
// channels at hand, a libsrtp2 peer that plays the relay's side of SRTP, and RTP parsing.
#pragma once

#include <srtp2/srtp.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/codec/opus_encoder.h"
#include "engine/model/frame/audio_buffer_pool.h"
#include "engine/model/frame/lineaged_audio_frame.h"
#include "engine/relay/audio/encoded_audio_frame.h"
#include "engine/relay/audio/encoder_counters.h"
#include "engine/relay/audio/opus_worker.h"
#include "engine/relay/rtc/srtp_session.h"
#include "engine/runtime/plan/endpoint_audio_receiver.h"
#include "engine/util/channel.h"
#include "engine/util/named_thread.h"

namespace tindervox_relay::testing {

namespace frame = tindervox::frame;
namespace util = tindervox::util;
using tindervox::runtime::plan::EndpointAudioFrame;

// Polls `condition` every millisecond until it holds or `timeout` passes; whether it held.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

struct FrameSpec {
    std::vector<float> samples;
    std::uint64_t sequence = 0;
    std::uint64_t timestamp_ns = 1'000'000'000;
    std::uint8_t channels = 1;
    std::uint32_t sample_rate_hz = 48000;
    std::optional<frame::OutputGeneration> generation{};
};

// Bus frames from a pool of their own; a frame goes back to the pool when the encoder drops it.
class BusFrames {
public:
    BusFrames() : pool_(frame::AudioBufferPool::create(64, 8192)) {}

    EndpointAudioFrame make(const FrameSpec& spec) {
        std::optional<frame::AudioBufferHandle> slot = pool_->acquire();
        if (!slot || !slot->try_copy_from_slice(spec.samples)) throw std::runtime_error("test pool exhausted");
        auto audio = frame::AudioFrame::try_new(
            {.stream_id = 1, .source_id = 7, .sequence_number = spec.sequence, .timestamp_ns = spec.timestamp_ns,
             .sample_rate_hz = spec.sample_rate_hz, .channels = spec.channels},
            std::move(*slot));
        if (!audio) throw std::runtime_error(audio.error().to_string());
        const frame::FrameLineage lineage{.source_id = 7, .sequence_number = spec.sequence,
                                          .timestamp_ns = spec.timestamp_ns, .clock_id = 1};
        auto lineaged = frame::LineagedAudioFrame::try_new(std::move(*audio), lineage, spec.generation);
        if (!lineaged) throw std::runtime_error("lineage refused");
        return std::move(*lineaged);
    }

private:
    std::shared_ptr<frame::AudioBufferPool> pool_;
};

// Sends into an encoder's frame channel, waiting for room as a test feeder that must lose nothing
// does; false once the encoder is gone.
inline bool send_waiting(util::SpscSender<EndpointAudioFrame>& frames, EndpointAudioFrame frame) {
    for (;;) {
        auto sent = frames.try_send(std::move(frame));
        if (sent) return true;
        if (sent.error().kind == util::TrySendErrorKind::Disconnected) return false;
        frame = std::move(sent.error().item);
        std::this_thread::yield();
    }
}

// One bus's encoder thread with the test holding the feeding sender and the publishing receiver.
class EncoderRun {
public:
    EncoderRun(const tindervox::codec::encoder::OpusEncoderConfig& config, bool low_latency,
               std::size_t packet_capacity = 64, std::size_t frame_capacity = 16)
        : counters(std::make_shared<audio::EncoderCounters>()) {
        auto [frame_tx, frame_rx] = util::make_spsc_channel<EndpointAudioFrame>(frame_capacity);
        auto [packet_tx, packet_rx] = util::make_bounded_channel<audio::EncodedAudioFrame>(packet_capacity);
        frames.emplace(std::move(frame_tx));
        packets.emplace(std::move(packet_rx));
        auto spawned = audio::spawn_opus_encoder(std::move(frame_rx), std::move(packet_tx), counters, config,
                                                 low_latency);
        if (!spawned) throw std::runtime_error(spawned.error());
        thread.emplace(std::move(*spawned));
    }

    bool send(const FrameSpec& spec) { return send_waiting(*frames, bus_frames.make(spec)); }

    // Closes the input and takes every packet the thread still sends, until it has ended.
    std::vector<audio::EncodedAudioFrame> close_and_collect() {
        frames.reset();
        return collect();
    }

    // Every packet until the thread has ended.
    std::vector<audio::EncodedAudioFrame> collect() {
        std::vector<audio::EncodedAudioFrame> out;
        for (auto packet = packets->recv(); packet; packet = packets->recv()) out.push_back(std::move(*packet));
        if (!thread->join()) throw std::runtime_error("encoder thread panicked");
        return out;
    }

    std::shared_ptr<audio::EncoderCounters> counters;
    BusFrames bus_frames;
    std::optional<util::SpscSender<EndpointAudioFrame>> frames;
    std::optional<util::Receiver<audio::EncodedAudioFrame>> packets;
    std::optional<util::NamedThread> thread;
};

// The relay's side of SRTP, on libsrtp2 directly: one wildcard stream of one direction.
class PeerSrtp {
public:
    PeerSrtp(rtc::SrtpProfile profile, std::span<const std::uint8_t> key_and_salt, bool outbound) {
        static std::once_flag init;
        std::call_once(init, [] { srtp_init(); });
        srtp_policy_t policy;
        std::memset(&policy, 0, sizeof policy);
        const srtp_profile_t p = profile == rtc::SrtpProfile::AeadAes128Gcm ? srtp_profile_aead_aes_128_gcm
                                                                             : srtp_profile_aes128_cm_sha1_80;
        srtp_crypto_policy_set_from_profile_for_rtp(&policy.rtp, p);
        srtp_crypto_policy_set_from_profile_for_rtcp(&policy.rtcp, p);
        std::vector<unsigned char> key(key_and_salt.begin(), key_and_salt.end());
        policy.key = key.data();
        policy.ssrc.type = outbound ? ssrc_any_outbound : ssrc_any_inbound;
        srtp_t session = nullptr;
        if (srtp_create(&session, &policy) != srtp_err_status_ok) throw std::runtime_error("srtp_create failed");
        session_.reset(session);
    }

    // In place; false when libsrtp refuses the packet.
    bool unprotect_rtp(std::vector<std::uint8_t>& packet) { return apply(srtp_unprotect, packet); }
    bool protect_rtp(std::vector<std::uint8_t>& packet) { return apply(srtp_protect, packet); }
    bool protect_rtcp(std::vector<std::uint8_t>& packet) { return apply(srtp_protect_rtcp, packet); }

private:
    template <class F>
    bool apply(F f, std::vector<std::uint8_t>& packet) {
        // libsrtp wants 32-bit alignment and room for its trailer.
        std::vector<std::uint32_t> aligned((packet.size() + SRTP_MAX_TRAILER_LEN) / 4 + 1);
        std::memcpy(aligned.data(), packet.data(), packet.size());
        int length = static_cast<int>(packet.size());
        if (f(session_.get(), aligned.data(), &length) != srtp_err_status_ok) return false;
        packet.assign(reinterpret_cast<const std::uint8_t*>(aligned.data()),
                      reinterpret_cast<const std::uint8_t*>(aligned.data()) + length);
        return true;
    }

    struct Dealloc {
        void operator()(srtp_ctx_t* s) const { srtp_dealloc(s); }
    };
    std::unique_ptr<srtp_ctx_t, Dealloc> session_;
};

// An RTP packet read back field by field, with its one-byte header extensions.
struct ParsedRtp {
    bool marker = false;
    std::uint8_t payload_type = 0;
    std::uint16_t sequence_number = 0;
    std::uint32_t timestamp = 0;
    std::uint32_t ssrc = 0;
    std::vector<std::pair<std::uint8_t, std::vector<std::uint8_t>>> extensions;
    std::vector<std::uint8_t> payload;

    [[nodiscard]] const std::vector<std::uint8_t>* extension(std::uint8_t id) const {
        for (const auto& [ext_id, data] : extensions) {
            if (ext_id == id) return &data;
        }
        return nullptr;
    }
};

// Parses what an RFC 3550 / RFC 8285 receiver would; nothing when the packet is not well formed.
inline std::optional<ParsedRtp> parse_rtp(std::span<const std::uint8_t> p) {
    if (p.size() < 12 || (p[0] >> 6) != 2 || (p[0] & 0x2F) != 0) return std::nullopt;  // no padding, no CSRCs
    ParsedRtp out;
    out.marker = (p[1] & 0x80) != 0;
    out.payload_type = p[1] & 0x7F;
    out.sequence_number = static_cast<std::uint16_t>(p[2] << 8 | p[3]);
    out.timestamp = std::uint32_t{p[4]} << 24 | std::uint32_t{p[5]} << 16 | std::uint32_t{p[6]} << 8 | p[7];
    out.ssrc = std::uint32_t{p[8]} << 24 | std::uint32_t{p[9]} << 16 | std::uint32_t{p[10]} << 8 | p[11];
    std::size_t at = 12;
    if (p[0] & 0x10) {
        if (p.size() < at + 4 || p[at] != 0xBE || p[at + 1] != 0xDE) return std::nullopt;
        const std::size_t end = at + 4 + 4 * static_cast<std::size_t>(p[at + 2] << 8 | p[at + 3]);
        if (end > p.size()) return std::nullopt;
        at += 4;
        while (at < end) {
            if (p[at] == 0) {  // padding
                ++at;
                continue;
            }
            const std::uint8_t id = p[at] >> 4;
            const std::size_t length = (p[at] & 0x0F) + 1u;
            if (id == 15 || at + 1 + length > end) return std::nullopt;
            out.extensions.emplace_back(id, std::vector<std::uint8_t>(p.begin() + at + 1, p.begin() + at + 1 + length));
            at += 1 + length;
        }
    }
    out.payload.assign(p.begin() + at, p.end());
    return out;
}

}  // namespace tindervox_relay::testing
