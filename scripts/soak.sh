#!/usr/bin/env bash
# scripts/soak.sh [--cycles N] [--frames N] [--rss-growth-kb N] [--no-asan]
#                 [--linux-dir DIR] [--asan-dir DIR]
#
# Long use against the virtual devices, through the shipped library's natives:
# N open/close cycles of a display and of a touch panel (default 10,000) and
# N frames on one display (default 100,000), run twice:
#   - build/linux (preset linux; --linux-dir: another tree of that preset):
#     resident memory must stay flat. Each loop reports its RSS at ten
#     checkpoints; from the first on it may not rise by more than
#     --rss-growth-kb (default 2048).
#   - build/linux-asan (preset linux-asan; --asan-dir): AddressSanitizer and
#     UBSan must stay silent, and LeakSanitizer, run at exit, must find no leak.
# About 3 + 6 minutes; scripts/test.sh runs the same program briefly.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

cycles=10000
frames=100000
growth_limit=2048
asan=1
linux_dir=build/linux
asan_dir=build/linux-asan
while (($#)); do
  case $1 in
    --cycles) cycles=$2; shift 2 ;;
    --frames) frames=$2; shift 2 ;;
    --rss-growth-kb) growth_limit=$2; shift 2 ;;
    --no-asan) asan=0; shift ;;
    --linux-dir) linux_dir=$2; shift 2 ;;
    --asan-dir) asan_dir=$2; shift 2 ;;
    -h|--help) sed -n '2,15p' "$0"; exit 0 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done

export TOLO_SOAK_DISPLAY_CYCLES=$cycles TOLO_SOAK_PANEL_CYCLES=$cycles TOLO_SOAK_FRAMES=$frames
mkdir -p build/soak

# The RSS checkpoints of one run: every loop's growth from its first checkpoint.
judge_memory() {
  awk -v limit="$growth_limit" '
    { sub(/^[0-9]+: /, "") }  # ctest -V puts the test number in front
    /^soak / {
      split($4, kv, "="); rss = kv[2] + 0; loop = $2
      if (!(loop in first)) { first[loop] = rss; peak[loop] = rss; order[++n] = loop }
      if (rss > peak[loop]) peak[loop] = rss
      last[loop] = rss
    }
    END {
      bad = 0
      for (i = 1; i <= n; i++) {
        l = order[i]; g = peak[l] - first[l]
        printf "%-15s rss %6d kB at the first checkpoint, %6d kB at the end, peak growth %5d kB (limit %d)\n", l, first[l], last[l], g, limit
        if (g > limit) bad = 1
      }
      if (n == 0) { print "no checkpoints reported"; bad = 1 }
      exit bad
    }' "$1"
}

run_soak() {  # <preset> <build dir> <log>
  local preset=$1 dir=$2 log=$3
  cmake --preset "$preset" -B "$dir" >/dev/null
  cmake --build "$dir" --target soak_test
  echo "== soak: $preset in $dir, $cycles cycles, $frames frames"
  local start=$SECONDS
  # ctest starts it exactly as the test run does (preload, sanitizer options).
  ctest --test-dir "$dir" -R '^soak_test$' --output-on-failure --timeout 7200 -V >"$log" 2>&1 || {
    tail -40 "$log" >&2
    echo "FAILED: soak in $preset (log $log)" >&2
    return 1
  }
  echo "   $((SECONDS - start)) s"
}

status=0
run_soak linux "$linux_dir" build/soak/linux.log || status=1
if ((status == 0)); then
  judge_memory build/soak/linux.log || { echo "FAILED: resident memory grew" >&2; status=1; }
fi
if ((asan)); then
  if run_soak linux-asan "$asan_dir" build/soak/linux-asan.log; then
    echo "linux-asan: no sanitizer finding, no leak"
  else
    status=1
  fi
fi
exit "$status"
