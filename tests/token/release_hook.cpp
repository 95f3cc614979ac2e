#include "release_hook.h"

#include <cstdlib>
#include <new>

// The whole family of the unaligned forms, so that no block passes between this pair and a
// sanitizer's or the runtime's own (googletest 1.16 allocates with the nothrow form, and
// a block of another operator new freed here is a mismatch under AddressSanitizer). The
// aligned forms stay the runtime's, as a pair.
namespace {

void *allocate(std::size_t size) noexcept { return std::malloc(size == 0 ? 1 : size); }

void *allocateOrThrow(std::size_t size) {
  void *block = allocate(size);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

void release(void *block) noexcept {
  zorvel::test::onRelease(block);
  std::free(block);
}

}  // namespace

void *operator new(std::size_t size) { return allocateOrThrow(size); }
void *operator new[](std::size_t size) { return allocateOrThrow(size); }
void *operator new(std::size_t size, const std::nothrow_t &) noexcept { return allocate(size); }
void *operator new[](std::size_t size, const std::nothrow_t &) noexcept { return allocate(size); }
void operator delete(void *block) noexcept { release(block); }
void operator delete[](void *block) noexcept { release(block); }
void operator delete(void *block, std::size_t) noexcept { release(block); }
void operator delete[](void *block, std::size_t) noexcept { release(block); }
void operator delete(void *block, const std::nothrow_t &) noexcept { release(block); }
void operator delete[](void *block, const std::nothrow_t &) noexcept { release(block); }
