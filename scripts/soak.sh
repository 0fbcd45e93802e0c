#!/usr/bin/env bash
# scripts/soak.sh [--cycles N] [--frames N] [--unplug-cycles N] [--checkpoints N]
#                 [--rss-growth-kb N] [--cycle-growth-bytes N] [--frame-growth-bytes N]
#                 [--unplug-growth-bytes N] [--no-asan] [--linux-dir DIR] [--asan-dir DIR]
#
# Long use against the virtual devices, through the shipped library's natives:
# N open/close cycles of a display and of a touch panel (default 10,000),
# N frames on one display (default 100,000) and N unplug/replug cycles of a
# display that streams frames while its panel is polled (default 50), run twice:
#   - build/linux (preset linux; --linux-dir: another tree of that preset):
#     resident memory must stay flat. Each loop reports its RSS at --checkpoints
#     points (default 20). Its growth per operation is the median of the slopes
#     between every two checkpoints (one-off steps of the heap do not move it, a
#     leak does): at most --cycle-growth-bytes per cycle (default 32),
#     --frame-growth-bytes per frame (default 8) and --unplug-growth-bytes per
#     unplug cycle (default 16384: the virtual bus itself keeps a record of
#     about 3 kB and umockdev's handler for every display that left, some 7 kB
#     a cycle in all; a display's record and frame buffers, leaked, are some
#     100 kB a cycle). From the first checkpoint on it
#     may not rise by more than --rss-growth-kb in all (default 2048). Each loop
#     also ends with the open file descriptors and threads it began with.
#   - build/linux-asan (preset linux-asan; --asan-dir): AddressSanitizer and
#     UBSan must stay silent, and LeakSanitizer, run at exit, must find no leak.
# About 3 + 6 minutes; scripts/test.sh runs a medium soak of the first kind.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

cycles=10000
frames=100000
growth_limit=2048
checkpoints=20
cycle_growth=32
frame_growth=8
unplug_cycles=50
unplug_growth=16384
asan=1
linux_dir=build/linux
asan_dir=build/linux-asan
while (($#)); do
  case $1 in
    --cycles) cycles=$2; shift 2 ;;
    --frames) frames=$2; shift 2 ;;
    --unplug-cycles) unplug_cycles=$2; shift 2 ;;
    --unplug-growth-bytes) unplug_growth=$2; shift 2 ;;
    --rss-growth-kb) growth_limit=$2; shift 2 ;;
    --checkpoints) checkpoints=$2; shift 2 ;;
    --cycle-growth-bytes) cycle_growth=$2; shift 2 ;;
    --frame-growth-bytes) frame_growth=$2; shift 2 ;;
    --no-asan) asan=0; shift ;;
    --linux-dir) linux_dir=$2; shift 2 ;;
    --asan-dir) asan_dir=$2; shift 2 ;;
    -h|--help) sed -n '2,27p' "$0"; exit 0 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done

export TOLO_SOAK_DISPLAY_CYCLES=$cycles TOLO_SOAK_PANEL_CYCLES=$cycles TOLO_SOAK_FRAMES=$frames
export TOLO_SOAK_UNPLUG_CYCLES=$unplug_cycles
export TOLO_SOAK_CHECKPOINTS=$checkpoints
mkdir -p build/soak

# The checkpoints of one run: every loop's growth per operation (the median of
# the slopes between every two checkpoints), its growth from the first
# checkpoint, and its descriptors and threads at the start and the end.
judge_memory() {
  awk -v limit="$growth_limit" -v per_cycle="$cycle_growth" -v per_frame="$frame_growth" \
      -v per_unplug="$unplug_growth" '
    { sub(/^[0-9]+: /, "") }  # ctest -V puts the test number in front
    /^soak [a-z_]+ [0-9]+ rss_kb=/ {
      split($4, kv, "="); rss = kv[2] + 0; loop = $2
      if (!(loop in points)) { points[loop] = 0; first[loop] = rss; peak[loop] = rss; order[++n] = loop }
      k = ++points[loop]; x[loop, k] = $3 + 0; y[loop, k] = rss
      if (rss > peak[loop]) peak[loop] = rss
      last[loop] = rss
    }
    /^soak [a-z_]+ fds / { fds[$2] = $4 " -> " $5; threads[$2] = $7 " -> " $8 }
    /^soak [a-z_]+ back in / { sub(/^soak [a-z_]+ /, ""); print "unplug_cycles:  " $0 }
    END {
      bad = 0
      for (i = 1; i <= n; i++) {
        l = order[i]; m = 0
        for (a = 1; a <= points[l]; a++)
          for (b = a + 1; b <= points[l]; b++)
            if (x[l, b] > x[l, a]) s[++m] = (y[l, b] - y[l, a]) * 1024 / (x[l, b] - x[l, a])
        for (a = 2; a <= m; a++) { v = s[a]; for (b = a - 1; b >= 1 && s[b] > v; b--) s[b + 1] = s[b]; s[b + 1] = v }
        slope = m == 0 ? 0 : (m % 2 ? s[(m + 1) / 2] : (s[m / 2] + s[m / 2 + 1]) / 2)
        per = l ~ /frames/ ? per_frame : (l ~ /unplug/ ? per_unplug : per_cycle)
        unit = l ~ /frames/ ? "frame" : "cycle"
        g = peak[l] - first[l]
        printf "%-15s %7.1f B per %s (limit %d), rss %6d kB at the first checkpoint, %6d kB at the end, peak growth %5d kB (limit %d); fds %s, threads %s\n", l, slope, unit, per, first[l], last[l], g, limit, fds[l], threads[l]
        if (m == 0 || slope > per || g > limit) bad = 1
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
