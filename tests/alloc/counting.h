// Heap allocations made anywhere in this process: in the test, the host
// runtime, the deliverables and the libraries they load. counting.cpp
// replaces the global allocation functions to count them.
#pragma once

#include <cstdint>

namespace counting {

struct Counts {
    std::uint64_t news = 0;     // operator new, every form
    std::uint64_t mallocs = 0;  // malloc, calloc, realloc and the aligned forms, operator new's included
};

Counts now();

}  // namespace counting
