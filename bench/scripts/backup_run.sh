#!/usr/bin/env bash
# zub backup run and restore beside restic and borg on one mixed corpus built
# from this machine's own files: first backup (wall time, peak memory,
# repository size), an unchanged re-run, a re-run after inserting bytes into
# 1 % of the files (bytes added to the repository), and restore speed.
# Usage: backup_run.sh [WORKDIR]   (uses build-rel/zub, a Release build)
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
work=${1:-$(mktemp -d)}
zub=${ZUB:-$here/build-rel/zub}
src=$work/src
export ZUB_PASSWORD=bench-password ZUB_NEW_PASSWORD=bench-password ZUB_STATE_DIR=$work/state
export RESTIC_PASSWORD=bench-password BORG_PASSPHRASE=bench-password BORG_UNKNOWN_UNENCRYPTED_REPO_ACCESS_IS_OK=yes
export BORG_BASE_DIR=$work/borg-base RESTIC_CACHE_DIR=$work/restic-cache

if [ ! -f "$work/corpus-done" ]; then
  rm -rf "$src"
  set +o pipefail  # head ends the listings early
  mkdir -p "$src/bin" "$src/images" "$src/logs"
  cp -r /usr/include "$src/sources"
  cp -r /usr/share/doc "$src/doc"
  cp -r /usr/share/man "$src/man"
  find /usr/lib/x86_64-linux-gnu -maxdepth 1 -type f -name '*.so*' -size -40M | head -300 | xargs -I{} cp {} "$src/bin/"
  find /usr/share -type f \( -name '*.png' -o -name '*.jpg' \) | head -3000 |
    while read -r f; do cp "$f" "$src/images/$(echo "$f" | tr / _)"; done
  # a disk-image-like file: zero and random regions of 8 MiB
  for i in $(seq 0 31); do
    if [ $((i % 2)) -eq 0 ]; then head -c 8388608 /dev/zero; else head -c 8388608 /dev/urandom; fi
  done > "$src/disk.img"
  for i in $(seq 1 16); do
    seq 1 400000 | awk -v n="$i" '{printf "2026-01-%02d 12:%02d:%02d host daemon[%d]: request %d served in %d ms\n", n, $1%60, $1%60, $1%977, $1, $1%313}' > "$src/logs/app-$i.log"
  done
  cp -r "$src/sources" "$src/duplicates"
  set -o pipefail
  touch "$work/corpus-done"
fi
size=$(du -sb "$src" | cut -f1)
files=$(find "$src" -type f | wc -l)
echo "corpus: $((size / 1048576)) MiB in $files files"

measure() {  # label, command...: prints seconds and peak MiB, keeps them in $secs/$mib
  local label=$1; shift
  /usr/bin/time -q -f "%e %M" -o "$work/time" "$@" >"$work/out.log" 2>&1 || { echo "$label failed"; tail -5 "$work/out.log"; }
  read -r secs kb < "$work/time"
  mib=$((kb / 1024))
  printf '%-34s %8.2f s %8d MiB peak\n' "$label" "$secs" "$mib"
}
repo_bytes() { du -sb "$1" | cut -f1; }

rm -rf "$work/zub" "$work/restic" "$work/borg" "$work/state" "$work"/out-* "$BORG_BASE_DIR" "$RESTIC_CACHE_DIR"
"$zub" backup init "$work/zub" >/dev/null
restic init --repository-version 2 -r "$work/restic" >/dev/null
borg init -e repokey-blake2 "$work/borg" >/dev/null 2>&1

# files must be older than 3 s for zub to take them over unread
sleep 4
measure "zub first backup" "$zub" backup run "$work/zub" "$src"
measure "restic first backup" restic -r "$work/restic" backup --compression auto "$src"
measure "borg first backup" borg create --compression zstd,3 "$work/borg::one" "$src"
printf 'repository bytes: zub %d, restic %d, borg %d\n' "$(repo_bytes "$work/zub")" "$(repo_bytes "$work/restic")" "$(repo_bytes "$work/borg")"

measure "zub unchanged re-run" "$zub" backup run "$work/zub" "$src"
measure "restic unchanged re-run" restic -r "$work/restic" backup --compression auto "$src"
measure "borg unchanged re-run" borg create --compression zstd,3 "$work/borg::two" "$src"

# 1 % of the files get 100 bytes inserted in their middle
find "$src" -type f -size +1k | awk 'NR % 100 == 0' > "$work/edited"
while read -r f; do
  /usr/bin/python3 - "$f" <<'PY'
import os, sys
p = sys.argv[1]
b = open(p, 'rb').read()
m = len(b) // 2
open(p, 'wb').write(b[:m] + os.urandom(100) + b[m:])
PY
done < "$work/edited"
echo "edited $(wc -l < "$work/edited") files"
sleep 4
z0=$(repo_bytes "$work/zub"); r0=$(repo_bytes "$work/restic"); b0=$(repo_bytes "$work/borg")
measure "zub 1 % edited re-run" "$zub" backup run "$work/zub" "$src"
measure "restic 1 % edited re-run" restic -r "$work/restic" backup --compression auto "$src"
measure "borg 1 % edited re-run" borg create --compression zstd,3 "$work/borg::three" "$src"
printf 'bytes added: zub %d, restic %d, borg %d\n' $(($(repo_bytes "$work/zub") - z0)) \
  $(($(repo_bytes "$work/restic") - r0)) $(($(repo_bytes "$work/borg") - b0))

measure "zub restore" "$zub" backup restore "$work/zub" latest "$work/out-zub"
echo "  zub: $(echo "$size / 1048576 / $secs" | bc -l | cut -c1-6) MB/s"
measure "restic restore" restic -r "$work/restic" restore latest --target "$work/out-restic"
echo "  restic: $(echo "$size / 1048576 / $secs" | bc -l | cut -c1-6) MB/s"
mkdir -p "$work/out-borg"
measure "borg extract" sh -c "cd '$work/out-borg' && borg extract '$work/borg::three'"
echo "  borg: $(echo "$size / 1048576 / $secs" | bc -l | cut -c1-6) MB/s"
diff -r --no-dereference "$src" "$work/out-zub" >/dev/null && echo "zub restore identical to the source"
