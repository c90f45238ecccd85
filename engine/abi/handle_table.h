// HandleTable: fixed-size tables of generation-checked slots behind the 24-byte C handles. A handle
// names a slot by tag, index, generation and the table's epoch; emptying a slot advances its
// generation, so every handle issued for the old contents goes stale. Not synchronised: the owner
// holds its own lock around every call.
#pragma once

#include <cstdint>
#include <deque>
#include <limits>
#include <optional>
#include <utility>

#include "engine/abi/status.h"
#include "include/tindervox/conventions.h"

namespace tindervox::abi {

template <class T>
class HandleTable {
public:
    // Every slot starts empty at generation 1. Slot storage is made as insertions first reach it,
    // so a table as large as a caller's configuration asks costs nothing until it is used.
    HandleTable(std::uint32_t slot_count, std::uint32_t tag, std::uint64_t epoch)
        : slot_count_(slot_count), tag_(tag), epoch_(epoch) {}

    [[nodiscard]] std::uint32_t slot_count() const noexcept { return slot_count_; }
    [[nodiscard]] std::uint32_t tag() const noexcept { return tag_; }
    [[nodiscard]] std::uint64_t epoch() const noexcept { return epoch_; }

    // Stores the object in the first empty slot. A full table destroys the object it was given.
    [[nodiscard]] AbiResult<TdvHandle> insert(T object) {
        std::uint32_t index = 0;
        while (index < slots_.size() && slots_[index].object) ++index;
        if (index == slots_.size()) {
            if (index >= slot_count_) return util::fail(ErrorKind::HandleTableFull);
            slots_.emplace_back();
        }
        Slot& slot = slots_[index];
        slot.object.emplace(std::move(object));
        TdvHandle handle{};
        handle.tag = tag_;
        handle.index = index;
        handle.generation = slot.generation;
        handle.epoch = epoch_;
        return handle;
    }

    [[nodiscard]] AbiResult<T*> lookup(const TdvHandle& handle) noexcept {
        auto slot = find(handle);
        if (!slot) return util::fail(slot.error());
        return &*(*slot)->object;
    }

    // Empties the slot and hands its object back.
    [[nodiscard]] AbiResult<T> remove(const TdvHandle& handle) {
        auto slot = find(handle);
        if (!slot) return util::fail(slot.error());
        Slot& found = **slot;
        T object = std::move(*found.object);
        found.object.reset();
        found.generation = found.generation == std::numeric_limits<std::uint64_t>::max() ? 1 : found.generation + 1;
        return object;
    }

private:
    struct Slot {
        std::uint64_t generation = 1;
        std::optional<T> object;
    };

    [[nodiscard]] AbiResult<Slot*> find(const TdvHandle& handle) noexcept {
        if (handle.tag == 0 || handle.tag != tag_) return util::fail(ErrorKind::InvalidHandle);
        if (handle.epoch != epoch_) return util::fail(ErrorKind::ForeignEpoch);
        if (handle.index >= slot_count_) return util::fail(ErrorKind::InvalidHandle);
        // A slot no insertion has reached yet is empty at generation 1: stale either way.
        if (handle.index >= slots_.size()) return util::fail(ErrorKind::StaleHandle);
        Slot& slot = slots_[handle.index];
        if (slot.generation != handle.generation || !slot.object) return util::fail(ErrorKind::StaleHandle);
        return &slot;
    }

    std::uint32_t slot_count_;
    std::uint32_t tag_;
    std::uint64_t epoch_;
    // A deque keeps the slots in place as it grows.
    std::deque<Slot> slots_;
};

}  // namespace tindervox::abi
