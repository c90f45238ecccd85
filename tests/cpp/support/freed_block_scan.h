// Watches every heap block the program frees for a byte pattern, to prove that no copy of a secret
// is left behind in released memory. The replaced global deallocation functions of every test
// executable feed it.
#pragma once

#include <cstddef>
#include <string_view>

namespace tindervox::test {

// While alive, every block released through the global `operator delete` is searched (over its
// usable size) for `pattern` just before it is freed. Scans do not nest; the pattern's storage
// must outlive the scan and must not itself be freed during it.
class [[nodiscard]] FreedBlockScan {
public:
    explicit FreedBlockScan(std::string_view pattern) noexcept;
    ~FreedBlockScan();
    FreedBlockScan(const FreedBlockScan&) = delete;
    FreedBlockScan& operator=(const FreedBlockScan&) = delete;

    // Freed blocks that held the pattern so far.
    [[nodiscard]] std::size_t hits() const noexcept;
    // Blocks searched so far: proves the scan saw the releases it was meant to see.
    [[nodiscard]] std::size_t blocks_scanned() const noexcept;
};

// While alive, every block released through the global `operator delete` is zeroed over its usable
// size (after any scan) before it is freed. A test that scans for a pattern keeps one alive from
// before it builds its inputs: the allocator hands out reused blocks without clearing them, so bytes
// the test itself freed earlier would otherwise resurface in blocks the code under test frees.
class [[nodiscard]] FreedBlockWipe {
public:
    FreedBlockWipe() noexcept;
    ~FreedBlockWipe();
    FreedBlockWipe(const FreedBlockWipe&) = delete;
    FreedBlockWipe& operator=(const FreedBlockWipe&) = delete;
};

namespace detail {
// Called by the replaced deallocation functions for every block they free.
void scan_freed_block(void* block) noexcept;
}  // namespace detail

}  // namespace tindervox::test
