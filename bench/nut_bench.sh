#!/usr/bin/env bash
# The nut source against one upsd serving N dummy-ups UPSes (tests/fixtures/nut/plain.dev each):
#   1. identification and one poll of every UPS (`ampvigil check --source nut`): wall time, CPU
#      time, peak RSS, and the bytes each way on the upsd connection (counted by a relay, in a
#      run of its own so that the relay costs the timed runs nothing);
#   2. the agent's memory under `run` (bench/agent_footprint.sh) with the N nut UPSes and with
#      as many simulated SNMP UPSes.
# Prints figures with the load average; asserts nothing. Run it only on an idle machine.
#   bench/nut_bench.sh [N] [CYCLES]   (default 100 UPSes, 30 cycles)
set -euo pipefail
N=${1:-100}
CYCLES=${2:-30}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BIN=${AMPVIGIL_BIN:-$ROOT/build/release/ampvigil}
WORK=$(mktemp -d -t ampvigil-nut-bench.XXXXXX)
chmod 755 "$WORK"
export NUT_CONFPATH=$WORK/etc NUT_STATEPATH=$WORK/state NUT_ALTPIDPATH=$WORK/state
cleanup() {
  for p in "$WORK"/state/*.pid; do [ -e "$p" ] && kill "$(cat "$p")" 2>/dev/null || true; done
  [ -n "${RELAY:-}" ] && kill "$RELAY" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT
free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

mkdir -p "$WORK/etc" "$WORK/state" "$WORK/dumps"
chmod 755 "$WORK/etc" "$WORK/state" "$WORK/dumps"
PORT=$(free_port)
: > "$WORK/etc/ups.conf"
for ((i = 0; i < N; i++)); do
  cp "$ROOT/tests/fixtures/nut/plain.dev" "$WORK/dumps/ups$i.dev"
  printf '[ups%d]\n  driver = dummy-ups\n  port = %s\n  desc = "bench UPS %d"\n' "$i" "$WORK/dumps/ups$i.dev" "$i" \
    >> "$WORK/etc/ups.conf"
done
printf 'LISTEN 127.0.0.1 %d\nSTATEPATH %s\nMAXCONN 4096\n' "$PORT" "$WORK/state" > "$WORK/etc/upsd.conf"
printf '[admin]\n  password = adminpass\n' > "$WORK/etc/upsd.users"
echo "MODE=standalone" > "$WORK/etc/nut.conf"
chmod 644 "$WORK"/etc/* "$WORK"/dumps/*
USER_NAME=$(id -un)
for ((i = 0; i < N; i++)); do /lib/nut/dummy-ups -a "ups$i" -u "$USER_NAME" >/dev/null 2>&1; done
/lib/nut/upsd -u "$USER_NAME" >/dev/null 2>&1
for _ in $(seq 200); do
  upsc "ups$((N - 1))@127.0.0.1:$PORT" ups.status 2>/dev/null | grep -qx OL && break
  sleep 0.2
done

CONFIG="$WORK/agent.json"
printf '{"source":"nut","nut":{"servers":[{"host":"127.0.0.1","port":%d}]},"log_dir":"%s"}' "$PORT" "$WORK/log" > "$CONFIG"
echo "nut source, one upsd, $N dummy-ups UPSes; load average: $(cut -d' ' -f1-3 /proc/loadavg)"

# 1. Identification and one poll, three runs.
for run in 1 2 3; do
  /usr/bin/time -f "%e %U %S %M" -o "$WORK/time" "$BIN" --config "$CONFIG" check --json > "$WORK/check.json" || true
  read -r wall user sys rss < <(tail -n 1 "$WORK/time")  # after "Command exited with non-zero status 1"
  answered=$(/usr/bin/python3 -c 'import json,sys; print(sum(d["answered"] for d in json.load(open(sys.argv[1]))["devices"]))' "$WORK/check.json")
  printf 'check run %d: %s of %d UPSes answered; wall %s s, CPU %s s user + %s s system, peak RSS %s KiB\n' \
    "$run" "$answered" "$N" "$wall" "$user" "$sys" "$rss"
done

# Bytes on the wire: a relay in front of upsd counts what goes each way.
RELAY_PORT=$(free_port)
/usr/bin/python3 - "$RELAY_PORT" "$PORT" "$WORK/bytes" <<'PY' &
import socket, sys, threading
listen, target, out = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
counts = {"to_upsd": 0, "from_upsd": 0}
lock = threading.Lock()
def pump(src, dst, key):
    while True:
        data = src.recv(65536)
        if not data:
            break
        with lock:
            counts[key] += len(data)
            open(out, "w").write("%d %d\n" % (counts["to_upsd"], counts["from_upsd"]))
        dst.sendall(data)
    try:
        dst.shutdown(socket.SHUT_WR)
    except OSError:
        pass
server = socket.create_server(("127.0.0.1", listen))
while True:
    client, _ = server.accept()
    upstream = socket.create_connection(("127.0.0.1", target))
    threading.Thread(target=pump, args=(client, upstream, "to_upsd"), daemon=True).start()
    threading.Thread(target=pump, args=(upstream, client, "from_upsd"), daemon=True).start()
PY
RELAY=$!
sleep 0.5
printf '{"source":"nut","nut":{"servers":[{"host":"127.0.0.1","port":%d}]},"log_dir":"%s"}' "$RELAY_PORT" "$WORK/log" > "$WORK/relayed.json"
"$BIN" --config "$WORK/relayed.json" check --json > /dev/null || true
sleep 0.3
read -r sent received < "$WORK/bytes"
echo "bytes on the upsd connection (identification + one poll of $N UPSes): $sent sent, $received received"
kill "$RELAY" 2>/dev/null || true; RELAY=""

# 2. Memory under run, nut against SNMP with the same count of UPSes.
FOOTPRINT_SOURCE="\"source\":\"nut\",\"nut\":{\"servers\":[{\"host\":\"127.0.0.1\",\"port\":$PORT}]}" \
  FOOTPRINT_WHAT="nut source, $N dummy-ups UPSes on one upsd" "$ROOT/bench/agent_footprint.sh" "$CYCLES"
"$ROOT/bench/agent_footprint.sh" "$CYCLES" "$N"
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
