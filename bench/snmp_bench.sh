#!/usr/bin/env bash
# Starts one snmpsim process with one UDP endpoint per simulated UPS and measures, in the same
# run, the agent's SNMP source in both poll modes (identification pass, poll passes; each mode in
# its own process, so each has its own peak RSS) and a plain reference client reading the same
# workload packed and per object. Then one UPS behind an added 40 ms round trip (a delaying relay
# on loopback), one poll in each mode. The agent passes run again over the same number of UPSes
# that all speak APC's PowerNet-MIB instead of the UPS-MIB, to compare the two profiles. At 200
# targets (DEMO_TARGETS) also the window at work: every UPS behind a relay adding 300 ms to the
# round trip, then 10 % of the UPSes silent, and, at every count, one io thread (the event loop's
# longest stall). Usage: bench/snmp_bench.sh [TARGETS...] (default 200 1000).
# BUILD_DIR selects the build (default build/release); BASELINE_DIR a second build to run beside
# it (bench/build_baseline.sh); AGENT_WRAPPER prefixes the agent run (a profiler). The agent runs
# with MALLOC_ARENA_MAX=1, as the systemd unit runs it.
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
export MALLOC_ARENA_MAX=1
COUNTS=("$@")
[ ${#COUNTS[@]} -gt 0 ] || COUNTS=(200 1000)

. bench/snmpsim_fleet.sh
fleet_workdir ampvigil-snmp-bench

# Every UPS of a pass speaks one MIB: the standard UPS-MIB, then APC's PowerNet-MIB.
for n in "${COUNTS[@]}"; do
  for mib in ups-mib apc; do
    profile=tests/fixtures/snmp/ups-online.snmprec
    [ "$mib" = apc ] && profile=tests/fixtures/snmp/apc-online.snmprec
    fleet_start "$work" "$n" "$profile" endpoint
    base=$FLEET_BASE
    echo "== $n targets, $mib (snmpsim endpoints 127.0.0.1:$base-$FLEET_LAST), load $(cut -d' ' -f1-3 /proc/loadavg)"
    if [ "$mib" = ups-mib ]; then "$REFERENCE" "$base" "$n" packed; fi
    for mode in per_object packed; do
      /usr/bin/time -f "agent   targets=$n $mib $mode process: %e s wall, %U s user, %S s system, max RSS %M KiB" \
        ${AGENT_WRAPPER:-} "$BENCH" "$base" "$n" 2 2 "$mode"
      if [ -n "$BASELINE_BENCH" ]; then
        echo "   before the change:"
        "$BASELINE_BENCH" "$base" "$n" 2 2 "$mode" | sed 's/^agent  /before /'
      fi
      echo "   load $(cut -d' ' -f1-3 /proc/loadavg)"
    done
    if [ "$mib" = ups-mib ]; then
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
    fi
    fleet_stop
  done
done
