#!/usr/bin/env bash
# scripts/fuzz.sh [--seconds N] [--merge] [target...]
#
# Builds the libFuzzer targets (preset fuzz: clang, ASan, UBSan) and runs each
# for N seconds (default 60) over its seed corpus fuzz/corpus/<target>/. New
# inputs go to build/fuzz/corpus/<target>/, outside the repository; a crash,
# leak, timeout or broken property stops that target and its input lands in
# build/fuzz/findings/<target>/. --merge folds the new inputs that add coverage
# back into the seed corpus (for a maintainer to commit). Every target runs
# under umockdev's preload: two of them drive the virtual display and panel.
# Ends with one line per target: seconds and executions. Non-zero on any finding.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

seconds=60
merge=0
targets=()
while (($#)); do
  case $1 in
    --seconds) seconds=$2; shift 2 ;;
    --merge) merge=1; shift ;;
    -h|--help) sed -n '2,12p' "$0"; exit 0 ;;
    *) targets+=("$1"); shift ;;
  esac
done
if ((${#targets[@]} == 0)); then
  targets=(rle32_decode rle32_roundtrip scramble device_frame display_answers touch_reports)
fi

echo "== fuzz: build"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz

status=0
summary=()
for target in "${targets[@]}"; do
  program=build/fuzz/fuzz/${target}_fuzzer
  seeds=fuzz/corpus/$target
  corpus=build/fuzz/corpus/$target
  findings=build/fuzz/findings/$target
  log=build/fuzz/logs/$target.log
  mkdir -p "$corpus" "$findings" "$(dirname "$log")"
  echo "== fuzz: $target, $seconds s"
  # -close_fd_mask=3: the library's own lines would flood the log; sanitizer
  # reports and libFuzzer's lines still come through.
  set +e
  LD_PRELOAD=libumockdev-preload.so.0 "$program" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=2048 \
      -close_fd_mask=3 -print_final_stats=1 -artifact_prefix="$findings/" "$corpus" "$seeds" >"$log" 2>&1
  result=$?
  set -e
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  if ((result != 0)); then
    status=1
    echo "FAILED: $target (exit $result); log $log, inputs in $findings:" >&2
    grep -E 'ERROR|check failed|runtime error|SUMMARY|Test unit written' "$log" >&2 || tail -20 "$log" >&2
  elif ((merge)); then
    LD_PRELOAD=libumockdev-preload.so.0 "$program" -merge=1 -close_fd_mask=3 "$seeds" "$corpus" >>"$log" 2>&1
  fi
  summary+=("$(printf '%-18s %5s s  %10s executions  %s' "$target" "$seconds" "${runs:-?}" \
               "$( ((result == 0)) && echo ok || echo FAILED)")")
done

echo "== fuzz: summary"
printf '%s\n' "${summary[@]}"
exit "$status"
