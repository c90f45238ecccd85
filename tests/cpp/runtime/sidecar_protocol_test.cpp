// Sidecar wire protocol: the byte layout of a frame, the decoder's ordered checks, round trips, and
// the frame reader and writer over real pipes.
#include "engine/runtime/sidecar/sidecar_frame_io.h"
#include "engine/runtime/sidecar/sidecar_protocol.h"
#include "engine/runtime/sidecar/unique_fd.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace tindervox::runtime::sidecar {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The values are the byte limits for signal id, role, schema and payload, in that order. With the
// 52-byte header they allow a body of at most 52 + 8 + 6 + 6 + 10 = 82 bytes.
constexpr SidecarLimits kLimits{8, 6, 6, 10};

Bytes protocol_bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// The payload fills its limit of 10, so tests reach the first refused size by adding one byte. The
// encoded body is 52 + 5 + 3 + 4 + 10 = 74 bytes. The offsets and sizes in the decode table rest
// on this message, so a changed field length shifts what those cases exercise.
SidecarMessage sample_message() {
    SidecarMessage m;
    m.signal_id = "sig.a";
    m.payload = protocol_bytes_of("0123456789");  // exactly the payload limit
    m.role = "mic";
    m.schema = "s.v1";
    m.stream_id = 0x0102030405060708ull;
    m.sequence_number = 42;
    m.timestamp_ns = 7;
    m.terminal = true;
    m.kind = SidecarMessageKind::Observation;
    return m;
}

