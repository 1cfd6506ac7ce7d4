/*
 * Puts its own definitions of the allocation calls, write and the blocking pthread locks in front
 * of the C library's, notes each call and then passes it on. Allocation calls raise a per-thread
 * counter; noted calls go through note(), which acts only if the calling thread has set its watch
 * flag. Violations land in process-wide atomics, so another thread can read them. A watched thread
 * that calls calloc and then pthread_mutex_lock adds 1 to its allocations and 2 to the violations,
 * and the last kind reads "pthread_mutex_lock". Under the address or thread sanitizer, stubs take
 * the place of all this.
 */
#include "alloc_hook.h"

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)

namespace vx5test {
bool allocationCountingAvailable()
{
    return false;
}
unsigned long allocationsOnThisThread()
{
    return 0;
}
void watchRealTimeThread(bool) {}
unsigned long realTimeViolations()
{
    return 0;
}
const char* lastRealTimeViolation()
{
    return nullptr;
}
} // namespace vx5test

#else

#include <dlfcn.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
}

namespace {
// Plain TLS with no constructor: safe to touch from inside malloc, even
// while a thread is being set up.
__thread unsigned long t_allocations __attribute__((tls_model("initial-exec")));
__thread bool t_watched __attribute__((tls_model("initial-exec")));
std::atomic<unsigned long> s_violations{0};
// Holds only string literals passed to note(), so the pointer stays valid after the noting thread
// has ended.
std::atomic<const char*> s_lastViolation{nullptr};

// Lock-free and allocation-free: it runs inside the calls it notes.
inline void note(const char* what)
{
    if (!t_watched)
        return;
    s_violations.fetch_add(1, std::memory_order_relaxed);
    // Stored apart from the count: with two threads noting at once, a reader may pair a new count
    // with the other call's name.
    s_lastViolation.store(what, std::memory_order_relaxed);
}

// The C library's own, found on first use (long before any thread is
// watched: the process takes locks while it starts).
template <typename F> F real(const char* name)
{
    // RTLD_NEXT skips the definition in this executable; finding that one again would make the
    // wrapper call itself forever.
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}
using MutexLock = int (*)(pthread_mutex_t*);
using RwLock = int (*)(pthread_rwlock_t*);
} // namespace

extern "C" {
__attribute__((visibility("default"))) void* malloc(std::size_t n)
{
    ++t_allocations;
    note("malloc");
    // Called by its internal name because dlsym may itself allocate, which would lead back into
    // this function.
    return __libc_malloc(n);
}
__attribute__((visibility("default"))) void* calloc(std::size_t n, std::size_t size)
{
    ++t_allocations;
    note("calloc");
    return __libc_calloc(n, size);
}
__attribute__((visibility("default"))) void* realloc(void* p, std::size_t n)
{
    // Counts every call, even one that shrinks the block or leaves it in place.
    ++t_allocations;
    note("realloc");
    return __libc_realloc(p, n);
}
__attribute__((visibility("default"))) void* memalign(std::size_t alignment, std::size_t n)
{
    ++t_allocations;
    note("memalign");
    return __libc_memalign(alignment, n);
}
__attribute__((visibility("default"))) void* aligned_alloc(std::size_t alignment, std::size_t n)
{
    ++t_allocations;
    note("aligned_alloc");
    return __libc_memalign(alignment, n);
}
__attribute__((visibility("default"))) int posix_memalign(void** out, std::size_t alignment,
                                                          std::size_t n)
{
    ++t_allocations;
    note("posix_memalign");
    // Goes straight to the C library, not through memalign above, so one request counts once.
    void* p = __libc_memalign(alignment, n);
    if (!p)
        return 12; // ENOMEM
    *out = p;
    return 0;
}
}

// Benchmarks define VX5_HOOK_ALLOCATIONS_ONLY: they count allocations but
// must time the C library's own locks, not these stand-ins.
#if !defined(VX5_HOOK_ALLOCATIONS_ONLY)
extern "C" {
__attribute__((visibility("default"))) ssize_t write(int fd, const void* data, std::size_t n)
{
    note("write");
    return syscall(SYS_write, fd, data, n);
}
__attribute__((visibility("default"))) int pthread_mutex_lock(pthread_mutex_t* mutex)
{
    note("pthread_mutex_lock");
    static const auto next = real<MutexLock>("pthread_mutex_lock");
    return next(mutex);
}
__attribute__((visibility("default"))) int pthread_rwlock_rdlock(pthread_rwlock_t* lock)
{
    note("pthread_rwlock_rdlock");
    static const auto next = real<RwLock>("pthread_rwlock_rdlock");
    return next(lock);
}
__attribute__((visibility("default"))) int pthread_rwlock_wrlock(pthread_rwlock_t* lock)
{
    note("pthread_rwlock_wrlock");
    static const auto next = real<RwLock>("pthread_rwlock_wrlock");
    return next(lock);
}
}
#endif

namespace vx5test {
bool allocationCountingAvailable()
{
    return true;
}
void watchRealTimeThread(bool on)
{
    t_watched = on;
}
unsigned long realTimeViolations()
{
    // Never reset, so a test compares readings from before and after.
    return s_violations.load();
}
const char* lastRealTimeViolation()
{
    return s_lastViolation.load();
}
unsigned long allocationsOnThisThread()
{
    return t_allocations;
}
} // namespace vx5test

#endif
