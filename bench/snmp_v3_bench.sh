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

work=$(mktemp -d /tmp/ampvigil-snmp-v3-bench-XXXXXX)
chmod 755 "$work"
sim_pid=""
cleanup() {
  if [ -n "$sim_pid" ]; then kill "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

profile=tests/fixtures/snmp/ups-online.snmprec
data="$work/data"; cache="$work/cache"
mkdir -p "$data" "$cache"; chmod -R a+rX "$data"; chmod 777 "$cache"
base=$(( 20000 + (RANDOM % 20000) ))
endpoints=()
for ((i = 0; i < n; i++)); do
  { grep -v '^1.3.6.1.2.1.1.5.0|' "$profile" | grep -v '^1.3.6.1.2.1.33.1.6.1.0|'
    echo "1.3.6.1.2.1.1.5.0|4|ups-bench-$i"
    echo "1.3.6.1.2.1.33.1.6.1.0|66|1"
    echo "1.3.6.1.2.1.33.1.6.2.1.2.1|6|1.3.6.1.2.1.33.1.6.3.8"
  } | sort -t'|' -k1,1V > "$data/ups-$i.snmprec"
  endpoints+=("--agent-udpv4-endpoint=127.0.0.1:$((base + i))")
done
user_args=()
if [ "$(id -u)" -eq 0 ]; then user_args=(--process-user=nobody --process-group=nogroup); fi
# The engine id opens the v3 section: its user, data and endpoints follow it.
snmpsimd --cache-dir="$cache" --logging-method=null "${user_args[@]}" \
  --v3-engine-id=800000000102030405 --v3-user=benchuser \
  --v3-auth-key=bench-auth-key --v3-auth-proto=SHA256 --v3-priv-key=bench-priv-key --v3-priv-proto=AES \
  --data-dir="$data" "${endpoints[@]}" >"$work/sim.log" 2>&1 &
sim_pid=$!
last=$((base + n - 1))
for ((t = 0; t < 300; t++)); do
  if MIBS= snmpget -v2c -c "ups-$((n - 1))" -t 1 -r 0 "127.0.0.1:$last" 1.3.6.1.2.1.1.5.0 >/dev/null 2>&1; then break; fi
  sleep 1
done
echo "== $n targets (snmpsim endpoints 127.0.0.1:$base-$last), $silent silent in the last round"
/usr/bin/time -f "process: %e s wall, %U s user, %S s system, max RSS %M KiB" "$BENCH" "$base" "$n" "$silent" 2
