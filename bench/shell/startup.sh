#!/usr/bin/env bash
# Start-up benchmark of the desktop shell: from starting the process (fresh profile, private X
# server) to the main page's first paint, and the resident memory of the back-end process once it
# is idle with its main window open (the web processes are counted apart). Uses the self-test
# build, whose page reports its first paint on standard output. A benchmark, not a test: it prints numbers and checks nothing.
set -euo pipefail
RUNS=${RUNS:-5}
IDLE_SECONDS=${IDLE_SECONDS:-3}

one_run() {
  local home out pid t0 t1 line
  home=$(mktemp -d)
  out="$home/out"
  mkfifo "$out"
  t0=$(date +%s%N)
  HOME=$home XDG_DATA_HOME=$home/data XDG_CONFIG_HOME=$home/config XDG_CACHE_HOME=$home/cache \
    GDK_BACKEND=x11 NO_AT_BRIDGE=1 PELDA_SELFTEST_SCENARIO=paint "$BIN" >"$out" 2>/dev/null &
  pid=$!
  exec 3<"$out"
  t1=""
  while IFS= read -r -t 60 line <&3; do
    if [[ $line == *'"name":"painted"'*'"window":"main"'* ]]; then
      t1=$(date +%s%N)
      break
    fi
  done
  sleep "$IDLE_SECONDS"
  local rss anon children=0 c
  rss=$(awk '/VmRSS/ {print $2}' "/proc/$pid/status")
  anon=$(awk '/RssAnon/ {print $2}' "/proc/$pid/status")
  for c in $(pgrep -P "$pid" || true); do
    children=$((children + $(awk '/VmRSS/ {print $2}' "/proc/$c/status" 2>/dev/null || echo 0)))
  done
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  exec 3<&-
  rm -rf "$home"
  echo "$(((t1 - t0) / 1000000)) $((rss / 1024)) $((children / 1024)) $((anon / 1024))"
}

if [[ ${1:-} == --one ]]; then
  BIN=$(realpath "$2")
  one_run
  exit 0
fi

BIN=$(realpath "${1:-./build/default/pelda-trova-selftest}")
echo "desktop shell start-up, $RUNS runs ($BIN)"
results=()
for _ in $(seq "$RUNS"); do
  results+=("$(xvfb-run -a -s "-screen 0 1280x900x24" "$0" --one "$BIN")")
done
median() { printf '%s\n' "${results[@]}" | awk -v c="$1" '{ print $c }' | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
range() { printf '%s\n' "${results[@]}" | awk -v c="$1" '{ print $c }' | sort -n | awk 'NR == 1 { lo = $1 } { hi = $1 } END { print lo "-" hi }'; }
echo "  first paint of the main page: median $(median 1) ms (range $(range 1) ms)"
echo "  idle RSS of the back end:     median $(median 2) MiB (range $(range 2) MiB), of it private: $(median 4) MiB"
echo "  web processes, in addition:   median $(median 3) MiB"
