// The batch connector's receive side, free of Python: gathering a batch over its inputs in fair
// passes, the discontinuity check of each item, and the reading of what `deliver_batch` returned.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tindervox::python::pyconnector {

// Fills `batch` up to `limit` items. Each pass visits every input once, in order, and takes at most
// one item from each (`take(input, index)` gives an item or none without waiting); passes repeat
// while the batch has room and the last pass took something, so one busy input cannot starve the
// others and an empty pass ends the gathering at once.
template <class Input, class Item, class Take>
void gather_batch(std::span<Input> inputs, std::size_t limit, std::vector<Item>& batch, Take&& take) {
    bool took = true;
    while (took && batch.size() < limit) {
        took = false;
        for (std::size_t index = 0; index < inputs.size() && batch.size() < limit; ++index) {
            if (std::optional<Item> item = take(inputs[index], index)) {
                batch.push_back(std::move(*item));
                took = true;
            }
        }
    }
}

// Records an item's discontinuity epoch on its input; whether it differs from the input's last one
// (the first item of an input never does). An item without an epoch leaves the input unchanged.
[[nodiscard]] inline bool epoch_changed(std::optional<std::uint64_t>& last, std::optional<std::uint64_t> epoch) noexcept {
    if (!epoch) return false;
    const bool changed = last.has_value() && *last != *epoch;
    last = epoch;
    return changed;
}

}  // namespace tindervox::python::pyconnector