// Overwrites two bytes in place, low byte first, and does not grow the body, so at + 1 must
// already be inside it. put_u16(b, 4, 2) leaves 02 00 at offsets 4 and 5.
void put_u16(Bytes& body, std::size_t at, std::uint16_t v) {
    body[at] = static_cast<std::uint8_t>(v);
    body[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

// The four-byte counterpart for the length fields; the body must already reach at + 3.
void put_u32(Bytes& body, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) body[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Appends little-endian bytes, written out independently of the encoder.
template <class T>
void push_le(Bytes& out, T v) {
    // The width comes from T, so callers name it when passing a bare literal:
    // push_le<std::uint64_t>(out, 42) appends 2a and seven zeros, while a deduced int would give
    // fewer bytes and move all that follows.
    for (std::size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

TEST(SidecarProtocol, EncodeWritesTheDocumentedLayout) {
    // These are the first 12 bytes: four of magic, major 1 and minor 0 as 16-bit values, kind 9
    // (Observation), terminal 1, and two reserved zeros.
    Bytes expected = {'T', 'D', 'V', 'S', 1, 0, 0, 0, 9, 1, 0, 0};
    // Stream id, sequence number and timestamp take offsets 12, 20 and 28. The stream id has eight
    // different bytes, so a wrong byte order cannot pass unnoticed.
    push_le<std::uint64_t>(expected, 0x0102030405060708ull);
    push_le<std::uint64_t>(expected, 42);
    push_le<std::uint64_t>(expected, 7);
    // The four lengths sit at 36, 40, 44 and 48 and close the header at 52. Their order is signal
    // id, role, schema, payload.
    push_le<std::uint32_t>(expected, 5);
    push_le<std::uint32_t>(expected, 3);
    push_le<std::uint32_t>(expected, 4);
    push_le<std::uint32_t>(expected, 10);
    // The variable parts follow in the order of their lengths, with no separator or terminator
    // between them. strlen works here because none of the parts contains a zero byte.
    for (const auto* part : {"sig.a", "mic", "s.v1", "0123456789"}) {
        expected.insert(expected.end(), part, part + std::strlen(part));
    }

    auto body = sample_message().encode(kLimits);
    // The streamed text is evaluated only when the assertion fails, so error() is not called on a
    // success.
    ASSERT_TRUE(body) << body.error().to_string();
    EXPECT_EQ(*body, expected);
    EXPECT_EQ(body->size(), kSidecarHeaderBytes + 5 + 3 + 4 + 10);
}

TEST(SidecarProtocol, RoundTripOverVariedMessages) {
    // kLimits would refuse the 256-byte payload and the long names below, so this test brings its
    // own limits.
    const SidecarLimits wide{64, 64, 64, 1024};
    Bytes every_byte;
    for (int b = 0; b < 256; ++b) every_byte.push_back(static_cast<std::uint8_t>(b));

    std::vector<SidecarMessage> messages;
    // Codes 1 to 10 must all be known, because the result of the lookup is dereferenced unchecked.
    // The kinds alternate the terminal flag, so both of its values travel.
    for (std::uint8_t code = 1; code <= 10; ++code) {
        SidecarMessage m;
        m.signal_id = "k" + std::to_string(code);
        m.kind = *message_kind_from_code(code);
        m.terminal = code % 2 == 0;
        messages.push_back(m);
    }
    SidecarMessage full;
    // Limits and lengths count bytes: this id has 10 characters but takes 14 bytes in UTF-8.
    full.signal_id = "grüße.☃.v1";
    full.payload = every_byte;
    full.role = "rôle";
    full.schema = "schema:𝄞";
    full.stream_id = std::numeric_limits<std::uint64_t>::max();
    // One less than the stream id, so that two swapped 64-bit fields would show in the comparison.
    full.sequence_number = std::numeric_limits<std::uint64_t>::max() - 1;
    full.timestamp_ns = 1'700'000'000'000'000'000ull;
    full.terminal = true;
    messages.push_back(full);
    // With a schema but no role, the decoder must take the zero role length as absent and still
    // find the schema at the right place.
    SidecarMessage schema_only;
    schema_only.signal_id = "x";
    schema_only.schema = "only";
    messages.push_back(schema_only);

    for (const auto& m : messages) {
        auto body = m.encode(wide);
        ASSERT_TRUE(body) << m.signal_id << ": " << body.error().to_string();
        auto decoded = SidecarMessage::decode(*body, wide);
        ASSERT_TRUE(decoded) << m.signal_id << ": " << decoded.error().to_string();
        EXPECT_EQ(*decoded, m) << m.signal_id;
    }
}

// An empty string and a missing value both encode as length 0, so the decoder cannot tell them
// apart and gives back no value. A message holding an empty role therefore does not come back with
// the same optional it was sent with.
TEST(SidecarProtocol, EmptyRoleAndSchemaTravelAsAbsent) {
    SidecarMessage m;
    m.signal_id = "s";
    m.role = "";
    m.schema = "";
    auto body = m.encode(kLimits);
    ASSERT_TRUE(body);
    // Offsets 40 and 44 hold the low bytes of the role and schema lengths. Looking at one byte is
    // enough, since the limit of 6 keeps both lengths below 256.
    EXPECT_EQ((*body)[40], 0);
    EXPECT_EQ((*body)[44], 0);
    auto decoded = SidecarMessage::decode(*body, kLimits);
    ASSERT_TRUE(decoded);
    EXPECT_FALSE(decoded->role.has_value());
    EXPECT_FALSE(decoded->schema.has_value());
}

struct DecodeCase {
    const char* name;
    std::function<void(Bytes&)> mutate;
    std::string expected;  // empty: decodes
    // Applies to decoding alone; the body to be mutated is encoded under kLimits in every case.
    SidecarLimits limits = kLimits;
};

class SidecarDecodeTable : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(SidecarDecodeTable, ReportsTheFirstFailedCheck) {
    const auto& c = GetParam();
    auto body = sample_message().encode(kLimits);
    ASSERT_TRUE(body);
    // Each case starts from a fresh valid body, so whatever the decoder reports comes from this
    // mutation.
    c.mutate(*body);
    auto decoded = SidecarMessage::decode(*body, c.limits);
    if (c.expected.empty()) {
        EXPECT_TRUE(decoded) << decoded.error().to_string();
    } else {
        ASSERT_FALSE(decoded);
        EXPECT_EQ(decoded.error().to_string(), c.expected);
    }
}

// A body with the sample's header and the given variable fields.
std::function<void(Bytes&)> fields(std::string id, std::string role, std::string schema,
                                   std::string payload) {
    // The strings are captured by copy because the returned function runs long after the
    // parameters of fields are gone.
    return [=](Bytes& b) {
        // Cuts the sample's 22 variable bytes and keeps its header, whose lengths are then
        // rewritten to match the new parts. fields("a", "\xc3", "", "") yields lengths 1, 1, 0, 0
        // and a body of 54 bytes.
        b.resize(kSidecarHeaderBytes);
        put_u32(b, 36, static_cast<std::uint32_t>(id.size()));
        put_u32(b, 40, static_cast<std::uint32_t>(role.size()));
        put_u32(b, 44, static_cast<std::uint32_t>(schema.size()));
        put_u32(b, 48, static_cast<std::uint32_t>(payload.size()));
        for (const auto* part : {&id, &role, &schema, &payload}) b.insert(b.end(), part->begin(), part->end());
    };
}

// With every limit at the 64-bit maximum, no 32-bit length can exceed its limit, so the decoder
// gets past the limit checks and has to compare the lengths with the body itself.
const SidecarLimits kHuge{~0ull, ~0ull, ~0ull, ~0ull};

// Cases with several faults pin the order of the checks. Major 2 wins over a bad minor, kind,
// flag, reserved byte and a cut body. A role length of 7 wins over a payload length of 11 and over
// the size mismatch both cause. In the last case the four lengths and the header add up to
// 17179869232; a 32-bit sum would wrap to 48, less than the 74 bytes present, and report trailing
// bytes instead of truncation.
INSTANTIATE_TEST_SUITE_P(
    Frames, SidecarDecodeTable,
    ::testing::Values(
        DecodeCase{"valid", [](Bytes&) {}, ""},
        DecodeCase{"body_of_51_bytes", [](Bytes& b) { b.resize(51); }, "sidecar frame is truncated"},
        DecodeCase{"bad_magic_in_52_bytes",
                   [](Bytes& b) { b.resize(52); b[0] = 'X'; },
                   "sidecar frame magic is invalid"},
        DecodeCase{"major_2_before_everything_else",
                   [](Bytes& b) { put_u16(b, 4, 2); put_u16(b, 6, 9); b[8] = 0; b[9] = 7; b[10] = 1; b.resize(60); },
                   "sidecar protocol major 2 is unsupported"},
        DecodeCase{"minor_1", [](Bytes& b) { put_u16(b, 6, 1); }, "sidecar protocol minor 1 is unsupported"},
        DecodeCase{"kind_0", [](Bytes& b) { b[8] = 0; }, "sidecar message kind 0 is unknown"},
        DecodeCase{"kind_11", [](Bytes& b) { b[8] = 11; }, "sidecar message kind 11 is unknown"},
        DecodeCase{"terminal_flag_2", [](Bytes& b) { b[9] = 2; }, "sidecar terminal flag 2 is invalid"},
        DecodeCase{"reserved_non_zero", [](Bytes& b) { b[11] = 1; }, "sidecar reserved field is non-zero"},
        DecodeCase{"one_byte_more", [](Bytes& b) { b.push_back(0); }, "sidecar frame has trailing bytes"},
        DecodeCase{"one_byte_less", [](Bytes& b) { b.pop_back(); }, "sidecar frame is truncated"},
        DecodeCase{"payload_one_above_limit", fields("s", "", "", "0123456789A"),
                   "sidecar payload length 11 exceeds 10"},
        DecodeCase{"lengths_checked_before_body_size",
                   [](Bytes& b) { put_u32(b, 40, 7); put_u32(b, 48, 11); },
                   "sidecar role length 7 exceeds 6"},
        DecodeCase{"signal_id_above_limit", fields("123456789", "", "", ""),
                   "sidecar signal id length 9 exceeds 8"},
        DecodeCase{"schema_above_limit", fields("s", "", "1234567", ""),
                   "sidecar schema length 7 exceeds 6"},
        DecodeCase{"signal_id_not_utf8", fields("a\xff", "", "", ""),
                   "sidecar signal id is not valid UTF-8"},
        DecodeCase{"role_not_utf8", fields("a", "\xc3", "", ""), "sidecar role is not valid UTF-8"},
        DecodeCase{"schema_overlong_utf8", fields("a", "", "\xc0\xaf", ""),
                   "sidecar schema is not valid UTF-8"},
        DecodeCase{"payload_need_not_be_utf8", fields("a", "", "", "\xff\xfe"), ""},
        DecodeCase{"empty_signal_id", fields("", "r", "", ""), "sidecar signal id is empty"},
        DecodeCase{"empty_role_is_absent", fields("a", "", "", ""), ""},
        DecodeCase{"huge_lengths_without_bytes",
                   [](Bytes& b) { for (std::size_t at : {36, 40, 44, 48}) put_u32(b, at, 0xffffffffu); },
                   "sidecar frame is truncated", kHuge}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SidecarProtocol, ValidationRunsInItsOrder) {
    SidecarMessage m = sample_message();
    m.signal_id.clear();
    // Two faults at once: the empty id is reported first, and the role length only after the id is
    // repaired.
    m.role = std::string(100, 'r');
    EXPECT_EQ(m.validate(kLimits).error().to_string(), "sidecar signal id is empty");
    m.signal_id = "ok";
    EXPECT_EQ(m.validate(kLimits).error().to_string(), "sidecar role length 100 exceeds 6");
    // Removing the role leaves the payload as the one remaining fault, and encode reports it with
    // the same kind of text as validate.
    m.role.reset();
    m.payload.push_back('x');
    EXPECT_EQ(m.encode(kLimits).error().to_string(), "sidecar payload length 11 exceeds 10");
    m.payload.pop_back();
    EXPECT_TRUE(m.validate(kLimits));
}

TEST(SidecarProtocol, FrameBoundOverflowIsReported) {
    EXPECT_EQ(*frame_bound(kLimits), 52u + 8 + 6 + 6 + 10);
    // The header and the other three limits add 52 + 1 + 1 + 10 = 64 to a value 60 below the
    // maximum, so the sum passes the 64-bit range by 4. Without the header it would still fit.
    const SidecarLimits overflowing{~0ull - 60, 1, 1, 10};
    EXPECT_EQ(frame_bound(overflowing).error().to_string(), "sidecar frame length overflowed");
    // The message itself needs just 53 bytes; encode refuses it because of the limits alone.
    SidecarMessage m;
    m.signal_id = "s";
    EXPECT_EQ(m.encode(overflowing).error().to_string(), "sidecar frame length overflowed");
}

TEST(SidecarProtocol, KindNames) {
    EXPECT_EQ(to_string(SidecarMessageKind::Observation), "Observation");
    EXPECT_EQ(to_text(SidecarMessageKind::Closed), "closed");
    EXPECT_FALSE(message_kind_from_code(0));
    // 0 and 11 are the direct neighbours of the valid range 1 to 10.
    EXPECT_FALSE(message_kind_from_code(11));
    EXPECT_EQ(message_kind_from_code(10), SidecarMessageKind::Closed);
}

// A pipe whose ends close with the test.
struct Pipe {
    Pipe() {
        int fds[2];
        // A fatal assertion cannot be used in a constructor, so a failed pipe2 is recorded and
        // construction goes on.
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        read_end = UniqueFd(fds[0]);
        write_end = UniqueFd(fds[1]);
    }
    // Expects one write to take all the bytes. The tests put a few dozen at a time, which fits the
    // pipe's buffer, so this does not block though nobody is reading yet.
    void put(const Bytes& bytes) const {
        ASSERT_EQ(::write(write_end.get(), bytes.data(), bytes.size()),
                  static_cast<ssize_t>(bytes.size()));
    }
    UniqueFd read_end;
    UniqueFd write_end;
};

// A frame on the pipe is this four-byte little-endian length followed by the body. The length
// counts the body without the prefix: 60 becomes 3c 00 00 00.
Bytes prefix_of(std::uint32_t length) {
    Bytes out;
    push_le(out, length);
    return out;
}

TEST(SidecarFrameIo, WrittenFramesReadBackInOrder) {
    Pipe pipe;
    const auto first = sample_message();
    SidecarMessage second;
    second.signal_id = "b";
    ASSERT_TRUE(write_message(pipe.write_end.get(), first, kLimits));
    ASSERT_TRUE(write_message(pipe.write_end.get(), second, kLimits));
    // Closing the writer lets the third read meet the end of the stream instead of waiting. An end
    // exactly between two frames is still reported as an error.
    pipe.write_end.reset();
    EXPECT_EQ(*read_message(pipe.read_end.get(), kLimits), first);
    EXPECT_EQ(*read_message(pipe.read_end.get(), kLimits), second);
    EXPECT_EQ(read_message(pipe.read_end.get(), kLimits).error().to_string(),
              "sidecar stdout closed unexpectedly");
}

TEST(SidecarFrameIo, LengthAboveTheBoundIsRefusedWithoutReadingTheBody) {
    Pipe pipe;
    const std::uint32_t bound = *frame_bound(kLimits);
    // The prefix announces 83 bytes against a bound of 82, while just four follow and the writer
    // stays open. A reader that went for the body would wait here.
    pipe.put(prefix_of(bound + 1));
    pipe.put(protocol_bytes_of("body"));
    EXPECT_EQ(read_message(pipe.read_end.get(), kLimits).error().to_string(),
              "sidecar frame exceeds the configured bound");
    // Zero-filled and longer than the four bytes expected, so the text is terminated when it is
    // turned into a string. Reading it all back shows that only the prefix was consumed.
    char rest[8] = {};
    EXPECT_EQ(::read(pipe.read_end.get(), rest, sizeof(rest)), 4);
    EXPECT_EQ(std::string(rest), "body");
}

TEST(SidecarFrameIo, ReadFailures) {
    {
        Pipe pipe;
        // The stream ends after two of the four prefix bytes.
        pipe.put({1, 0});
        pipe.write_end.reset();
        EXPECT_EQ(read_message(pipe.read_end.get(), kLimits).error().to_string(),
                  "sidecar stdout closed unexpectedly");
    }
    {
        Pipe pipe;
        // 60 lies between the header size and the bound of 82, so the length is accepted and the
        // failure comes from the stream ending after 30 body bytes.
        pipe.put(prefix_of(60));
        pipe.put(Bytes(30, 0));
        pipe.write_end.reset();
        EXPECT_EQ(read_message(pipe.read_end.get(), kLimits).error().to_string(),
                  "sidecar stdout closed unexpectedly");
    }
    {
        Pipe pipe;
        // 52 zero bytes make a complete frame of the smallest size, so reading succeeds and the
        // decoder's error is passed on behind its own prefix.
        pipe.put(prefix_of(52));
        pipe.put(Bytes(52, 0));
        EXPECT_EQ(read_message(pipe.read_end.get(), kLimits).error().to_string(),
                  "sidecar protocol failed: sidecar frame magic is invalid");
    }
    {
        // Nothing comes, and the writer stays open: only the stop descriptor ends the wait.
        Pipe pipe;
        // The counter starts at zero, so the descriptor is not readable until the other thread
        // adds one; it then stays readable until someone reads it.
        UniqueFd stop(::eventfd(0, EFD_CLOEXEC));
        std::thread stopper([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            const std::uint64_t one = 1;
            EXPECT_EQ(::write(stop.get(), &one, sizeof(one)), 8);
        });
        EXPECT_EQ(read_message(pipe.read_end.get(), kLimits, stop.get()).error().to_string(),
                  "sidecar channel is closed");
        // The thread uses stop by reference, so it must finish before the descriptor goes out of
        // scope.
        stopper.join();
    }
    {
        UniqueFd closed;
        EXPECT_EQ(read_message(closed.get(), kLimits).error().to_string(),
                  "sidecar I/O failed: Bad file descriptor");
    }
}

TEST(SidecarFrameIo, WriteRefusesWhatTheLimitsWouldRefuse) {
    Pipe pipe;
    SidecarMessage m = sample_message();
    m.payload.push_back('!');
    EXPECT_EQ(write_message(pipe.write_end.get(), m, kLimits).error().to_string(),
              "sidecar protocol failed: sidecar payload length 11 exceeds 10");
    // Nothing at all reached the pipe.
    pipe.write_end.reset();
    // With the writer closed, read returns 0 only if the pipe is empty. A length prefix sent ahead
    // of the check would make it return 1.
    char byte;
    EXPECT_EQ(::read(pipe.read_end.get(), &byte, 1), 0);
}

TEST(SidecarFrameIo, WriteToAClosedReaderFailsWithBrokenPipe) {
    Pipe pipe;
    pipe.read_end.reset();
    std::string error;
    // A write to a pipe without readers raises SIGPIPE in the writing thread, whose default action
    // ends the process. Blocking it lets the write return EPIPE instead. The mask belongs to one
    // thread, so using a separate one leaves the test's own signal handling unchanged.
    std::thread writer([&] {
        sigset_t pipe_only;
        sigemptyset(&pipe_only);
        sigaddset(&pipe_only, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_only, nullptr);
        error = write_message(pipe.write_end.get(), sample_message(), kLimits).error().to_string();
    });
    // The join also makes the writer's assignment to error visible here.
    writer.join();
    EXPECT_EQ(error, "sidecar I/O failed: Broken pipe");
}

}  // namespace
}  // namespace tindervox::runtime::sidecar
