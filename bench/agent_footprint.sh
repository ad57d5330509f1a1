#!/usr/bin/env bash
# Footprint of `ampvigil run` against the local cloud emulator at a 1-s interval: RSS (steady
# and peak), CPU seconds per cycle, cycle work time, threads and open file descriptors at cycle
# 10 and at the last cycle. With SNMP_TARGETS, the source is SNMP with that many simulated UPSes
# (one snmpsim endpoint each); otherwise the mock source. Prints figures; asserts nothing.
#   bench/agent_footprint.sh [CYCLES] [SNMP_TARGETS]   (default 100 cycles; about CYCLES seconds)
# FOOTPRINT_SOURCE (a JSON fragment such as "source":"nut","nut":{...}) and FOOTPRINT_WHAT (its
# label) measure another source the caller has set up instead.
set -euo pipefail
CYCLES=${1:-100}
SNMP_TARGETS=${2:-0}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BIN=${AMPVIGIL_BIN:-$ROOT/build/release/ampvigil}
WORK=$(mktemp -d -t ampvigil-footprint.XXXXXX)
PIDS=()
cleanup() { for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$WORK"; }
trap cleanup EXIT

/usr/bin/python3 "$ROOT/tools/cloud-emulator/cloud_emulator.py" --state-dir "$WORK/cloud" \
  --agent agent-1:client-1:secret-1 --heartbeat-interval-s 1 &
PIDS+=($!)
for _ in $(seq 100); do [ -s "$WORK/cloud/emulator.json" ] && break; sleep 0.1; done
URL=$(/usr/bin/python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["url"])' "$WORK/cloud/emulator.json")
export SSL_CERT_FILE="$WORK/cloud/ca.pem"
export no_proxy=127.0.0.1,localhost,::1 NO_PROXY=127.0.0.1,localhost,::1  # the cloud is on loopback
mkdir -p "$WORK/etc"
printf '{"agent_id":"agent-1","client_id":"client-1","client_secret":"secret-1"}' > "$WORK/etc/identity.json"
SOURCE_JSON=""
if [ "$SNMP_TARGETS" -gt 0 ]; then
  # One snmpsim process, one endpoint (and data file) per simulated UPS.
  chmod 755 "$WORK"
  mkdir -p "$WORK/sim/data/public" "$WORK/sim/cache"; chmod 777 "$WORK/sim/cache"
  base=$(( 20000 + (RANDOM % 20000) ))
  sim_args=(); targets=""
  for ((i = 0; i < SNMP_TARGETS; i++)); do
    { grep -v '^1.3.6.1.2.1.1.5.0|' "$ROOT/tests/fixtures/snmp/ups-online.snmprec"
      echo "1.3.6.1.2.1.1.5.0|4|ups-footprint-$i"; } | sort -t'|' -k1,1V > "$WORK/sim/data/public/1.3.6.1.6.1.1.$i.snmprec"
    sim_args+=("--agent-udpv4-endpoint=127.0.0.1:$((base + i))")
    targets+="${targets:+,}{\"host\":\"127.0.0.1\",\"port\":$((base + i))}"
  done
  chmod -R a+rX "$WORK/sim/data"
  user_args=(); [ "$(id -u)" -eq 0 ] && user_args=(--process-user=nobody --process-group=nogroup)
  snmpsimd --v2c-arch --data-dir="$WORK/sim/data" --cache-dir="$WORK/sim/cache" --logging-method=null \
    "${user_args[@]}" "${sim_args[@]}" >/dev/null 2>&1 &
  PIDS+=($!)
  for _ in $(seq 120); do
    snmpget -v2c -c public -t 1 -r 0 "127.0.0.1:$((base + SNMP_TARGETS - 1))" 1.3.6.1.2.1.1.5.0 >/dev/null 2>&1 && break
    sleep 1
  done
  SOURCE_JSON=",\"source\":\"snmp\",\"snmp\":{\"targets\":[$targets]}"
fi
if [ -n "${FOOTPRINT_SOURCE:-}" ]; then SOURCE_JSON=",$FOOTPRINT_SOURCE"; fi
printf '{"cloud_url":"%s","identity_path":"%s","buffer_path":"%s","log_dir":"%s"%s}' \
  "$URL" "$WORK/etc/identity.json" "$WORK/etc/buffer.db" "$WORK/log" "$SOURCE_JSON" > "$WORK/etc/config.json"

"$BIN" --config "$WORK/etc/config.json" run &
AGENT=$!
PIDS+=($AGENT)
heartbeats() { curl -s --cacert "$SSL_CERT_FILE" "$URL/_control/stats" >/dev/null; \
  curl -s --cacert "$SSL_CERT_FILE" "$URL/_control/heartbeats" | /usr/bin/python3 -c 'import json,sys; print(len(json.load(sys.stdin)))'; }
sample() {  # rss_kb threads fds cpu_ticks
  local st; st=$(cat /proc/$AGENT/stat)
  local ticks; ticks=$(echo "$st" | awk '{print $14 + $15}')
  echo "$(awk '/VmRSS/{print $2}' /proc/$AGENT/status) $(awk '/Threads/{print $2}' /proc/$AGENT/status) $(ls /proc/$AGENT/fd | wc -l) $ticks"
}
wait_cycles() { while [ "$(heartbeats)" -lt "$1" ]; do sleep 0.2; done; }

wait_cycles 10
read -r rss10 thr10 fd10 cpu10 < <(sample)
wait_cycles "$CYCLES"
read -r rssN thrN fdN cpuN < <(sample)
peak=$(awk '/VmHWM/{print $2}' /proc/$AGENT/status)
anon=$(awk '/^Anonymous/{print $2}' /proc/$AGENT/smaps_rollup)
dirty=$(awk '/^Private_Dirty/{print $2}' /proc/$AGENT/smaps_rollup)
pss=$(awk '/^Pss:/{print $2}' /proc/$AGENT/smaps_rollup)
files=$(awk '/^Rss/{r=$2} /^Anonymous/{a=$2} END{print r-a}' /proc/$AGENT/smaps_rollup)
hz=$(getconf CLK_TCK)
kill -INT "$AGENT"; wait "$AGENT" || true

if [ "$SNMP_TARGETS" -gt 0 ]; then what="SNMP source, $SNMP_TARGETS simulated UPSes"; else what="mock source"; fi
what=${FOOTPRINT_WHAT:-$what}
echo "ampvigil run, $what, 1-s interval, $CYCLES cycles"
printf '%-28s %10s %10s\n' "" "cycle 10" "cycle $CYCLES"
printf '%-28s %10s %10s\n' "RSS (KiB)" "$rss10" "$rssN"
printf '%-28s %10s %10s\n' "threads" "$thr10" "$thrN"
printf '%-28s %10s %10s\n' "open file descriptors" "$fd10" "$fdN"
printf '%-28s %10s\n' "peak RSS (KiB)" "$peak"
printf '%-28s %10s\n' "  of which anonymous (KiB)" "$anon"
printf '%-28s %10s\n' "  of which file-backed (KiB)" "$files"
printf '%-28s %10s\n' "PSS at the end (KiB)" "$pss"
printf '%-28s %10s\n' "private dirty at the end (KiB)" "$dirty"
/usr/bin/python3 -c "import sys; c=($cpuN-$cpu10)/$hz; n=$CYCLES-10; print('CPU seconds per cycle (10..%d): %.5f' % ($CYCLES, c/n))"
# Work time per cycle: heartbeat spacing minus the 1-s wait.
curl -s --cacert "$SSL_CERT_FILE" "$URL/_control/heartbeats" | /usr/bin/python3 -c '
import datetime, json, sys
beats = json.load(sys.stdin)
ts = [datetime.datetime.strptime(b["body"]["ts_device"], "%Y-%m-%dT%H:%M:%SZ") for b in beats[10:]]
if len(ts) > 1:
    span = (ts[-1] - ts[0]).total_seconds() / (len(ts) - 1)
    print("cycle length (s, whole-second stamps): %.2f, of which work about %.2f" % (span, max(span - 1, 0)))'
samples=$(curl -s --cacert "$SSL_CERT_FILE" "$URL/_control/summary" | /usr/bin/python3 -c 'import json,sys; d=json.load(sys.stdin)["devices"]; print(len(d), sum(v["samples"] for v in d.values()))')
echo "devices and samples held by the cloud: $samples"
