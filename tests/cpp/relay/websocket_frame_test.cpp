// The WebSocket frame decoder on server byte streams built by hand: whole messages out of any
// split of the bytes, fragments joined around control frames, and refusals of what the protocol
// forbids or the size bound excludes.
#include "engine/relay/rtc/websocket_frame.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tindervox_relay::rtc::ws {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A server (unmasked) frame.
Bytes frame(std::uint8_t first, std::string_view payload) {
    Bytes out{first};
    if (payload.size() < 126) {
        out.push_back(static_cast<std::uint8_t>(payload.size()));
    } else if (payload.size() <= 0xFFFF) {
        out.push_back(126);
        out.push_back(static_cast<std::uint8_t>(payload.size() >> 8));
        out.push_back(static_cast<std::uint8_t>(payload.size()));
    } else {
        out.push_back(127);
        for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(std::uint64_t{payload.size()} >> shift));
    }
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

Bytes join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Feeds `bytes` `step` bytes at a time and collects every message.
std::expected<std::vector<Message>, FrameError> decode(const Bytes& bytes, std::size_t step, std::size_t bound = 1 << 20) {
    FrameDecoder decoder(bound);
    std::vector<Message> out;
    for (std::size_t at = 0; at < bytes.size(); at += step) {
        decoder.feed(std::span(bytes).subspan(at, std::min(step, bytes.size() - at)));
        for (;;) {
            auto next = decoder.next();
            if (!next) return std::unexpected(next.error());
            if (!*next) break;
            out.push_back(std::move(**next));
        }
    }
    return out;
}

TEST(FrameDecoderTest, MessagesComeOutWholeWhateverTheSplit) {
    const std::string long_text(70'000, 'a');
    const std::string medium_text(300, 'b');
    const auto stream = join({frame(0x81, "hello"), frame(0x82, "\x00\x01"), frame(0x81, medium_text),
                              frame(0x01, "frag"), frame(0x89, "p"), frame(0x00, "men"), frame(0x80, "ted"),
                              frame(0x81, long_text), frame(0x88, "\x03\xe8")});
    for (const std::size_t step : {std::size_t{1}, std::size_t{3}, std::size_t{1000}, stream.size()}) {
        const auto messages = decode(stream, step);
        ASSERT_TRUE(messages) << step;
        ASSERT_EQ(messages->size(), 7U) << step;
        EXPECT_EQ((*messages)[0].payload, "hello");
        EXPECT_EQ((*messages)[1].opcode, Opcode::Binary);
        EXPECT_EQ((*messages)[2].payload, medium_text);
        EXPECT_EQ((*messages)[3].opcode, Opcode::Ping);
        EXPECT_EQ((*messages)[4].opcode, Opcode::Text);
        EXPECT_EQ((*messages)[4].payload, "fragmented");
        EXPECT_EQ((*messages)[5].payload, long_text);
        EXPECT_EQ((*messages)[6].opcode, Opcode::Close);
    }
}

TEST(FrameDecoderTest, ForbiddenFramesAreRefused) {
    struct Case {
        std::string_view what;
        Bytes bytes;
        FrameError error;
    };
    const Case cases[] = {
        {"reserved bit", frame(0xC1, "x"), FrameError::ReservedBits},
        {"unknown opcode", frame(0x83, "x"), FrameError::UnknownOpcode},
        {"masked by the server", Bytes{0x81, 0x81, 1, 2, 3, 4, 'x'}, FrameError::MaskedByServer},
        {"long ping", frame(0x89, std::string(126, 'p')), FrameError::ControlFrameTooLong},
        {"fragmented ping", frame(0x09, "p"), FrameError::ControlFrameFragmented},
        {"lone continuation", frame(0x80, "x"), FrameError::UnexpectedContinuation},
        {"text inside a fragmented message", join({frame(0x01, "a"), frame(0x81, "b")}), FrameError::UnfinishedMessage},
        {"64-bit length with its top bit", Bytes{0x82, 127, 0x80, 0, 0, 0, 0, 0, 0, 0}, FrameError::LengthOutOfRange},
    };
    for (const auto& c : cases) {
        const auto messages = decode(c.bytes, 1);
        ASSERT_FALSE(messages) << c.what;
        EXPECT_EQ(messages.error(), c.error) << c.what;
    }
}

TEST(FrameDecoderTest, TheSizeBoundHoldsForFramesAndAssembledMessages) {
    EXPECT_TRUE(decode(frame(0x81, std::string(100, 'x')), 7, 100));
    // Refused from the header alone, before any payload byte arrives.
    const auto header_only = Bytes{0x81, 127, 0, 0, 0, 0, 0, 0x20, 0, 0};
    ASSERT_FALSE(decode(header_only, 1, 100));
    EXPECT_EQ(decode(header_only, 1, 100).error(), FrameError::MessageTooLarge);
    const auto fragments = join({frame(0x01, std::string(60, 'x')), frame(0x80, std::string(41, 'x'))});
    ASSERT_FALSE(decode(fragments, 1, 100));
    EXPECT_EQ(decode(fragments, 1, 100).error(), FrameError::MessageTooLarge);
}

TEST(ClientFrames, AreMaskedAndSizedForEachLengthForm) {
    const std::array<std::uint8_t, 4> mask{0x11, 0x22, 0x33, 0x44};
    for (const std::size_t size : {std::size_t{0}, std::size_t{125}, std::size_t{126}, std::size_t{65535}, std::size_t{65536}}) {
        const std::string payload(size, 'z');
        Bytes out(client_frame_size(size));
        write_client_frame(out, Opcode::Text, std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), size), mask);
        EXPECT_EQ(out[0], 0x81);
        EXPECT_NE(out[1] & 0x80, 0) << "mask bit";
        const std::size_t header = size < 126 ? 2 : size <= 0xFFFF ? 4 : 10;
        ASSERT_EQ(out.size(), header + 4 + size);
        EXPECT_TRUE(std::equal(mask.begin(), mask.end(), out.begin() + static_cast<std::ptrdiff_t>(header)));
        for (std::size_t i = 0; i < size; ++i) {
            ASSERT_EQ(out[header + 4 + i] ^ mask[i % 4], 'z') << size << " at " << i;
        }
    }
}

}  // namespace
}  // namespace tindervox_relay::rtc::ws
