#!/usr/bin/env bash
# Browser tests: the built sorvik's headless shell driven by Debian's Chromium (playwright-core).
# Usage: e2e/run.sh BUILD_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:?usage: e2e/run.sh BUILD_DIR}
binary="$build/sorvik"
[ -x "$binary" ] || { echo "[e2e] no sorvik binary in $build" >&2; exit 1; }
[ -x "${SORVIK_CHROMIUM:-/usr/bin/chromium}" ] || { echo "[e2e] Chromium is missing (apt install chromium)" >&2; exit 1; }
[ -d "$here/../ui/node_modules/playwright-core" ] || { echo "[e2e] ui/node_modules lacks playwright-core (scripts/install-deps.sh)" >&2; exit 1; }
export SORVIK_BINARY=$(cd "$(dirname "$binary")" && pwd)/sorvik
cd "$here"
exec node --test --test-concurrency=2 --test-reporter=spec ./*.spec.mjs
