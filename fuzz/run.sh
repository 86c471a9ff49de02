#!/usr/bin/env bash
# Builds the fuzz targets with clang-16 (libFuzzer, AddressSanitizer, UndefinedBehaviorSanitizer)
# in their own build folder and runs each for SECONDS over its corpus, at most FUZZ_JOBS (4) at
# once, niced. The corpus grows in BUILD/fuzz-corpus/TARGET; seeds come from fuzz_seeds and the
# test fixtures; a finding is written to BUILD/fuzz-findings/TARGET/ and fails the run.
# usage: fuzz/run.sh BUILD SECONDS [TARGET...]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:?usage: fuzz/run.sh BUILD SECONDS [TARGET...]}
seconds=${2:?usage: fuzz/run.sh BUILD SECONDS [TARGET...]}
shift 2
[[ "$build" = /* ]] || build="$here/$build"
jobs=${FUZZ_JOBS:-4}
all=(pdf_text office xml name_store search_sql command_args mft_records journal_listing)
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=("${all[@]}")

if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$here" -B "$build" -G Ninja -DSORVIK_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 >/dev/null
fi
cmake --build "$build" -j "${JOBS:-$(nproc)}" --target fuzz_all

# Seeds: made fresh on every run, so they follow the formats.
seeds="$build/fuzz-seeds"
rm -rf "$seeds"
"$build/fuzz/fuzz_seeds" "$seeds"
mkdir -p "$seeds/pdf_text" "$seeds/office" "$seeds/xml"
cp "$here"/tests/fixtures/pdf/*.pdf "$seeds/pdf_text/"
cp "$here"/tests/fixtures/extract/*.{docx,pptx,xlsx} "$seeds/office/"
python3 - "$seeds/xml" "$here"/tests/fixtures/extract/{writer.docx,impress.pptx,calc.xlsx} <<'PY'
import sys, zipfile, os
out = sys.argv[1]
for doc in sys.argv[2:]:
    with zipfile.ZipFile(doc) as z:
        for m in z.namelist():
            if m.endswith(".xml") and z.getinfo(m).file_size <= 65536:
                open(os.path.join(out, os.path.basename(doc) + "-" + m.replace("/", "_")), "wb").write(z.read(m))
PY

run_one() {
  local t=$1
  local corpus="$build/fuzz-corpus/$t" findings="$build/fuzz-findings/$t" log="$build/fuzz-logs/$t.log"
  mkdir -p "$corpus" "$findings" "$(dirname "$log")"
  local extra=()
  [ -f "$here/fuzz/dict/$t.dict" ] && extra+=("-dict=$here/fuzz/dict/$t.dict")
  if nice -n 10 "$build/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=5 -rss_limit_mb=2048 \
       -print_final_stats=1 -artifact_prefix="$findings/" "${extra[@]}" "$corpus" "$seeds/$t" >"$log" 2>&1; then
    echo "[fuzz] $t: $(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$') runs in ${seconds} s, no finding"
  else
    echo "[fuzz] $t: FINDING (log $log, inputs in $findings)"
    grep -m1 -E 'ERROR: |runtime error|invariant broken|timeout|out-of-memory' "$log" || tail -n 20 "$log"
    return 1
  fi
}

status=0
running=0
for t in "${targets[@]}"; do
  if [ "$running" -ge "$jobs" ]; then
    wait -n || status=1
    running=$((running - 1))
  fi
  run_one "$t" &
  running=$((running + 1))
done
while [ "$running" -gt 0 ]; do
  wait -n || status=1
  running=$((running - 1))
done
exit $status
