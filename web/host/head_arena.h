// Memory a connection parses its request heads into: handed out in order
// from a block the connection keeps, given back all at once before the next
// request, so a kept-alive request allocates nothing for its fields.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <vector>

namespace webgated {

class HeadArena {
 public:
  // `align` is at most alignof(std::max_align_t).
  void* Allocate(size_t size, size_t align) {
    size_t at = (used_ + align - 1) & ~(align - 1);
    if (!blocks_.empty() && at + size <= sizes_.back()) {
      used_ = at + size;
      return blocks_.back().get() + at;
    }
    size_t block = std::max(size + align, sizes_.empty() ? kFirst : sizes_.back() * 2);
    blocks_.push_back(std::unique_ptr<char[]>(new char[block]));
    sizes_.push_back(block);
    total_ += block;
    // A new block is aligned for any field type.
    used_ = size;
    return blocks_.back().get();
  }

  // Everything handed out is free again. After a large head the blocks
  // become one (at most kKept long): the next request fits without growing.
  void Reset() {
    used_ = 0;
    if (blocks_.size() <= 1) return;
    size_t keep = std::min(total_, kKept);
    blocks_.clear();
    sizes_.clear();
    blocks_.push_back(std::unique_ptr<char[]>(new char[keep]));
    sizes_.push_back(keep);
    total_ = keep;
  }

 private:
  static constexpr size_t kFirst = 1024;
  static constexpr size_t kKept = 32 * 1024;
  std::vector<std::unique_ptr<char[]>> blocks_;
  std::vector<size_t> sizes_;
  size_t used_ = 0, total_ = 0;
};

// The standard allocator interface over a HeadArena; freeing is a no-op.
template <class T>
class HeadAllocator {
 public:
  using value_type = T;
  explicit HeadAllocator(HeadArena* arena) : arena_(arena) {}
  template <class U>
  HeadAllocator(const HeadAllocator<U>& other) : arena_(other.arena()) {}
  T* allocate(size_t n) {
    if (n > static_cast<size_t>(-1) / sizeof(T)) throw std::bad_alloc();
    return static_cast<T*>(arena_->Allocate(n * sizeof(T), alignof(T)));
  }
  void deallocate(T*, size_t) {}
  HeadArena* arena() const { return arena_; }
  template <class U>
  bool operator==(const HeadAllocator<U>& o) const { return arena_ == o.arena(); }
  template <class U>
  bool operator!=(const HeadAllocator<U>& o) const { return arena_ != o.arena(); }

 private:
  HeadArena* arena_;
};

}  // namespace webgated
