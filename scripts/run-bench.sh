#!/usr/bin/env bash
# Runs every benchmark built under bench/ (each reports ratios against its own baseline), then
# the end-to-end benchmark at a million files in the headless shell and Chromium, with plocate
# over the same tree as its baseline (installed here when missing; `make test` never needs it).
# SORVIK_BENCH_E2E=0 skips the end-to-end run; SORVIK_BENCH_FILES changes its size.
set -euo pipefail
build=${1:-build}
for b in "$build"/bench/bench_*; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b"
done
[ "${SORVIK_BENCH_E2E:-1}" = 0 ] && exit 0
if ! command -v plocate >/dev/null; then
  sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  $sudo_cmd apt-get install -y plocate >/dev/null 2>&1 || echo "[bench] plocate could not be installed: its column stays empty"
fi
echo "== e2e/bench-million.mjs"
node e2e/bench-million.mjs "$build" "${SORVIK_BENCH_FILES:-1000000}"
