#!/usr/bin/env bash
# Starts one snmpsim process with one UDP endpoint per simulated UPS, serving both SNMPv2c
# (community "ups-<i>") and SNMPv3 (user "benchuser", authPriv SHA-256/AES, context "ups-<i>"),
# and runs bench/snmp_v3_bench.cpp against it: v2c and v3 rounds over the same targets, then v3
# with SILENT of them replaced by agents that never answer.
# Usage: bench/snmp_v3_bench.sh [TARGETS [SILENT]] (default 1000 100). BUILD_DIR selects the build.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build/release}
BENCH="$BUILD_DIR/bench/snmp_v3_bench"
[ -x "$BENCH" ] || { echo "missing $BENCH: cmake --build --preset release --target snmp_v3_bench" >&2; exit 1; }
n=${1:-1000}
silent=${2:-100}

. bench/snmpsim_fleet.sh
fleet_workdir ampvigil-snmp-v3-bench

# The engine id opens the v3 section: its user, data and endpoints follow it.
fleet_start "$work" "$n" tests/fixtures/snmp/ups-online.snmprec community \
  --v3-engine-id=800000000102030405 --v3-user=benchuser \
  --v3-auth-key=bench-auth-key --v3-auth-proto=SHA256 --v3-priv-key=bench-priv-key --v3-priv-proto=AES
echo "== $n targets (snmpsim endpoints 127.0.0.1:$FLEET_BASE-$FLEET_LAST), $silent silent in the last round"
/usr/bin/time -f "process: %e s wall, %U s user, %S s system, max RSS %M KiB" "$BENCH" "$FLEET_BASE" "$n" "$silent" 2
