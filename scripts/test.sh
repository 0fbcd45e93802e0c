#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine as needed, builds both presets and runs every test.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

bash scripts/install-deps.sh
bash scripts/build-windows-deps.sh

echo "== linux: build"
cmake --preset linux >/dev/null
cmake --build --preset linux
echo "== linux: tests"
ctest --preset linux

echo "== bench: build only (Release, -O3), so the benchmarks cannot break unseen"
cmake --preset bench >/dev/null
cmake --build --preset bench

echo "== soak: memory, descriptors and threads over 1,000 cycles and 10,000 frames"
# At 1,000 cycles the test process's own heap (the JNI stand-in and umockdev's
# preload share it with the library) moves the display loop's figure by some
# 30 to 65 B per cycle from run to run; a leaked display record is some 100 kB a cycle.
bash scripts/soak.sh --cycles 1000 --frames 10000 --no-asan --cycle-growth-bytes 128

echo "== windows: build"
cmake --preset windows >/dev/null
cmake --build --preset windows
echo "== windows: tests under Wine"
bash scripts/run-windows-tests.sh

echo "== package: build/dist from both builds, and the dist tests on it"
bash scripts/package.sh
TOLO_DIST_DIR=$root/build/dist TOLO_DIST_WINDOWS_LIBRARY=$root/build/windows/tolo_backend-0.1.0.dll \
  ctest --preset linux -L dist

echo "== sanitizers: build (AddressSanitizer, UBSan)"
cmake --preset linux-asan >/dev/null
cmake --build --preset linux-asan
echo "== sanitizers: C++ tests"
ctest --preset linux-asan

echo "== fuzz: each target briefly over its seed corpus"
bash scripts/fuzz.sh --seconds 5
