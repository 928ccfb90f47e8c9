#!/usr/bin/env bash
# Signs a built program for the self-updater and writes the release manifest.
#
#   scripts/release.sh EXECUTABLE VERSION PACKAGE_URL SECRET_KEY OUT_DIR [NOTES]
#
# EXECUTABLE was built with the project version VERSION and with the update settings of the
# release (PELDA_UPDATE_ENDPOINT, PELDA_UPDATE_PUBKEY = base64 -w0 of the minisign public key
# file). OUT_DIR receives the package, its signature and latest.json; publish the package at
# PACKAGE_URL and latest.json at the update endpoint, both over HTTPS.
set -euo pipefail

if [ $# -lt 5 ]; then
  sed -n '2,9p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
fi
exe=$1 version=$2 url=$3 key=$4 out=$5 notes=${6:-}

semver='^(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)(-[0-9A-Za-z.-]+)?(\+[0-9A-Za-z.-]+)?$'
[[ $version =~ $semver ]] || { echo "not a semantic version: $version" >&2; exit 1; }
[[ $url == https://* ]] || { echo "the package address must be https: $url" >&2; exit 1; }
[ -f "$exe" ] || { echo "no such executable: $exe" >&2; exit 1; }
command -v minisign >/dev/null || { echo "minisign is not installed (apt-get install minisign)" >&2; exit 1; }

mkdir -p "$out"
package="$out/pelda-trova-$version-linux-x86_64"
cp "$exe" "$package"
# The trusted comment names the version: an older signed build cannot be offered as a new one.
minisign -S -s "$key" -t "version:$version" -m "$package" -x "$package.minisig"

jq -n --arg version "$version" --arg notes "$notes" --arg date "$(date -u +%Y-%m-%dT%H:%M:%SZ)" \
  --arg url "$url" --arg signature "$(base64 -w0 "$package.minisig")" \
  '{version: $version, notes: $notes, pub_date: $date,
    platforms: {"linux-x86_64": {url: $url, signature: $signature}}}' >"$out/latest.json"
echo "wrote $package, $package.minisig and $out/latest.json"
