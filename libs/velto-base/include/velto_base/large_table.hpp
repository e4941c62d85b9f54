#pragma once

// An allocator for large tables probed at random, such as a hash set of a million entries. A block
// of 2 MiB or more is mapped on its own, aligned to 2 MiB and marked for huge pages, so that a
// random probe costs one cache miss and not also a walk of the page tables (the larger cost in a
// virtual machine). Smaller blocks come from operator new as usual.

#include <cstddef>
#include <limits>
#include <new>

namespace velto_base {

// A block of at least `bytes`; throws std::bad_alloc when none can be had.
void* allocate_large_table(std::size_t bytes);
// Gives back a block of allocate_large_table(bytes), with the same `bytes`.
void free_large_table(void* block, std::size_t bytes) noexcept;

template <class T>
struct LargeTableAllocator {
  using value_type = T;

  LargeTableAllocator() noexcept = default;
  template <class U>
  LargeTableAllocator(const LargeTableAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(allocate_large_table(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept { free_large_table(p, n * sizeof(T)); }

  template <class U>
  friend bool operator==(const LargeTableAllocator&, const LargeTableAllocator<U>&) noexcept {
    return true;
  }
};

}  // namespace velto_base
