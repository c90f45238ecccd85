// Replaced global allocation functions that count per-thread allocations while an AllocationScope
// is active, and hand every block they free to the freed-block scan.
#include "support/alloc_counter.h"

#include "support/freed_block_scan.h"

#include <cstdlib>
#include <new>

namespace {
// Both variables are thread_local, so what other threads allocate never reaches the count, and
// plain types do without atomics.
thread_local bool counting = false;
thread_local std::size_t count = 0;

// Shared by all the `operator new` forms. Null means failure, and each caller turns that into its
// own contract: the plain forms throw std::bad_alloc, the nothrow forms pass the null on. An
// `alignment` of 0 stands for the default alignment.
void* allocate(std::size_t size, std::size_t alignment) {
    // Counted before the block is obtained, so a request that fails counts as well.
    if (counting) ++count;
    // `operator new` must return a non-null pointer even for zero bytes, while malloc(0) may
    // return null, which the callers would report as out of memory.
    if (size == 0) size = 1;
    // aligned_alloc wants a size that is a multiple of the alignment, so the size is rounded up:
    // 100 bytes at alignment 64 become (100 + 63) / 64 * 64 = 128. Alignments that malloc already
    // meets, and 0, take the malloc branch.
    void* p = alignment > alignof(std::max_align_t)
                  ? std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment)
                  : std::malloc(size);
    return p;
}

// The scan reads the block, and may zero it, so it has to run before the free. A null pointer
// passes through both calls without effect.
void release(void* p) noexcept {
    tindervox::test::detail::scan_freed_block(p);
    std::free(p);
}
}  // namespace

namespace tindervox::test {
AllocationScope::AllocationScope() noexcept {
    count = 0;
    counting = true;
}
AllocationScope::~AllocationScope() { counting = false; }
// Reads the calling thread's count, so ask on the thread that created the scope.
std::size_t AllocationScope::allocations() const noexcept { return count; }
}  // namespace tindervox::test

void* operator new(std::size_t size) {
    if (void* p = allocate(size, 0)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
    if (void* p = allocate(size, 0)) return p;
    throw std::bad_alloc();
}
void* operator new(std::size_t size, std::align_val_t al) {
    if (void* p = allocate(size, static_cast<std::size_t>(al))) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size, std::align_val_t al) {
    if (void* p = allocate(size, static_cast<std::size_t>(al))) return p;
    throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size, 0); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate(size, 0); }
void* operator new(std::size_t size, std::align_val_t al, const std::nothrow_t&) noexcept {
    return allocate(size, static_cast<std::size_t>(al));
}
void* operator new[](std::size_t size, std::align_val_t al, const std::nothrow_t&) noexcept {
    return allocate(size, static_cast<std::size_t>(al));
}
// Blocks from malloc and from aligned_alloc are both returned with std::free, so every form below
// can ignore its size and alignment arguments.
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p); }
