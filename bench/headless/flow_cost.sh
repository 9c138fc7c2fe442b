#!/usr/bin/env bash
# What the traded flow costs the backend: two kestrix-headless programs, the
# build's (with flow) and REF (the same backend without it, e.g. built from
# the commit before flow), connected at the same time to one relay-sim live
# market, so both take the same stream. Prints, per run and rate, each
# program's CPU per applied depth update, the prints a second, and the CPU
# the flow adds per depth update and per event (depth update or print).
#   REF=/path/to/kestrix-headless bench/headless/flow_cost.sh BUILD_DIR [SECONDS] [RATE...]
# Environment: SIM, SYMBOL (ABAT), REPEAT (runs per rate, 3).
set -uo pipefail
BUILD="${1:?build dir}"; SECS="${2:-15}"; shift 2 || true
RATES=("$@"); [ ${#RATES[@]} -gt 0 ] || RATES=(50000)
REF="${REF:?REF: a kestrix-headless without flow}"
SIM="${SIM:-$BUILD/tools/relay-sim/relay-sim}"; APP="${APP:-$BUILD/kestrix-gui/kestrix-headless}"
SYMBOL="${SYMBOL:-ABAT}"; REPEAT="${REPEAT:-3}"
TMP="$(mktemp -d)"; trap 'kill $(jobs -p) 2>/dev/null; rm -rf "$TMP"' EXIT

cpu_ns() { cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{ s += $1 } END { printf "%.0f\n", s }'; }
updates() { grep -o '"update_count":[0-9]*' "$1" | tail -n1 | cut -d: -f2; }
prints() { grep -c '"event":"trade-update"' "$1" || true; }

start() {  # name binary: sets pid
  rm -f "$TMP/$1.in"; mkfifo "$TMP/$1.in"
  mkdir -p "$TMP/$1.home"
  HOME="$TMP/$1.home" NO_COLOR=1 "$2" --remote "ws://$addr/api/ws/l2" <"$TMP/$1.in" >"$TMP/$1.out" 2>&1 &
  pid=$!
}

echo "flow_cost: ${SECS}s a run, load average $(cut -d' ' -f1-3 /proc/loadavg)"
for rate in "${RATES[@]}"; do
 for run in $(seq "$REPEAT"); do
  "$SIM" --mode live --no-tls --no-quic --ws-port 0 --rate "$rate" --ping-interval 0 >"$TMP/sim.out" 2>/dev/null &
  sim=$!
  for _ in $(seq 100); do grep -q '^ready' "$TMP/sim.out" 2>/dev/null && break; sleep 0.1; done
  addr=$(awk '/^ws /{print $2}' "$TMP/sim.out")
  start flow "$APP"; app=$pid; exec 4>"$TMP/flow.in"
  start ref "$REF"; ref=$pid; exec 5>"$TMP/ref.in"
  echo "{\"id\":1,\"cmd\":\"connect\",\"args\":{\"symbol\":\"$SYMBOL\",\"depth\":10}}" >&4
  echo "{\"id\":1,\"cmd\":\"connect\",\"args\":{\"symbol\":\"$SYMBOL\",\"depth\":10}}" >&5
  sleep 3
  a0=$(cpu_ns "$app"); r0=$(cpu_ns "$ref"); au0=$(updates "$TMP/flow.out"); ru0=$(updates "$TMP/ref.out")
  ap0=$(prints "$TMP/flow.out"); rp0=$(prints "$TMP/ref.out")
  w0=$(date +%s.%N)
  sleep "$SECS"
  w1=$(date +%s.%N)
  a1=$(cpu_ns "$app"); r1=$(cpu_ns "$ref"); au1=$(updates "$TMP/flow.out"); ru1=$(updates "$TMP/ref.out")
  ap1=$(prints "$TMP/flow.out"); rp1=$(prints "$TMP/ref.out")
  fu=$(grep -c '"event":"flow-update"' "$TMP/flow.out" || true)
  awk -v r="$rate" -v run="$run" -v secs="$(awk -v a="$w0" -v b="$w1" 'BEGIN { print b - a }')" \
      -v acpu=$((a1 - a0)) -v rcpu=$((r1 - r0)) -v au=$((${au1:-0} - ${au0:-0})) -v ru=$((${ru1:-0} - ${ru0:-0})) \
      -v ap=$((ap1 - ap0)) -v rp=$((rp1 - rp0)) -v fu="$fu" 'BEGIN {
    apu = acpu / 1000 / au; rpu = rcpu / 1000 / ru
    # The flow program CPU per update and print, minus the reference at its own counts.
    added = (acpu - rcpu * (au + ap) / (ru + rp)) / 1000
    printf "rate %6d/s run %d: %.0f updates/s, %.0f prints/s (%.1f%%), %d flow-update events\n", r, run, au / secs, ap / secs, 100 * ap / au, fu
    printf "  with flow    %6.3f us CPU/update (%5.1f%% of a core)\n", apu, acpu / 1e7 / secs
    printf "  without flow %6.3f us CPU/update (%5.1f%% of a core)\n", rpu, rcpu / 1e7 / secs
    printf "  added: %+6.3f us per depth update, %+6.3f us per event (update or print)\n", apu - rpu, added / (au + ap) }'
  exec 4>&- 5>&-
  wait "$app" "$ref" 2>/dev/null || true
  kill "$sim" 2>/dev/null; wait "$sim" 2>/dev/null || true
 done
done
