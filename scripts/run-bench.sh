#!/usr/bin/env bash
# Runs every benchmark built under bench/ (each reports ratios against its own baseline), then
# the end-to-end benchmark at a million files in the headless shell and Chromium, with plocate
# over the same tree as its baseline (installed here when missing; `make test` never needs it).
# SORVIK_BENCH_E2E=0 skips the end-to-end run; SORVIK_BENCH_FILES changes its size.
# bench_million_docs takes its sizes from SORVIK_BENCH_DOCS (content, default 100000,1000000),
# SORVIK_BENCH_NAMES (a folder's names, default 300000,1000000) and SORVIK_BENCH_RECOLL_DOCS
# (against recollq, default 50000); comma lists, 0 skips. A benchmark that finds a wrong answer
# exits with an error and stops the run.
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
