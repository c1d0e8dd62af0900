// Global memory for hosts outside Windows.
//
// A handle is never a pointer: it names a slot of a table of live blocks together with
// the slot's generation, which changes when the block is freed.  Every call looks the
// handle up in the table before it touches anything, so a null, stale or foreign handle
// fails cleanly instead of reaching freed memory.  The table is guarded by one mutex;
// the blocks themselves never move, so the address GlobalLock returns stays valid for
// the life of the block.
#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <mutex>

#include "kvtpng32_platform.h"
#include "seams.h"

namespace {

constexpr unsigned kSlotBits = 24;  // room for 16 million live blocks
constexpr uintptr_t kSlotMask = (uintptr_t{1} << kSlotBits) - 1;
constexpr uintptr_t kGenerationLimit = UINTPTR_MAX >> kSlotBits;
constexpr uint32_t kMaxLocks = 0xFF;  // the lock count must fit GMEM_LOCKCOUNT
constexpr uint32_t kNoSlot = UINT32_MAX;

struct Slot {
  void* memory;  // null for a block of 0 bytes
  size_t size;
  uintptr_t generation;
  uint32_t locks;
  uint32_t next_free;  // free-list link while the slot is unused
  bool live;
  bool discardable;
};

// Blocks from this size on (an image of a megapixel or more) get a mapping of their own:
// its pages come zero from the kernel and go back to it when the block is freed.  From
// the C heap they would not: once a block of some size was freed, glibc serves later
// ones up to that size (at most 32 MiB) from reused memory, which calloc clears by
// writing every byte, and the memory stays with the process.  The first touch of each
// page faults.  No huge pages are asked for: the system's free 2 MiB blocks are the
// memory it compacts on request and, in a virtual machine, the memory it hands back to
// the host, so that their first touch costs anything from a fraction of the small pages'
// cost to many times it, and the read's time would follow (docs/performance.md, "Steady
// reads").  The system's own setting (transparent huge pages "always") still applies.
constexpr size_t kOwnMappingBytes = size_t{4} << 20;

void* AllocateMemory(UINT flags, size_t bytes) {
  if (bytes < kOwnMappingBytes) {
    return (flags & GMEM_ZEROINIT) ? std::calloc(1, bytes) : std::malloc(bytes);
  }
  void* memory = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return memory == MAP_FAILED ? nullptr : memory;
}

void FreeMemory(void* memory, size_t bytes) {
  if (bytes < kOwnMappingBytes) {
    std::free(memory);
  } else if (memory) {
    munmap(memory, bytes);
  }
}

std::mutex table_mutex;
Slot* slots = nullptr;
uint32_t slot_count = 0;
uint32_t slot_capacity = 0;
uint32_t first_free = kNoSlot;
uint64_t live_blocks = 0;

HGLOBAL MakeHandle(uint32_t index, uintptr_t generation) {
  return reinterpret_cast<HGLOBAL>((generation << kSlotBits) | (uintptr_t{index} + 1));
}

// The live slot a handle names, or null.  Caller holds table_mutex.
Slot* FindSlot(HGLOBAL handle) {
  const uintptr_t value = reinterpret_cast<uintptr_t>(handle);
  const uintptr_t low = value & kSlotMask;
  if (low == 0 || low > slot_count) return nullptr;
  Slot& slot = slots[low - 1];
  if (!slot.live || slot.generation != (value >> kSlotBits)) return nullptr;
  return &slot;
}

// A free slot index, growing the table when needed; kNoSlot when that fails.
uint32_t TakeSlot() {
  if (first_free != kNoSlot) {
    const uint32_t index = first_free;
    first_free = slots[index].next_free;
    return index;
  }
  if (slot_count == slot_capacity) {
    if (slot_capacity > kSlotMask / 2) return kNoSlot;
    const uint32_t capacity = slot_capacity ? slot_capacity * 2 : 64;
    void* grown = std::realloc(slots, sizeof(Slot) * capacity);
    if (!grown) return kNoSlot;
    slots = static_cast<Slot*>(grown);
    slot_capacity = capacity;
  }
  slots[slot_count] = Slot{};
  return slot_count++;
}

void ReleaseSlot(uint32_t index) {
  Slot& slot = slots[index];
  slot.live = false;
  slot.memory = nullptr;
  --live_blocks;
  // A slot whose generations are used up is retired rather than risk a repeated handle.
  if (++slot.generation > kGenerationLimit) return;
  slot.next_free = first_free;
  first_free = index;
}

// Returns the table to the heap when the library is unloaded.  Blocks a host still holds
// then can no longer be released, so the table is kept while any is live.
struct TableRelease {
  ~TableRelease() {
    std::lock_guard<std::mutex> hold(table_mutex);
    if (live_blocks != 0) return;
    std::free(slots);
    slots = nullptr;
    slot_count = slot_capacity = 0;
    first_free = kNoSlot;
  }
};
TableRelease table_release;

}  // namespace

