#!/usr/bin/env bash
# Installs every Debian package the build, the application and the tests need.
# The lists are scripts/packages/*.txt (one package a line, # starts a comment), one file per area.
# Safe to re-run: when every package is present, apt is not touched.
set -euo pipefail
cd "$(dirname "$0")"

mapfile -t PACKAGES < <(cat packages/*.txt | sed 's/#.*//' | tr -s ' \t' '\n' | sed '/^$/d' | sort -u)

missing=()
# The front-end build and the npm-based test peers need node and npm; take Debian's only when absent.
if ! command -v npm >/dev/null 2>&1; then
  missing+=(nodejs npm)
fi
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
