// The freed-block scan: a pattern published to the deallocation path, searched with memmem.
#include "support/freed_block_scan.h"

#include <atomic>
#include <cstring>

#include <malloc.h>
#include <string.h>

namespace tindervox::test {
namespace {
std::atomic<const char*> pattern_data{nullptr};
std::atomic<std::size_t> pattern_size{0};
std::atomic<std::size_t> hit_count{0};
std::atomic<std::size_t> scanned_count{0};
}  // namespace

FreedBlockScan::FreedBlockScan(std::string_view pattern) noexcept {
    hit_count.store(0);
    scanned_count.store(0);
    pattern_size.store(pattern.size());
    pattern_data.store(pattern.data());
}

FreedBlockScan::~FreedBlockScan() { pattern_data.store(nullptr); }

std::size_t FreedBlockScan::hits() const noexcept { return hit_count.load(); }
std::size_t FreedBlockScan::blocks_scanned() const noexcept { return scanned_count.load(); }

namespace detail {
void scan_freed_block(void* block) noexcept {
    const char* pattern = pattern_data.load(std::memory_order_acquire);
    if (pattern == nullptr || block == nullptr) return;
    const std::size_t size = pattern_size.load(std::memory_order_relaxed);
    scanned_count.fetch_add(1, std::memory_order_relaxed);
    if (::memmem(block, ::malloc_usable_size(block), pattern, size) != nullptr) {
        hit_count.fetch_add(1, std::memory_order_relaxed);
    }
}
}  // namespace detail

}  // namespace tindervox::test
