#!/usr/bin/env bash
# Runs one Windows program under Wine: CTest's emulator for the windows preset.
#
#   scripts/wine-exec.sh PROGRAM.exe [arguments...]
#
# Inside scripts/run-windows-tests.sh it uses that run's X server and prefix.
# Started on its own (by hand, or by a plain `ctest` in the build tree) it goes
# through run-windows-tests.sh, which prepares both around this one program.
# The program runs under a time bound (TOLO_WINE_TIMEOUT, default 300 s) and its
# exit status is passed on. Its standard output and error come out together on
# standard output once it has ended, without Wine's own start-up chatter.
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
if (($# == 0)); then
  echo "usage: wine-exec.sh PROGRAM.exe [arguments...]" >&2
  exit 2
fi

if [ -z "${TOLO_WINE_SESSION:-}" ]; then
  # The build tree is the nearest directory above the program with a CMakeCache.txt.
  dir=$(cd "$(dirname "$1")" && pwd)
  while [ "$dir" != / ] && [ ! -f "$dir/CMakeCache.txt" ]; do dir=$(dirname "$dir"); done
  if [ ! -f "$dir/CMakeCache.txt" ]; then
    echo "wine-exec: $1 is not inside a configured build tree" >&2
    exit 2
  fi
  exec "$here/run-windows-tests.sh" --build-dir "$dir" --exec "$@"
fi

# Lines Wine writes on its own account that say nothing about the program. Crash
# reports ("wine: Unhandled page fault ...", backtraces) are kept.
noise='^(wine: created the configuration directory |wine: configuration in .* has been updated\.$|it looks like wine32 is missing|multiarch needs to be enabled first|execute "dpkg --add-architecture|apt-get install wine32|as root, please execute|MESA-LOADER: |libEGL warning: |[0-9a-f]{4}:fixme:)'

limit="${TOLO_WINE_TIMEOUT:-300}"
# The program's output goes to a file, not a pipe: Wine's helper processes
# (services, the desktop) inherit the program's standard handles and outlive it,
# and a pipe they hold open would never reach end-of-file. Both streams share the
# file so their lines keep their order.
out=$(mktemp "${TMPDIR:-/tmp}/tolo-wine-exec.XXXXXX")
trap 'rm -f "$out"' EXIT
timeout --kill-after=10 "$limit" "$TOLO_WINE" "$@" </dev/null >"$out" 2>&1
status=$?
grep -v -E "$noise" "$out"
if ((status == 124 || status == 137)); then
  echo "wine-exec: $(basename "$1") did not finish within ${limit} s and was stopped" >&2
fi
exit "$status"
