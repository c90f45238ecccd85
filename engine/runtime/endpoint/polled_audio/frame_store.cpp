// Moving polled-audio frames out of plan edge slots into receipt-owned storage.
#include "engine/runtime/endpoint/polled_audio/frame_store.h"

#include <algorithm>
#include <bit>
#include <limits>
#include <optional>
#include <utility>

#include "engine/runtime/endpoint/polled_audio/limits.h"
#include "engine/util/saturating.h"

namespace tindervox::endpoint::polled_audio {

// An exact frame length wins over one derived from the sample rate. A stereo or open layout with
// 960 samples per channel needs 1920, unless the minimum is larger.
std::uint32_t store_slot_samples(const graph::MediaCaps& media) noexcept {
    const graph::AudioCaps* audio = media.get_if<graph::AudioCaps>();
    if (!audio) return min_store_slot_samples;
    // An open layout may turn out stereo.
    const std::uint64_t channels = audio->channel_layout == graph::ChannelLayout::Mono ? 1 : 2;
    // Stays 0 when neither length nor rate is known, and the clamp below then lifts it to the
    // minimum.
    std::uint64_t per_channel = 0;
    if (audio->frame_samples) {
        per_channel = *audio->frame_samples;
    } else if (audio->sample_rate_hz) {
        // Widened first so that the product cannot wrap at 32 bits, and multiplied before dividing
        // so that 44100 Hz is not rounded down to 44 samples per millisecond.
        per_channel = std::uint64_t{*audio->sample_rate_hz} * longest_frame_duration_ms / 1000;
    }
    const std::uint64_t samples = util::saturating_mul(per_channel, channels);
    return static_cast<std::uint32_t>(
        std::clamp<std::uint64_t>(samples, min_store_slot_samples, std::numeric_limits<std::uint32_t>::max()));
}

// Covers a full queue, every lease holding a full batch, and one slot more: a queue of 8 with 2
// leases of 4 gives 17.
std::size_t store_slot_count(const PolledAudioEndpointConfig& config) noexcept {
    // The configuration bounds keep this far from overflowing: at most 4096 + 64 × 256 + 1.
    return config.queue_capacity_frames + config.lease_capacity * config.batch_capacity_frames + 1;
}

FrameStore::FrameStore(std::size_t slot_count, std::uint32_t slot_samples)
    : slot_count_(slot_count), slot_samples_(slot_samples) {
    std::size_t left = slot_count;
    // Rounds up, so one slot beyond a full pool gets a second pool. Zero slots make no pools, and
    // `adopt` then fails without reaching its modulo.
    pools_.reserve((slot_count + frame::POOL_MAX_SLOTS - 1) / frame::POOL_MAX_SLOTS);
    while (left > 0) {
        const std::size_t slots = std::min(left, frame::POOL_MAX_SLOTS);
        pools_.push_back(frame::AudioBufferPool::create(slots, slot_samples));
        left -= slots;
    }
}

std::size_t FrameStore::free_slots() const noexcept {
    std::size_t free = 0;
    for (const auto& pool : pools_) free += static_cast<std::size_t>(std::popcount(pool->free_mask()));
    return free;
}

// On any failure the caller gets the original back intact, because it is moved from only on the
// failing returns.
util::Result<frame::LineagedAudioFrame, frame::LineagedAudioFrame> FrameStore::adopt(
    frame::LineagedAudioFrame original) noexcept {
    const frame::AudioFrame& source = original.frame();
    if (source.sample_count() > slot_samples_) return util::fail(std::move(original));
    std::optional<frame::AudioBufferHandle> slot;
    // Starts at the pool that last supplied a slot and wraps round: with three pools and
    // `next_pool_` at 2, the order is 2, 0, 1.
    for (std::size_t tried = 0; tried < pools_.size() && !slot; ++tried) {
        const std::size_t index = (next_pool_ + tried) % pools_.size();
        if (pools_[index]->free_mask() == 0) continue;
        slot = pools_[index]->acquire();
        // The mask was only a hint; if `acquire` still yields nothing, the search goes on to the
        // next pool.
        if (slot) next_pool_ = index;
    }
    // The samples must be copied before the handle is moved into the new frame.
    if (!slot || !slot->try_copy_from_slice(source.samples())) return util::fail(std::move(original));
    auto copy = frame::AudioFrame::try_new(source.info(), std::move(*slot));
    if (!copy) return util::fail(std::move(original));
    auto adopted = frame::LineagedAudioFrame::try_new(std::move(*copy), original.lineage(), original.output_generation());
    if (!adopted) return util::fail(std::move(original));
    return std::move(*adopted);
}

}  // namespace tindervox::endpoint::polled_audio
