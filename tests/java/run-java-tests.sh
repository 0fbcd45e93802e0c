#!/usr/bin/env bash
# run-java-tests.sh <virtual-usb-run> <junit console jar> <classpath> <native library>
# Runs the JUnit tests on the real JVM with -Xcheck:jni under the virtual USB
# devices; fails when a test fails or the JVM reports any JNI warning.
set -uo pipefail
vusb_run=$1 junit=$2 classpath=$3 library=$4
log=$(mktemp)
trap 'rm -f "$log"' EXIT

"$vusb_run" -- java -Xcheck:jni -Dtolo.backend.library="$library" \
    -jar "$junit" --disable-banner --disable-ansi-colors --details=tree --fail-if-no-tests \
    --class-path "$classpath" --scan-class-path "${classpath%%:*}" 2>&1 | tee "$log"
status=${PIPESTATUS[0]}

if grep -E -q 'WARNING in native method|JNI local refs|FATAL ERROR in native method' "$log"; then
  echo "JNI check reported problems:" >&2
  grep -E 'WARNING in native method|JNI local refs|FATAL ERROR in native method' "$log" >&2
  exit 1
fi
exit "$status"
