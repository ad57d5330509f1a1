#!/usr/bin/env bash
# Starts one snmpsim process with one UDP endpoint per simulated UPS and measures, in the same
# run, the agent's SNMP source in both poll modes (identification pass, poll passes; each mode in
# its own process, so each has its own peak RSS) and a plain reference client reading the same
# workload packed and per object. Then one UPS behind an added 40 ms round trip (a delaying relay
# on loopback), one poll in each mode. At 200 targets (DEMO_TARGETS) also the window at work: every
# UPS behind a relay adding 300 ms to the round trip, then 10 % of the UPSes silent, and, at every
# count, one io thread (the event loop's longest stall). Usage: bench/snmp_bench.sh [TARGETS...] (default 200
# 1000). BUILD_DIR selects the build (default build/release); BASELINE_DIR a second build to run
# beside it (bench/build_baseline.sh); AGENT_WRAPPER prefixes the agent run (a profiler). The
# agent runs with MALLOC_ARENA_MAX=2, as the systemd unit runs it.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build/release}
BENCH="$BUILD_DIR/bench/snmp_bench"
REFERENCE="$BUILD_DIR/bench/snmp_reference"
for b in "$BENCH" "$REFERENCE"; do
  [ -x "$b" ] || { echo "missing $b: cmake --build --preset release --target snmp_bench snmp_reference" >&2; exit 1; }
done
BASELINE_BENCH=${BASELINE_DIR:+$BASELINE_DIR/bench/snmp_bench}
DEMO_TARGETS=${DEMO_TARGETS:-200}
export MALLOC_ARENA_MAX=2
COUNTS=("$@")
[ ${#COUNTS[@]} -gt 0 ] || COUNTS=(200 1000)

work=$(mktemp -d /tmp/ampvigil-snmp-bench-XXXXXX)
chmod 755 "$work"
sim_pid=""
cleanup() {
  if [ -n "$sim_pid" ]; then kill "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

profile=tests/fixtures/snmp/ups-online.snmprec
for n in "${COUNTS[@]}"; do
  data="$work/data-$n"; cache="$work/cache-$n"
  mkdir -p "$data/public" "$cache"; chmod -R a+rX "$data"; chmod 777 "$cache"
  base=$(( 20000 + (RANDOM % 20000) ))
  args=()
  for ((i = 0; i < n; i++)); do
    # One profile per endpoint: its own sysName and one active alarm (so the walk has a row).
    { grep -v '^1.3.6.1.2.1.1.5.0|' "$profile" | grep -v '^1.3.6.1.2.1.33.1.6.1.0|'
      echo "1.3.6.1.2.1.1.5.0|4|ups-bench-$i"
      echo "1.3.6.1.2.1.33.1.6.1.0|66|1"
      echo "1.3.6.1.2.1.33.1.6.2.1.2.1|6|1.3.6.1.2.1.33.1.6.3.8"
    } | sort -t'|' -k1,1V > "$data/public/1.3.6.1.6.1.1.$i.snmprec"
    args+=("--agent-udpv4-endpoint=127.0.0.1:$((base + i))")
  done
  user_args=()
  if [ "$(id -u)" -eq 0 ]; then user_args=(--process-user=nobody --process-group=nogroup); fi
  snmpsimd --v2c-arch --data-dir="$data" --cache-dir="$cache" --logging-method=null "${user_args[@]}" "${args[@]}" \
    >"$work/sim-$n.log" 2>&1 &
  sim_pid=$!
  last=$((base + n - 1))
  for ((t = 0; t < 300; t++)); do
    if MIBS= snmpget -v2c -c public -t 1 -r 0 "127.0.0.1:$last" 1.3.6.1.2.1.1.5.0 >/dev/null 2>&1; then break; fi
    sleep 1
  done
  echo "== $n targets (snmpsim endpoints 127.0.0.1:$base-$last), load $(cut -d' ' -f1-3 /proc/loadavg)"
  "$REFERENCE" "$base" "$n" packed
  for mode in per_object packed; do
    /usr/bin/time -f "agent   targets=$n $mode process: %e s wall, %U s user, %S s system, max RSS %M KiB" \
      ${AGENT_WRAPPER:-} "$BENCH" "$base" "$n" 2 2 "$mode"
    if [ -n "$BASELINE_BENCH" ]; then
      echo "   before the change:"
      "$BASELINE_BENCH" "$base" "$n" 2 2 "$mode" | sed 's/^agent  /before /'
    fi
    echo "   load $(cut -d' ' -f1-3 /proc/loadavg)"
  done
  "$REFERENCE" "$base" "$n" packed
  "$REFERENCE" "$base" "$n" per_object
  echo "-- one UPS behind a round trip of +40 ms"
  for mode in per_object packed; do "$BENCH" "$base" 1 2 1 "$mode" 20; done
  if [ "$n" -eq "$DEMO_TARGETS" ]; then
    echo "-- $n UPSes behind relays adding 300 ms to the round trip, load $(cut -d' ' -f1-3 /proc/loadavg)"
    for mode in per_object packed; do "$BENCH" "$base" "$n" 2 2 "$mode" 150; done
    echo "-- $n UPSes of which 10 % never answer, load $(cut -d' ' -f1-3 /proc/loadavg)"
    for mode in per_object packed; do "$BENCH" "$base" "$n" 2 2 "$mode" 0 10; done
  fi
  echo "-- $n UPSes on one io thread, load $(cut -d' ' -f1-3 /proc/loadavg)"
  for mode in per_object packed; do "$BENCH" "$base" "$n" 1 2 "$mode"; done
  kill "$sim_pid"; wait "$sim_pid" 2>/dev/null || true; sim_pid=""
done
