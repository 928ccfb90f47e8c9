#!/usr/bin/env bash
# Runs a command inside a private D-Bus session with an unlocked gnome-keyring serving the
# Secret Service, in throwaway HOME and runtime folders.
set -euo pipefail
exec dbus-run-session -- bash -c '
  set -e
  export HOME=$(mktemp -d) XDG_RUNTIME_DIR=$(mktemp -d)
  trap "rm -rf \"$HOME\" \"$XDG_RUNTIME_DIR\"" EXIT
  chmod 700 "$XDG_RUNTIME_DIR"
  eval "$(printf pw | gnome-keyring-daemon --unlock --components=secrets)"
  "$@"
' bash "$@" 2> >(grep -v "Failed to set fd limit" >&2)
