// CountingAllocator.h : every operator new of the program is counted, so a benchmark
// can report heap allocations per unit of work.  Linked into a benchmark program, it
// replaces the global allocation functions (malloc stays the allocator behind them).
#pragma once

#include <cstdint>

namespace kelbench {

// Allocations made through operator new (all forms) since the program started.
std::uint64_t AllocationCount();

} // namespace kelbench
