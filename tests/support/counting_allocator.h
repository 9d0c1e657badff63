// Counts the heap bytes of every operator new and delete of the program that includes it, for
// tests and benchmarks that bound peak memory. It replaces the global allocation functions, so
// include it in exactly one file of a program of its own.
#pragma once

#include <malloc.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace quarn::testing::counting_allocator {

inline std::atomic<std::size_t> current{0};
inline std::atomic<std::size_t> peak{0};

inline void* allocate(std::size_t size) {
  void* p = std::malloc(size ? size : 1);
  if (!p) throw std::bad_alloc();
  const std::size_t usable = malloc_usable_size(p);
  const std::size_t now = current.fetch_add(usable) + usable;
  std::size_t high = peak.load();
  while (now > high && !peak.compare_exchange_weak(high, now)) {
  }
  return p;
}

inline void release(void* p) {
  if (!p) return;
  current.fetch_sub(malloc_usable_size(p));
  std::free(p);
}

// Heap bytes at the highest point while `work` ran, above what was in use before it.
template <class Work>
std::size_t peak_during(Work&& work) {
  const std::size_t base = current.load();
  peak.store(base);
  work();
  return peak.load() - base;
}

}  // namespace quarn::testing::counting_allocator

void* operator new(std::size_t size) { return quarn::testing::counting_allocator::allocate(size); }
void* operator new[](std::size_t size) {
  return quarn::testing::counting_allocator::allocate(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return quarn::testing::counting_allocator::allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
  return operator new(size, tag);
}
void operator delete(void* p) noexcept { quarn::testing::counting_allocator::release(p); }
void operator delete[](void* p) noexcept { quarn::testing::counting_allocator::release(p); }
void operator delete(void* p, std::size_t) noexcept {
  quarn::testing::counting_allocator::release(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  quarn::testing::counting_allocator::release(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  quarn::testing::counting_allocator::release(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  quarn::testing::counting_allocator::release(p);
}
