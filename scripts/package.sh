#!/usr/bin/env bash
# Makes build/dist/ from the two builds' outputs: the dist jar with the Linux library and the
# Windows DLL (and the self-test), and the demo jar beside it. Neither build tree reaches into
# the other; this step takes what both have built.
#
#   scripts/package.sh [--linux-build DIR] [--windows-build DIR] [--out DIR]
#     defaults build/linux, build/windows, build/dist
# The dist tests then take the folder: TOLO_DIST_DIR=build/dist ctest --preset linux -L dist
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

linux=$root/build/linux windows=$root/build/windows out=$root/build/dist
while (($#)); do
  case $1 in
    --linux-build) linux=$2; shift 2 ;;
    --windows-build) windows=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    *) echo "package.sh: unknown option $1" >&2; exit 2 ;;
  esac
done

version=$(sed -n 's/^project(tolo_backend VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
inputs=("$linux/java/classes" "$linux/java/selftest-classes" "$linux/libtolo_backend.so"
  "$linux/dist/tolo_backend-demo-$version.jar" "$windows/tolo_backend-$version.dll")
for f in "${inputs[@]}"; do
  [ -e "$f" ] || { echo "package.sh: $f is missing (build both presets first)" >&2; exit 2; }
done

mkdir -p "$out"
staging=$(mktemp -d "$out/.staging.XXXXXX")
trap 'rm -rf "$staging" "$staging.manifest"' EXIT
cmake -DJAR_TOOL=jar -DCLASSES="${inputs[0]}" -DSELFTEST_CLASSES="${inputs[1]}" \
  -DLINUX_LIBRARY="${inputs[2]}" -DWINDOWS_LIBRARY="${inputs[4]}" \
  -DSTAGING="$staging" -DVERSION="$version" -DOUTPUT="$out/tolo_backend-$version.jar" \
  -P "$root/java/cmake/make_dist_jar.cmake"
cp "${inputs[3]}" "$out/tolo_backend-demo-$version.jar.part"
mv "$out/tolo_backend-demo-$version.jar.part" "$out/tolo_backend-demo-$version.jar"
echo "package.sh: $out/tolo_backend-$version.jar and tolo_backend-demo-$version.jar"
