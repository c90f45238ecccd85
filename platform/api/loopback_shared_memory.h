// Layout of the loopback driver's shared-memory ring, shared by the capture code that reads it and the
// driver stand-in that writes it. Little-endian; the counters are accessed with atomic_ref.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tindervox::platform {

// The name the installed driver gives its ring.
inline constexpr std::string_view loopback_object_name = "/tindervox-loopback-v3";
inline constexpr std::uint32_t loopback_magic = 0x54445652;
inline constexpr std::uint32_t loopback_version = 3;
inline constexpr std::uint64_t loopback_ring_frames = 65536;
inline constexpr std::uint32_t loopback_max_channels = 2;

struct LoopbackSharedMemory {
    std::uint64_t write_position;  // frames the driver has written; the next goes to slot (w mod ring)
    std::uint8_t reserved_0[56];
    std::uint64_t read_position;  // written by the reader
    std::uint8_t reserved_1[56];
    std::uint64_t drop_count;
    std::uint64_t timeline_reject_count;
    std::uint8_t reserved_2[112];
    std::uint32_t sample_rate_hz;
    std::uint32_t channels;
    std::uint32_t active;
    std::uint32_t reader_claim;  // 0 free, 1 claimed; set and cleared by the reader
    std::uint32_t magic;
    std::uint32_t version;
    std::uint32_t size_bytes;
    std::uint8_t reserved_3[36];
    std::uint64_t frame_positions[loopback_ring_frames];  // timeline position of each slot's frame
    float samples[loopback_ring_frames * loopback_max_channels];  // slot i, channel c at i × channels + c
};

inline constexpr std::uint32_t loopback_object_size_bytes = 1048896;

// Where the driver's ring is found: `loopback_object_name` on a real system; a simulated host gives
// each test its own object, so that tests running side by side never share a ring.
class LoopbackDriverLocation {
public:
    virtual ~LoopbackDriverLocation() = default;
    // Any thread except audio threads.
    [[nodiscard]] virtual std::string object_name() = 0;
};

static_assert(std::endian::native == std::endian::little);
static_assert(sizeof(LoopbackSharedMemory) == loopback_object_size_bytes);
static_assert(offsetof(LoopbackSharedMemory, write_position) == 0x000);
static_assert(offsetof(LoopbackSharedMemory, read_position) == 0x040);
static_assert(offsetof(LoopbackSharedMemory, drop_count) == 0x080);
static_assert(offsetof(LoopbackSharedMemory, timeline_reject_count) == 0x088);
static_assert(offsetof(LoopbackSharedMemory, sample_rate_hz) == 0x100);
static_assert(offsetof(LoopbackSharedMemory, channels) == 0x104);
static_assert(offsetof(LoopbackSharedMemory, active) == 0x108);
static_assert(offsetof(LoopbackSharedMemory, reader_claim) == 0x10C);
static_assert(offsetof(LoopbackSharedMemory, magic) == 0x110);
static_assert(offsetof(LoopbackSharedMemory, version) == 0x114);
static_assert(offsetof(LoopbackSharedMemory, size_bytes) == 0x118);
static_assert(offsetof(LoopbackSharedMemory, frame_positions) == 0x140);
static_assert(offsetof(LoopbackSharedMemory, samples) == 0x80140);

}  // namespace tindervox::platform
