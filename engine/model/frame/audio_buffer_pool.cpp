// Lock-free slot bookkeeping of the audio buffer pool and its handles.
#include "engine/model/frame/audio_buffer_pool.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>
#include <stdexcept>
#include <utility>

namespace tindervox::frame {

std::string AudioBufferWriteError::to_string() const {
    return fmt::format("audio buffer write of {} samples exceeds capacity {}", sample_count,
                       capacity);
}

namespace {

constexpr std::size_t kLine = 64;

std::size_t validated_stride_bytes(std::size_t slot_count, std::uint32_t slot_size) {
    if (slot_count == 0 || slot_count > POOL_MAX_SLOTS) {
        throw std::invalid_argument("audio buffer pool slot count must be from 1 to 64");
    }
    if (slot_size == 0) throw std::invalid_argument("audio buffer pool slot size must be non-zero");
    const std::size_t sample_bytes = std::size_t{slot_size} * sizeof(float);
    return kLine + (sample_bytes + kLine - 1) / kLine * kLine;
}

std::uint64_t all_free_mask(std::size_t slot_count) noexcept {
    return slot_count >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << slot_count) - 1;
}

}  // namespace

std::shared_ptr<AudioBufferPool> AudioBufferPool::create(std::size_t slot_count,
                                                         std::uint32_t slot_size) {
    return std::make_shared<AudioBufferPool>(PrivateTag{}, slot_count, slot_size);
}

AudioBufferPool::AudioBufferPool(PrivateTag, std::size_t slot_count, std::uint32_t slot_size)
    : free_mask_(all_free_mask(slot_count)),
      slot_count_(slot_count),
      slot_size_(slot_size),
      slot_stride_bytes_(validated_stride_bytes(slot_count, slot_size)),
      block_(static_cast<std::byte*>(
          ::operator new(slot_count * slot_stride_bytes_, std::align_val_t{kCacheLine}))) {
    static_assert(sizeof(SlotHeader) == kLine);
    for (std::size_t i = 0; i < slot_count_; ++i) {
        std::byte* slot = block_ + i * slot_stride_bytes_;
        ::new (static_cast<void*>(slot)) SlotHeader{};
        // Zeroed so that a slot read before its first write shows silence, never stale memory.
        std::memset(slot + kLine, 0, slot_stride_bytes_ - kLine);
    }
}

AudioBufferPool::~AudioBufferPool() {
    for (std::uint32_t i = 0; i < slot_count_; ++i) header(i).~SlotHeader();
    ::operator delete(block_, std::align_val_t{kCacheLine});
}

std::optional<AudioBufferHandle> AudioBufferPool::acquire() noexcept {
    std::uint64_t mask = free_mask_.load();
    for (;;) {
        if (mask == 0) {
            failed_acquires_.fetch_add(1, std::memory_order_relaxed);
            return std::nullopt;
        }
        const auto slot = static_cast<std::uint32_t>(std::countr_zero(mask));
        // Clearing only the lowest set bit keeps the slots in use packed at the low indices.
        if (free_mask_.compare_exchange_weak(mask, mask & (mask - 1))) {
            // The one share of the pool this slot keeps until it is free again.
            header(slot).pool = shared_from_this();
            return AudioBufferHandle(this, slot, slot_size_);
        }
    }
}

std::uint64_t AudioBufferPool::share_count(std::uint32_t slot) const noexcept {
    return slot < slot_count_ ? header(slot).share_count.load() : 0;
}

// --- the handles ---

util::Result<void, AudioBufferWriteError> AudioBufferHandle::try_copy_from_slice(
    std::span<const float> samples) noexcept {
    if (samples.size() > pool_->slot_size()) {
        return util::fail(AudioBufferWriteError{samples.size(), pool_->slot_size()});
    }
    std::copy(samples.begin(), samples.end(), pool_->slot_samples(slot_));
    sample_count_ = static_cast<std::uint32_t>(samples.size());
    return {};
}

std::optional<SharedAudioBufferHandle> AudioBufferHandle::freeze() && noexcept {
    if (!pool_->try_share_first(slot_)) {
        release();
        return std::nullopt;
    }
    // The share count of 1 now stands for the new holder, so this handle leaves without
    // touching the free mask.
    return SharedAudioBufferHandle(std::exchange(pool_, nullptr), slot_, sample_count_);
}

}  // namespace tindervox::frame
