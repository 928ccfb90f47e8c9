// The node pool behind Value: size classes of 16 to 256 bytes, a free list per class and thread,
// and one shared depot that the threads trade batches of blocks with.
//
// A block may be freed on any thread: it goes onto that thread's list, and a list that grows past
// its limit hands a batch to the depot, where the thread that allocates takes it again. Memory the
// pool took is kept for reuse, not given back to the system, as the C library keeps a freed tree's.
#include <cstddef>
#include <cstdlib>
#include <mutex>
#include <new>
#include <vector>

#include "core/json.hpp"

#if defined(__SANITIZE_ADDRESS__)
#define PELDA_JSON_POOL_OFF 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PELDA_JSON_POOL_OFF 1
#endif
#endif

namespace core::json::detail {

#ifdef PELDA_JSON_POOL_OFF

// Under the address sanitizer every node is its own allocation, so it still sees each misuse.
void* node_allocate(size_t bytes) { return ::operator new(bytes); }
void node_deallocate(void* p, size_t) noexcept { ::operator delete(p); }
size_t node_pool_reserved_bytes() { return 0; }

#else

namespace {

constexpr size_t kGranule = 16;
constexpr size_t kClasses = kNodePoolMaxBytes / kGranule;
// Blocks moved between a thread and the depot at once.
constexpr size_t kBatch = 512;
constexpr size_t kChunkBytes = size_t{1} << 20;

struct Block {
  Block* next;
};

constexpr size_t class_of(size_t bytes) { return bytes == 0 ? 0 : (bytes - 1) / kGranule; }
constexpr size_t block_bytes(size_t c) { return (c + 1) * kGranule; }

struct Batch {
  Block* head = nullptr;
  size_t count = 0;
};

struct Depot {
  std::mutex mutex;
  std::vector<Batch> batches[kClasses];
  char* chunk = nullptr;  // the chunk new blocks are cut from
  char* chunk_end = nullptr;
  size_t reserved = 0;  // bytes of all chunks cut so far

  // A batch of class c: one given back earlier, else up to kBatch new blocks cut from the chunk.
  Batch take(size_t c) {
    std::lock_guard lock(mutex);
    if (!batches[c].empty()) {
      Batch b = batches[c].back();
      batches[c].pop_back();
      return b;
    }
    const size_t size = block_bytes(c);
    Batch out;
    for (; out.count < kBatch; ++out.count) {
      if (static_cast<size_t>(chunk_end - chunk) < size) {
        chunk = static_cast<char*>(std::malloc(kChunkBytes));
        if (chunk) reserved += kChunkBytes;
        if (!chunk) {
          chunk_end = nullptr;
          if (out.head) break;  // a short batch still serves
          throw std::bad_alloc();
        }
        chunk_end = chunk + kChunkBytes;
      }
      auto* b = reinterpret_cast<Block*>(chunk);
      chunk += size;
      b->next = out.head;
      out.head = b;
    }
    return out;
  }

  void give(size_t c, Batch batch) {
    if (!batch.head) return;
    std::lock_guard lock(mutex);
    batches[c].push_back(batch);
  }
};

// Never destroyed: values in static objects may be freed after every destructor has run.
Depot& depot() {
  static Depot* d = new Depot;
  return *d;
}

// Per class: the list in use and, once it reached kBatch blocks, one full spare batch.
struct ThreadCache {
  Batch current[kClasses];
  Block* spare[kClasses];
  bool registered;
  bool gone;  // the thread's exit has handed the lists back
};
constinit thread_local ThreadCache tl_cache{};

// Hands a thread's lists to the depot when the thread ends.
struct CacheReturn {
  ~CacheReturn() {
    ThreadCache& tc = tl_cache;
    for (size_t c = 0; c < kClasses; ++c) {
      depot().give(c, tc.current[c]);
      depot().give(c, {tc.spare[c], kBatch});
      tc.current[c] = {};
      tc.spare[c] = nullptr;
    }
    tc.gone = true;
  }
};
thread_local CacheReturn tl_return;

void register_thread(ThreadCache& tc) {
  tc.registered = true;
  (void)&tl_return;  // constructs it, so its destructor runs at the thread's exit
}

Block* pop(Batch& b) {
  Block* out = b.head;
  b.head = out->next;
  --b.count;
  // The next pop reads this block's link: start fetching it while the caller fills `out`.
  __builtin_prefetch(b.head, 1);
  return out;
}

}  // namespace

size_t node_pool_reserved_bytes() {
  std::lock_guard lock(depot().mutex);
  return depot().reserved;
}

void* node_allocate(size_t bytes) {
  const size_t c = class_of(bytes);
  ThreadCache& tc = tl_cache;
  Batch& cur = tc.current[c];
  if (cur.head) return pop(cur);
  if (tc.spare[c]) {
    cur = {tc.spare[c], kBatch};
    tc.spare[c] = nullptr;
    return pop(cur);
  }
  if (tc.gone) {
    // After the thread's lists went back: straight from the depot.
    Batch b = depot().take(c);
    Block* out = pop(b);
    depot().give(c, b);
    return out;
  }
  if (!tc.registered) register_thread(tc);
  cur = depot().take(c);
  return pop(cur);
}

void node_deallocate(void* p, size_t bytes) noexcept {
  const size_t c = class_of(bytes);
  ThreadCache& tc = tl_cache;
  auto* b = static_cast<Block*>(p);
  if (tc.gone) {
    b->next = nullptr;
    depot().give(c, {b, 1});
    return;
  }
  if (!tc.registered) register_thread(tc);
  Batch& cur = tc.current[c];
  b->next = cur.head;
  cur.head = b;
  if (++cur.count < kBatch) return;
  // A full list becomes the spare; the spare it replaces goes to the depot for other threads.
  if (tc.spare[c]) depot().give(c, {tc.spare[c], kBatch});
  tc.spare[c] = cur.head;
  cur = {};
}

#endif

}  // namespace core::json::detail
