#!/usr/bin/env bash
# Runs every suite: the page's unit and browser tests when the page exists, then the C++ tests
# with CTest, whose summary line closes the run.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
status=0
# The layers of src/ depend one way: no upward include, no cycle between libraries.
python3 "$here/tools/include_census/include_census.py" "$here/src" || status=1
# Outside the bounded calls, every direct file call says why it cannot land on a share.
python3 "$here/tools/fs_gate_census/test_fs_gate_census.py" || status=1
python3 "$here/tools/fs_gate_census/fs_gate_census.py" "$here/src" || status=1
if [ -f "$here/ui/package.json" ] && grep -q '"test"' "$here/ui/package.json"; then
  (cd "$here/ui" && npm test --silent) || status=1
  (cd "$here/ui" && npm run --silent lint) || status=1
fi
if [ -f "$here/e2e/run.sh" ]; then
  bash "$here/e2e/run.sh" "$here/$build" || status=1
fi
# A short run of every fuzz target over its corpus, so that a parser whose bounds regress fails
# here; its own build (clang-16) lives in build-fuzz.
if command -v clang++-16 >/dev/null 2>&1; then
  bash "$here/fuzz/run.sh" build-fuzz "${FUZZ_SMOKE_SECONDS:-15}" || status=1
else
  echo "[fuzz] clang++-16 is missing (scripts/install-deps.sh installs it): fuzz smoke not run"
  [ "${CI:-}" != true ] || status=1
fi
cd "$here/$build"
ctest --output-on-failure -j "$(nproc)" --timeout 600 || status=1
exit $status
