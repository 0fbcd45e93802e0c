// A buffer whose last byte sits just before a no-access page, so reading or
// writing one byte past the end faults instead of passing silently.
#pragma once

#include <cstddef>
#include <cstdint>

class GuardedBuffer {
 public:
  explicit GuardedBuffer(size_t size);
  ~GuardedBuffer();
  GuardedBuffer(const GuardedBuffer&) = delete;
  GuardedBuffer& operator=(const GuardedBuffer&) = delete;

  uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  // The last `size` bytes before the guard: any shorter buffer ends at the guard too.
  uint8_t* tail(size_t size) const { return data_ + size_ - size; }

 private:
  void* base_ = nullptr;
  size_t mapped_ = 0;
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
};
