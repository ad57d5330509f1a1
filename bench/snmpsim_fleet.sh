# Sourced by the SNMP benches: one snmpsim process with one UDP endpoint per simulated UPS.
#   fleet_start WORK N PROFILE LAYOUT [SIMULATOR ARGS...]
# writes N data files under WORK from the simulator data file PROFILE, each with its own sysName
# "ups-bench-<i>" (a UPS-MIB profile also gets one active alarm, so that the alarm walk has a
# row), starts the simulator on 127.0.0.1:FLEET_BASE .. FLEET_BASE+N-1 and waits until the last
# endpoint answers. LAYOUT "endpoint" selects each file by the endpoint it is asked on (community
# "public"); "community" by the community (or SNMPv3 context) "ups-<i>". Sets FLEET_BASE, FLEET_LAST
# and FLEET_PID; fleet_stop stops the simulator. fleet_workdir PREFIX makes the work directory.

fleet_workdir() {  # PREFIX: a private work directory in $work, removed (simulator stopped) on exit
  work=$(mktemp -d "/tmp/$1-XXXXXX")
  chmod 755 "$work"
  trap 'fleet_stop; rm -rf "$work"' EXIT
  ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
}

fleet_records() {  # PROFILE I
  local profile=$1 i=$2
  {
    grep -v '^1.3.6.1.2.1.1.5.0|' "$profile" | grep -v '^1.3.6.1.2.1.33.1.6.1.0|'
    echo "1.3.6.1.2.1.1.5.0|4|ups-bench-$i"
    if grep -q '^1.3.6.1.2.1.33.1.4.1.0|' "$profile"; then
      echo "1.3.6.1.2.1.33.1.6.1.0|66|1"
      echo "1.3.6.1.2.1.33.1.6.2.1.2.1|6|1.3.6.1.2.1.33.1.6.3.8"
    fi
  } | sort -t'|' -k1,1V
}

fleet_start() {  # WORK N PROFILE LAYOUT [SIMULATOR ARGS...]
  local work=$1 n=$2 profile=$3 layout=$4
  shift 4
  local data="$work/data" cache="$work/cache" community
  rm -rf "$data" "$cache"
  mkdir -p "$data" "$cache"
  FLEET_BASE=$(( 20000 + (RANDOM % 20000) ))
  FLEET_LAST=$(( FLEET_BASE + n - 1 ))
  local endpoints=() i
  for ((i = 0; i < n; i++)); do
    if [ "$layout" = endpoint ]; then
      mkdir -p "$data/public"
      fleet_records "$profile" "$i" > "$data/public/1.3.6.1.6.1.1.$i.snmprec"
    else
      fleet_records "$profile" "$i" > "$data/ups-$i.snmprec"
    fi
    endpoints+=("--agent-udpv4-endpoint=127.0.0.1:$((FLEET_BASE + i))")
  done
  chmod -R a+rX "$data"; chmod 777 "$cache"
  local user_args=() arch_args=()
  if [ "$(id -u)" -eq 0 ]; then user_args=(--process-user=nobody --process-group=nogroup); fi
  if [ "$layout" = endpoint ]; then arch_args=(--v2c-arch); community=public; else community="ups-$((n - 1))"; fi
  # Simulator options (an SNMPv3 engine and user) come before the data directory they apply to.
  snmpsimd "${arch_args[@]}" --cache-dir="$cache" --logging-method=null "${user_args[@]}" "$@" \
    --data-dir="$data" "${endpoints[@]}" >"$work/sim.log" 2>&1 &
  FLEET_PID=$!
  for ((i = 0; i < 300; i++)); do
    if MIBS= snmpget -v2c -c "$community" -t 1 -r 0 "127.0.0.1:$FLEET_LAST" 1.3.6.1.2.1.1.5.0 >/dev/null 2>&1; then
      return 0
    fi
    sleep 1
  done
  echo "the simulator did not answer on 127.0.0.1:$FLEET_LAST" >&2
  return 1
}

fleet_stop() {
  if [ -n "${FLEET_PID:-}" ]; then kill "$FLEET_PID" 2>/dev/null || true; wait "$FLEET_PID" 2>/dev/null || true; fi
  FLEET_PID=""
}
