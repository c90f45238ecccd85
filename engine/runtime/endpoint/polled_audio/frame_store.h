// FrameStore: the sample storage that a polled-audio consumer's queued and leased frames live in.
// A frame waiting for a poller would otherwise keep its plan edge's pool slot, and an edge's pool is
// far smaller than the polled-audio queue: a poller that lags would starve the router of slots and
// lose audio there. The worker moves each frame's samples in here and lets the edge slot go.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/model/frame/audio_buffer_pool.h"
#include "engine/model/frame/lineaged_audio_frame.h"
#include "engine/model/graph/media.h"
#include "engine/runtime/endpoint/polled_audio/polled_audio_config.h"
#include "engine/util/result.h"

namespace tindervox::endpoint::polled_audio {

// Samples a store slot must hold for frames of `media`: one frame of the longest session frame
// duration in the media's own format, and never less than the least a plan edge holds.
[[nodiscard]] std::uint32_t store_slot_samples(const graph::MediaCaps& media) noexcept;

// Slots one consumer's storage needs so that none of its frames has to stay in its edge slot: a
// full queue, every lease of the receipt full of this consumer's frames (pollers may take them all
// from one consumer), and the frame its worker holds when its own ring turns out to be full.
[[nodiscard]] std::size_t store_slot_count(const PolledAudioEndpointConfig& config) noexcept;

// Threads: one worker adopts frames; the frames it hands out may be released on any thread. Every
// frame keeps the pool it lives in alive, so the store may go before its frames do.
class FrameStore {
public:
    // `slot_count` slots of `slot_samples` samples each, allocated here once; nothing is allocated
    // afterwards. Throws std::bad_alloc when the memory is not there.
    FrameStore(std::size_t slot_count, std::uint32_t slot_samples);
    FrameStore(const FrameStore&) = delete;
    FrameStore& operator=(const FrameStore&) = delete;

    // Worker thread; no allocation, no lock. The same frame (identity, lineage, generation and
    // samples) in a slot of this store, releasing the original's slot. When every slot is taken
    // or the frame does not fit one, the original comes back as the error, as it was: keeping its
    // slot is better than losing it.
    [[nodiscard]] util::Result<frame::LineagedAudioFrame, frame::LineagedAudioFrame> adopt(
        frame::LineagedAudioFrame original) noexcept;

    [[nodiscard]] std::size_t slot_count() const noexcept { return slot_count_; }
    [[nodiscard]] std::uint32_t slot_samples() const noexcept { return slot_samples_; }
    // Any thread; exact only while no frame is taken or released.
    [[nodiscard]] std::size_t free_slots() const noexcept;

private:
    std::vector<std::shared_ptr<frame::AudioBufferPool>> pools_;
    const std::size_t slot_count_;
    const std::uint32_t slot_samples_;
    // Where the worker looks first: the pool that last had a free slot.
    std::size_t next_pool_ = 0;
};

}  // namespace tindervox::endpoint::polled_audio
