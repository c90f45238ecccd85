// The WebSocket frame decoder on server byte streams built by hand: whole messages out of any
// split of the bytes, fragments joined around control frames, one frame at a time on demand, and
// refusals of what the protocol forbids (text that is not UTF-8 and close frames a server may not
// send among it) or the size and frame bounds exclude.
#include "engine/relay/rtc/websocket_frame.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tindervox_relay::rtc::ws {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A server (unmasked) frame.
Bytes frame(std::uint8_t first, std::string_view payload) {
    // The first byte goes out as given: 0x80 marks the final frame and the low four bits are the
    // opcode. So 0x81 is a whole text, 0x01 a text to be continued, 0x00 a middle fragment and
    // 0x80 the last one.
    Bytes out{first};
    // Picks the shortest of the three length forms: 5 is written as 05, 300 as 7e 01 2c, and 70000
    // as 7f followed by eight bytes ending in 01 11 70.
    if (payload.size() < 126) {
        out.push_back(static_cast<std::uint8_t>(payload.size()));
    } else if (payload.size() <= 0xFFFF) {
        out.push_back(126);
        out.push_back(static_cast<std::uint8_t>(payload.size() >> 8));
        out.push_back(static_cast<std::uint8_t>(payload.size()));
    } else {
        out.push_back(127);
        // Most significant byte first. The size is widened to 64 bits before shifting, as a shift
        // by 56 would be undefined on a 32-bit size.
        for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(std::uint64_t{payload.size()} >> shift));
    }
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// A close frame's body: the status code, then the reason.
std::string close_body(std::uint16_t status, std::string_view reason = {}) {
    // High byte first, so 1000 becomes 03 e8.
    std::string body{static_cast<char>(status >> 8), static_cast<char>(status & 0xFF)};
    body += reason;
    return body;
}

Bytes join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Feeds `bytes` `step` bytes at a time and collects every message.
std::expected<std::vector<Message>, FrameError> decode(const Bytes& bytes, std::size_t step, std::size_t bound = 1 << 20,
                                                       std::size_t frame_bound = 1024) {
    // A new decoder for each call, so no state carries over between cases. The first bound limits
    // a message's bytes, the second its frames.
    FrameDecoder decoder(bound, frame_bound);
    std::vector<Message> out;
    for (std::size_t at = 0; at < bytes.size(); at += step) {
        // The last piece is shortened to what is left when the step does not divide the stream
        // evenly.
        decoder.feed(std::span(bytes).subspan(at, std::min(step, bytes.size() - at)));
        // Drains the decoder after each piece, because one piece can complete several messages;
        // with the whole stream as one step, all of them come from a single feed.
        for (;;) {
            auto next = decoder.next();
            // The first error ends the run and discards the messages collected so far.
            if (!next) return std::unexpected(next.error());
            // An empty optional is no error: the decoder needs more bytes.
            if (!*next) break;
            out.push_back(std::move(**next));
        }
    }
    // Bytes of an unfinished frame at the end are not reported. The tests that feed a bare header
    // rely on this: a decoder that waited for the payload would make this return success.
    return out;
}

