#!/usr/bin/env bash
# awt-without-shm.sh <classpath> <native library>
# Runs the AwtAfterLibrary probe in an IPC namespace of its own, under the X
# server in DISPLAY: the server cannot attach the JVM's shared memory, as over
# ssh forwarding or from a container. Exit 77 when no namespace may be made.
set -uo pipefail
classpath=$1 library=$2
if unshare -i true 2>/dev/null; then
  isolate=(unshare -i)
elif unshare -r -i true 2>/dev/null; then
  isolate=(unshare -r -i)
else
  echo "awt-without-shm: this machine refuses a new IPC namespace (unshare -i); not run"
  exit 77
fi
log=$(mktemp)
trap 'rm -f "$log"' EXIT
"${isolate[@]}" java -Xcheck:jni -Djava.awt.headless=false -Dtolo.backend.library="$library" -cp "$classpath" \
  quorrel.tolofront.x11server.AwtAfterLibrary >"$log" 2>&1
status=$?
cat "$log"
failed=0
fail() { echo "awt-without-shm: $*" >&2; failed=1; }
((status == 0)) || fail "the JVM exited with $status"
said=$(grep -c '^capture: no usable MIT-SHM on this X server; fetching frames with XGetImage$' "$log")
((said == 1)) || fail "the fallback to XGetImage was said $said times, not once"
grep -E -q 'WARNING in native method|FATAL ERROR in native method' "$log" && fail "JNI check reported problems"
exit "$failed"
