#!/usr/bin/env bash
# Starts an unlocked gnome-keyring (Secret Service) on the current session bus, then runs "$@".
# The keyring lives in a throw-away data folder and is created with a random one-time password:
# an empty password makes the daemon ask for one through a prompter, which cannot show headless.
set -euo pipefail
own_home=""
if [ -z "${VF_KEYRING_HOME:-}" ]; then
  own_home="$(mktemp -d)"
fi
export XDG_DATA_HOME="${VF_KEYRING_HOME:-$own_home}"
cleanup() { if [ -n "$own_home" ]; then rm -rf "$own_home"; fi; }
trap cleanup EXIT

if [ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ] && command -v gnome-keyring-daemon >/dev/null; then
  password="$(head -c 24 /dev/urandom | base64)"
  if daemon_env="$(printf '%s' "$password" | gnome-keyring-daemon --unlock --components=secrets 2>/dev/null)"; then
    eval "$daemon_env"
    export GNOME_KEYRING_CONTROL
  else
    echo "with-keyring: gnome-keyring-daemon did not start; credential store tests will fail" >&2
  fi
  unset password daemon_env
fi

status=0
"$@" || status=$?
exit $status
