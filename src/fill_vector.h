// Vectors whose new elements are left uninitialized: for the large arrays of the engine's stages
// that a parallel region fills completely, so that no thread zeroes them first and their pages
// are first touched by the threads that write them. Plain C++.
#pragma once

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

template <class T> using FillVector = std::vector<T, DefaultInitAllocator<T>>;
