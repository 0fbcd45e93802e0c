#include "native_handles.h"

#include <atomic>
#include <mutex>

namespace {

// Handle layout: slot index in bits 0-15, type in bits 16-23, generation in bits
// 24-54; bit 63 stays clear, so a handle is positive and never 0.
constexpr int kTypeShift = 16;
constexpr int kGenerationShift = 24;
constexpr uint64_t kIndexMask = 0xFFFF;
constexpr uint64_t kTypeMask = 0xFF;
constexpr uint32_t kGenerationLimit = 0x7FFFFFFF;
static_assert(kHandleSlots <= 0x10000);

struct HandleSlot {
  uint32_t generation;  // of the handle last given out from this slot
  HandleType type;      // 0 while the slot is free
  // Set under the table's lock; read without it by a call that has waited for `call`.
  std::atomic<bool> closed;
  uint32_t holders;  // leases and closes that hold the slot
  // Written under both `call` and the table's lock, so either one makes it safe to read.
  void* record;
  std::mutex call;  // one call at a time on the record
};

// Guards every slot field but `call`; never taken while waiting for `call`.
std::mutex table_lock;
HandleSlot slots[kHandleSlots];
// Where the search for a free slot starts: a freed slot comes back as late as possible.
int next_free = 0;

int64_t pack(int index, HandleType type, uint32_t generation) {
  return static_cast<int64_t>(static_cast<uint64_t>(index) | (static_cast<uint64_t>(type) << kTypeShift) |
                              (static_cast<uint64_t>(generation) << kGenerationShift));
}

// The slot of a live, open handle of the type, or -1. Holds the table's lock.
int find_open(int64_t handle, HandleType type) {
  if (handle <= 0) {
    return -1;
  }
  const auto value = static_cast<uint64_t>(handle);
  const uint64_t index = value & kIndexMask;
  if (index >= kHandleSlots || ((value >> kTypeShift) & kTypeMask) != static_cast<uint64_t>(type)) {
    return -1;
  }
  const HandleSlot& slot = slots[index];
  if (slot.type != type || slot.closed || (value >> kGenerationShift) != slot.generation) {
    return -1;
  }
  return static_cast<int>(index);
}

// The last holder of a closed slot frees it.
void release_slot(int index) {
  const std::lock_guard lock(table_lock);
  HandleSlot& slot = slots[index];
  if (--slot.holders == 0 && slot.closed) {
    slot.type = HandleType{};
    slot.closed = false;
    slot.record = nullptr;
  }
}

}  // namespace

int64_t register_handle(HandleType type, void* record) noexcept {
  if (record == nullptr || type == HandleType{}) {
    return 0;
  }
  const std::lock_guard lock(table_lock);
  for (int n = 0; n < kHandleSlots; ++n) {
    const int index = (next_free + n) % kHandleSlots;
    HandleSlot& slot = slots[index];
    if (slot.type != HandleType{}) {
      continue;
    }
    slot.generation = slot.generation % kGenerationLimit + 1;
    slot.type = type;
    slot.closed = false;
    slot.record = record;
    next_free = (index + 1) % kHandleSlots;
    return pack(index, type, slot.generation);
  }
  return 0;
}

void* close_handle(int64_t handle, HandleType type) noexcept {
  int index = -1;
  {
    const std::lock_guard lock(table_lock);
    index = find_open(handle, type);
    if (index < 0) {
      return nullptr;
    }
    slots[index].closed = true;
    ++slots[index].holders;
  }
  HandleSlot& slot = slots[index];
  void* record = nullptr;
  {
    const std::lock_guard call(slot.call);
    const std::lock_guard lock(table_lock);
    record = slot.record;
    slot.record = nullptr;
  }
  release_slot(index);
  return record;
}

HandleLease::HandleLease(int64_t handle, HandleType type) noexcept {
  {
    const std::lock_guard lock(table_lock);
    slot_ = find_open(handle, type);
    if (slot_ < 0) {
      return;
    }
    ++slots[slot_].holders;
  }
  slots[slot_].call.lock();
  // A close that began while this call waited wins: the call gets "not open".
  record_ = slots[slot_].closed ? nullptr : slots[slot_].record;
}

HandleLease::~HandleLease() {
  if (slot_ < 0) {
    return;
  }
  slots[slot_].call.unlock();
  release_slot(slot_);
}

void for_each_open_record(HandleType type, void (*visit)(const void* record, void* context),
                          void* context) noexcept {
  const std::lock_guard lock(table_lock);
  for (const HandleSlot& slot : slots) {
    if (slot.type == type && !slot.closed && slot.record != nullptr) {
      visit(slot.record, context);
    }
  }
}
