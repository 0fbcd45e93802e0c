#!/usr/bin/env bash
# Runs one program on a virtual X server of its own, optionally under a window
# manager, and stops both afterwards.
#
#   run-under-xvfb.sh [--wm openbox|none] PROGRAM [arguments...]
#
# The server picks a free display number itself (-displayfd), so tests run in
# parallel. With a window manager the program starts once the manager has set
# its _NET_SUPPORTING_WM_CHECK hint on the root window.
set -euo pipefail

wm=none
if [ "${1:-}" = "--wm" ]; then
  wm=$2
  shift 2
fi
[ $# -ge 1 ] || { echo "run-under-xvfb: no program" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/tolo-xvfb.XXXXXX")
xvfb_pid=""
wm_pid=""
cleanup() {
  local status=$?
  trap - EXIT INT TERM HUP
  [ -n "$wm_pid" ] && { kill "$wm_pid" 2>/dev/null || true; wait "$wm_pid" 2>/dev/null || true; }
  [ -n "$xvfb_pid" ] && { kill "$xvfb_pid" 2>/dev/null || true; wait "$xvfb_pid" 2>/dev/null || true; }
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -noreset \
  3>"$work/display" </dev/null >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
for _ in $(seq 100); do
  [ -s "$work/display" ] && break
  sleep 0.1
done
[ -s "$work/display" ] || { echo "run-under-xvfb: Xvfb did not start" >&2; cat "$work/xvfb.log" >&2; exit 2; }
export DISPLAY=":$(head -n1 "$work/display")"

case "$wm" in
  none) ;;
  openbox)
    openbox --sm-disable --config-file /dev/null </dev/null >"$work/wm.log" 2>&1 &
    wm_pid=$!
    for _ in $(seq 100); do
      xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id" && break
      sleep 0.1
    done
    xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id" ||
      { echo "run-under-xvfb: openbox did not start" >&2; cat "$work/wm.log" >&2; exit 2; }
    ;;
  *) echo "run-under-xvfb: unknown window manager $wm" >&2; exit 2 ;;
esac

"$@"
