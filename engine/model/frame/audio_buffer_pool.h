// AudioBufferPool: the fixed set of sample slots that realtime audio travels in, handed out without
// locks or allocation, and the exclusive and shared handles that return a slot when the last holder
// lets go.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "engine/util/result.h"

namespace tindervox::frame {

inline constexpr std::size_t POOL_MAX_SLOTS = 64;

class AudioBufferHandle;
class SharedAudioBufferHandle;

namespace detail {
// How a handle holds its slot, and so how it gives the slot back.
enum class SlotHold : std::uint8_t { Exclusive, Shared };
template <SlotHold Hold>
class SlotHandleBody;
}  // namespace detail

// A write that does not fit its slot; the slot is left as it was.
struct AudioBufferWriteError {
    std::size_t sample_count;
    std::uint32_t capacity;

    bool operator==(const AudioBufferWriteError&) const = default;
    [[nodiscard]] std::string to_string() const;
};

// Threads: any number of threads acquire and release concurrently. A slot is free (its bit set in
// the free mask), held exclusively (bit clear, share count 0) or shared (bit clear, share count at
// least 1).
//
// Lifetime: every held slot keeps the pool alive, and handles, their copies and moves carry only a
// plain pointer. A pool of at most 62 slots keeps one share of itself while any slot is held or a
// lease is out; the two spare bits of its free-mask word say so, so that the acquire and the
// release that change them see the pool's life change in the same atomic step as the slot's. Then
// a handle costs the pool's owner count nothing, except on the pool's first acquire after it was
// wholly free (a lease keeps even that away). A larger pool has no spare bits: each held slot keeps
// one share of the pool in its header, taken by the acquire and given up by the release that frees
// it.
class AudioBufferPool : public std::enable_shared_from_this<AudioBufferPool> {
    struct PrivateTag {
        explicit PrivateTag() = default;
    };

public:
    // `slot_count` from 1 to POOL_MAX_SLOTS and `slot_size` above zero are the caller's to
    // guarantee (sizes are clamped or validated where they are configured); a violation is a
    // programming error and throws std::invalid_argument.
    [[nodiscard]] static std::shared_ptr<AudioBufferPool> create(std::size_t slot_count,
                                                                 std::uint32_t slot_size);

    AudioBufferPool(PrivateTag, std::size_t slot_count, std::uint32_t slot_size);
    ~AudioBufferPool();
    AudioBufferPool(const AudioBufferPool&) = delete;
    AudioBufferPool& operator=(const AudioBufferPool&) = delete;

    // Realtime-safe: no allocation, no lock. The lowest free slot with its sample count set to
    // the slot size, or none (counted in failed_acquires) when every slot is taken.
    [[nodiscard]] std::optional<AudioBufferHandle> acquire() noexcept;

    // Keeps the pool's share of itself while held, so that slots going free and taken again never
    // touch the pool's owner count: for an owner that takes and frees slots all its life. The pool
    // stays alive while the lease is held. One lease at a time, and only on pools of at most 62
    // slots; otherwise the lease is empty and changes nothing. Not realtime: the first share may be
    // taken here.
    class Lease {
    public:
        Lease() noexcept = default;
        Lease(Lease&& other) noexcept : pool_(std::exchange(other.pool_, nullptr)) {}
        Lease& operator=(Lease&& other) noexcept {
            if (this != &other) {
                reset();
                pool_ = std::exchange(other.pool_, nullptr);
            }
            return *this;
        }
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        ~Lease() { reset(); }

        [[nodiscard]] bool held() const noexcept { return pool_ != nullptr; }
        // Gives the lease back; the pool may end here when nothing else holds it.
        void reset() noexcept {
            if (AudioBufferPool* pool = std::exchange(pool_, nullptr)) pool->end_lease();
        }

    private:
        friend class AudioBufferPool;
        explicit Lease(AudioBufferPool* pool) noexcept : pool_(pool) {}
        AudioBufferPool* pool_ = nullptr;
    };
    [[nodiscard]] Lease lease() noexcept;

    [[nodiscard]] std::size_t slot_count() const noexcept { return slot_count_; }
    [[nodiscard]] std::uint32_t slot_size() const noexcept { return slot_size_; }
    // Bit i set: slot i is free.
    [[nodiscard]] std::uint64_t free_mask() const noexcept { return free_mask_.load() & slot_bits_; }
    [[nodiscard]] std::uint64_t failed_acquires() const noexcept {
        return failed_acquires_.load(std::memory_order_relaxed);
    }
    // Shared holders of a slot (0 when exclusive or free, and for an index outside the pool).
    [[nodiscard]] std::uint64_t share_count(std::uint32_t slot) const noexcept;

private:
    friend class AudioBufferHandle;
    friend class SharedAudioBufferHandle;
    template <detail::SlotHold>
    friend class detail::SlotHandleBody;

