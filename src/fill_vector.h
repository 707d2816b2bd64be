// Vectors whose new elements are left uninitialized: for the large arrays of the engine's stages
// that a parallel region fills completely, so that no thread zeroes them first and their pages
// are first touched by the threads that write them. Plain C++.
#pragma once

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include <cstdlib>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

// An allocator that default-initializes (for trivial types: leaves alone) what a vector's
// resize() adds; any value given explicitly is constructed as usual.
template <class T, class Base = std::allocator<T>> class DefaultInitAllocator : public Base {
  using traits = std::allocator_traits<Base>;

public:
  template <class U> struct rebind {
    using other = DefaultInitAllocator<U, typename traits::template rebind_alloc<U>>;
  };
  using Base::Base;
  DefaultInitAllocator() = default;
  template <class U, class B>
  DefaultInitAllocator(const DefaultInitAllocator<U, B> &other) noexcept : Base(other) {}

  template <class U>
  void construct(U *p) noexcept(std::is_nothrow_default_constructible<U>::value) {
    ::new (static_cast<void *>(p)) U;
  }
  template <class U, class... Args> void construct(U *p, Args &&...args) {
    traits::construct(static_cast<Base &>(*this), p, std::forward<Args>(args)...);
  }
};

// Blocks of a megabyte or more mapped from the system and unmapped when freed, so that the
// large arrays a call makes and drops stage after stage are given back at once rather than kept
// in the heaps of whichever threads freed them; smaller blocks come from std::allocator.
template <class T> class MappedAllocator : public std::allocator<T> {
public:
  template <class U> struct rebind { using other = MappedAllocator<U>; };
  MappedAllocator() = default;
  template <class U> MappedAllocator(const MappedAllocator<U> &) noexcept {}

  T *allocate(std::size_t n) {
#if defined(__linux__)
    if (n * sizeof(T) >= mapped_bytes) {
      void *p =
          mmap(nullptr, n * sizeof(T), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (p == MAP_FAILED)
        throw std::bad_alloc();
      return static_cast<T *>(p);
    }
#endif
    return std::allocator<T>::allocate(n);
  }
  void deallocate(T *p, std::size_t n) {
#if defined(__linux__)
    if (n * sizeof(T) >= mapped_bytes) {
      munmap(p, n * sizeof(T));
      return;
    }
#endif
    std::allocator<T>::deallocate(p, n);
  }

private:
  static constexpr std::size_t mapped_bytes = std::size_t(1) << 20;
};

template <class T, class U>
bool operator==(const MappedAllocator<T> &, const MappedAllocator<U> &) noexcept {
  return true;
}
template <class T, class U>
bool operator!=(const MappedAllocator<T> &, const MappedAllocator<U> &) noexcept {
  return false;
}

template <class T> using FillVector = std::vector<T, DefaultInitAllocator<T, MappedAllocator<T>>>;

// Large blocks on 2 MB boundaries, asked to be backed by huge pages where the system offers
// them on request (Linux's madvise mode), so that the first touch of a block by many threads
// at once costs one fault per 2 MB instead of one per 4 KB; smaller blocks come from
// std::allocator.
template <class T> class LargePageAllocator : public std::allocator<T> {
public:
  template <class U> struct rebind { using other = LargePageAllocator<U>; };
  LargePageAllocator() = default;
  template <class U> LargePageAllocator(const LargePageAllocator<U> &) noexcept {}

  T *allocate(std::size_t n) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    if (n * sizeof(T) >= large_bytes) {
      void *p = nullptr;
      const std::size_t rounded = (n * sizeof(T) + page - 1) / page * page;
      if (posix_memalign(&p, page, rounded) != 0)
        throw std::bad_alloc();
      madvise(p, rounded, MADV_HUGEPAGE);
      return static_cast<T *>(p);
    }
#endif
    return std::allocator<T>::allocate(n);
  }
  void deallocate(T *p, std::size_t n) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    if (n * sizeof(T) >= large_bytes) {
      free(p);
      return;
    }
#endif
    std::allocator<T>::deallocate(p, n);
  }

private:
  static constexpr std::size_t page = std::size_t(1) << 21;
  static constexpr std::size_t large_bytes = std::size_t(4) << 20;
};

template <class T, class U>
bool operator==(const LargePageAllocator<T> &, const LargePageAllocator<U> &) noexcept {
  return true;
}
template <class T, class U>
bool operator!=(const LargePageAllocator<T> &, const LargePageAllocator<U> &) noexcept {
  return false;
}

// A FillVector for the scratch arrays a whole team first touches together.
template <class T>
using LargeFillVector = std::vector<T, DefaultInitAllocator<T, LargePageAllocator<T>>>;
