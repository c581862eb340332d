#!/usr/bin/env bash
# Starts an unlocked gnome-keyring (Secret Service) on the current session bus, then runs "$@".
set -euo pipefail
export XDG_DATA_HOME="${VF_KEYRING_HOME:-$(mktemp -d)}"
if command -v gnome-keyring-daemon >/dev/null; then
  eval "$(printf '' | gnome-keyring-daemon --unlock --components=secrets 2>/dev/null)" || true
  export GNOME_KEYRING_CONTROL
fi
"$@"
status=$?
exit $status
