#!/usr/bin/env bash
# The main job without hardware: installs and builds what is missing, then runs the
# Java demo (from the jar that carries its natives) against a virtual 800x480 display
# with its touch panel, RLE32 compression and scrambling on. A few scripted touches
# land on the panel while it runs. Ends with the display's last picture in
# build/demo/display.png and a line saying how many frames the display decoded and
# whether each matched what Java rendered (CRC-32 of the pixels, frame by frame).
#
#   scripts/demo.sh [--seconds N] [--fps N] [--live-view] [--window TITLE] [--unplug-at N]
#     --seconds N    how long the demo streams (default 10; 0 runs until stopped)
#     --fps N        frames per second to aim for (default 30)
#     --live-view    also show the display in a window and let mouse presses touch
#                    it (needs a desktop: DISPLAY); closing the window ends the demo
#     --window TITLE mirror the first X11 window whose title contains TITLE instead of the
#                    Java2D scene; the scripted touches click in that window, and the run
#                    checks that the mirrored picture changed for good after them
#     --unplug-at N  unplug the display N seconds into the run (after the taps, which come
#                    first) and plug it in again 1 s later; the drag waits for the demo to
#                    come back, and the run checks that it said so and that every frame
#                    after the reconnection matched
#   For the tests: --no-build, --build-dir DIR (default build/linux), --dist-dir DIR (the
#   folder with the demo and dist jars; default the build's own dist/), --out DIR
#   (default build/demo), --cache-dir DIR (where the jar unpacks its library; default
#   the per-user cache).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

seconds=10 fps=30 build=$root/build/linux dist= out=$root/build/demo cache= build_it=1 view=() inside=0 window=
unplug_at=
while (($#)); do
  case $1 in
    --seconds) seconds=$2; shift 2 ;;
    --fps) fps=$2; shift 2 ;;
    --live-view) view=(--live-view); shift ;;
    --window) window=$2; shift 2 ;;
    --unplug-at) unplug_at=$2; shift 2 ;;
    --no-build) build_it=0; shift ;;
    --build-dir) build=$(cd "$2" && pwd); shift 2 ;;
    --dist-dir) dist=$(cd "$2" && pwd); shift 2 ;;
    --out) mkdir -p "$2"; out=$(cd "$2" && pwd); shift 2 ;;
    --cache-dir) mkdir -p "$2"; cache=$(cd "$2" && pwd); shift 2 ;;
    --inside) inside=1; shift ;;
    *) echo "demo.sh: unknown option $1" >&2; exit 2 ;;
  esac
done

vusb=$build/virtual_display/virtual-usb-run
ctl=$build/virtual_display/virtual-usb-ctl
dist=${dist:-$build/dist}
jar=$dist/tolo_backend-demo-0.1.0.jar
# The panel reports 0..4095 on both axes over the 800x480 picture.
width=800 height=480
device="serial=DEMO0001 width=$width height=$height fw=1.9.0 scramble=1 compress=1 x_max=4095 y_max=4095"

if ((inside)); then
  # Runs as virtual-usb-run's command: the display is on the virtual bus now.
  java_opts=()
  [ -n "$cache" ] && java_opts+=("-Dtolo.backend.cache.dir=$cache")
  demo_opts=()
  [ -n "$window" ] && demo_opts+=(--window "$window")
  java "${java_opts[@]}" -jar "$jar" --seconds "$seconds" --fps "$fps" "${demo_opts[@]}" > >(tee "$out/demo.log") 2>&1 &
  demo=$!
  # Closing the live view or Ctrl-C: the demo closes its devices and says how far it got.
  trap 'kill -TERM "$demo" 2>/dev/null || true' TERM INT

  # Waits until the display has decoded a frame (at most 30 s, or until the demo ends).
  first_frame() {
    for _ in $(seq 300); do
      "$ctl" frame 1 | grep -q ' count=[1-9]' && break
      kill -0 "$demo" 2>/dev/null || break
      sleep 0.1
    done
  }
  # The touches start once the first frame is on the display and end well before the demo does.
  first_frame
  started=$(date +%s.%N)
  # The display's picture once it has stayed the same for half a second (a mirrored window
  # is sent only when it changes).
  crc() { "$ctl" frame 1 | sed -n 's/.* crc32=\([0-9a-f]*\).*/\1/p'; }
  settled() {
    local a b=
    for _ in $(seq 10); do
      a=$(crc); sleep 0.5; b=$(crc)
      [ "$a" = "$b" ] && break
    done
    echo "$b"
  }
  [ -n "$window" ] && before=$(settled)
  gap=$(awk -v s="$seconds" 'BEGIN { g = (s > 0 ? s : 10) / 16; print (g > 1 ? 1 : g) }')
  # Quick taps when the display leaves later on: they are done before it goes.
  [ -n "$unplug_at" ] && gap=$(awk -v g="$gap" 'BEGIN { print (g > 0.2 ? 0.2 : g) }')
  taps=0
  points=("120 120" "400 240" "680 360" "680 120" "120 360")
  # A mirrored window: the middle of its lower half, where a calculator keeps its digits.
  [ -n "$window" ] && points=("360 350" "500 385" "220 420" "360 420" "500 350")
  for point in "${points[@]}"; do
    "$ctl" tap 1 $point >/dev/null
    taps=$((taps + 1))
    sleep "$gap"
  done
  if [ -n "$unplug_at" ]; then
    sleep "$(awk -v s="$started" -v n="$unplug_at" -v now="$(date +%s.%N)" 'BEGIN { d = s + n - now; print (d > 0 ? d : 0) }')"
    "$ctl" unplug 1 >/dev/null
    awk -v s="$started" -v now="$(date +%s.%N)" 'BEGIN { printf "%.1f\n", now - s }' >"$out/unplugged-at"
    sleep 1
    "$ctl" replug 1 >/dev/null
    # The replugged display counts afresh: its first frame says the demo is back.
    first_frame
  fi
  # A drag across the lower half, reported point by point while the finger is down.
  "$ctl" drag 1 200 300 560 300 6 >/dev/null
  taps=$((taps + 1))
  [ -n "$window" ] && echo "$before $(settled)" >"$out/mirror-pictures"

  status=0
  wait "$demo" || status=$?
  while kill -0 "$demo" 2>/dev/null; do
    status=0
    wait "$demo" || status=$?
  done
  wait  # for tee to write the last lines
  "$ctl" png 1 "$out/display.png" >/dev/null || status=1
  echo "$taps" >"$out/touches-injected"
  exit "$status"