    static constexpr std::size_t kCacheLine = 64;

    // Each slot is one cache line holding its share count and, in a pool without spare bits, its
    // share of the pool, then its samples padded to whole lines, so holders of neighbouring slots
    // never write to the same line. `pool` is written by the acquire that takes the slot and emptied
    // by the release that frees it, each the slot's only user at that moment.
    struct alignas(kCacheLine) SlotHeader {
        std::atomic<std::uint64_t> share_count{0};
        std::shared_ptr<AudioBufferPool> pool;
    };

    // The spare bits of the free-mask word of a pool of at most 62 slots: the pool holds `self_`,
    // and a lease is out. Invariant: kHoldsSelf is set whenever a slot is held or kLeased is set.
    static constexpr std::uint64_t kHoldsSelf = std::uint64_t{1} << 63;
    static constexpr std::uint64_t kLeased = std::uint64_t{1} << 62;
    static constexpr std::size_t kMaxSlotsWithSpareBits = 62;

    // Inline: every frame that travels takes and gives back a slot, often several times per edge.
    [[nodiscard]] SlotHeader& header(std::uint32_t slot) const noexcept {
        return *std::launder(reinterpret_cast<SlotHeader*>(block_ + slot * slot_stride_bytes_));
    }
    [[nodiscard]] float* slot_samples(std::uint32_t slot) const noexcept {
        return reinterpret_cast<float*>(block_ + slot * slot_stride_bytes_ + kCacheLine);
    }
    [[nodiscard]] bool has_spare_bits() const noexcept { return slot_count_ <= kMaxSlotsWithSpareBits; }
    // Whether a free-mask word has every slot free and no lease out.
    [[nodiscard]] bool holds_nothing(std::uint64_t word) const noexcept {
        return (word & slot_bits_) == slot_bits_ && (word & kLeased) == 0;
    }
    // Gives up a hold of a pool with spare bits, in one step of the free-mask word: sets
    // `free_bits` (a slot freed) and clears `lease_bit` (the lease ended); when that leaves every
    // slot free and no lease out, clears kHoldsSelf too and gives up the pool's share of itself.
    void give_up_hold(std::uint64_t free_bits, std::uint64_t lease_bit) noexcept;
    // The share of the pool is taken out first and given up last: once the slot is free another
    // thread may take it, and the share may be the pool's last.
    void mark_free(std::uint32_t slot) noexcept {
        if (has_spare_bits()) {
            // Inline when another hold stays out, as it does while the pool is leased.
            const std::uint64_t bit = std::uint64_t{1} << slot;
            std::uint64_t word = free_mask_.load(std::memory_order_relaxed);
            const std::uint64_t next = word | bit;
            if (!holds_nothing(next) && free_mask_.compare_exchange_strong(word, next)) return;
            give_up_hold(bit, 0);
            return;
        }
        const std::shared_ptr<AudioBufferPool> keep = std::move(header(slot).pool);
        free_mask_.fetch_or(std::uint64_t{1} << slot);
    }
    void end_lease() noexcept { give_up_hold(0, kLeased); }
    void release_exclusive(std::uint32_t slot) noexcept {
        // A slot with shared holders now belongs to them; the last of them frees it.
        if (header(slot).share_count.load() == 0) mark_free(slot);
    }
    void release_shared(std::uint32_t slot) noexcept {
        if (slot >= slot_count_) return;
        auto& count = header(slot).share_count;
        std::uint64_t current = count.load();
        while (current != 0) {
            if (count.compare_exchange_weak(current, current - 1)) {
                if (current == 1) mark_free(slot);
                return;
            }
        }
    }
    [[nodiscard]] bool try_share_first(std::uint32_t slot) noexcept {
        std::uint64_t expected = 0;
        return header(slot).share_count.compare_exchange_strong(expected, 1);
    }
    void add_share(std::uint32_t slot) noexcept { header(slot).share_count.fetch_add(1); }

