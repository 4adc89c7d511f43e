// Counts heap allocations of the whole program, to show that a path allocates nothing.
// Include it in exactly one source file of a test or benchmark program: it replaces the global
// operator new and delete and, outside sanitizer builds (whose runtime owns malloc), malloc,
// calloc and realloc too, since the daemon's C-style code allocates with those.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace alloc_counter {
inline std::atomic<long> count{0};
inline long allocations() {
    return count.load(std::memory_order_relaxed);
}
}  // namespace alloc_counter

#if defined(__SANITIZE_ADDRESS__)
#define ALLOC_COUNTER_MALLOC 0
#else
#define ALLOC_COUNTER_MALLOC 1
extern "C" {
void *__libc_malloc(std::size_t n);
void *__libc_calloc(std::size_t n, std::size_t size);
void *__libc_realloc(void *p, std::size_t n);
void *malloc(std::size_t n) {
    alloc_counter::count.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(n);
}
void *calloc(std::size_t n, std::size_t size) {
    alloc_counter::count.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(n, size);
}
void *realloc(void *p, std::size_t n) {
    alloc_counter::count.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(p, n);
}
}
#endif

void *operator new(std::size_t n) {
    // With malloc counted, the malloc below counts this allocation.
    if (!ALLOC_COUNTER_MALLOC) alloc_counter::count.fetch_add(1, std::memory_order_relaxed);
    if (void *p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void *operator new[](std::size_t n) {
    return operator new(n);
}
// The replacements pair malloc with free; the compiler cannot see that through new.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void *p) noexcept {
    std::free(p);
}
void operator delete[](void *p) noexcept {
    std::free(p);
}
void operator delete(void *p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void *p, std::size_t) noexcept {
    std::free(p);
}
#pragma GCC diagnostic pop
