#!/usr/bin/env bash
# zub beside the usual archivers, on corpora made from this machine's own files,
# every program pinned with taskset to the same first N cores, for N in $CORES.
# Prints wall and CPU seconds, peak memory, output size, the size against the
# input, and for zub's rows its wall time and size against the peer's of the
# same job. Warm cache: each corpus is read once before the runs.
#
# Usage: bench/scripts/peers.sh [WORKDIR]
#   ZUB=path      the zub binary (default build/zub)
#   CORES="2 4 8" core counts to run
#   JOBS="..."    any of: fast balanced max photos pngz (default all; balanced
#                 and max on the tree take many minutes per core count)
#   PHOTOS=DIR    a folder of JPEG photos (default: every JPEG above 100 KB
#                 under /usr/share, else Debian's wallpaper packages, below)
# Peers: tar, zstd, xz, 7z, and zpaq and cjxl/djxl when installed. Not run in CI.
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
work=${1:-$(mktemp -d)}
zub=${ZUB:-$here/build/zub}
cores_list=${CORES:-"2 4 8"}
jobs=${JOBS:-"fast balanced max photos pngz"}
mkdir -p "$work"
[ -x "$zub" ] || { echo "peers.sh: no zub at $zub (build it first)" >&2; exit 1; }
have() { command -v "$1" >/dev/null 2>&1; }
wants() { [[ " $jobs " == *" $1 "* ]]; }