    alignas(kCacheLine) std::atomic<std::uint64_t> free_mask_;
    // Written only by the thread whose step of the free-mask word sets or clears kHoldsSelf (see
    // set_free_bits), which orders every access to it.
    std::shared_ptr<AudioBufferPool> self_;
    alignas(kCacheLine) std::atomic<std::uint64_t> failed_acquires_{0};
    alignas(kCacheLine) const std::size_t slot_count_;
    const std::uint64_t slot_bits_;
    const std::uint32_t slot_size_;
    const std::size_t slot_stride_bytes_;
    std::byte* const block_;
};

namespace detail {

// What the exclusive and the shared handle have in common: the pool, the slot and its valid
// samples, and moves that hand the hold over. Releasing gives the slot back as `Hold` requires; a
// moved-from handle holds nothing and releases nothing. The pool is a plain pointer: the held slot
// keeps the pool alive until the release that frees it.
// Moves and releases are inline: a frame's handle changes hands several times on every edge.
template <SlotHold Hold>
class SlotHandleBody {
public:
    SlotHandleBody(SlotHandleBody&& other) noexcept
        : pool_(std::exchange(other.pool_, nullptr)), slot_(other.slot_), sample_count_(other.sample_count_) {}
    SlotHandleBody& operator=(SlotHandleBody&& other) noexcept {
        if (this != &other) {
            release();
            pool_ = std::exchange(other.pool_, nullptr);
            slot_ = other.slot_;
            sample_count_ = other.sample_count_;
        }
        return *this;
    }
    ~SlotHandleBody() { release(); }

    [[nodiscard]] std::uint32_t slot_index() const noexcept { return slot_; }
    // Valid samples; never above capacity().
    [[nodiscard]] std::uint32_t sample_count() const noexcept { return sample_count_; }
    [[nodiscard]] std::uint32_t capacity() const noexcept { return pool_->slot_size(); }
    [[nodiscard]] std::span<const float> samples() const noexcept {
        return {pool_->slot_samples(slot_), sample_count_};
    }
    // A share of the pool, for reaching it beyond this handle's release.
    [[nodiscard]] std::shared_ptr<AudioBufferPool> pool() const noexcept {
        if (!pool_) return nullptr;
        // The held slot keeps the pool alive, so a share of it can always be had.
        return pool_->has_spare_bits() ? pool_->shared_from_this() : pool_->header(slot_).pool;
    }

protected:
    SlotHandleBody(AudioBufferPool* pool, std::uint32_t slot, std::uint32_t sample_count) noexcept
        : pool_(pool), slot_(slot), sample_count_(sample_count) {}
    void release() noexcept {
        if (!pool_) return;
        // Null first: the release may give up the pool's last share.
        AudioBufferPool* pool = std::exchange(pool_, nullptr);
        if constexpr (Hold == SlotHold::Exclusive) {
            pool->release_exclusive(slot_);
        } else {
            pool->release_shared(slot_);
        }
    }

    AudioBufferPool* pool_ = nullptr;
    std::uint32_t slot_ = 0;
    std::uint32_t sample_count_ = 0;
};

}  // namespace detail

// Exclusive, writable hold on one slot. Move-only; dropping it frees the slot.
class AudioBufferHandle : public detail::SlotHandleBody<detail::SlotHold::Exclusive> {
public:
    // The valid samples, writable in place: an exclusive holder is the slot's only user.
    [[nodiscard]] std::span<float> samples_mut() noexcept {
        return {pool_->slot_samples(slot_), sample_count_};
    }

    // Realtime-safe. Copies the samples in and makes them the valid ones; more than the slot
    // holds writes nothing and keeps the previous count.
    [[nodiscard]] util::Result<void, AudioBufferWriteError> try_copy_from_slice(
        std::span<const float> samples) noexcept;

    // Realtime-safe. Hands the slot to a first shared holder; none when the slot already has
    // shared holders, and then this handle is released.
    [[nodiscard]] std::optional<SharedAudioBufferHandle> freeze() && noexcept;

private:
    friend class AudioBufferPool;
    using SlotHandleBody::SlotHandleBody;
};

// Read-only hold on a shared slot. Each copy is one more holder; the last one to go frees the
// slot. Copies and drops are realtime-safe.
class SharedAudioBufferHandle : public detail::SlotHandleBody<detail::SlotHold::Shared> {
public:
    SharedAudioBufferHandle(const SharedAudioBufferHandle& other) noexcept
        : SlotHandleBody(other.pool_, other.slot_, other.sample_count_) {
        if (pool_) pool_->add_share(slot_);
    }
    SharedAudioBufferHandle& operator=(const SharedAudioBufferHandle& other) noexcept {
        // The copy takes its share before the move gives up the old one: both may be the same slot.
        if (this != &other) *this = SharedAudioBufferHandle(other);
        return *this;
    }
    SharedAudioBufferHandle(SharedAudioBufferHandle&& other) noexcept = default;
    SharedAudioBufferHandle& operator=(SharedAudioBufferHandle&& other) noexcept = default;
    ~SharedAudioBufferHandle() = default;

private:
    friend class AudioBufferHandle;
    using SlotHandleBody::SlotHandleBody;
};

}  // namespace tindervox::frame

template <>
struct fmt::formatter<tindervox::frame::AudioBufferWriteError>
    : tindervox::util::DisplayFormatter<tindervox::frame::AudioBufferWriteError> {};
