#!/usr/bin/env bash
# CPU per applied depth update of kestrix-headless with 50 enabled alert rules
# against the same program with none, both connected at the same time to one
# relay-sim live market (so the same stream, the same load on the machine),
# depth 10, at the given update rates. Prints, for each run, microseconds of
# CPU per applied update of both and the ratio, and the alerts the rules gave.
#   bench/headless/alerts_per_update.sh BUILD_DIR [SECONDS] [RATE...]
# Then, because on a shared, loaded machine the live figures move by +-30 %
# from run to run (a delayed program finds bigger batches), the same work
# without the scheduler in it: a recording of the first rate's market
# replayed at max speed, with the rules and without, alternating, REPLAYS
# times each; CPU per replayed frame of each and the ratio of the medians.
# Environment: APP (a kestrix-headless other than the build's), SIM,
# SYMBOL (ABAT), REPEAT (live runs per rate, 3), REPLAYS (5), RECORD_S (20).
set -euo pipefail
BUILD="${1:?build dir}"; SECS="${2:-15}"; shift 2 || true
RATES=("$@"); [ ${#RATES[@]} -gt 0 ] || RATES=(50000)
SIM="${SIM:-$BUILD/tools/relay-sim/relay-sim}"; APP="${APP:-$BUILD/kestrix-gui/kestrix-headless}"
SYMBOL="${SYMBOL:-ABAT}"; REPEAT="${REPEAT:-3}"; REPLAYS="${REPLAYS:-5}"; RECORD_S="${RECORD_S:-20}"
TMP="$(mktemp -d)"; trap 'kill $(jobs -p) 2>/dev/null; rm -rf "$TMP"' EXIT

cpu_ns() { cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{ s += $1 } END { printf "%.0f\n", s }'; }
updates() { grep -o '"update_count":[0-9]*' "$1" | tail -n1 | cut -d: -f2; }

# 50 enabled rules of every kind the market feeds: prints (big prints at the
# automatic threshold, repeating, so they fire all along; prices far away),
# the touch, walls and pulls at prices of the book's range, the spread, the
# order-flow figures and the LULD band.
python3 - "$TMP/rules.json" "$SYMBOL" <<'PY'
import json, sys
path, sym = sys.argv[1], sys.argv[2]
rules = []
def add(**r):
    r.update(id=len(rules) + 1, symbol=sym, sound=False, notify=False)
    rules.append(r)
for i in range(8): add(kind="big_print", size=0, repeat=True, rearm_s=1)
for i in range(4): add(kind="big_print", size=2000 + 500 * i, repeat=True, rearm_s=2)
for i in range(5): add(kind="price_above", price=100000 + i, repeat=True)
for i in range(5): add(kind="price_below", price=0.0001 * (i + 1), repeat=True)
for i in range(3): add(kind="price_above", price=100000 + i, source="ask", repeat=True)
for i in range(2): add(kind="price_below", price=0.0001, source="bid", repeat=True)
for i in range(6): add(kind="level_size", price=round(4.0 + 0.01 * i, 2), side="bid" if i % 2 else "ask", size=5000, repeat=True)
for i in range(5): add(kind="level_pulled", price=round(4.0 + 0.01 * i, 2), side="ask" if i % 2 else "bid", size=2000, repeat=True)
for i in range(3): add(kind="spread_above", spread=0.05 * (i + 1), repeat=True)
for i in range(3): add(kind="pressure_z", above=2.0 + i, repeat=True)
for i in range(3): add(kind="imbalance", below=-0.5 - 0.1 * i, repeat=True)
for i in range(3): add(kind="luld_near", percent=1.0 + i, repeat=True)
assert len(rules) == 50, len(rules)
json.dump({"muted": False, "rules": rules}, open(path, "w"))
PY
echo '{"muted": false, "rules": []}' > "$TMP/none.json"

start_app() {  # name rules-file; the process id in $started
  rm -f "$TMP/$1.in"; mkfifo "$TMP/$1.in"
  HOME="$TMP" NO_COLOR=1 "$APP" --remote "ws://$addr/api/ws/l2" --alerts "$2" <"$TMP/$1.in" >"$TMP/$1.out" 2>&1 &
  started=$!
}

echo "alerts_per_update: ${SECS}s a run, load average $(cut -d' ' -f1-3 /proc/loadavg)"
for rate in "${RATES[@]}"; do
 for run in $(seq "$REPEAT"); do
  "$SIM" --mode live --no-tls --no-quic --ws-port 0 --rate "$rate" --ping-interval 0 >"$TMP/sim.out" 2>/dev/null &
  sim=$!
  for _ in $(seq 100); do grep -q '^ready' "$TMP/sim.out" 2>/dev/null && break; sleep 0.1; done
  addr=$(awk '/^ws /{print $2}' "$TMP/sim.out")
  start_app ref "$TMP/none.json"; ref=$started; exec 4>"$TMP/ref.in"
  start_app rules "$TMP/rules.json"; rul=$started; exec 5>"$TMP/rules.in"
  echo "{\"id\":1,\"cmd\":\"connect\",\"args\":{\"symbol\":\"$SYMBOL\",\"depth\":10}}" >&4
  echo "{\"id\":1,\"cmd\":\"connect\",\"args\":{\"symbol\":\"$SYMBOL\",\"depth\":10}}" >&5
  sleep 3  # warm up: snapshot and first ladders
  r0=$(cpu_ns "$ref"); a0=$(cpu_ns "$rul"); ru0=$(updates "$TMP/ref.out"); au0=$(updates "$TMP/rules.out")
  al0=$(grep -c '"event":"alert"' "$TMP/rules.out" || true)
  sleep "$SECS"
  r1=$(cpu_ns "$ref"); a1=$(cpu_ns "$rul"); ru1=$(updates "$TMP/ref.out"); au1=$(updates "$TMP/rules.out")
  al1=$(grep -c '"event":"alert"' "$TMP/rules.out" || true)
  awk -v r="$rate" -v run="$run" -v secs="$SECS" -v ru=$(( ${ru1:-0} - ${ru0:-0} )) -v au=$(( ${au1:-0} - ${au0:-0} )) \
      -v rcpu=$((r1 - r0)) -v acpu=$((a1 - a0)) -v al=$((al1 - al0)) 'BEGIN {
    rpu = ru > 0 ? rcpu / 1000 / ru : 0; apu = au > 0 ? acpu / 1000 / au : 0
    printf "rate %6d/s run %d: no rules %.3f us CPU/update (%.0f updates/s); 50 rules %.3f us CPU/update (%.0f updates/s, %d alerts); ratio %.3f\n", r, run, rpu, ru / secs, apu, au / secs, al, (rpu > 0 ? apu / rpu : 0) }'
  exec 4>&- 5>&-
  wait "$ref" "$rul" 2>/dev/null || true
  kill "$sim" 2>/dev/null; wait "$sim" 2>/dev/null || true
 done
done

# ---- the same work replayed at max speed ----
rate="${RATES[0]}"
"$SIM" --mode live --no-tls --no-quic --ws-port 0 --rate "$rate" --ping-interval 0 >"$TMP/sim.out" 2>/dev/null &
sim=$!
for _ in $(seq 100); do grep -q '^ready' "$TMP/sim.out" 2>/dev/null && break; sleep 0.1; done
addr=$(awk '/^ws /{print $2}' "$TMP/sim.out")
rm -f "$TMP/rec.in"; mkfifo "$TMP/rec.in"
HOME="$TMP" NO_COLOR=1 "$APP" --remote "ws://$addr/api/ws/l2" --record="$TMP/market.kxrec" <"$TMP/rec.in" >"$TMP/rec.out" 2>&1 &
rec=$!
exec 4>"$TMP/rec.in"
echo "{\"id\":1,\"cmd\":\"connect\",\"args\":{\"symbol\":\"$SYMBOL\",\"depth\":10}}" >&4
sleep "$RECORD_S"
echo '{"id":2,"cmd":"disconnect"}' >&4
sleep 1
exec 4>&-
wait "$rec" 2>/dev/null || true
kill "$sim" 2>/dev/null; wait "$sim" 2>/dev/null || true
frames=$(grep -o '"update_count":[0-9]*' "$TMP/rec.out" | tail -n1 | cut -d: -f2)

replay_cpu() {  # rules-file -> "cpu_ns alerts"
  # Standard input stays open: its end would end the program.
  rm -f "$TMP/play.in"; mkfifo "$TMP/play.in"
  HOME="$TMP" NO_COLOR=1 "$APP" --replay "$TMP/market.kxrec" --speed max --alerts "$1" <"$TMP/play.in" >"$TMP/play.out" 2>&1 &
  local p=$! c=0
  exec 6>"$TMP/play.in"
  while kill -0 "$p" 2>/dev/null; do
    c=$(cpu_ns "$p" || echo "$c")
    grep -q '"finished":true' "$TMP/play.out" 2>/dev/null && { c=$(cpu_ns "$p"); kill "$p"; break; }
    sleep 0.05
  done
  exec 6>&-
  wait "$p" 2>/dev/null || true
  echo "$c $(grep -c '"event":"alert"' "$TMP/play.out" || true)"
}
echo "replay of ${RECORD_S}s of the market at ${rate} updates/s (${frames} depth updates), at max speed:"
none=(); rules=()
for i in $(seq "$REPLAYS"); do
  read -r cn _ < <(replay_cpu "$TMP/none.json")
  read -r cr al < <(replay_cpu "$TMP/rules.json")
  none+=("$cn"); rules+=("$cr")
  awk -v i="$i" -v n="$cn" -v r="$cr" -v f="$frames" -v al="$al" 'BEGIN {
    printf "  run %d: no rules %.3f us CPU/update; 50 rules %.3f us CPU/update (%d alerts); ratio %.3f\n", i, n / 1000 / f, r / 1000 / f, al, r / n }'
done
median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
mn=$(median "${none[@]}"); mr=$(median "${rules[@]}")
awk -v n="$mn" -v r="$mr" -v f="$frames" 'BEGIN {
  printf "  medians: no rules %.3f us CPU/update; 50 rules %.3f us CPU/update; ratio %.3f\n", n / 1000 / f, r / 1000 / f, r / n }'