# --- corpora ---------------------------------------------------------------
# tree: documentation, headers twice (exact duplicates), man pages, 300 shared
# libraries.
make_tree() {
  [ -d "$work/tree" ] && return
  local d=$work/tree.part
  rm -rf "$d"; mkdir -p "$d/lib"
  cp -r /usr/share/doc "$d/doc"
  cp -r /usr/include "$d/include"
  cp -r /usr/include "$d/include-again"
  cp -r /usr/share/man "$d/man"
  find /usr/lib -type f -name '*.so*' -size +8k 2>/dev/null | sort | sed -n '1,300p' |
    while read -r f; do cp "$f" "$d/lib/$(echo "${f#/usr/lib/}" | tr / _)"; done
  mv "$d" "$work/tree"
}
# photos: real JPEG photos. Without PHOTOS and with none under /usr/share, the
# wallpapers of three Debian packages (29 JPEGs, 42 MB), fetched with
# apt-get download and unpacked into the work folder, not installed.
make_photos() {
  [ -d "$work/photos" ] && return
  local d=$work/photos.part from=${PHOTOS:-/usr/share}
  rm -rf "$d"; mkdir -p "$d"
  if [ -z "${PHOTOS:-}" ] && [ -z "$(find /usr/share -type f -iname '*.jp*g' -size +100k 2>/dev/null | head -1)" ]; then
    local deb=$work/wallpapers
    mkdir -p "$deb/root"
    (cd "$deb" && apt-get download plasma-workspace-wallpapers ukui-wallpapers lomiri-wallpapers >/dev/null 2>&1) || true
    for f in "$deb"/*.deb; do [ -e "$f" ] && dpkg-deb -x "$f" "$deb/root"; done
    from=$deb/root
  fi
  find "$from" -type f \( -iname '*.jpg' -o -iname '*.jpeg' \) -size +100k 2>/dev/null | sort |
    while read -r f; do cp "$f" "$d/$(echo "${f#"$from"/}" | tr / _)"; done
  mv "$d" "$work/photos"
}
# pngz: about 15 MB of PNG icons and gzip files.
make_pngz() {
  [ -d "$work/pngz" ] && return
  local d=$work/pngz.part total=0 n
  rm -rf "$d"; mkdir -p "$d"
  { find /usr/share/icons -type f -name '*.png' -size +4k 2>/dev/null | sort | sed -n '1,3000p'
    find /usr/share/doc /usr/share/man -type f -name '*.gz' -size +2k 2>/dev/null | sort | sed -n '1,3000p'; } |
    while read -r f; do
      n=$(stat -c %s "$f")
      [ $((total + n)) -gt $((15 << 20)) ] && continue
      total=$((total + n))
      cp "$f" "$d/$(echo "${f#/}" | tr / _)"
    done
  mv "$d" "$work/pngz"
}

# --- measuring -------------------------------------------------------------
declare -A peer_wall peer_size
input_bytes=0
header() {
  printf '\n== %s: %d MiB, %d files\n' "$1" $((input_bytes >> 20)) "$(find "$work/$1" -type f | wc -l)"
  printf '%-32s %5s %9s %9s %9s %10s %7s %9s %9s\n' job cores "wall s" "CPU s" "peak MiB" "size MiB" ratio \
    "wall/peer" "size/peer"
}
# run KEY CORES LABEL OUTPUT-PATH -- command...: KEY groups zub with its peer;
# a label starting with "zub" is compared with the last peer of the same key.
run() {
  local key=$1 n=$2 label=$3 out=$4
  shift 5
  local t=$work/time note=""
  rm -f "$t"
  # a failed run is still timed and shown with its last line (zub x refuses
  # some names Debian ships, such as man pages with ':' in them)
  if ! /usr/bin/time -q -f '%e %U %S %M' -o "$t" taskset -c "0-$((n - 1))" "$@" >"$work/log" 2>&1; then
    note="  (failed: $(tail -c 300 "$work/log" | tr '\r' '\n' | tail -1))"
    [ -s "$t" ] || { printf '%-32s %5s%s\n' "$label" "$n" "$note"; return; }
  fi
  local wall user sys kb size=0
  read -r wall user sys kb <"$t"
  [ -n "$out" ] && [ -e "$out" ] && size=$(du -sb "$out" | cut -f1)
  local cpu ratio="-" vs_wall="-" vs_size="-"
  cpu=$(echo "$user + $sys" | bc -l)
  [ "$size" -gt 0 ] && ratio=$(printf '%.3f' "$(echo "$size / $input_bytes" | bc -l)")
  if [[ $label == zub* ]]; then
    if [ -n "${peer_wall[$key/$n]:-}" ]; then
      vs_wall=$(printf '%.2fx' "$(echo "$wall / ${peer_wall[$key/$n]}" | bc -l)")
      if [ "$size" -gt 0 ] && [ "${peer_size[$key/$n]}" -gt 0 ]; then
        vs_size=$(printf '%.2fx' "$(echo "$size / ${peer_size[$key/$n]}" | bc -l)")
      fi
    fi
  else
    peer_wall[$key/$n]=$wall
    peer_size[$key/$n]=$size
  fi
  local mib="-"
  [ "$size" -gt 0 ] && mib=$(printf '%.1f' "$(echo "$size / 1048576" | bc -l)")
  printf '%-32s %5s %9.2f %9.2f %9d %10s %7s %9s %9s%s\n' "$label" "$n" "$wall" "$cpu" $((kb / 1024)) "$mib" "$ratio" \
    "$vs_wall" "$vs_size" "$note"
}
fresh() { rm -rf "$@"; }
warm() { tar -C "$work" -cf - "$1" | cat >/dev/null; }

# Packing with zub's mode MODE beside tar piped into COMPRESSOR (and 7z, zpaq
# for --max), then extraction of both, without and with sync.
pack_and_extract() {  # corpus mode n peer-label peer-ext peer-compress peer-decompress
  local c=$1 mode=$2 n=$3 plabel=$4 ext=$5 comp=$6 decomp=$7
  local a=$work/$c-$mode.zub p=$work/$c.tar.$ext
  fresh "$a" "$p"
  run "pack-$mode" "$n" "tar | $plabel" "$p" -- sh -c "tar -C '$work' -cf - '$c' | $comp > '$p'"
  if [ "$mode" = max ]; then
    fresh "$work/$c.7z"
    run "pack-$mode" "$n" "7z a -mx9 -mmt$n" "$work/$c.7z" -- 7z a -bd -mx9 "-mmt$n" "$work/$c.7z" "$work/$c"
    if have zpaq; then
      fresh "$work/$c.zpaq"
      run "pack-zpaq" "$n" "zpaq a -m4 -t$n" "$work/$c.zpaq" -- zpaq a "$work/$c.zpaq" "$work/$c" -m4 "-t$n"
      run "pack-zpaq" "$n" "zub c --$mode (vs zpaq)" "$a" -- "$zub" c "--$mode" -j "$n" "$work/$c" "$a"
      fresh "$a"
    fi
  fi
  run "pack-$mode" "$n" "zub c --$mode -j $n" "$a" -- "$zub" c "--$mode" -j "$n" "$work/$c" "$a"
  local o=$work/out
  fresh "$o"; mkdir -p "$o"
  run "x-$mode" "$n" "$decomp | tar -x" "" -- sh -c "$decomp < '$p' | tar -C '$o' -x"
  fresh "$o"; mkdir -p "$o"
  run "x-$mode-sync" "$n" "$decomp | tar -x && sync" "" -- sh -c "$decomp < '$p' | tar -C '$o' -x && sync"
  fresh "$o"
  run "x-$mode-sync" "$n" "zub x -j $n" "" -- "$zub" x -j "$n" "$a" "$o"
  if [ "$mode" = fast ]; then run "t-$mode" "$n" "zub t -j $n" "" -- "$zub" t -j "$n" "$a"; fi
  fresh "$o"
}

bench_tree() {
  make_tree
  warm tree
  input_bytes=$(du -sb "$work/tree" | cut -f1)
  header tree
  for n in $cores_list; do
    if wants fast; then pack_and_extract tree fast "$n" "zstd -3 -T$n" zst "zstd -3 -T$n -q -c" "zstd -d -q -c"; fi
    if wants balanced; then pack_and_extract tree balanced "$n" "xz -9e -T$n" xz "xz -9e -T$n -c" "xz -d -T$n -c"; fi
    if wants max; then pack_and_extract tree max "$n" "xz -9e -T$n" xz "xz -9e -T$n -c" "xz -d -T$n -c"; fi
  done
}

bench_photos() {
  make_photos
  if [ -z "$(ls -A "$work/photos")" ]; then
    printf '\n== photos: no JPEG found under %s (set PHOTOS=DIR)\n' "${PHOTOS:-/usr/share}"
    return
  fi
  warm photos
  input_bytes=$(du -sb "$work/photos" | cut -f1)
  header photos
  local a=$work/photos.zub o=$work/out
  for n in 1 $cores_list; do
    if have cjxl; then
      fresh "$work/jxl"; mkdir -p "$work/jxl"
      run "photos-pack" "$n" "cjxl --lossless_jpeg=1" "$work/jxl" -- sh -c \
        "ls '$work/photos' | xargs -P $n -I{} cjxl --quiet --lossless_jpeg=1 '$work/photos/{}' '$work/jxl/{}.jxl'"
    fi
    fresh "$a"
    run "photos-pack" "$n" "zub c --balanced -j $n" "$a" -- "$zub" c --balanced -j "$n" "$work/photos" "$a"
    if have djxl && [ -d "$work/jxl" ]; then
      fresh "$o"; mkdir -p "$o"
      run "photos-x" "$n" "djxl (to JPEG)" "" -- sh -c \
        "ls '$work/jxl' | xargs -P $n -I{} djxl --quiet '$work/jxl/{}' '$o/{}.jpg'"
    fi
    fresh "$o"
    run "photos-x" "$n" "zub x -j $n" "" -- "$zub" x -j "$n" "$a" "$o"
    fresh "$o"
  done
}

bench_pngz() {
  make_pngz
  warm pngz
  input_bytes=$(du -sb "$work/pngz" | cut -f1)
  header pngz
  for n in $cores_list; do
    pack_and_extract pngz balanced "$n" "xz -9e -T$n" xz "xz -9e -T$n -c" "xz -d -T$n -c"
  done
}

echo "zub: $zub; work folder: $work; cores: $cores_list; jobs: $jobs"
if wants fast || wants balanced || wants max; then bench_tree; fi
if wants photos; then bench_photos; fi
if wants pngz; then bench_pngz; fi