fi

if ((build_it)); then
  bash "$root/scripts/install-deps.sh" --linux
  echo "== build: the library, the jars and the virtual display"
  cd "$root"
  [ -f "$build/build.ninja" ] || cmake --preset linux -B "$build" >/dev/null
  cmake --build "$build" --target tolo_dist virtual-usb-run virtual-usb-ctl
fi
for f in "$vusb" "$ctl" "$jar"; do
  [ -e "$f" ] || { echo "demo.sh: $f is missing (build it, or drop --no-build)" >&2; exit 2; }
done

mkdir -p "$out"
rm -f "$out/display.png" "$out/demo.log" "$out/touches-injected" "$out/mirror-pictures" "$out/unplugged-at"
echo "== demo: ${seconds}s at ${fps} fps on a virtual ${width}x${height} display (RLE32, scrambled)${window:+, mirroring \"$window\"}${unplug_at:+, unplugged at ${unplug_at}s for 1 s}"
status=0
"$vusb" "${view[@]}" --device "$device" -- bash "$0" --inside --seconds "$seconds" --fps "$fps" \
  --build-dir "$build" --dist-dir "$dist" --out "$out" ${cache:+--cache-dir "$cache"} ${window:+--window "$window"} \
  ${unplug_at:+--unplug-at "$unplug_at"} || status=$?
demo_status=$status

verdict=$(grep -E '^display decoded [0-9]+ frames' "$out/demo.log" | tail -n 1 || true)
seen=$(sed -n 's/.*touches seen \([0-9]*\).*/\1/p' "$out/demo.log" | tail -n 1)
injected=$(cat "$out/touches-injected" 2>/dev/null || echo 0)
echo "== result"
[ -n "$verdict" ] || { verdict="the demo ended without a verdict"; status=1; }
[ -s "$out/display.png" ] || { echo "no picture: $out/display.png was not written"; status=1; }
if [ "${seen:-0}" != "$injected" ]; then
  echo "touches: $injected injected, ${seen:-0} seen by the demo"
  [ "$seconds" = 0 ] || status=1
else
  echo "touches: $injected injected, all seen by the demo"
fi
if [ -n "$window" ]; then
  # A tap that clicked leaves the window changed after the pointer has gone again.
  read -r before after <"$out/mirror-pictures" 2>/dev/null || before= after=
  if [ -n "$before" ] && [ -n "$after" ] && [ "$before" != "$after" ]; then
    echo "mirror: the window's picture changed after the taps (crc32 $before -> $after)"
  else
    echo "mirror: the window's picture did not change after the taps"
    status=1
  fi
fi
if [ -n "$unplug_at" ]; then
  # The demo must have said both, every frame after the reconnection must have matched,
  # and the demo must have ended well.
  back=$(sed -n 's/^display .* reconnected after \([0-9.]*\) s.*/\1/p' "$out/demo.log" | tail -n 1)
  after=$(sed -n 's/^after the last reconnection the display decoded \([0-9]*\) frames: all \([0-9]*\) matched.*/\1 \2/p' "$out/demo.log")
  read -r decoded matched <<<"${after:-x y}"
  if ! grep -q '^display .* disconnected; waiting for it$' "$out/demo.log"; then
    echo "unplug: the demo did not say that the display disconnected"
    status=1
  elif [ -z "$back" ]; then
    echo "unplug: the demo did not say that the display reconnected"
    status=1
  elif [ "$decoded" != "$matched" ] || [ "${decoded:-0}" = 0 ]; then
    echo "unplug: not every frame after the reconnection matched ($(grep '^after the last reconnection' "$out/demo.log" || echo none))"
    status=1
  elif [ "$demo_status" != 0 ]; then
    echo "unplug: the demo came back but exited $demo_status"
    status=1
  else
    echo "unplug: unplugged at $(cat "$out/unplugged-at") s, back 1 s later; the demo said disconnected, reconnected after $back s and exited 0; all $matched frames after the reconnection matched what Java rendered"
  fi
fi
echo "$verdict; the last one is in ${out#"$root"/}/display.png"
exit "$status"
