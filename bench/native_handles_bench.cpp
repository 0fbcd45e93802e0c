// The price of looking up a native handle once per call: a lease on a live
// handle (table lock, call lock, release), from one thread and from several
// threads on handles of their own, against the bare pointer it replaced.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "native_handles.h"

namespace {

int records[64];

void BM_BarePointer(benchmark::State& state) {
  const auto handle = static_cast<int64_t>(reinterpret_cast<intptr_t>(&records[0]));
  for (auto _ : state) {
    int* record = reinterpret_cast<int*>(static_cast<intptr_t>(handle));
    benchmark::DoNotOptimize(record);
  }
}
BENCHMARK(BM_BarePointer);

void BM_LeaseLiveHandle(benchmark::State& state) {
  static int64_t handles[64];
  const int index = state.thread_index();
  if (handles[index] == 0) {
    handles[index] = register_handle(HandleType::display, &records[index]);
  }
  const int64_t handle = handles[index];
  for (auto _ : state) {
    const HandleLease lease(handle, HandleType::display);
    benchmark::DoNotOptimize(lease.get<int>());
  }
}
BENCHMARK(BM_LeaseLiveHandle)->Threads(1)->Threads(2)->Threads(4);

void BM_LeaseRefusedHandle(benchmark::State& state) {
  for (auto _ : state) {
    const HandleLease lease(0x41414141, HandleType::display);
    benchmark::DoNotOptimize(lease.found());
  }
}
BENCHMARK(BM_LeaseRefusedHandle);

// Opening and closing: a slot search under the table lock and a close that
// takes the call lock.
void BM_RegisterAndClose(benchmark::State& state) {
  for (auto _ : state) {
    const int64_t handle = register_handle(HandleType::touch_target, &records[63]);
    benchmark::DoNotOptimize(close_handle(handle, HandleType::touch_target));
  }
}
BENCHMARK(BM_RegisterAndClose);

}  // namespace

BENCHMARK_MAIN();
