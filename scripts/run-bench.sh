#!/usr/bin/env bash
# Runs every benchmark built under bench/; each reports ratios against its own baseline.
set -euo pipefail
build=${1:-build}
for b in "$build"/bench/bench_*; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b"
done