TEST(FrameDecoderTest, MessagesComeOutWholeWhateverTheSplit) {
    // 70000 and 300 characters force the 64-bit and the 16-bit length forms; the short frames use
    // the 7-bit one.
    const std::string long_text(70'000, 'a');
    const std::string medium_text(300, 'b');
    const auto stream = join({frame(0x81, "hello"), frame(0x82, "\x00\x01"), frame(0x81, medium_text),
                              frame(0x01, "frag"), frame(0x89, "p"), frame(0x00, "men"), frame(0x80, "ted"),
                              frame(0x81, long_text), frame(0x88, "\x03\xe8")});
    // One byte at a time splits every header and payload, while the largest step delivers the
    // whole stream at once.
    for (const std::size_t step : {std::size_t{1}, std::size_t{3}, std::size_t{1000}, stream.size()}) {
        const auto messages = decode(stream, step);
        ASSERT_TRUE(messages) << step;
        // Nine frames make seven messages, as "frag", "men" and "ted" are joined into one.
        ASSERT_EQ(messages->size(), 7U) << step;
        EXPECT_EQ((*messages)[0].payload, "hello");
        EXPECT_EQ((*messages)[1].opcode, Opcode::Binary);
        EXPECT_EQ((*messages)[2].payload, medium_text);
        // The ping arrives inside the fragmented text and comes out before it, because the text is
        // finished only two frames later.
        EXPECT_EQ((*messages)[3].opcode, Opcode::Ping);
        // The type comes from the first fragment; the frames that continue it carry opcode 0.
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
    // The status codes sit at the edges of the ranges: 999 is just below the first valid one, 1016
    // and 2999 bound a refused gap, and 5000 is just past the last one. 1004, 1005, 1006 and 1015
    // lie among the permitted codes but may not appear in a close frame. The lone \xC3 starts a
    // two-byte character that never ends.
    const Case cases[] = {
        {"reserved bit", frame(0xC1, "x"), FrameError::ReservedBits},
        {"unknown opcode", frame(0x83, "x"), FrameError::UnknownOpcode},
        {"masked by the server", Bytes{0x81, 0x81, 1, 2, 3, 4, 'x'}, FrameError::MaskedByServer},
        {"long ping", frame(0x89, std::string(126, 'p')), FrameError::ControlFrameTooLong},
        {"fragmented ping", frame(0x09, "p"), FrameError::ControlFrameFragmented},
        {"lone continuation", frame(0x80, "x"), FrameError::UnexpectedContinuation},
        {"text inside a fragmented message", join({frame(0x01, "a"), frame(0x81, "b")}), FrameError::UnfinishedMessage},
        {"64-bit length with its top bit", Bytes{0x82, 127, 0x80, 0, 0, 0, 0, 0, 0, 0}, FrameError::LengthOutOfRange},
        {"close of 1 byte", frame(0x88, "\x03"), FrameError::CloseFrameTooShort},
        {"close with 999", frame(0x88, close_body(999)), FrameError::CloseStatusNotAllowed},
        {"close with 1004", frame(0x88, close_body(1004)), FrameError::CloseStatusNotAllowed},
        {"close with 1005", frame(0x88, close_body(1005)), FrameError::CloseStatusNotAllowed},
        {"close with 1006", frame(0x88, close_body(1006)), FrameError::CloseStatusNotAllowed},
        {"close with 1015", frame(0x88, close_body(1015)), FrameError::CloseStatusNotAllowed},
        {"close with 1016", frame(0x88, close_body(1016)), FrameError::CloseStatusNotAllowed},
        {"close with 2999", frame(0x88, close_body(2999)), FrameError::CloseStatusNotAllowed},
        {"close with 5000", frame(0x88, close_body(5000)), FrameError::CloseStatusNotAllowed},
        {"close reason that is not UTF-8", frame(0x88, close_body(1000, "\xC3")), FrameError::InvalidCloseReason},
    };
    for (const auto& c : cases) {
        // Byte by byte, so that each refusal is also reached from partly received headers.
        const auto messages = decode(c.bytes, 1);
        ASSERT_FALSE(messages) << c.what;
        EXPECT_EQ(messages.error(), c.error) << c.what;
    }
}

// The closes a server may send (RFC 6455 §7.4): no body, or a status code defined for sending or
// left to applications, with a UTF-8 reason; they come out whole, between fragments too.
TEST(FrameDecoderTest, ClosesAServerMaySendAreRead) {
    // Covers the empty body as well as both ends of the application range, 3000 and 4999, the
    // latter with a two-byte character in its reason.
    for (const std::string& body : {std::string(), close_body(1000), close_body(1001, "going"), close_body(1002),
                                    close_body(1003), close_body(1007), close_body(1011), close_body(1014),
                                    close_body(3000), close_body(4999, "r\xC3\xA9")}) {
        const auto messages = decode(join({frame(0x01, "a"), frame(0x88, body), frame(0x80, "b")}), 3);
        ASSERT_TRUE(messages) << to_string(messages.error());
        // The close is complete before the text around it, so it comes first. The decoder itself
        // goes on after a close and still joins "a" and "b".
        ASSERT_EQ(messages->size(), 2u);
        EXPECT_EQ((*messages)[0].opcode, Opcode::Close);
        EXPECT_EQ((*messages)[0].payload, body);
        EXPECT_EQ((*messages)[1].payload, "ab");
    }
}

TEST(FrameDecoderTest, TheSizeBoundHoldsForFramesAndAssembledMessages) {
    // Exactly 100 bytes under a bound of 100 pass: the bound is inclusive.
    EXPECT_TRUE(decode(frame(0x81, std::string(100, 'x')), 7, 100));
    // Refused from the header alone, before any payload byte arrives.
    const auto header_only = Bytes{0x81, 127, 0, 0, 0, 0, 0, 0x20, 0, 0};
    // The header announces 0x200000 bytes, about two million against a bound of 100.
    ASSERT_FALSE(decode(header_only, 1, 100));
    EXPECT_EQ(decode(header_only, 1, 100).error(), FrameError::MessageTooLarge);
    // 60 and 41 bytes each fit the bound alone, but together make 101, so the total has to be
    // tracked across fragments.
    const auto fragments = join({frame(0x01, std::string(60, 'x')), frame(0x80, std::string(41, 'x'))});
    ASSERT_FALSE(decode(fragments, 1, 100));
    EXPECT_EQ(decode(fragments, 1, 100).error(), FrameError::MessageTooLarge);
}

TEST(FrameDecoderTest, TheFrameBoundRefusesAMessageThatWouldTakeMoreFrames) {
    // Three frames make a message; control frames between them are messages of their own.
    const auto three = join({frame(0x01, "a"), frame(0x89, "p"), frame(0x00, "b"), frame(0x80, "c")});
    // Four frames under a bound of 3 succeed because the ping is not counted towards the text it
    // interrupts.
    const auto messages = decode(three, 1, 1 << 20, 3);
    ASSERT_TRUE(messages);
    ASSERT_EQ(messages->size(), 2U);
    EXPECT_EQ((*messages)[1].payload, "abc");
    // A fourth is refused from its header alone, final or not.
    for (const std::uint8_t fourth : {std::uint8_t{0x00}, std::uint8_t{0x80}}) {
        // Three unfinished fragments use up the bound, then comes a header announcing 100 bytes
        // that never follow. The byte bound of 1 << 20 is far off, so only the frame count can
        // refuse it.
        const auto four = join({frame(0x01, "a"), frame(0x00, "b"), frame(0x00, "c"), Bytes{fourth, 100}});
        ASSERT_FALSE(decode(four, 1, 1 << 20, 3));
        EXPECT_EQ(decode(four, 1, 1 << 20, 3).error(), FrameError::TooManyFragments);
    }
    // The count starts again with each message.
    const auto two_messages = join({frame(0x01, "a"), frame(0x00, "b"), frame(0x80, "c"), frame(0x01, "d"),
                                    frame(0x00, "e"), frame(0x80, "f")});
    // Six frames in all but three per message; a count that ran on would refuse the fourth.
    EXPECT_TRUE(decode(two_messages, 1, 1 << 20, 3));
}

TEST(FrameDecoderTest, FramesComeOutOneAtATime) {
    FrameDecoder decoder(1 << 20, 1024);
    // Holds an empty middle fragment, which must count as a step of its own, and ends with the
    // first byte of a frame that has no length yet.
    const auto bytes = join({frame(0x01, "a"), frame(0x00, ""), frame(0x89, "p"), frame(0x80, "b"), Bytes{0x81}});
    decoder.feed(bytes);
    std::vector<std::optional<std::string>> steps;
    for (;;) {
        auto step = decoder.next_frame();
        ASSERT_TRUE(step);
        // Tells "no whole frame buffered" apart from "a frame was taken but its message is not
        // finished"; the latter is decoded without a message.
        if (!step->decoded) break;
        // Records a fragment that completes nothing as nullopt, so the list shows each frame taken
        // and not just each message.
        steps.push_back(step->message ? std::optional(step->message->payload) : std::nullopt);
    }
    // The half frame at the end waits for its bytes.
    EXPECT_EQ(steps, (std::vector<std::optional<std::string>>{std::nullopt, std::nullopt, "p", "ab"}));
}

TEST(FrameDecoderTest, TextThatIsNotUtf8IsRefusedOnceWhole) {
    // In order: a byte that UTF-8 never uses, a character cut short, the surrogate U+D800,
    // U+110000 just past the last code point, and an overlong form of the slash.
    const std::string invalid[] = {"a\xFF", "\xC3", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xC0\xAF"};
    for (const auto& text : invalid) {
        SCOPED_TRACE(text);
        ASSERT_FALSE(decode(frame(0x81, text), 1));
        EXPECT_EQ(decode(frame(0x81, text), 1).error(), FrameError::InvalidUtf8);
        // The first fragment is valid by itself, so the fault shows up only with the final one.
        const auto fragmented = join({frame(0x01, "ok "), frame(0x80, text)});
        ASSERT_FALSE(decode(fragmented, 2));
        EXPECT_EQ(decode(fragmented, 2).error(), FrameError::InvalidUtf8);
        // Binary data is no text.
        EXPECT_TRUE(decode(frame(0x82, text), 1));
    }
    // A character split between fragments is whole in the message.
    const auto split = join({frame(0x01, "caf\xC3"), frame(0x80, "\xA9")});
    // The check must run on the joined text: "caf\xC3" alone ends in the middle of a character and
    // would be refused.
    const auto messages = decode(split, 1);
    ASSERT_TRUE(messages);
    EXPECT_EQ(messages->at(0).payload, "caf\xC3\xA9");
}

TEST(ClientFrames, AreMaskedAndSizedForEachLengthForm) {
    const std::array<std::uint8_t, 4> mask{0x11, 0x22, 0x33, 0x44};
    // The sizes lie on both sides of each change of form: up to 125 in the second byte, 126 to
    // 65535 in two more bytes, and from 65536 in eight.
    for (const std::size_t size : {std::size_t{0}, std::size_t{125}, std::size_t{126}, std::size_t{65535}, std::size_t{65536}}) {
        const std::string payload(size, 'z');
        // The caller allocates the frame, so the size function and the writer must agree on the
        // length of the header.
        Bytes out(client_frame_size(size));
        write_client_frame(out, Opcode::Text, std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), size), mask);
        // The final-frame bit together with the text opcode: a client frame is written whole, not
        // in fragments.
        EXPECT_EQ(out[0], 0x81);
        EXPECT_NE(out[1] & 0x80, 0) << "mask bit";
        // The header without the 4-byte mask key, which follows it directly.
        const std::size_t header = size < 126 ? 2 : size <= 0xFFFF ? 4 : 10;
        // Has to stop on a mismatch, since the checks below index by this layout. For 65536 bytes
        // the total is 10 + 4 + 65536 = 65550.
        ASSERT_EQ(out.size(), header + 4 + size);
        EXPECT_TRUE(std::equal(mask.begin(), mask.end(), out.begin() + static_cast<std::ptrdiff_t>(header)));
        for (std::size_t i = 0; i < size; ++i) {
            // XOR with the same key byte undoes the masking: 'z' is 0x7a, sent as 0x6b under 0x11,
            // and 0x6b ^ 0x11 gives 0x7a again. The key repeats every four payload bytes, counted
            // from the start of the payload and not of the frame.
            ASSERT_EQ(out[header + 4 + i] ^ mask[i % 4], 'z') << size << " at " << i;
        }
    }
}

}  // namespace
}  // namespace tindervox_relay::rtc::ws
