/*
 * Replaces the program's global allocation operators so that blocks can be searched for watched
 * bytes just before they are freed. The new operators go through malloc or aligned_alloc, and the
 * delete operators all end in release(), which inspects and then frees. A watch fills the global
 * tables, arms them, and disarms them when it is destroyed. Threads that free memory meanwhile
 * only set flags, which Found() turns back into the runs.
 */
#include "agent/internal/testutil/freed_memory.h"

#include <malloc.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

namespace agent::testutil {
namespace {

constexpr std::size_t kMaxRuns = 8;

// Read by operator delete on any thread, so set up before `armed` and left
// alone while it is.
std::array<std::string_view, kMaxRuns> g_runs;
std::size_t g_count = 0;
std::array<std::atomic<bool>, kMaxRuns> g_found{};
std::atomic<bool> g_armed{false};

// Searches the usable size, which may exceed the size asked for, so bytes in the tail of the block
// count too. The acquire load pairs with the constructor's release store: a thread that sees the
// flag set also sees g_count and g_runs filled in. Nothing here allocates, so a delete cannot lead
// back into itself.
void inspect(void* p) {
  if (p == nullptr || !g_armed.load(std::memory_order_acquire)) return;
  const std::size_t size = malloc_usable_size(p);
  for (std::size_t i = 0; i < g_count; ++i) {
    if (::memmem(p, size, g_runs[i].data(), g_runs[i].size()) != nullptr) {
      g_found[i].store(true, std::memory_order_relaxed);
    }
  }
}

void* allocate(std::size_t size) {
  // malloc(0) may return null, which the next check would take for exhausted memory.
  if (size == 0) size = 1;
  void* p = std::malloc(size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

// Rounds the size up to whole alignment units: 20 bytes at alignment 16 become (20 + 15) / 16 * 16
// = 32.
void* allocateAligned(std::size_t size, std::align_val_t align) {
  const auto alignment = static_cast<std::size_t>(align);
  // aligned_alloc wants a size that is a multiple of the alignment.
  const std::size_t rounded = (size == 0 ? 1 : size + alignment - 1) / alignment * alignment;
  void* p = std::aligned_alloc(alignment, rounded);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

template <typename F>
void* orNull(F allocation) noexcept {
  try {
    return allocation();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

// The search has to come first, as the block may not be read after free(). One release serves
// plain and aligned blocks, because free() accepts both.
void release(void* p) {
  inspect(p);
  std::free(p);
}

}  // namespace

FreedMemoryWatch::FreedMemoryWatch(const std::vector<std::string>& runs) : runs_(runs) {
  if (runs_.size() > kMaxRuns) std::abort();
  g_count = runs_.size();
  for (std::size_t i = 0; i < runs_.size(); ++i) {
    if (runs_[i].size() < 8) std::abort();
    // The view points into runs_, the watch's own copy, and so stays valid for as long as the
    // watch is armed.
    g_runs[i] = runs_[i];
    // Clears what an earlier watch may have left in this slot.
    g_found[i] = false;
  }
  g_armed.store(true, std::memory_order_release);
}

FreedMemoryWatch::~FreedMemoryWatch() {
  // Disarms before runs_ is destroyed, which happens after this body; otherwise the watch would
  // find its own copies.
  g_armed.store(false, std::memory_order_release);
  g_count = 0;
}

// Keeps the order of the constructor's argument; a run given twice is reported twice.
std::vector<std::string> FreedMemoryWatch::Found() const {
  std::vector<std::string> found;
  for (std::size_t i = 0; i < runs_.size(); ++i) {
    if (g_found[i].load(std::memory_order_relaxed)) found.push_back(runs_[i]);
  }
  return found;
}

}  // namespace agent::testutil

// Every form of the global operators, so that no block that one of them
// allocates is released by another's counterpart (the sanitizers' own
// operators report such a pair).
using agent::testutil::allocate;
using agent::testutil::allocateAligned;
using agent::testutil::orNull;
using agent::testutil::release;

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return orNull([&] { return allocate(size); });
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return orNull([&] { return allocate(size); });
}
void* operator new(std::size_t size, std::align_val_t align) {
  return allocateAligned(size, align);
}
void* operator new[](std::size_t size, std::align_val_t align) {
  return allocateAligned(size, align);
}
void* operator new(std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  return orNull([&] { return allocateAligned(size, align); });
}
void* operator new[](std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  return orNull([&] { return allocateAligned(size, align); });
}

void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t /*size*/) noexcept { release(p); }
void operator delete[](void* p, std::size_t /*size*/) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete(void* p, std::align_val_t /*align*/) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t /*align*/) noexcept { release(p); }
void operator delete(void* p, std::size_t /*size*/, std::align_val_t /*align*/) noexcept {
  release(p);
}
void operator delete[](void* p, std::size_t /*size*/, std::align_val_t /*align*/) noexcept {
  release(p);
}
void operator delete(void* p, std::align_val_t /*align*/, const std::nothrow_t&) noexcept {
  release(p);
}
void operator delete[](void* p, std::align_val_t /*align*/, const std::nothrow_t&) noexcept {
  release(p);
}
