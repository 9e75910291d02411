// Whole pages of memory straight from the system, for large buffers: a page is resident only
// once something has been written to it, and all of them go back to the system when freed,
// whatever the allocator's heap would have kept.
#pragma once

#include <cstddef>
#include <new>
#include <utility>

namespace platform {

// Zero-filled pages for at least `bytes` bytes; nullptr when the system has none.
void* MapPages(size_t bytes);
// Gives back what MapPages gave for the same `bytes`.
void UnmapPages(void* p, size_t bytes);

// An allocator on those pages whose value-initialising construction (a vector's resize)
// writes nothing: the pages are zero already, and stay unwritten until used.
template <class T>
struct PageAllocator {
  using value_type = T;
  PageAllocator() = default;
  template <class U>
  PageAllocator(const PageAllocator<U>&) noexcept {}

  T* allocate(size_t n) {
    void* p = MapPages(n * sizeof(T));
    if (p == nullptr) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, size_t n) noexcept { UnmapPages(p, n * sizeof(T)); }

  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    if constexpr (sizeof...(Args) == 0) {
      ::new (static_cast<void*>(p)) U;  // default-initialised: no write
    } else {
      ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
  }

  template <class U>
  bool operator==(const PageAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace platform
