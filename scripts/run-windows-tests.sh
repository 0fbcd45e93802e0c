#!/usr/bin/env bash
# Runs the Windows test programs under Wine on a virtual X server.
#
#   scripts/run-windows-tests.sh [--build-dir DIR] [ctest arguments...]
#   scripts/run-windows-tests.sh [--build-dir DIR] --exec PROGRAM.exe [arguments...]
#
# The one Wine runner: it starts a virtual X server and readies the Wine prefix
# (DIR/wine-prefix, default DIR build/windows: made once with wineboot and reused
# while its stamp matches), then runs CTest in DIR, or with --exec one program
# (for example with --gtest_filter). Either way each program runs through
# scripts/wine-exec.sh, CTest's emulator, which works only inside such a session.
# One run at a time per build tree.
#
# Environment: TOLO_WINE_TIMEOUT  seconds one program may run (default 300)
#              TOLO_WINEDEBUG     WINEDEBUG for the programs (default -all)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
arguments=("$@")
build_dir="$root/build/windows"
exec_mode=0
while (($#)); do
  case "$1" in
    --build-dir) build_dir=$(cd "$2" && pwd); shift 2 ;;
    --build-dir=*) build_dir=$(cd "${1#*=}" && pwd); shift ;;
    --exec) exec_mode=1; shift; break ;;
    *) break ;;
  esac
done
if ((exec_mode)) && (($# == 0)); then
  echo "run-windows-tests: --exec needs a program" >&2
  exit 2
fi
[ -f "$build_dir/CMakeCache.txt" ] || { echo "run-windows-tests: $build_dir is not a configured build tree" >&2; exit 2; }

find_tool() {
  local name
  for name in "$@"; do
    if [ -x "$name" ]; then echo "$name"; return 0; fi
    if command -v "$name" >/dev/null 2>&1; then command -v "$name"; return 0; fi
  done
  return 1
}
# Debian keeps the 64-bit loader off PATH; the `wine` wrapper would look for wine32.
wine=$(find_tool /usr/lib/wine/wine64 wine64 wine) || { echo "run-windows-tests: wine64 not found" >&2; exit 2; }
wineserver=$(find_tool /usr/lib/wine/wineserver64 wineserver64 wineserver) || { echo "run-windows-tests: wineserver not found" >&2; exit 2; }
command -v Xvfb >/dev/null || { echo "run-windows-tests: Xvfb not found" >&2; exit 2; }

prefix="$build_dir/wine-prefix"
# Programs of one tree share its prefix and wineserver; a second run waits for the
# first. flock holds the lock for the whole run and keeps its descriptor to itself
# (-o), so nothing this run starts can hold it on.
if [ "${TOLO_WINE_LOCKED:-}" != "$prefix.lock" ]; then
  TOLO_WINE_LOCKED="$prefix.lock" flock -n -o -E 75 "$prefix.lock" bash "$0" "${arguments[@]}" && exit 0
  status=$?
  ((status == 75)) || exit "$status"
  echo "run-windows-tests: waiting for another Wine run in $build_dir" >&2
  exec env TOLO_WINE_LOCKED="$prefix.lock" flock -o "$prefix.lock" bash "$0" "${arguments[@]}"
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/tolo-wine.XXXXXX")
xvfb_pid=""
cleanup() {
  local status=$?
  trap - EXIT INT TERM HUP
  if [ -d "$prefix" ]; then
    WINEPREFIX="$prefix" "$wineserver" -k >/dev/null 2>&1 || true
  fi
  if [ -n "$xvfb_pid" ]; then
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

# A virtual X server on a display number it picks itself (-displayfd), so parallel
# runs on one machine never collide.
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -noreset \
  3>"$work/display" </dev/null >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
for _ in $(seq 100); do
  [ -s "$work/display" ] && break
  kill -0 "$xvfb_pid" 2>/dev/null || break
  sleep 0.1
done
display=$(tr -dc '0-9' <"$work/display" 2>/dev/null || true)
if [ -z "$display" ]; then
  echo "run-windows-tests: Xvfb did not start" >&2
  cat "$work/xvfb.log" >&2
  exit 1
fi

export DISPLAY=":$display"
export WINEPREFIX="$prefix"
export WINELOADER="$wine"
export WINEDEBUG="${TOLO_WINEDEBUG:--all}"
# No Mono or Gecko installer dialogs, no menu entries written to $HOME.
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
export TOLO_WINE_SESSION=1
export TOLO_WINE="$wine"
unset WINEARCH

# Settings of the prefix, part of its stamp: changing them remakes the prefix.
#  - Managed=N: windows are not handed to an X window manager. Xvfb has none, and
#    DestroyWindow of a visible managed window waits 2 s for one.
#  - ShowCrashDialog=0: a crashing program prints its backtrace and ends instead of
#    waiting for someone to close a dialog.
#  - Version win10: the library targets Windows 10 and 11; Wine 8 would report 7.
settings='REGEDIT4

[HKEY_CURRENT_USER\Software\Wine]
"Version"="win10"

[HKEY_CURRENT_USER\Software\Wine\X11 Driver]
"Managed"="N"

[HKEY_CURRENT_USER\Software\Wine\WineDbg]
"ShowCrashDialog"=dword:00000000
'
stamp_text="$("$wine" --version 2>/dev/null) $(printf '%s' "$settings" | cksum)"
stamp="$prefix/.tolo-prefix"
prefix_ok() {
  [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$stamp_text" ] &&
    [ -f "$prefix/system.reg" ] && [ -f "$prefix/user.reg" ] &&
    [ -f "$prefix/drive_c/windows/system32/kernel32.dll" ]
}
if ! prefix_ok; then
  echo "== preparing the Wine prefix $prefix"
  start=$SECONDS
  rm -rf "$prefix"
  log="$build_dir/wine-prefix.log"
  printf '%s' "$settings" >"$work/settings.reg"
  reg_file="Z:$(cd "$work" && pwd)/settings.reg"
  if ! { "$wine" wineboot -i && "$wine" regedit /S "${reg_file//\//\\}" &&
         "$wineserver" -w; } </dev/null >"$log" 2>&1; then
    echo "run-windows-tests: wineboot failed; its output:" >&2
    cat "$log" >&2
    exit 1
  fi
  printf '%s' "$stamp_text" >"$stamp"
  echo "== Wine prefix ready in $((SECONDS - start)) s"
fi

# One wineserver for the whole run instead of one per program.
"$wineserver" -p </dev/null >/dev/null 2>&1

timeout_s="${TOLO_WINE_TIMEOUT:-300}"
set +e
if ((exec_mode)); then
  "$root/scripts/wine-exec.sh" "$@"
else
  # wine-exec.sh bounds each program; CTest's own limit is the backstop.
  ctest --test-dir "$build_dir" --output-on-failure --timeout $((timeout_s + 60)) "$@" </dev/null
fi
status=$?
set -e
exit "$status"
