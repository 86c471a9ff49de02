#!/usr/bin/env bash
# Installs every system package Sorvik builds, runs and tests with, and the page's npm packages.
# A no-op when everything is already present, so `make` can call it on every run.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)

packages=(
  build-essential cmake ninja-build ccache pkg-config git
  libsqlite3-dev libzstd-dev nlohmann-json3-dev libfmt-dev libtbb-dev libasio-dev
  libicu-dev libcurl4-openssl-dev libcpp-httplib-dev libarchive-dev libpugixml-dev
  libqpdf-dev libpng-dev libbrotli-dev libsodium-dev zlib1g-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libkeybinder-3.0-dev
  fonts-nanum fonts-noto-cjk fonts-noto-color-emoji libsecret-1-dev gnome-keyring dbus dbus-x11 libsmbclient-dev samba smbclient libglib2.0-bin
  ntfs-3g ntfs-3g-dev plocate e2fsprogs pkexec
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth libxtst-dev chromium chromium-driver
  xdg-user-dirs xdg-utils util-linux procps openssl acl stress-ng
  sshfs openssh-sftp-server fuse3
  shared-mime-info adwaita-icon-theme libgdk-pixbuf2.0-bin unzip
  clang-16 libclang-rt-16-dev
)

missing=()
# Node.js may come from another package source that bundles npm; take Debian's only when absent.
command -v node >/dev/null 2>&1 || packages+=(nodejs)
command -v npm >/dev/null 2>&1 || packages+=(npm)
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "[install] installing: ${missing[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -q
  $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# The page's packages: installed from the lock file when it changed since the last install.
if [ -f "$here/ui/package-lock.json" ]; then
  stamp="$here/ui/node_modules/.sorvik-lock"
  if [ ! -f "$stamp" ] || ! cmp -s "$here/ui/package-lock.json" "$stamp"; then
    (cd "$here/ui" && npm ci --no-audit --no-fund)
    cp "$here/ui/package-lock.json" "$stamp"
  fi
fi
