#!/usr/bin/env bash
# Footprint of `ampvigil run` with the mock source against the local cloud emulator at a 1-s
# interval: RSS (steady and peak), CPU seconds per cycle, threads and open file descriptors at
# cycle 10 and at the last cycle. Prints figures; asserts nothing.
#   bench/agent_footprint.sh [CYCLES]   (default 100; takes about CYCLES seconds)
set -euo pipefail
CYCLES=${1:-100}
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
mkdir -p "$WORK/etc"
printf '{"agent_id":"agent-1","client_id":"client-1","client_secret":"secret-1"}' > "$WORK/etc/identity.json"
printf '{"cloud_url":"%s","identity_path":"%s","buffer_path":"%s","log_dir":"%s"}' \
  "$URL" "$WORK/etc/identity.json" "$WORK/etc/buffer.db" "$WORK/log" > "$WORK/etc/config.json"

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
pss=$(awk '/^Pss:/{print $2}' /proc/$AGENT/smaps_rollup)
files=$(awk '/^Rss/{r=$2} /^Anonymous/{a=$2} END{print r-a}' /proc/$AGENT/smaps_rollup)
hz=$(getconf CLK_TCK)
kill -INT "$AGENT"; wait "$AGENT" || true

echo "ampvigil run, mock source, 1-s interval, $CYCLES cycles"
printf '%-28s %10s %10s\n' "" "cycle 10" "cycle $CYCLES"
printf '%-28s %10s %10s\n' "RSS (KiB)" "$rss10" "$rssN"
printf '%-28s %10s %10s\n' "threads" "$thr10" "$thrN"
printf '%-28s %10s %10s\n' "open file descriptors" "$fd10" "$fdN"
printf '%-28s %10s\n' "peak RSS (KiB)" "$peak"
printf '%-28s %10s\n' "  of which anonymous (KiB)" "$anon"
printf '%-28s %10s\n' "  of which file-backed (KiB)" "$files"
printf '%-28s %10s\n' "PSS at the end (KiB)" "$pss"
/usr/bin/python3 -c "import sys; c=($cpuN-$cpu10)/$hz; n=$CYCLES-10; print('CPU seconds per cycle (10..%d): %.5f' % ($CYCLES, c/n))"
