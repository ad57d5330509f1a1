#!/usr/bin/env bash
# One poll's time and CPU of the USB source for 1 and 8 emulated UPSes (or the counts given):
# the bench runs under ups_emulator, which answers the hidraw requests in its own process, so the
# figures are the agent side's. An emulated request is a round trip over a local socket; a real UPS
# answers a feature report in one to a few milliseconds of USB control transfer instead.
# Then one poll of 8 UPSes while a ninth hangs (every feature request 5 s): the poll of all waits
# for the hung one's deadline (10 s), while "slowest answered snapshot" shows the other eight.
# Usage: bench/usb_bench.sh [COUNT...]; BUILD_DIR selects the build (default build/release).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build/release}
BENCH="$BUILD_DIR/bench/usb_bench"
EMULATOR="$BUILD_DIR/ups_emulator"
for b in "$BENCH" "$EMULATOR"; do
  [ -x "$b" ] || { echo "missing $b: cmake --build --preset release --target usb_bench ups_emulator" >&2; exit 1; }
done
COUNTS=("$@")
[ ${#COUNTS[@]} -gt 0 ] || COUNTS=(1 8)
for n in "${COUNTS[@]}"; do
  args=()
  for ((i = 0; i < n; i++)); do
    # Alternate the two shapes: feature reports, and input reports the UPS only sends.
    if (( i % 2 == 0 )); then args+=(--ups "line-interactive,serial=B$i,port=$((i + 1))")
    else args+=(--ups "nested,serial=B$i,port=$((i + 1))"); fi
  done
  "$EMULATOR" "${args[@]}" -- "$BENCH" "${POLLS:-200}" </dev/null 2>&1
done
args=()
for ((i = 0; i < 8; i++)); do args+=(--ups "line-interactive,serial=B$i,port=$((i + 1))"); done
args+=(--ups "line-interactive,serial=HUNG,port=9,hang")
echo "8 UPSes and a ninth that hangs:"
HUNG=1 "$EMULATOR" "${args[@]}" -- "$BENCH" 1 </dev/null 2>&1
