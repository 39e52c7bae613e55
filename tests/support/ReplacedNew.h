#ifndef TESTS_SUPPORT_REPLACED_NEW_H
#define TESTS_SUPPORT_REPLACED_NEW_H

// Replaces the program's operator new and delete, so that a test decides
// which allocation fails: every form of new goes through testAllocate,
// which the including test defines (throwing std::bad_alloc to fail one),
// and every delete to free. Include it in one file of a program only.

#include <stdlib.h>

#include <new>

void* testAllocate(std::size_t n);

namespace replaced_new {

inline void* allocateOrNull(std::size_t n) noexcept {
  try {
    return testAllocate(n);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // namespace replaced_new

void* operator new(std::size_t n) { return testAllocate(n); }
void* operator new[](std::size_t n) { return testAllocate(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return replaced_new::allocateOrNull(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return replaced_new::allocateOrNull(n); }
void operator delete(void* p) noexcept { free(p); }
void operator delete[](void* p) noexcept { free(p); }
void operator delete(void* p, std::size_t) noexcept { free(p); }
void operator delete[](void* p, std::size_t) noexcept { free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { free(p); }

#endif
