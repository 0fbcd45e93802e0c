// The table of live native handles: what it refuses, how slots come back, and
// calls that overlap a close.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "native_handles.h"

namespace {

struct Record {
  int calls = 0;
};

// The record of a leased handle, or null: the lease ends with the statement.
Record* leased(int64_t handle, HandleType type) { return HandleLease(handle, type).get<Record>(); }

TEST(NativeHandles, RefusesEverythingButALiveHandleOfItsType) {
  Record record;
  const int64_t handle = register_handle(HandleType::display, &record);
  ASSERT_GT(handle, 0);
  EXPECT_EQ(leased(handle, HandleType::display), &record);

  Record other;
  const int64_t other_handle = register_handle(HandleType::touch_panel, &other);
  const int64_t bad[] = {0,
                         -1,
                         1,
                         0x41414141,
                         INT64_MIN,
                         INT64_MAX,
                         static_cast<int64_t>(reinterpret_cast<intptr_t>(&record)),
                         handle + 1,
                         handle ^ (int64_t{1} << 24),
                         handle ^ (int64_t{1} << 62),
                         other_handle};
  for (const int64_t h : bad) {
    const HandleLease lease(h, HandleType::display);
    EXPECT_FALSE(lease.found()) << std::hex << h;
    EXPECT_EQ(lease.get<Record>(), nullptr);
    EXPECT_EQ(close_handle(h, HandleType::display), nullptr) << std::hex << h;
  }
  EXPECT_EQ(leased(handle, HandleType::touch_panel), nullptr) << "a display is not a panel";
  EXPECT_EQ(close_handle(handle, HandleType::touch_panel), nullptr);

  EXPECT_EQ(close_handle(handle, HandleType::display), &record);
  EXPECT_EQ(close_handle(handle, HandleType::display), nullptr) << "closed twice";
  EXPECT_FALSE(HandleLease(handle, HandleType::display).found());
  EXPECT_EQ(close_handle(other_handle, HandleType::touch_panel), &other);
}

TEST(NativeHandles, AFreedSlotComesBackUnderANewHandle) {
  Record record;
  std::vector<int64_t> closed;
  for (int i = 0; i < 3 * kHandleSlots; ++i) {
    const int64_t handle = register_handle(HandleType::capture, &record);
    ASSERT_NE(handle, 0);
    for (const int64_t old : closed) {
      ASSERT_NE(old, handle);
    }
    ASSERT_EQ(close_handle(handle, HandleType::capture), &record);
    if (i % kHandleSlots == 0) {
      closed.push_back(handle);
    }
  }
  for (const int64_t old : closed) {
    EXPECT_FALSE(HandleLease(old, HandleType::capture).found());
  }
}

TEST(NativeHandles, AFullTableRefusesToRegisterUntilASlotIsFreed) {
  Record record;
  std::vector<int64_t> handles;
  for (int64_t h = 0; (h = register_handle(HandleType::touch_target, &record)) != 0;) {
    handles.push_back(h);
  }
  EXPECT_EQ(handles.size(), static_cast<size_t>(kHandleSlots));
  EXPECT_EQ(close_handle(handles.back(), HandleType::touch_target), &record);
  handles.pop_back();
  const int64_t again = register_handle(HandleType::touch_target, &record);
  EXPECT_NE(again, 0);
  handles.push_back(again);
  for (const int64_t h : handles) {
    EXPECT_EQ(close_handle(h, HandleType::touch_target), &record);
  }
}

// A close waits for the call in flight; a call queued behind it finds the
// handle closed and never sees the record.
TEST(NativeHandles, CloseWaitsForTheCallInFlightAndQueuedCallsFindItClosed) {
  Record record;
  const int64_t handle = register_handle(HandleType::display, &record);
  std::atomic<bool> in_flight{false};
  std::atomic<bool> release{false};
  std::atomic<bool> closed{false};
  Record* queued_saw = &record;

  std::thread first([&] {
    const HandleLease lease(handle, HandleType::display);
    in_flight = true;
    while (!release) std::this_thread::yield();
    ++lease.get<Record>()->calls;
  });
  while (!in_flight) std::this_thread::yield();
  std::thread queued([&] { queued_saw = leased(handle, HandleType::display); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::thread closer([&] {
    EXPECT_EQ(close_handle(handle, HandleType::display), &record);
    closed = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(closed) << "the close went ahead of the call in flight";
  release = true;
  first.join();
  closer.join();
  queued.join();
  EXPECT_EQ(record.calls, 1);
  EXPECT_EQ(queued_saw, nullptr);
}

// Many threads calling on one handle while another closes it: calls run one at
// a time, none sees the record after the close took it, and it is given back once.
TEST(NativeHandles, CallsRacingACloseNeverSeeTheRecordAfterIt) {
  for (int round = 0; round < 50; ++round) {
    auto* record = new Record;
    const int64_t handle = register_handle(HandleType::touch_panel, record);
    std::atomic<int> inside{0};
    std::atomic<bool> overlap{false};
    std::vector<std::thread> callers;
    for (int t = 0; t < 4; ++t) {
      callers.emplace_back([&] {
        for (;;) {
          const HandleLease lease(handle, HandleType::touch_panel);
          Record* r = lease.get<Record>();
          if (r == nullptr) return;
          if (inside.fetch_add(1) != 0) overlap = true;
          ++r->calls;
          inside.fetch_sub(1);
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200 * (round % 5)));
    Record* taken = static_cast<Record*>(close_handle(handle, HandleType::touch_panel));
    ASSERT_EQ(taken, record);
    delete taken;  // any later use by a caller is a use after free (the sanitizer build sees it)
    for (std::thread& t : callers) t.join();
    EXPECT_FALSE(overlap) << "two calls ran at once on one handle";
  }
}

}  // namespace
