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
} // namespace vx5test

#else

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
} // namespace

extern "C" {
__attribute__((visibility("default"))) void* malloc(std::size_t n)
{
    ++t_allocations;
    return __libc_malloc(n);
}
__attribute__((visibility("default"))) void* calloc(std::size_t n, std::size_t size)
{
    ++t_allocations;
    return __libc_calloc(n, size);
}
__attribute__((visibility("default"))) void* realloc(void* p, std::size_t n)
{
    ++t_allocations;
    return __libc_realloc(p, n);
}
__attribute__((visibility("default"))) void* memalign(std::size_t alignment, std::size_t n)
{
    ++t_allocations;
    return __libc_memalign(alignment, n);
}
__attribute__((visibility("default"))) void* aligned_alloc(std::size_t alignment, std::size_t n)
{
    ++t_allocations;
    return __libc_memalign(alignment, n);
}
__attribute__((visibility("default"))) int posix_memalign(void** out, std::size_t alignment,
                                                          std::size_t n)
{
    ++t_allocations;
    void* p = __libc_memalign(alignment, n);
    if (!p)
        return 12; // ENOMEM
    *out = p;
    return 0;
}
}

namespace vx5test {
bool allocationCountingAvailable()
{
    return true;
}
unsigned long allocationsOnThisThread()
{
    return t_allocations;
}
} // namespace vx5test

#endif
