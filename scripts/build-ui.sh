#!/usr/bin/env bash
# Builds the page when ui/ has one; the native build compiles its output into the executable.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
[ -f "$here/ui/package.json" ] || exit 0
cd "$here/ui"
stamp=dist/.sorvik-built
if [ -f "$stamp" ] && [ -z "$(find src config public index.html package.json package-lock.json tsconfig.json vite.config.* -newer "$stamp" 2>/dev/null | head -1)" ]; then
  exit 0
fi
npm run --silent build
touch "$stamp"
