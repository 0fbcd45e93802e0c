#!/usr/bin/env bash
# wine-exec.sh PROGRAM.exe [arguments...]: CTest's emulator for the windows
# preset. Runs one program under Wine in a session of scripts/run-windows-tests.sh
# (its X server and prefix) and refuses to run outside one. The program gets
# TOLO_WINE_TIMEOUT seconds (default 300); its exit status is passed on, and its
# standard output and error come out together once it has ended, without Wine's
# own start-up chatter.
set -uo pipefail
if [ -z "${TOLO_WINE_SESSION:-}" ] || (($# == 0)); then
  echo "wine-exec: run Windows programs through scripts/run-windows-tests.sh [--exec PROGRAM.exe ...]" >&2
  exit 2
fi
# Wine's helper processes inherit the program's standard handles and outlive it: a
# pipe they held would never end, so the output goes through a file.
out=$(mktemp "${TMPDIR:-/tmp}/tolo-wine-exec.XXXXXX")
trap 'rm -f "$out"' EXIT
timeout --kill-after=10 "${TOLO_WINE_TIMEOUT:-300}" "$TOLO_WINE" "$@" </dev/null >"$out" 2>&1
status=$?
# Lines Wine writes on its own account; crash reports and backtraces stay.
grep -v -E '^(wine: created the configuration directory |wine: configuration in .* has been updated\.$|it looks like wine32 is missing|multiarch needs to be enabled first|execute "dpkg --add-architecture|apt-get install wine32|as root, please execute|MESA-LOADER: |libEGL warning: |[0-9a-f]{4}:fixme:)' "$out"
((status == 124 || status == 137)) && echo "wine-exec: $(basename "$1") did not finish in time and was stopped" >&2
exit "$status"