extern "C" {

HGLOBAL GlobalAlloc(UINT flags, SIZE_T bytes) {
  if (!kvt::AllocationMayProceed(kvt::AllocationSite::global_memory)) return nullptr;
  void* memory = nullptr;
  if (bytes != 0) {
    // A huge zero-filled block costs no pages until it is used.
    memory = AllocateMemory(flags, bytes);
    if (!memory) return nullptr;
  }
  std::lock_guard<std::mutex> hold(table_mutex);
  const uint32_t index = TakeSlot();
  if (index == kNoSlot) {
    FreeMemory(memory, bytes);
    return nullptr;
  }
  Slot& slot = slots[index];
  slot.memory = memory;
  slot.size = bytes;
  slot.locks = 0;
  slot.live = true;
  slot.discardable = (flags & GMEM_DISCARDABLE) != 0;
  ++live_blocks;
  return MakeHandle(index, slot.generation);
}

LPVOID GlobalLock(HGLOBAL block) {
  std::lock_guard<std::mutex> hold(table_mutex);
  Slot* slot = FindSlot(block);
  if (!slot || !slot->memory || slot->locks == kMaxLocks) return nullptr;
  ++slot->locks;
  return slot->memory;
}

BOOL GlobalUnlock(HGLOBAL block) {
  std::lock_guard<std::mutex> hold(table_mutex);
  Slot* slot = FindSlot(block);
  if (!slot || slot->locks == 0) return FALSE;
  return --slot->locks != 0;
}

HGLOBAL GlobalFree(HGLOBAL block) {
  if (!block) return nullptr;
  void* memory;
  size_t bytes;
  {
    std::lock_guard<std::mutex> hold(table_mutex);
    Slot* slot = FindSlot(block);
    if (!slot) return block;
    memory = slot->memory;
    bytes = slot->size;
    ReleaseSlot(static_cast<uint32_t>(slot - slots));
  }
  FreeMemory(memory, bytes);
  return nullptr;
}

SIZE_T GlobalSize(HGLOBAL block) {
  std::lock_guard<std::mutex> hold(table_mutex);
  const Slot* slot = FindSlot(block);
  return slot ? slot->size : 0;
}

UINT GlobalFlags(HGLOBAL block) {
  std::lock_guard<std::mutex> hold(table_mutex);
  const Slot* slot = FindSlot(block);
  if (!slot) return GMEM_INVALID_HANDLE;
  UINT flags = slot->locks & GMEM_LOCKCOUNT;
  if (slot->discardable) flags |= GMEM_DISCARDABLE;
  if (!slot->memory) flags |= GMEM_DISCARDED;
  return flags;
}

}  // extern "C"

namespace kvt {

uint64_t LiveGlobalBlocks() {
  std::lock_guard<std::mutex> hold(table_mutex);
  return live_blocks;
}

}  // namespace kvt
