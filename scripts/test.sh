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

echo "== soak: memory, descriptors and threads over 1,000 cycles and 10,000 frames"
bash scripts/soak.sh --cycles 1000 --frames 10000 --no-asan

echo "== windows: build"
cmake --preset windows >/dev/null
cmake --build --preset windows
echo "== windows: tests under Wine"
bash scripts/run-windows-tests.sh

echo "== dist: the jar with both natives, and the demo from it"
# The Linux tree takes in the DLL the windows build has just made.
cmake --build --preset linux --target tolo_dist
ctest --preset linux -L dist

echo "== sanitizers: build (AddressSanitizer, UBSan)"
cmake --preset linux-asan >/dev/null
cmake --build --preset linux-asan
echo "== sanitizers: C++ tests"
ctest --preset linux-asan

echo "== fuzz: each target briefly over its seed corpus"
bash scripts/fuzz.sh --seconds 5
