// Counts heap allocations made by the calling thread, by standing in for
// malloc and friends in the executable that links alloc_hook.cpp. Not
// available in sanitizer builds, whose runtimes own malloc.
#pragma once

namespace vx5test {

// False in sanitizer builds: the counts then stay 0 and mean nothing.
bool allocationCountingAvailable();

// Allocations (malloc, calloc, realloc, aligned forms, and so operator new)
// made by the calling thread since it started.
unsigned long allocationsOnThisThread();

} // namespace vx5test
