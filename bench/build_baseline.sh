#!/usr/bin/env bash
# Builds the agent and the SNMP benchmark of another commit (default: main) in a directory of its
# own, for bench/fleet_bench.py --baseline and bench/snmp_bench.sh. Usage:
#   bench/build_baseline.sh [REF] [DIR]     (default: main, build/baseline)
# Prints the path of the agent binary it built.
set -euo pipefail
cd "$(dirname "$0")/.."
ref=${1:-main}
dir=${2:-build/baseline}
commit=$(git rev-parse --verify "$ref^{commit}")
if [ ! -f "$dir/COMMIT" ] || [ "$(cat "$dir/COMMIT")" != "$commit" ]; then
  rm -rf "$dir"
  mkdir -p "$dir/src"
  git archive "$commit" | tar -x -C "$dir/src"
  echo "$commit" > "$dir/COMMIT"
fi
cmake -S "$dir/src" -B "$dir/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g -DNDEBUG" -DAMPVIGIL_TESTS=OFF >/dev/null
cmake --build "$dir/build" -j "${JOBS:-2}" --target ampvigil snmp_bench >&2
echo "$dir/build/ampvigil"
