#!/usr/bin/env bash
# `ampvigil scan` of a /24 of loopback addresses (127.0.1.0/24) in which UPSES addresses (default
# 30, spread over the block) answer as simulated UPS-MIB UPSes (one snmpsim process, one endpoint
# per address) and the rest are silent. Prints the wall time, the UDP datagrams the scan sent
# (every request, resends included, counted by bench/udp_count_preload.c), its peak resident
# memory, what it found, and the load average beside them.
#   bench/scan_bench.sh [AGENT BINARY]   (default build/release/ampvigil)
set -euo pipefail
cd "$(dirname "$0")/.."
BIN=${1:-build/release/ampvigil}
UPSES=${UPSES:-30}
work=$(mktemp -d /tmp/scan-bench-XXXXXX)
chmod 755 "$work"
sim_pid=
trap '[ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null; rm -rf "$work"' EXIT

cc -shared -fPIC -O2 -o "$work/udp_count.so" bench/udp_count_preload.c -ldl -lpthread
mkdir -p "$work/data" "$work/cache"
cp tests/fixtures/snmp/ups-online.snmprec "$work/data/public.snmprec"
chmod -R a+rX "$work"
chmod a+rwx "$work/cache"
port=$(( 20000 + (RANDOM % 20000) ))
endpoints=()
for ((i = 0; i < UPSES; i++)); do endpoints+=("--agent-udpv4-endpoint=127.0.1.$(( 1 + i * 254 / UPSES )):$port"); done
user_args=()
if [ "$(id -u)" -eq 0 ]; then user_args=(--process-user=nobody --process-group=nogroup); fi
/usr/bin/snmpsimd --cache-dir="$work/cache" --logging-method=null "${user_args[@]}" --data-dir="$work/data" \
  "${endpoints[@]}" >/dev/null 2>&1 &
sim_pid=$!
last=${endpoints[-1]#*=}
for _ in $(seq 300); do
  snmpget -v2c -c public -t 0.2 -r 0 -Oqv "$last" 1.3.6.1.2.1.1.5.0 >/dev/null 2>&1 && break
  sleep 0.2
done

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
# The counter is preloaded into the agent alone: time(1) would write its own count to the same file.
/usr/bin/time -v -o "$work/time" env UDP_COUNT_FILE="$work/sent" LD_PRELOAD="$work/udp_count.so" \
  "$BIN" --config "$work/none.json" scan --snmp 127.0.1.0/24 --port "$port" --json >"$work/out.json" || true
sleep 0.2
python3 - "$work" <<'PY'
import json, re, sys
work = sys.argv[1]
report = json.load(open(work + "/out.json"))
timing = open(work + "/time").read()
wall = re.search(r"Elapsed \(wall clock\) time.*: (.*)", timing).group(1)
rss = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", timing).group(1))
s = report["summary"]
print(f"addresses {s['addresses_tried']}, answered {s['answered']}, UPSes {s['ups_found']}")
print(f"wall {wall} (scan's own {s['seconds']:.2f} s), UDP datagrams sent {open(work + '/sent').read().strip()}, "
      f"peak RSS {rss / 1024:.1f} MiB")
PY
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
