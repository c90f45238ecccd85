// Counts heap allocations made by the current thread, for tests that prove a realtime path does not
// allocate in steady state. The global allocation functions of every test executable are replaced
// to feed it.
#pragma once

#include <cstddef>

namespace tindervox::test {

// Counts allocations made on this thread while it is alive. Scopes do not nest.
class [[nodiscard]] AllocationScope {
public:
    AllocationScope() noexcept;
    ~AllocationScope();
    AllocationScope(const AllocationScope&) = delete;
    AllocationScope& operator=(const AllocationScope&) = delete;

    [[nodiscard]] std::size_t allocations() const noexcept;
};

}  // namespace tindervox::test
