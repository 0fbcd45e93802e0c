#!/usr/bin/env bash
# server-loss.sh <classpath> <native library>
# Starts a private Xvfb with one window of another client on it, runs the
# ServerLoss probe on the real JVM (which kills that server, then starts a new
# one on the same display), and judges what the JVM printed: the probe's own
# checks, its shutdown hook, one line about the lost server, and nothing from
# Xlib's default handlers (which print and exit).
set -uo pipefail
classpath=$1 library=$2
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}" $(cat "$work/restarted.pid" 2>/dev/null); do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

# A display well above those that servers picking the lowest free one take: once
# this server is killed, no other program's server may take its number before the
# probe starts the new one.
xvfb=
for attempt in $(seq 0 49); do
  number=$((300 + ($$ + attempt * 7919) % 600))
  : >"$work/display"
  Xvfb ":$number" -displayfd 3 -screen 0 640x480x24 -nolisten tcp -noreset 3>"$work/display" 2>"$work/xvfb.log" &
  candidate=$!
  for _ in $(seq 100); do
    [ -s "$work/display" ] && break
    kill -0 "$candidate" 2>/dev/null || break
    sleep 0.1
  done
  if [ -s "$work/display" ]; then
    xvfb=$candidate
    pids+=("$xvfb")
    break
  fi
  wait "$candidate" 2>/dev/null
done
[ -n "$xvfb" ] || { echo "server-loss: Xvfb did not start" >&2; cat "$work/xvfb.log" >&2; exit 2; }
export DISPLAY=":$(head -n 1 "$work/display")"
unset WAYLAND_DISPLAY
# A window of another client to list and capture; it ends with its server.
xlogo -geometry 200x150+10+10 >/dev/null 2>&1 &
pids+=($!)

java -Xcheck:jni -Dtolo.backend.library="$library" -cp "$classpath" quorrel.tolofront.x11server.ServerLoss \
  "$xvfb" "$DISPLAY" "$work/restarted.pid" >"$work/out.log" 2>&1 &
java_pid=$!
pids+=("$java_pid")
wait "$java_pid"
status=$?
cat "$work/out.log"

failed=0
fail() { echo "server-loss: $*" >&2; failed=1; }
((status == 0)) || fail "the JVM exited with $status"
grep -q '^shutdown hook ran$' "$work/out.log" || fail "the shutdown hook did not run"
gone=$(grep -c "^X11: the X server $DISPLAY has gone$" "$work/out.log")
((gone == 1)) || fail "$gone lines about the lost server, not one"
grep -E -q 'XIO:|X connection to .* broken' "$work/out.log" && fail "Xlib's default I/O error handler ran"
grep -E -q 'WARNING in native method|FATAL ERROR in native method' "$work/out.log" && fail "JNI check reported problems"
exit "$failed"
