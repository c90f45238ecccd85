// The freed-block scan: a pattern published to the deallocation path, searched with memmem, and
// the wipe that keeps earlier releases from resurfacing in later blocks.
#include "support/freed_block_scan.h"

#include <atomic>
#include <cstring>

#include <malloc.h>
#include <string.h>

namespace tindervox::test {
namespace {
// Doubles as the on switch: null means that no scan is active.
std::atomic<const char*> pattern_data{nullptr};
std::atomic<std::size_t> pattern_size{0};
std::atomic<std::size_t> hit_count{0};
std::atomic<std::size_t> scanned_count{0};
std::atomic<bool> wiping{false};
}  // namespace

FreedBlockScan::FreedBlockScan(std::string_view pattern) noexcept {
    hit_count.store(0);
    scanned_count.store(0);
    // The size goes in before the pointer. A releasing thread whose acquire load sees the new
    // pointer therefore also sees this size, which is why its own load of the size can be relaxed.
    pattern_size.store(pattern.size());
    pattern_data.store(pattern.data());
}

// Clearing the pointer alone ends the scan; the counters are reset by the next constructor.
FreedBlockScan::~FreedBlockScan() { pattern_data.store(nullptr); }

std::size_t FreedBlockScan::hits() const noexcept { return hit_count.load(); }
std::size_t FreedBlockScan::blocks_scanned() const noexcept { return scanned_count.load(); }

FreedBlockWipe::FreedBlockWipe() noexcept { wiping.store(true); }
FreedBlockWipe::~FreedBlockWipe() { wiping.store(false); }

namespace detail {
void scan_freed_block(void* block) noexcept {
    if (block == nullptr) return;
    const char* pattern = pattern_data.load(std::memory_order_acquire);
    const bool wipe = wiping.load(std::memory_order_relaxed);
    if (pattern == nullptr && !wipe) return;
    // The allocator may round a request up, so the usable size also covers bytes beyond what the
    // program asked for.
    const std::size_t usable = ::malloc_usable_size(block);
    if (pattern != nullptr) {
        scanned_count.fetch_add(1, std::memory_order_relaxed);
        // A block counts as one hit however often the pattern occurs in it.
        if (::memmem(block, usable, pattern, pattern_size.load(std::memory_order_relaxed)) != nullptr) {
            hit_count.fetch_add(1, std::memory_order_relaxed);
        }
    }
    // Wiping before the search would erase what it looks for. A plain memset just ahead of the
    // free could be optimized away as a dead store; explicit_bzero is not.
    if (wipe) ::explicit_bzero(block, usable);
}
}  // namespace detail

}  // namespace tindervox::test
