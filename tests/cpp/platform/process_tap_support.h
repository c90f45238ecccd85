// Helpers of the process-tap shim tests: owned tap handles, creation and start with their status
// and stage, callback buffers handed to the IO proc directly, and a stereo pattern whose every
// frame carries its own position.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "platform/shim/process_tap.h"

namespace tindervox::platform::vhost::test {

struct TapDeleter {
    void operator()(tdv_process_tap* tap) const { tdv_destroy_process_tap(tap); }
};
using TapHandle = std::unique_ptr<tdv_process_tap, TapDeleter>;

struct Created {
    TapHandle tap;
    std::int32_t status = -1;
    std::uint8_t stage = 255;
};

inline Created create_tap(const std::int32_t* pids, std::uint32_t count) {
    Created created;
    created.tap.reset(tdv_create_process_tap(pids, count, &created.status, &created.stage));
    return created;
}

inline Created create_tap(std::span<const std::int32_t> pids) {
    return create_tap(pids.data(), static_cast<std::uint32_t>(pids.size()));
}

struct Started {
    int result = 0;
    std::int32_t status = -1;
    std::uint8_t stage = 255;
};

inline Started start_tap(tdv_process_tap* tap, std::uint16_t ms = 10) {
    Started started;
    started.result = tdv_tap_start(tap, ms, &started.status, &started.stage);
    return started;
}

// Interleaved or planar f32 buffers handed to tap_io_proc directly.
class CallbackBuffers {
public:
    static CallbackBuffers interleaved(std::uint32_t channels, std::vector<float> samples) {
        CallbackBuffers b;
        b.planes_.push_back(std::move(samples));
        b.buffers_.push_back({channels, static_cast<std::uint32_t>(b.planes_[0].size() * sizeof(float)),
                              b.planes_[0].data()});
        return b;
    }
    static CallbackBuffers planar(std::vector<std::vector<float>> planes) {
        CallbackBuffers b;
        b.planes_ = std::move(planes);
        for (const auto& plane : b.planes_) {
            b.buffers_.push_back({1, static_cast<std::uint32_t>(plane.size() * sizeof(float)), plane.data()});
        }
        return b;
    }

    void deliver(tdv_process_tap* tap, std::uint64_t host_time = 0) const {
        const AudioBufferList list{static_cast<std::uint32_t>(buffers_.size()), buffers_.data()};
        tap_io_proc(no_audio_object, AudioTimeStamp{host_time, host_time != 0}, &list, AudioTimeStamp{},
                    tdv_tap_io_proc_client_data(tap));
    }

private:
    std::vector<std::vector<float>> planes_;
    std::vector<AudioBuffer> buffers_;
};

// Frame p of the stereo test pattern: its own position, exact in f32, so that a frame from another
// lap of the ring never passes for it.
inline float pattern_left(std::uint64_t p) { return static_cast<float>(p % (1u << 22)); }
inline float pattern_right(std::uint64_t p) { return -static_cast<float>(p % (1u << 22)) - 0.5f; }

inline std::vector<float> stereo_pattern(std::uint64_t first, std::uint64_t frames) {
    std::vector<float> samples;
    samples.reserve(2 * frames);
    for (std::uint64_t p = first; p < first + frames; ++p) {
        samples.push_back(pattern_left(p));
        samples.push_back(pattern_right(p));
    }
    return samples;
}

}  // namespace tindervox::platform::vhost::test
