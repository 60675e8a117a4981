#!/usr/bin/env bash
# How packing scales with -j: `zub c` at -j1 and at -jN on one corpus, for one
# or more zub binaries, runs alternated and pinned to the same cores, with the
# -jN / -j1 speed-up of each binary and its peak memory.
# Usage: pack_threads.sh CORPUS ZUB [ZUB...]
#   MODE=--balanced  the pack mode (default --balanced)
#   JOBS=4           the N of -jN (default 4)
#   CPUS=4-7         the cores every run is pinned to (default 0-(JOBS-1))
#   REPEATS=3        runs of each binary at each -j (default 3)
#   WORK=dir         where archives go (default a fresh temporary folder)
set -euo pipefail
[ $# -ge 2 ] || { sed -n '2,10p' "$0"; exit 2; }
corpus=$1; shift
mode=${MODE:---balanced}
jobs=${JOBS:-4}
cpus=${CPUS:-0-$((jobs - 1))}
repeats=${REPEATS:-3}
work=${WORK:-$(mktemp -d)}
mkdir -p "$work"
declare -A total peak
run() {  # binary index, binary, threads
  local out="$work/pack-$1-j$3.zub"
  rm -f "$out"
  taskset -c "$cpus" /usr/bin/time -q -f "%e %M" -o "$work/time" "$2" c "$mode" -j"$3" "$corpus" "$out" \
    >/dev/null 2>&1
  read -r secs kb < "$work/time"
  printf '  %-40s -j%-2s %7.2f s %6d MiB\n' "$2" "$3" "$secs" $((kb / 1024))
  total[$1,$3]=$(echo "${total[$1,$3]:-0} + $secs" | bc -l)
  [ "$kb" -gt "${peak[$1,$3]:-0}" ] && peak[$1,$3]=$kb
  rm -f "$out"
}
for ((r = 1; r <= repeats; r++)); do
  echo "round $r"
  i=0
  for zub in "$@"; do
    run $i "$zub" 1
    run $i "$zub" "$jobs"
    i=$((i + 1))
  done
done
echo "summary ($mode, cores $cpus, $repeats runs each)"
i=0
for zub in "$@"; do
  one=$(echo "${total[$i,1]} / $repeats" | bc -l)
  many=$(echo "${total[$i,$jobs]} / $repeats" | bc -l)
  printf '  %-40s -j1 %6.2f s  -j%s %6.2f s  speed-up %4.2fx  peak %d / %d MiB\n' "$zub" "$one" "$jobs" "$many" \
    "$(echo "$one / $many" | bc -l)" $((peak[$i,1] / 1024)) $((peak[$i,$jobs] / 1024))
  i=$((i + 1))
done
