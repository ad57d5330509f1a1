#!/usr/bin/env bash
# Instructions the whole agent executes per polled UPS and cycle, counted by callgrind: the fleet
# bench runs the agent under `valgrind --tool=callgrind` twice, for SHORT and for LONG measured
# cycles, and the difference of the two totals over (LONG - SHORT) cycles and UPSES UPSes is the
# steady cost of one UPS's poll (start-up and identification cancel out). Instruction counts do
# not depend on the machine's load, unlike CPU seconds, so this compares two builds on a busy
# machine. The counts are user space only: system calls count as the instructions that issue them.
# With COUNT=syscalls the agent runs under `perf stat` instead and the same difference is taken of
# its system calls (in all, and those of the kinds that tell sockets, wake-ups and timers apart),
# its context switches and CPU migrations. The socket calls are fixed per request; the wake-ups
# (futex, epoll_wait, context switches) depend on how the answers' arrival falls, so they vary
# from run to run on a loaded machine: compare them over several runs.
# Prints figures; asserts nothing.
#   [COUNT=instructions|syscalls] bench/callgrind_fleet.sh [MODE] [UPSES] [BIN] [OUT_DIR]
#     MODE per_object (default) or packed; UPSES 100; BIN build/release/ampvigil; OUT_DIR keeps
#     the callgrind files (for callgrind_annotate), else a temporary directory.
set -euo pipefail
MODE=${1:-per_object}
UPSES=${2:-100}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BIN=${3:-$ROOT/build/release/ampvigil}
OUT=${4:-}
SHORT=${SHORT:-1}
LONG=${LONG:-5}
REFERENCE=${REFERENCE:-$ROOT/build/release/bench/snmp_reference}
if [ -z "$OUT" ]; then
  OUT=$(mktemp -d -t ampvigil-callgrind.XXXXXX)
  trap 'rm -rf "$OUT"' EXIT
fi
mkdir -p "$OUT"

COUNT=${COUNT:-instructions}
EVENTS=raw_syscalls:sys_enter,context-switches,cpu-migrations
for call in socket close connect bind epoll_ctl epoll_wait futex write read sendto sendmsg recvfrom recvmsg \
            timerfd_settime fcntl getsockname getsockopt brk mmap munmap madvise pread64 pwrite64 fdatasync fsync; do
  EVENTS+=",syscalls:sys_enter_$call"
done

run() {  # cycles -> file of counts
  local file="$OUT/$COUNT-$MODE-$1.out" wrapper
  if [ "$COUNT" = syscalls ]; then
    wrapper="perf stat -x , -e $EVENTS -o $file --"
  else
    wrapper="valgrind --tool=callgrind --callgrind-out-file=$file"
  fi
  rm -f "$file"
  /usr/bin/python3 "$ROOT/bench/fleet_bench.py" --upses "$UPSES" --cycles "$1" --interval 5 --modes "$MODE" \
    --agent-only --bin "$BIN" --reference "$REFERENCE" --wrapper "$wrapper" >&2 || return 1
  [ -s "$file" ] || { echo "no counts in $file" >&2; return 1; }
  echo "$file"
}

counts() {  # file -> "name value" lines
  if [ "$COUNT" = syscalls ]; then
    awk -F, '$1 ~ /^[0-9]+$/ { print $3, $1 }' "$1"
  else
    awk '/^(summary|totals):/ { print "instructions", $2; exit }' "$1"
  fi
}

short_file=$(run "$SHORT") || { echo "the fleet bench failed; no figures" >&2; exit 1; }
long_file=$(run "$LONG") || { echo "the fleet bench failed; no figures" >&2; exit 1; }
echo "$MODE, $UPSES UPSes, per polled UPS and cycle (the difference of $((LONG + 2)) and $((SHORT + 2)) heartbeats), $BIN:"
join <(counts "$short_file" | sort) <(counts "$long_file" | sort) |
  awk -v n=$(( (LONG - SHORT) * UPSES )) '{ printf "  %-36s %12.1f\n", $1, ($3 - $2) / n }'
