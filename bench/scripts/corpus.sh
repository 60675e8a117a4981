#!/usr/bin/env bash
# Builds the benchmark corpus from this machine's own files: documentation,
# man pages, binaries, and a folder of duplicates. Usage: corpus.sh DIR
set -euo pipefail
dir=$1
[ -d "$dir/corpus" ] && exit 0
mkdir -p "$dir/corpus"
cp -r /usr/share/doc "$dir/corpus/doc"
cp -r /usr/share/man "$dir/corpus/man"
mkdir -p "$dir/corpus/bin"
find /usr/bin -maxdepth 1 -type f -size -20M | head -400 | xargs -I{} cp {} "$dir/corpus/bin/" 2>/dev/null || true
cp -r "$dir/corpus/doc" "$dir/corpus/duplicates"
