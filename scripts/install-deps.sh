#!/usr/bin/env bash
# Installs every Debian package the build, the application and the tests need.
# Safe to re-run: packages already present are skipped without touching apt.
set -euo pipefail

PACKAGES=(
  # toolchain
  g++ cmake ninja-build ccache pkg-config git
  # core libraries
  libboost1.81-dev nlohmann-json3-dev libfmt-dev libssl-dev libcurl4-openssl-dev
  libsqlite3-dev libbrotli-dev libarchive-dev libpugixml-dev libtomlplusplus-dev libre2-dev
  # credential store
  libsecret-1-dev gnome-keyring libsecret-tools dbus dbus-x11
  # desktop
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev xvfb xauth xdotool
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev sqlite3 jq python3 catdoc
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
