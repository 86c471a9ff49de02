#!/bin/sh
# Installs what the benchmarks compare against and read, when missing: Debian's recollindex (with
# pdftotext for its PDF filter), documentation packages that ship PDFs, and plocate. Not needed
# by `make test`.
set -e
SUDO=""
[ "$(id -u)" = 0 ] || SUDO=sudo
need=""
command -v recollindex >/dev/null || need="$need recollcmd"
command -v pdftotext >/dev/null || need="$need poppler-utils"
command -v plocate >/dev/null || need="$need plocate"
[ -d /usr/share/doc/texlive-doc/latex ] || need="$need texlive-latex-base-doc texlive-latex-recommended-doc"
if [ -n "$need" ]; then
  $SUDO apt-get update >/dev/null
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends $need >/dev/null
fi
