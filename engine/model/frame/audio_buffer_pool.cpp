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
      slot_bits_(all_free_mask(slot_count)),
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
    const bool spare_bits = has_spare_bits();
    std::uint64_t word = free_mask_.load();
    for (;;) {
        const std::uint64_t free = word & slot_bits_;
        if (free == 0) {
            failed_acquires_.fetch_add(1, std::memory_order_relaxed);
            return std::nullopt;
        }
        const auto slot = static_cast<std::uint32_t>(std::countr_zero(free));
        // Clearing only the lowest set bit keeps the slots in use packed at the low indices.
        const std::uint64_t next = (word & ~(std::uint64_t{1} << slot)) | (spare_bits ? kHoldsSelf : 0);
        if (free_mask_.compare_exchange_weak(word, next)) {
            if (!spare_bits) {
                // The one share of the pool this slot keeps until it is free again.
                header(slot).pool = shared_from_this();
            } else if ((word & kHoldsSelf) == 0) {
                // The first holder of a wholly free pool: nobody else touches `self_` until this
                // slot is free again, and the caller's own share keeps the pool alive meanwhile.
                self_ = shared_from_this();
            }
            return AudioBufferHandle(this, slot, slot_size_);
        }
    }
}

void AudioBufferPool::give_up_hold(std::uint64_t free_bits, std::uint64_t lease_bit) noexcept {
    // Whoever clears kHoldsSelf takes `self_` out before the step that clears it (after it, a new
    // first holder may fill it again) and puts it back if the step fails. Only the thread giving up
    // the pool's last hold (a slot or the lease) can be that thread, and while any hold is out no
    // first holder fills `self_`, so no two threads ever touch it at once.
    std::shared_ptr<AudioBufferPool> last_share;
    std::uint64_t word = free_mask_.load();
    for (;;) {
        std::uint64_t next = (word | free_bits) & ~lease_bit;
        if (holds_nothing(next)) {
            next &= ~kHoldsSelf;
            if (!last_share) last_share = std::move(self_);
        } else if (last_share) {
            self_ = std::move(last_share);
        }
        if (free_mask_.compare_exchange_weak(word, next)) break;
    }
    // `last_share` may be the pool's last: nothing of the pool is touched after it goes.
}

AudioBufferPool::Lease AudioBufferPool::lease() noexcept {
    if (!has_spare_bits()) return Lease();
    std::uint64_t word = free_mask_.load();
    for (;;) {
        if ((word & kLeased) != 0) return Lease();
        if (free_mask_.compare_exchange_weak(word, word | kLeased | kHoldsSelf)) {
            if ((word & kHoldsSelf) == 0) self_ = shared_from_this();
            return Lease(this);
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
