// The code paths a test can force by masking the cached CPU flags: each path
// sets the flags of its instruction sets and clears those above it.
#pragma once

#include <ostream>
#include <string>

enum class CpuPath { Scalar, Sse2, Ssse3, Avx2 };

inline constexpr CpuPath kCpuPaths[] = {CpuPath::Scalar, CpuPath::Sse2, CpuPath::Ssse3, CpuPath::Avx2};

const char* name_of(CpuPath path);
inline void PrintTo(CpuPath path, std::ostream* os) { *os << name_of(path); }
// Whether this processor can run the path.
bool cpu_path_available(CpuPath path);

// Masks the flags for one path and puts back what it found.
class CpuPathGuard {
 public:
  explicit CpuPathGuard(CpuPath path);
  ~CpuPathGuard();
  CpuPathGuard(const CpuPathGuard&) = delete;
  CpuPathGuard& operator=(const CpuPathGuard&) = delete;

 private:
  int saved_sse2_;
  int saved_ssse3_;
  int saved_avx2_;
};
