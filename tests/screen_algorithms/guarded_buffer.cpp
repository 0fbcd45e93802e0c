#include "guarded_buffer.h"

#include <cstdio>
#include <cstdlib>

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace {

size_t page_size() {
#if defined(_WIN32)
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  return info.dwPageSize;
#else
  return static_cast<size_t>(sysconf(_SC_PAGESIZE));
#endif
}

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "GuardedBuffer: %s failed\n", what);
  std::abort();
}

}  // namespace

GuardedBuffer::GuardedBuffer(size_t size) : size_(size) {
  const size_t page = page_size();
  const size_t body = (size + page - 1) / page * page;
  mapped_ = body + page;
#if defined(_WIN32)
  base_ = VirtualAlloc(nullptr, mapped_, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  if (base_ == nullptr) {
    fail("VirtualAlloc");
  }
  DWORD old = 0;
  if (!VirtualProtect(static_cast<uint8_t*>(base_) + body, page, PAGE_NOACCESS, &old)) {
    fail("VirtualProtect");
  }
#else
  base_ = mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (base_ == MAP_FAILED) {
    fail("mmap");
  }
  if (mprotect(static_cast<uint8_t*>(base_) + body, page, PROT_NONE) != 0) {
    fail("mprotect");
  }
#endif
  data_ = static_cast<uint8_t*>(base_) + body - size;
}

GuardedBuffer::~GuardedBuffer() {
#if defined(_WIN32)
  VirtualFree(base_, 0, MEM_RELEASE);
#else
  munmap(base_, mapped_);
#endif
}
