#!/usr/bin/env bash
# CPU per applied depth update of kestrix-headless against the floor reader
# (bench/floor_reader.cpp: one thread, blocking 64 KiB reads, frames parsed in
# place, decoded and applied, a ladder every 100 ms), both connected at the same
# time to one relay-sim live market (same seed and symbol, so the same stream),
# depth 10, at the given update rates. Prints for each program: microseconds
# of CPU per applied update, and kestrix-headless's ratio to the floor;
# syscalls per update (perf tracepoints when perf works here, else the read and
# write calls /proc/<pid>/io counts, marked so); context switches a second
# (every thread's voluntary and nonvoluntary, /proc/<pid>/task/*/status).
#   bench/headless/per_update.sh BUILD_DIR [SECONDS] [RATE...]
# Environment: APP (a kestrix-headless other than the build's), SIM, FLOOR,
# SYMBOL (ABAT), REPEAT (runs per rate, 1).
set -euo pipefail
BUILD="${1:?build dir}"; SECS="${2:-15}"; shift 2 || true
RATES=("$@"); [ ${#RATES[@]} -gt 0 ] || RATES=(5000 50000)
SIM="${SIM:-$BUILD/tools/relay-sim/relay-sim}"; APP="${APP:-$BUILD/kestrix-gui/kestrix-headless}"
FLOOR="${FLOOR:-$BUILD/bench/floor_reader}"; SYMBOL="${SYMBOL:-ABAT}"; REPEAT="${REPEAT:-1}"
TMP="$(mktemp -d)"; trap 'kill $(jobs -p) 2>/dev/null; rm -rf "$TMP"' EXIT

# Nanoseconds on a CPU, every thread of the process.
cpu_ns() { cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{ s += $1 } END { printf "%.0f\n", s }'; }
ctxsw() { cat /proc/"$1"/task/*/status 2>/dev/null | awk '/_ctxt_switches/ { s += $2 } END { print s + 0 }'; }
rwcalls() { awk '/^sysc[rw]:/ { s += $2 } END { print s + 0 }' /proc/"$1"/io; }
headless_updates() { grep -o '"update_count":[0-9]*' "$1" | tail -n1 | cut -d: -f2; }
floor_updates() { grep -o 'update_count=[0-9]*' "$1" | tail -n1 | cut -d= -f2; }

PERF=0
if command -v perf >/dev/null 2>&1 && perf stat -e raw_syscalls:sys_enter true >/dev/null 2>&1; then PERF=1; fi
# The calls the read path makes, counted beside the total.
EVENTS=raw_syscalls:sys_enter,syscalls:sys_enter_epoll_wait,syscalls:sys_enter_recvmsg,syscalls:sys_enter_recvfrom,syscalls:sys_enter_read,syscalls:sys_enter_write,syscalls:sys_enter_futex,syscalls:sys_enter_timerfd_settime
perf_count() { awk -F, -v e="$2" '$3 == e { print $1 + 0 }' "$1"; }

echo "per_update: ${SECS}s a run, load average $(cut -d' ' -f1-3 /proc/loadavg), perf tracepoints: $([ $PERF = 1 ] && echo yes || echo no)"
for rate in "${RATES[@]}"; do
 for run in $(seq "$REPEAT"); do
  "$SIM" --mode live --no-tls --no-quic --ws-port 0 --rate "$rate" --ping-interval 0 >"$TMP/sim.out" 2>/dev/null &
  sim=$!
  for _ in $(seq 100); do grep -q '^ready' "$TMP/sim.out" 2>/dev/null && break; sleep 0.1; done
  addr=$(awk '/^ws /{print $2}' "$TMP/sim.out")
  "$FLOOR" "$addr" "$SYMBOL" 10 >"$TMP/floor.out" 2>&1 &
  floor=$!
  rm -f "$TMP/in"; mkfifo "$TMP/in"
  HOME="$TMP" NO_COLOR=1 "$APP" --remote "ws://$addr/api/ws/l2" <"$TMP/in" >"$TMP/app.out" 2>&1 &
  app=$!
  exec 4>"$TMP/in"
  echo "{\"id\":1,\"cmd\":\"connect\",\"args\":{\"symbol\":\"$SYMBOL\",\"depth\":10}}" >&4
  sleep 3  # warm up: snapshot and first ladders
  if [ $PERF = 1 ]; then
    perf stat -x, -e "$EVENTS" -p "$app" -o "$TMP/perf.app" -- sleep "$SECS" &
    pa=$!
    perf stat -x, -e "$EVENTS" -p "$floor" -o "$TMP/perf.floor" -- sleep "$SECS" &
    pf=$!
  fi
  w0=$(date +%s.%N)
  a0=$(cpu_ns "$app"); f0=$(cpu_ns "$floor"); s0=$(cpu_ns "$sim")
  ac0=$(ctxsw "$app"); fc0=$(ctxsw "$floor"); ar0=$(rwcalls "$app"); fr0=$(rwcalls "$floor")
  au0=$(headless_updates "$TMP/app.out"); fu0=$(floor_updates "$TMP/floor.out")
  sleep "$SECS"
  w1=$(date +%s.%N)
  a1=$(cpu_ns "$app"); f1=$(cpu_ns "$floor"); s1=$(cpu_ns "$sim")
  ac1=$(ctxsw "$app"); fc1=$(ctxsw "$floor"); ar1=$(rwcalls "$app"); fr1=$(rwcalls "$floor")
  au1=$(headless_updates "$TMP/app.out"); fu1=$(floor_updates "$TMP/floor.out")
  if [ $PERF = 1 ]; then
    wait "$pa" "$pf" 2>/dev/null || true
    as=$(perf_count "$TMP/perf.app" raw_syscalls:sys_enter); fs=$(perf_count "$TMP/perf.floor" raw_syscalls:sys_enter)
    detail() {
      local f="$1" u="$2" out="" e n
      for e in epoll_wait recvmsg recvfrom read write futex timerfd_settime; do
        n=$(perf_count "$f" "syscalls:sys_enter_$e"); [ -n "$n" ] || n=0
        out+=$(awk -v n="$n" -v u="$u" -v e="$e" 'BEGIN { if (n > 0) printf " %s %.3f", e, n / (u > 0 ? u : 1) }')
      done
      echo "$out"
    }
    syskind="syscalls"
  else
    as=$((ar1 - ar0)); fs=$((fr1 - fr0)); syskind="read+write calls (/proc io)"
    detail() { echo ""; }
  fi
  au=$(( ${au1:-0} - ${au0:-0} )); fu=$(( ${fu1:-0} - ${fu0:-0} ))
  secs=$(awk -v a="$w0" -v b="$w1" 'BEGIN { print b - a }')
  ad=$(detail "$TMP/perf.app" "$au"); fd=$(detail "$TMP/perf.floor" "$fu")
  awk -v r="$rate" -v run="$run" -v secs="$secs" -v au="$au" -v fu="$fu" \
      -v acpu=$((a1 - a0)) -v fcpu=$((f1 - f0)) -v scpu=$((s1 - s0)) \
      -v asys="${as:-0}" -v fsys="${fs:-0}" -v acs=$((ac1 - ac0)) -v fcs=$((fc1 - fc0)) \
      -v kind="$syskind" -v ad="$ad" -v fd="$fd" 'BEGIN {
    apu = au > 0 ? acpu / 1000 / au : 0; fpu = fu > 0 ? fcpu / 1000 / fu : 0
    printf "rate %6d/s run %d: applied %.0f/s (headless) %.0f/s (floor); relay-sim %.1f%% of a core\n", r, run, au / secs, fu / secs, scpu / 1e7 / secs
    printf "  kestrix-headless %7.2f us CPU/update (%5.1f%% of a core)  %6.2f %s/update  %7.0f ctx switches/s%s\n", apu, acpu / 1e7 / secs, asys / (au > 0 ? au : 1), kind, acs / secs, ad
    printf "  floor reader     %7.2f us CPU/update (%5.1f%% of a core)  %6.2f %s/update  %7.0f ctx switches/s%s\n", fpu, fcpu / 1e7 / secs, fsys / (fu > 0 ? fu : 1), kind, fcs / secs, fd
    printf "  ratio headless/floor: %.1fx\n", (fpu > 0 ? apu / fpu : 0) }'
  exec 4>&-
  wait "$app" 2>/dev/null || true
  kill "$floor" "$sim" 2>/dev/null; wait "$floor" "$sim" 2>/dev/null || true
 done
done
