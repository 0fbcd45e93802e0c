#!/usr/bin/env bash
# Runs a command under a private Xvfb (1920x1200, depth 24), with openbox managing
# the windows when --wm is given. Further Xvfb arguments with --xvfb-arg (for
# example "-extension" "Composite"). Stops what it started and exits with the
# command's status. --no-server runs the command with no X server at all (DISPLAY
# and WAYLAND_DISPLAY unset).
#   run-under-xvfb.sh [--wm | --no-server] [--xvfb-arg ARG]... -- command [args...]
set -euo pipefail
wm=0 server=1 xvfb_args=()
while (($#)); do
  case $1 in
    --wm) wm=1; shift ;;
    --no-server) server=0; shift ;;
    --xvfb-arg) xvfb_args+=("$2"); shift 2 ;;
    --) shift; break ;;
    *) break ;;
  esac
done

if ((!server)); then
  unset DISPLAY WAYLAND_DISPLAY
  exec "$@"
fi

work=$(mktemp -d)
pids=()
cleanup() {
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill "${pids[i]}" 2>/dev/null || true
    wait "${pids[i]}" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

# -displayfd: Xvfb picks a free display number and writes it once it accepts clients.
# -noreset: no server reset (refusing connections meanwhile) when the last client goes.
Xvfb -displayfd 3 -screen 0 1920x1200x24 -nolisten tcp -noreset "${xvfb_args[@]}" 3>"$work/display" 2>"$work/xvfb.log" &
pids+=($!)
for _ in $(seq 100); do
  [ -s "$work/display" ] && break
  kill -0 "${pids[0]}" 2>/dev/null || { cat "$work/xvfb.log" >&2; exit 2; }
  sleep 0.1
done
[ -s "$work/display" ] || { echo "run-under-xvfb: Xvfb did not start" >&2; exit 2; }
export DISPLAY=":$(head -n 1 "$work/display")"
unset WAYLAND_DISPLAY

if ((wm)); then
  openbox --sm-disable >"$work/openbox.log" 2>&1 &
  pids+=($!)
  # Managing once it has announced itself on the root window...
  for _ in $(seq 100); do
    xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break
    sleep 0.1
  done
  # ...and once it manages a window for real: one mapped during its start-up can be
  # left unmanaged, so a probe window is mapped until openbox lists it.
  managed=0
  for _ in $(seq 20); do
    xmessage -name tolo-wm-probe probe >/dev/null 2>&1 &
    probe=$!
    for _ in $(seq 20); do
      xprop -root _NET_CLIENT_LIST 2>/dev/null | grep -q 'window id # 0x' && { managed=1; break; }
      sleep 0.1
    done
    kill "$probe" 2>/dev/null || true
    wait "$probe" 2>/dev/null || true
    ((managed)) && break
  done
  ((managed)) || { echo "run-under-xvfb: openbox does not manage windows" >&2; exit 2; }
  # Gone from the list again before the command starts.
  for _ in $(seq 50); do
    xprop -root _NET_CLIENT_LIST 2>/dev/null | grep -q 'window id # 0x' || break
    sleep 0.1
  done
fi

status=0
"$@" || status=$?
if ((status != 0 && wm)) && [ -s "$work/openbox.log" ]; then
  echo "== openbox said:" >&2
  cat "$work/openbox.log" >&2
fi
exit "$status"
