// Counts heap allocations made by the calling thread, by standing in for
// malloc and friends in the executable that links alloc_hook.cpp; and
// watches threads that must not block: while a thread has asked to be
// watched, each allocation, write(2) or blocking lock it makes is noted.
// Not available in sanitizer builds, whose runtimes own these calls.
#pragma once

namespace vx5test {

// False in sanitizer builds: the counts then stay 0 and mean nothing.
bool allocationCountingAvailable();

// Allocations (malloc, calloc, realloc, aligned forms, and so operator new)
// made by the calling thread since it started.
unsigned long allocationsOnThisThread();

// Starts (true) or ends (false) watching the calling thread for calls a
// real-time thread must not make: allocations, write(2) (which is how
// libraries print), pthread_mutex_lock and the blocking rwlock locks.
// pthread_mutex_trylock and sem_post are allowed. Built with
// VX5_HOOK_ALLOCATIONS_ONLY (as benchmarks are), only allocations are noted.
void watchRealTimeThread(bool on);
// Such calls seen on watched threads, in any thread, since the process began.
unsigned long realTimeViolations();
// The kind of the last one ("malloc", "write", "pthread_mutex_lock", ...),
// or null when there was none.
const char* lastRealTimeViolation();

} // namespace vx5test
