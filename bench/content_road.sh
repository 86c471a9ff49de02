#!/bin/sh
# Runs bench_content_road with what it needs (bench-deps.sh: recollindex, pdftotext and
# documentation PDFs). Not part of `make test`. SORVIK_BENCH_CORPORA and SORVIK_BENCH_ROUNDS
# choose the corpora and the rounds (see the benchmark's file); for example
#   SORVIK_BENCH_CORPORA=100000 SORVIK_BENCH_ROUNDS=1 bench/content_road.sh
set -e
cd "$(dirname "$0")/.."
sh bench/bench-deps.sh
cmake --build build --target bench_content_road
exec ./build/bench/bench_content_road "$@"
