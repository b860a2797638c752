/*
 * Replaces the global operator new and delete so that each request can raise an atomic maximum,
 * which a test resets before the work it measures and reads afterwards.
 */
#include "meeting/largest_allocation.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace engram::testing {
namespace {
std::atomic<std::size_t> g_largest{0};
}  // namespace

void ResetLargestAllocation() { g_largest.store(0); }
std::size_t LargestAllocation() { return g_largest.load(); }

}  // namespace engram::testing

#ifndef ENGRAM_ALLOCATOR_REPLACED
namespace {
void* Allocate(std::size_t n) {
  std::size_t seen = engram::testing::g_largest.load(std::memory_order_relaxed);
  // A failed exchange reloads seen, so the loop ends once another thread has recorded a block at
  // least as large.
  while (n > seen && !engram::testing::g_largest.compare_exchange_weak(seen, n)) {
  }
  // malloc(0) may return null, which would wrongly be reported as bad_alloc.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
}  // namespace

void* operator new(std::size_t n) { return Allocate(n); }
void* operator new[](std::size_t n) { return Allocate(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
#endif
