// The one process-wide table of the records handed to Java as handles.
//
// A handle packs a slot index, the slot's generation and the record's type, so
// a stale, closed, made-up or wrong-type value is refused without touching any
// memory it might point at. A native holds the record for the length of its
// call (HandleLease): calls on one handle run one at a time, and a close waits
// for the call in flight before it hands the record back for release.
#pragma once

#include <cstdint>

enum class HandleType : uint8_t {
  display = 1,
  touch_panel,
  window_tracker,
  capture,
  touch_target,
};

inline constexpr int kHandleSlots = 4096;

// The handle of a newly opened record (never 0); 0 when the table is full.
// Does not block on calls in flight.
int64_t register_handle(HandleType type, void* record) noexcept;

// Closes a handle: from now on it is refused, a call in flight on it is waited
// for, and calls still waiting for it find it closed. Returns the record for the
// caller to release; null when the handle is not open or not of this type, or
// another thread is closing it.
void* close_handle(int64_t handle, HandleType type) noexcept;

// Holds a handle's record for the length of one native call. Blocks while
// another call on the same handle runs; different handles never wait for each
// other (the table's own lock is held only for the lookup and the release).
class HandleLease {
 public:
  HandleLease(int64_t handle, HandleType type) noexcept;
  ~HandleLease();
  HandleLease(const HandleLease&) = delete;
  HandleLease& operator=(const HandleLease&) = delete;

  // False: not a live handle of this type; the native answers as for handle 0.
  bool found() const noexcept { return slot_ >= 0; }
  // The record; null when the handle was closed while this call waited for it
  // (the native's "not open" answer).
  template <class T>
  T* get() const noexcept {
    return static_cast<T*>(record_);
  }

 private:
  int slot_ = -1;
  void* record_ = nullptr;
};

// Calls visit(record, context) for each open record of the type, under the
// table's lock: visit must be quick, must not use the table, and may read only
// what does not change while the record is open (it may be in a call).
void for_each_open_record(HandleType type, void (*visit)(const void* record, void* context),
                          void* context) noexcept;
