#!/usr/bin/env bash
# Builds and runs the PDF quality tool by hand (not part of `make test`):
#   bench/pdf_quality/run.sh FOLDER [BUILD_DIR] [--worst N] [--csv FILE]
# Needs poppler-utils (pdftotext) and a build of sorvik_pdf_text in BUILD_DIR (default build).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
folder=${1:?folder of PDF files}
build=${2:-$root/build}
shift $(( $# >= 2 ? 2 : 1 ))
cmake --build "$build" --target sorvik_pdf_text sorvik_text sorvik_core >/dev/null
lib=$(find "$build" -name libsorvik_pdf_text.a | head -1)
base=$(find "$build" -name libsorvik_core.a | head -1)
text=$(find "$build" -name libsorvik_text.a | head -1)
out="$build/pdf_quality"
g++ -std=c++2b -O2 -DPOINTERHOLDER_TRANSITION=4 -I"$root/src" -I"$root" \
  "$root/bench/pdf_quality/pdf_quality.cpp" "$lib" "$text" "$base" -lqpdf -licuuc -licudata -lfmt -o "$out"
"$out" "$folder" "$@"
