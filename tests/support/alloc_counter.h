// Counts heap allocations of the whole program, to show that a path allocates nothing.
// Include it in exactly one source file of a test or benchmark program: it replaces the global
// operator new and delete.
#pragma once

#include <atomic>
#include <cstdlib>
#include <new>

namespace alloc_counter {
inline std::atomic<long> count{0};
inline long allocations() {
    return count.load(std::memory_order_relaxed);
}
}  // namespace alloc_counter

void *operator new(std::size_t n) {
    alloc_counter::count.fetch_add(1, std::memory_order_relaxed);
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
