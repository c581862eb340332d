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

# Stores, reads back and removes a probe entry: true once the default collection takes secrets.
keyring_ready() {
  command -v secret-tool >/dev/null || return 0
  printf ready | timeout 10 secret-tool store --label=vf-keyring-probe service vf-keyring-probe account probe \
    2>/dev/null || return 1
  [ "$(timeout 10 secret-tool lookup service vf-keyring-probe account probe 2>/dev/null)" = ready ] || return 1
  timeout 10 secret-tool clear service vf-keyring-probe account probe 2>/dev/null || true
}

if [ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ] && command -v gnome-keyring-daemon >/dev/null; then
  password="$(head -c 24 /dev/urandom | base64)"
  if daemon_env="$(printf '%s' "$password" | gnome-keyring-daemon --unlock --components=secrets)"; then
    eval "$daemon_env"
    export GNOME_KEYRING_CONTROL
    # The daemon claims the Secret Service name a moment after it answers. A client call made
    # before that would have the bus start another daemon (without the unlocked login keyring),
    # so wait for the name without touching it (NameHasOwner never starts a service).
    for _ in $(seq 1 300); do
      if dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
        org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true'; then
        break
      fi
      sleep 0.1
    done
    ready=0
    for _ in 1 2 3 4 5 6 7 8 9 10; do
      if keyring_ready; then ready=1; break; fi
      sleep 0.5
    done
    if [ "$ready" != 1 ]; then
      echo "with-keyring: the Secret Service does not store secrets; credential store tests will fail" >&2
    fi
  else
    echo "with-keyring: gnome-keyring-daemon did not start; credential store tests will fail" >&2
  fi
  unset password daemon_env
fi

status=0
"$@" || status=$?
exit $status
