// The counting allocator: malloc/free with the block's size in a header in
// front of it, added to and taken from one process-wide figure.
#include "quic_alloc.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace kestrix::quic_client {

namespace {

// Relaxed updates are enough, because the figure guards no other data. It is signed so that a
// shrinking realloc can add a negative difference.
std::atomic<int64_t> g_heap_bytes{0};

// One full alignment unit, so the pointer behind the header is aligned as well as malloc's own
// result. With a unit of 16, a request for 100 bytes takes 116 from malloc and counts as 100.
constexpr std::size_t kHeader = alignof(std::max_align_t);

void* counted_malloc(std::size_t size, void* /*user*/) {
  auto* p = static_cast<unsigned char*>(std::malloc(size + kHeader));
  if (!p) return nullptr;
  std::memcpy(p, &size, sizeof size);
  g_heap_bytes.fetch_add(static_cast<int64_t>(size), std::memory_order_relaxed);
  return p + kHeader;
}

void counted_free(void* ptr, void* /*user*/) {
  if (!ptr) return;
  auto* p = static_cast<unsigned char*>(ptr) - kHeader;
  std::size_t size;
  std::memcpy(&size, p, sizeof size);
  g_heap_bytes.fetch_sub(static_cast<int64_t>(size), std::memory_order_relaxed);
  std::free(p);
}

void* counted_calloc(std::size_t n, std::size_t size, void* user) {
  // Rejects a product that, with the header added, would wrap round to a block smaller than the
  // caller asked for.
  if (size != 0 && n > (SIZE_MAX - kHeader) / size) return nullptr;
  void* p = counted_malloc(n * size, user);
  if (p) std::memset(p, 0, n * size);
  return p;
}

void* counted_realloc(void* ptr, std::size_t size, void* user) {
  if (!ptr) return counted_malloc(size, user);
  auto* old = static_cast<unsigned char*>(ptr) - kHeader;
  std::size_t old_size;
  std::memcpy(&old_size, old, sizeof old_size);
  auto* p = static_cast<unsigned char*>(std::realloc(old, size + kHeader));
  // On failure the old block, its header and its count stay as they were, so the caller still owns
  // ptr.
  if (!p) return nullptr;
  std::memcpy(p, &size, sizeof size);
  g_heap_bytes.fetch_add(static_cast<int64_t>(size) - static_cast<int64_t>(old_size), std::memory_order_relaxed);
  return p + kHeader;
}

const ngtcp2_mem kCountedMem = {nullptr, counted_malloc, counted_free, counted_calloc, counted_realloc};

}  // namespace

const ngtcp2_mem* counted_mem() { return &kCountedMem; }

int64_t library_heap_bytes() { return g_heap_bytes.load(); }

}  // namespace kestrix::quic_client
