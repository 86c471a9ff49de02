#!/usr/bin/env bash
# Runs every benchmark built under bench/ (each reports ratios against its own baseline), then
# the end-to-end benchmark at a million files in the headless shell and Chromium, with plocate
# over the same tree as its baseline. What the baselines need (recollindex, pdftotext, the
# documentation PDFs, plocate) is installed first when missing (bench/bench-deps.sh); `make
# test` never needs it.
# SORVIK_BENCH_E2E=0 skips the end-to-end run; SORVIK_BENCH_FILES changes its size.
# bench_million_docs takes its sizes from SORVIK_BENCH_DOCS (content, default 100000,1000000),
# SORVIK_BENCH_NAMES (a folder's names, default 300000,1000000) and SORVIK_BENCH_RECOLL_DOCS
# (against recollq, default 50000); comma lists, 0 skips. bench_content_road takes its corpora from
# SORVIK_BENCH_CORPORA (default "mixed,10000"; "100000" is the large case) and its rounds from
# SORVIK_BENCH_ROUNDS (default 3). A benchmark that finds a wrong answer exits with an error and
# stops the run.
set -euo pipefail
build=${1:-build}
sh "$(dirname "$0")/../bench/bench-deps.sh" || echo "[bench] the baselines could not all be installed: their columns stay empty"
for b in "$build"/bench/bench_*; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b"
done
[ "${SORVIK_BENCH_E2E:-1}" = 0 ] && exit 0
echo "== e2e/bench-million.mjs"
node e2e/bench-million.mjs "$build" "${SORVIK_BENCH_FILES:-1000000}"
