#!/bin/sh
# Runs bench_mixed_corpus with what it needs: Debian's recollindex (with pdftotext for its PDF
# filter) and documentation packages that ship PDFs. Not part of `make test`.
set -e
cd "$(dirname "$0")/.."
SUDO=""
[ "$(id -u)" = 0 ] || SUDO=sudo
need=""
command -v recollindex >/dev/null || need="$need recollcmd"
command -v pdftotext >/dev/null || need="$need poppler-utils"
[ -d /usr/share/doc/texlive-doc/latex ] || need="$need texlive-latex-base-doc texlive-latex-recommended-doc"
if [ -n "$need" ]; then
  $SUDO apt-get update
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends $need
fi
cmake --build build --target bench_mixed_corpus
exec ./build/bench/bench_mixed_corpus "$@"
