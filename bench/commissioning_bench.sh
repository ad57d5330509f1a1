#!/usr/bin/env bash
# From installing the package to every UPS of a simulated site checked, following the README's
# "Commissioning a site" steps as a new user would type them: install the .deb, enroll, `scan
# --usb --snmp <subnet> --write`, `check`. The site: SNMP_UPSES simulated UPS-MIB cards (default
# 30) spread over 127.0.1.0/24 on the standard port 161, the rest of the block silent, and two
# emulated USB UPSes (ups_emulator; scan and check run under it, as a real host has the UPSes
# plugged in). Prints each step's wall time, the whole, what `check` saw, and the load average.
# Installs the package on this machine and purges it at the end (the system user stays, as after
# any purge). Root only; needs a machine without an SNMP agent on port 161.
#   bench/commissioning_bench.sh [DEB] [UPS_EMULATOR]
#   (default: the .deb in build/deb, build/release/ups_emulator)
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
DEB=${1:-$(ls build/deb/ampvigil_*.deb 2>/dev/null | head -n 1)}
EMULATOR=${2:-build/release/ups_emulator}
SNMP_UPSES=${SNMP_UPSES:-30}
[ "$(id -u)" -eq 0 ] || { echo "commissioning_bench: run as root (it installs the package)" >&2; exit 2; }
[ -f "$DEB" ] || { echo "commissioning_bench: no package (make deb)" >&2; exit 2; }
[ -x "$EMULATOR" ] || { echo "commissioning_bench: $EMULATOR not built" >&2; exit 2; }
dpkg -s ampvigil >/dev/null 2>&1 && { echo "commissioning_bench: ampvigil is installed already" >&2; exit 2; }
DEB=$(realpath "$DEB")
EMULATOR=$(realpath "$EMULATOR")

work=$(mktemp -d /tmp/commissioning-bench-XXXXXX)
chmod 755 "$work"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  dpkg --purge ampvigil >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

# The site and the cloud: started before the clock, as they would be already there.
mkdir -p "$work/data" "$work/cache"
cp tests/fixtures/snmp/ups-online.snmprec "$work/data/public.snmprec"
chmod -R a+rX "$work"
chmod a+rwx "$work/cache"
endpoints=()
for ((i = 0; i < SNMP_UPSES; i++)); do endpoints+=("--agent-udpv4-endpoint=127.0.1.$(( 1 + i * 254 / SNMP_UPSES )):161"); done
/usr/bin/snmpsimd --cache-dir="$work/cache" --logging-method=null --process-user=nobody --process-group=nogroup \
  --data-dir="$work/data" "${endpoints[@]}" >/dev/null 2>&1 &
pids+=($!)
/usr/bin/python3 tools/cloud-emulator/cloud_emulator.py --state-dir "$work/cloud" --enrollment-code SITE-CODE \
  >"$work/cloud.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/cloud/emulator.json" ] && break; sleep 0.1; done
URL=$(/usr/bin/python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["url"])' "$work/cloud/emulator.json")
export SSL_CERT_FILE="$work/cloud/ca.pem" no_proxy=127.0.0.1,localhost,::1 NO_PROXY=127.0.0.1,localhost,::1
last=${endpoints[-1]#*=}
for _ in $(seq 300); do
  snmpget -v2c -c public -t 0.2 -r 0 -Oqv "$last" 1.3.6.1.2.1.1.5.0 >/dev/null 2>&1 && break
  sleep 0.2
done
usb_site=(--ups line-interactive,serial=SITE-A,port=1 --ups nested,serial=SITE-B,port=2 --)

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
step() {  # step NAME COMMAND...: runs it, its output to $work/NAME.out, and prints its wall time
  local name=$1; shift
  local t0=$(date +%s.%N)
  "$@" >"$work/$name.out" 2>&1 || { echo "step $name failed:"; cat "$work/$name.out"; exit 1; }
  printf '%-8s %6.2f s\n' "$name" "$(echo "$(date +%s.%N) - $t0" | bc)"
}
start=$(date +%s.%N)
step install env DEBIAN_FRONTEND=noninteractive apt-get install -y -q "$DEB"
step enroll ampvigil enroll --code SITE-CODE --url "$URL"
step scan "$EMULATOR" "${usb_site[@]}" ampvigil scan --usb --snmp 127.0.1.0/24 --write
step check "$EMULATOR" "${usb_site[@]}" ampvigil check --json
printf '%-8s %6.2f s\n' whole "$(echo "$(date +%s.%N) - $start" | bc)"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"

grep -E "UPSes found" "$work/scan.out" || true
# check --json is the emulator's standard error mixed in: take the document from its first brace.
/usr/bin/python3 - "$work/check.out" "$SNMP_UPSES" <<'PY'
import json, sys
text = open(sys.argv[1]).read()
doc = json.loads(text[text.index("{"):text.rindex("}") + 1])
answered = [d for d in doc["devices"] if d["problem"] is None]
usb = [d for d in answered if d["device_uid"].startswith("usb")]
print(f"check: ok={doc['ok']} source={doc['source']} devices answered {len(answered)} of {len(doc['devices'])} "
      f"({len(usb)} USB, {len(answered) - len(usb)} SNMP), cloud ok={doc['cloud']['ok']}")
sys.exit(0 if doc["ok"] and len(answered) == int(sys.argv[2]) + 2 else 1)
PY
