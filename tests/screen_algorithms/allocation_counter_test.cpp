#include "allocation_counter.h"

#include <gtest/gtest.h>

#include <new>

// Guards the no-allocation tests against a counter that never counts (for
// example if the replacement were not linked in on some platform).
TEST(AllocationCounter, CountsOperatorNew) {
  const long before = allocation_count();
  void* p = ::operator new(16);
  EXPECT_EQ(allocation_count(), before + 1);
  ::operator delete(p);
}
