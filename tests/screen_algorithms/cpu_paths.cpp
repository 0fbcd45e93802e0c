#include "cpu_paths.h"

#include "fast_convert.h"

const char* name_of(CpuPath path) {
  switch (path) {
    case CpuPath::Scalar:
      return "Scalar";
    case CpuPath::Sse2:
      return "Sse2";
    case CpuPath::Ssse3:
      return "Ssse3";
    case CpuPath::Avx2:
      return "Avx2";
  }
  return "Unknown";
}

bool cpu_path_available(CpuPath path) {
  switch (path) {
    case CpuPath::Scalar:
      return true;
    case CpuPath::Sse2:
      return cpu_has_sse2() != 0;
    case CpuPath::Ssse3:
      return cpu_has_sse2() != 0 && cpu_has_ssse3() != 0;
    case CpuPath::Avx2:
      return cpu_has_sse2() != 0 && cpu_has_ssse3() != 0 && cpu_has_avx2() != 0;
  }
  return false;
}

CpuPathGuard::CpuPathGuard(CpuPath path)
    : saved_sse2_(exchange_cpu_supports_sse2_for_testing(path != CpuPath::Scalar ? 1 : 0)),
      saved_ssse3_(
          exchange_cpu_supports_ssse3_for_testing(path == CpuPath::Ssse3 || path == CpuPath::Avx2 ? 1 : 0)),
      saved_avx2_(exchange_cpu_supports_avx2_for_testing(path == CpuPath::Avx2 ? 1 : 0)) {}

CpuPathGuard::~CpuPathGuard() {
  exchange_cpu_supports_sse2_for_testing(saved_sse2_);
  exchange_cpu_supports_ssse3_for_testing(saved_ssse3_);
  exchange_cpu_supports_avx2_for_testing(saved_avx2_);
}
