#!/usr/bin/env bash
# The demo mirroring a third-party X11 application, xcalc (x11-apps), on the virtual
# display: its taps must click xcalc's buttons and the change must come back in the
# mirrored frames. Runs under an X server (scripts/run-under-xvfb.sh); the
# arguments go to scripts/demo.sh.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)

xcalc >/dev/null 2>&1 &
calc=$!
trap 'kill "$calc" 2>/dev/null || true; wait "$calc" 2>/dev/null || true' EXIT
timeout 10 xdotool search --sync --onlyvisible --name '^Calculator$' >/dev/null

bash "$root/scripts/demo.sh" --window Calculator "$@"
