#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the application need; with --bench also
# the reference tools the benchmarks compare against.
# Idempotent: does nothing when every package is already installed.
set -euo pipefail

PACKAGES=(
  # toolchain and test frameworks
  build-essential cmake ninja-build ccache pkg-config git clang libclang-rt-14-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  # libraries of the back end
  libboost1.81-dev nlohmann-json3-dev
  libsqlite3-dev libicu-dev libcurl4-openssl-dev libssl-dev libsodium-dev libargon2-dev libssh-dev
  libpq-dev libmariadb-dev libnghttp2-dev libbrotli-dev libsecret-1-dev libidn2-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev
  # the desktop proxy settings the capture takes over
  gsettings-desktop-schemas
  # desktop tests, screenshots, keyring
  xvfb xauth x11-utils xdotool imagemagick gnome-keyring dbus dbus-x11 libsecret-tools
  # test servers and peers
  postgresql mariadb-server mariadb-client openssh-server openssh-client
  # browser tests and tools used by tests and benchmarks
  chromium chromium-driver brotli argon2 jq bc sqlite3 openssl
  # signing update packages (the release script and the updater tests)
  minisign
  # Chinese text in screenshots
  fonts-wqy-microhei
)

# The capture proxy's and the API request's references (bench/capture, bench/api), for `make bench` only.
if [ "${1:-}" = "--bench" ]; then
  PACKAGES+=(tinyproxy mitmproxy curl)
fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$p")
  fi
done

# Node.js (20 or later) for the browser tests and the front end's build; the machines bring their own.
if ! command -v node >/dev/null 2>&1; then
  missing+=(nodejs npm)
fi

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "installing: ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get -o DPkg::Lock::Timeout=600 update
$SUDO apt-get install -y --no-install-recommends -o DPkg::Lock::Timeout=600 "${missing[@]}"
