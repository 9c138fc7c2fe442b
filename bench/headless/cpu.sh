#!/usr/bin/env bash
# kestrix-headless connected to relay-sim's live market: CPU share of one core,
# peak RSS and depth-update events per second, at the given update rates.
#   bench/headless/cpu.sh BUILD_DIR [SECONDS] [RATE...]
# APP_ARGS: more options for kestrix-headless (e.g. --record=/tmp/x.kxrec).
# HEATMAP=1: with the heatmap view on (set_heatmap_enabled), so that a
# heatmap-column event is built and written every 100 ms; HEATMAP=both runs
# each rate off, on, off, on (interleaved, for the view's own cost).
set -euo pipefail
BUILD="${1:?build dir}"; SECS="${2:-20}"; shift 2 || true
RATES=("$@"); [ ${#RATES[@]} -gt 0 ] || RATES=(5000 50000)
SIM="${SIM:-$BUILD/tools/relay-sim/relay-sim}"; APP="${APP:-$BUILD/kestrix-gui/kestrix-headless}"
TMP="$(mktemp -d)"; trap 'kill $(jobs -p) 2>/dev/null; rm -rf "$TMP"' EXIT
HZ=$(getconf CLK_TCK)

ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
# update_count of the newest depth-update written so far
updates() { grep -o '"update_count":[0-9]*' "$1" | tail -n1 | cut -d: -f2; }

case "${HEATMAP:-0}" in both) VIEWS=(0 1 0 1) ;; 1) VIEWS=(1) ;; *) VIEWS=(0) ;; esac

for rate in "${RATES[@]}"; do
for view in "${VIEWS[@]}"; do
  "$SIM" --mode live --no-tls --ws-port 0 --rate "$rate" --ping-interval 0 >"$TMP/sim.out" 2>/dev/null &
  sim=$!
  for _ in $(seq 100); do grep -q '^ready' "$TMP/sim.out" 2>/dev/null && break; sleep 0.1; done
  addr=$(awk '/^ws /{print $2}' "$TMP/sim.out")
  mkfifo "$TMP/in"
  HOME="$TMP" NO_COLOR=1 "$APP" --remote "ws://$addr/api/ws/l2" ${APP_ARGS:-} <"$TMP/in" >"$TMP/app.out" 2>&1 &
  app=$!
  exec 4>"$TMP/in"
  echo '{"id":1,"cmd":"connect","args":{"symbol":"ABAT","depth":10}}' >&4
  [ "$view" = 1 ] && echo '{"id":2,"cmd":"set_heatmap_enabled","args":{"enabled":true}}' >&4
  sleep 3  # warm up: snapshot and first ladders
  w0=$(date +%s.%N); t0=$(ticks "$app"); s0=$(ticks "$sim"); e0=$(grep -c '"event":"depth-update"' "$TMP/app.out" || true); u0=$(updates "$TMP/app.out")
  sleep "$SECS"
  w1=$(date +%s.%N); t1=$(ticks "$app"); s1=$(ticks "$sim"); e1=$(grep -c '"event":"depth-update"' "$TMP/app.out" || true); u1=$(updates "$TMP/app.out")
  hwm=$(awk '/VmHWM/{print $2}' "/proc/$app/status")
  awk -v r="$rate" -v a=$((t1 - t0)) -v s=$((s1 - s0)) -v hz="$HZ" -v secs="$(awk -v a="$w0" -v b="$w1" 'BEGIN { print b - a }')" -v e=$((e1 - e0)) -v hwm="$hwm" -v u=$((${u1:-0} - ${u0:-0})) \
    -v view="$([ "$view" = 1 ] && echo 'heatmap on ' || echo 'heatmap off')" \
    'BEGIN { printf "%s rate %6d/s (applied %.0f/s): kestrix-headless CPU %5.1f%% of a core, peak RSS %.1f MiB, depth-update %.1f/s (relay-sim CPU %5.1f%%)\n",
             view, r, u / secs, 100 * a / hz / secs, hwm / 1024, e / secs, 100 * s / hz / secs }'
  exec 4>&-
  wait "$app" 2>/dev/null || true
  kill "$sim" 2>/dev/null; wait "$sim" 2>/dev/null || true
  rm -f "$TMP/in"
done
done
