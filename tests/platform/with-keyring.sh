#!/usr/bin/env bash
# Runs a command inside a private D-Bus session with an unlocked gnome-keyring serving the
# Secret Service, in throwaway HOME and runtime folders.
#
# The keyring runs in the foreground as a child of this script and is stopped by its id on exit:
# a daemonized one that started just before the session bus went (a command that ends at once, a
# stop during start-up) never notices the bus is gone and would stay behind.
set -euo pipefail
exec dbus-run-session -- bash -c '
  set -e
  export HOME=$(mktemp -d) XDG_RUNTIME_DIR=$(mktemp -d)
  # Tells the tests that the keyring they reach is this throwaway one.
  export PELDA_PRIVATE_KEYRING=1
  chmod 700 "$XDG_RUNTIME_DIR"
  printf pw | gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null &
  keyring=$!
  trap "kill $keyring 2>/dev/null; wait $keyring 2>/dev/null; rm -rf \"$HOME\" \"$XDG_RUNTIME_DIR\"" EXIT
  for _ in $(seq 200); do
    if dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
        org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q true; then
      ready=1
      break
    fi
    sleep 0.025
  done
  if [ -z "${ready:-}" ]; then
    echo "with-keyring: gnome-keyring-daemon did not start within 5 s" >&2
    exit 1
  fi
  "$@"
' bash "$@" 2> >(grep -v "Failed to set fd limit" >&2)
