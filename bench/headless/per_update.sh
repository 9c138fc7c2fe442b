#!/usr/bin/env bash
# CPU per applied depth update of kestrix-headless against the floor reader
# (bench/floor_reader.cpp: one thread, blocking 64 KiB reads, frames parsed in
# place, decoded and applied, a ladder every 100 ms, a real 1 ms sleep after a
# short read; --tls for wss), all connected at the same time to one relay-sim
# live market (same seed and symbol, so the same stream), depth 10.
#
# For each rate and transport (ws, wss, quic; QUIC's floor is the plain one,
# as no floor of its own exists) one relay-sim serves the floor of that
# transport, kestrix-headless and, when BASE names another kestrix-headless
# (e.g. a build of the base commit), that one too, so base and change are
# measured in the same run against the same floor. Per program: microseconds
# of CPU per applied update (schedstat, every thread), its share of a core,
# context switches per update (every thread's voluntary and nonvoluntary) and
# the ratio to the floor. CPU is measured in a window of its own; syscall
# tracepoints (perf stat, when it works here) are attached only afterwards, in
# a second window (PERF_SECS), because attaching them adds 30-60% to a process
# making about one syscall per update.
#
#   bench/headless/per_update.sh BUILD_DIR [SECONDS] [RATE...]
# Environment:
#   APP       kestrix-headless measured (the build's)
#   BASE      a second kestrix-headless measured beside it (none)
#   TRANSPORTS  ws wss quic (all three)
#   DEEP      relay-sim --deep-book values to sweep (0): standing entries a side
#   HEATMAP   off, on or "off on" (off): the heatmap view set on by command
#   REPEAT    runs of each case (1); PERF_SECS (5, 0: no syscall window)
#   SIM, FLOOR, SYMBOL (ABAT), CERTS (BUILD_DIR/test-certs)
# Prints each run, then the medians over the runs as a table.
set -euo pipefail
BUILD="${1:?build dir}"; SECS="${2:-15}"; shift 2 || true
RATES=("$@"); [ ${#RATES[@]} -gt 0 ] || RATES=(5000 50000)
SIM="${SIM:-$BUILD/tools/relay-sim/relay-sim}"; APP="${APP:-$BUILD/kestrix-gui/kestrix-headless}"
FLOOR="${FLOOR:-$BUILD/bench/floor_reader}"; SYMBOL="${SYMBOL:-ABAT}"; REPEAT="${REPEAT:-1}"
BASE="${BASE:-}"; PERF_SECS="${PERF_SECS:-5}"; CERTS="${CERTS:-$BUILD/test-certs}"
read -r -a TRANSPORTS <<<"${TRANSPORTS:-ws wss quic}"
read -r -a DEEPS <<<"${DEEP:-0}"
read -r -a VIEWS <<<"${HEATMAP:-off}"
TMP="$(mktemp -d)"; trap 'kill $(jobs -p) 2>/dev/null; rm -rf "$TMP"' EXIT
export SSL_CERT_FILE="$CERTS/ca.pem"

# Nanoseconds on a CPU, every thread of the process.
cpu_ns() { cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{ s += $1 } END { printf "%.0f\n", s }'; }
ctxsw() { cat /proc/"$1"/task/*/status 2>/dev/null | awk '/_ctxt_switches/ { s += $2 } END { print s + 0 }'; }
headless_updates() { { grep -o '"update_count":[0-9]*' "$1" || true; } | tail -n1 | cut -d: -f2; }
floor_updates() { { grep -o 'update_count=[0-9]*' "$1" || true; } | tail -n1 | cut -d= -f2; }
updates_of() { if [ "$1" = floor ]; then floor_updates "$TMP/$1.out"; else headless_updates "$TMP/$1.out"; fi; }

PERF=0
if [ "$PERF_SECS" != 0 ] && command -v perf >/dev/null 2>&1 && perf stat -e raw_syscalls:sys_enter true >/dev/null 2>&1; then
  PERF=1
fi
EVENTS=raw_syscalls:sys_enter,syscalls:sys_enter_epoll_wait,syscalls:sys_enter_recvmsg,syscalls:sys_enter_recvfrom,syscalls:sys_enter_read,syscalls:sys_enter_write,syscalls:sys_enter_sendmsg,syscalls:sys_enter_futex,syscalls:sys_enter_timerfd_settime,syscalls:sys_enter_setsockopt,syscalls:sys_enter_clock_nanosleep
perf_count() { awk -F, -v e="$2" '$3 == e { print $1 + 0 }' "$1"; }

echo "per_update: ${SECS}s CPU window a run (then ${PERF_SECS}s with syscall tracepoints: $([ $PERF = 1 ] && echo yes || echo no)), load average $(cut -d' ' -f1-3 /proc/loadavg)"
: >"$TMP/results"
for rate in "${RATES[@]}"; do
for deep in "${DEEPS[@]}"; do
for view in "${VIEWS[@]}"; do
for transport in "${TRANSPORTS[@]}"; do
 for run in $(seq "$REPEAT"); do
  case "$transport" in
    ws) sim_args=(--no-tls --no-quic) ;;
    wss) sim_args=(--no-ws --wss-port 0 --no-quic --tls-dir "$CERTS") ;;
    quic) sim_args=(--wss-port 0 --quic-port 0 --tls-dir "$CERTS") ;;
    *) echo "unknown transport $transport" >&2; exit 2 ;;
  esac
  # One relay-sim for each program (same seed: the same stream), so that no
  # program waits on a simulator busy with another's connection.
  progs=(floor headless); [ -n "$BASE" ] && progs+=(base)
  declare -A pid sim
  for p in "${progs[@]}"; do
    "$SIM" --mode live --ws-port 0 "${sim_args[@]}" --rate "$rate" --deep-book "$deep" --ping-interval 0 \
      >"$TMP/sim.$p" 2>/dev/null &
    sim[$p]=$!
  done
  # Alternate which program starts first from run to run.
  order=(floor headless base); [ $((run % 2)) = 0 ] && order=(floor base headless)
  fd=5
  for p in "${order[@]}"; do
    [ "$p" = base ] && [ -z "$BASE" ] && continue
    for _ in $(seq 100); do grep -q '^ready' "$TMP/sim.$p" 2>/dev/null && break; sleep 0.1; done
    ws_addr=$(awk '/^ws /{print $2}' "$TMP/sim.$p"); wss_addr=$(awk '/^wss /{print $2}' "$TMP/sim.$p")
    quic_addr=$(awk '/^quic /{print $2}' "$TMP/sim.$p")
    case "$transport" in
      ws) app_args=(--remote "ws://$ws_addr/api/ws/l2"); floor_args=("$ws_addr") ;;
      wss) app_args=(--remote "wss://$wss_addr/api/ws/l2"); floor_args=(--tls "$wss_addr") ;;
      quic) app_args=(--protocol quic --quic-url "quic://$quic_addr"); floor_args=("$ws_addr") ;;
    esac
    if [ "$p" = floor ]; then
      "$FLOOR" "${floor_args[@]}" "$SYMBOL" 10 >"$TMP/floor.out" 2>&1 &
      pid[floor]=$!
      continue
    fi
    bin="$APP"; [ "$p" = base ] && bin="$BASE"
    rm -f "$TMP/$p.in"; mkfifo "$TMP/$p.in"
    mkdir -p "$TMP/home-$p"
    HOME="$TMP/home-$p" NO_COLOR=1 "$bin" "${app_args[@]}" <"$TMP/$p.in" >"$TMP/$p.out" 2>&1 &
    pid[$p]=$!
    eval "exec $fd>\"\$TMP/\$p.in\""
    echo "{\"id\":1,\"cmd\":\"connect\",\"args\":{\"symbol\":\"$SYMBOL\",\"depth\":10}}" >&$fd
    [ "$view" = on ] && echo '{"id":2,"cmd":"set_heatmap_enabled","args":{"enabled":true}}' >&$fd
    fd=$((fd + 1))
  done
  sleep $([ "$deep" -gt 10000 ] && echo 6 || echo 3)  # warm up: snapshot, the deep book and first ladders
  declare -A c0 s0 u0 c1 s1 u1
  w0=$(date +%s.%N); sim0=$(cpu_ns "${sim[headless]}")
  for p in "${progs[@]}"; do c0[$p]=$(cpu_ns "${pid[$p]}"); s0[$p]=$(ctxsw "${pid[$p]}"); u0[$p]=$(updates_of "$p"); done
  sleep "$SECS"
  w1=$(date +%s.%N); sim1=$(cpu_ns "${sim[headless]}")
  for p in "${progs[@]}"; do c1[$p]=$(cpu_ns "${pid[$p]}"); s1[$p]=$(ctxsw "${pid[$p]}"); u1[$p]=$(updates_of "$p"); done
  declare -A sys=()
  if [ $PERF = 1 ]; then
    declare -A pu0 pu1 pp
    for p in "${progs[@]}"; do
      pu0[$p]=$(updates_of "$p")
      perf stat -x, -e "$EVENTS" -p "${pid[$p]}" -o "$TMP/perf.$p" -- sleep "$PERF_SECS" 2>/dev/null &
      pp[$p]=$!
    done
    for p in "${progs[@]}"; do wait "${pp[$p]}" 2>/dev/null || true; pu1[$p]=$(updates_of "$p"); done
    for p in "${progs[@]}"; do
      u=$(( ${pu1[$p]:-0} - ${pu0[$p]:-0} )); out=""
      for e in raw_syscalls:sys_enter syscalls:sys_enter_epoll_wait syscalls:sys_enter_recvmsg syscalls:sys_enter_recvfrom \
               syscalls:sys_enter_read syscalls:sys_enter_write syscalls:sys_enter_sendmsg syscalls:sys_enter_futex \
               syscalls:sys_enter_timerfd_settime syscalls:sys_enter_setsockopt syscalls:sys_enter_clock_nanosleep; do
        n=$(perf_count "$TMP/perf.$p" "$e"); [ -n "$n" ] || n=0
        name=${e#*sys_enter_}; [ "$e" = raw_syscalls:sys_enter ] && name=all
        out+=$(awk -v n="$n" -v u="$u" -v e="$name" 'BEGIN { if (n > 0) printf " %s %.3f", e, n / (u > 0 ? u : 1) }')
      done
      sys[$p]="$out"
    done
  fi
  secs=$(awk -v a="$w0" -v b="$w1" 'BEGIN { print b - a }')
  label="$transport deep $deep heatmap $view"
  awk -v r="$rate" -v run="$run" -v secs="$secs" -v scpu=$((sim1 - sim0)) -v l="$label" 'BEGIN {
    printf "rate %6d/s %s run %d: relay-sim (kestrix-headless'"'"'s) %.1f%% of a core\n", r, l, run, scpu / 1e7 / secs }'
  fcpu=$(( ${c1[floor]} - ${c0[floor]} )); fu=$(( ${u1[floor]:-0} - ${u0[floor]:-0} ))
  for p in "${progs[@]}"; do
    au=$(( ${u1[$p]:-0} - ${u0[$p]:-0} ))
    awk -v p="$p" -v t="$transport" -v secs="$secs" -v cpu=$(( ${c1[$p]} - ${c0[$p]} )) -v u="$au" \
        -v cs=$(( ${s1[$p]} - ${s0[$p]} )) -v fcpu="$fcpu" -v fu="$fu" -v sys="${sys[$p]:-}" \
        -v r="$rate" -v d="$deep" -v v="$view" -v res="$TMP/results" 'BEGIN {
      pu = u > 0 ? cpu / 1000 / u : 0; fpu = fu > 0 ? fcpu / 1000 / fu : 0
      name = p == "floor" ? "floor (" (t == "wss" ? "tls" : "plain") ")" : p == "base" ? "base headless" : "kestrix-headless"
      ratio = (p != "floor" && fpu > 0) ? sprintf("  %.2fx the floor", pu / fpu) : ""
      printf "  %-17s %6.2f us CPU/update %5.1f%% of a core  applied %6.0f/s  %6.3f ctx switches/update%s\n", name, pu, cpu / 1e7 / secs, u / secs, cs / (u > 0 ? u : 1), ratio
      if (sys != "") printf "  %-17s syscalls/update:%s\n", "", sys
      printf "%s\t%s\t%s\t%s\t%s\t%.4f\t%.4f\t%.4f\t%.2f\n", r, t, d, v, p, pu, (fpu > 0 ? pu / fpu : 0), cs / (u > 0 ? u : 1), cpu / 1e7 / secs >> res }'
  done
  for f in $(seq 5 $((fd - 1))); do eval "exec $f>&-"; done
  for p in headless base; do [ -n "${pid[$p]:-}" ] && { wait "${pid[$p]}" 2>/dev/null || true; }; done
  kill "${pid[floor]}" "${sim[@]}" 2>/dev/null; wait "${pid[floor]}" "${sim[@]}" 2>/dev/null || true
  unset pid sim c0 s0 u0 c1 s1 u1 sys pu0 pu1 pp
 done
done
done
done
done

echo
echo "medians over $REPEAT run(s): us CPU/update (ratio to the floor of the same run, ctx switches/update, % of a core)"
sort -t$'\t' -k1,1n -k2,2 -k3,3n -k4,4 -k5,5 "$TMP/results" | awk -F'\t' '
  function median(list,   n, a, i, j, t) {
    n = split(list, a, " ")
    for (i = 2; i <= n; i++) { t = a[i]; for (j = i - 1; j >= 1 && a[j] + 0 > t + 0; j--) a[j + 1] = a[j]; a[j + 1] = t }
    return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
  }
  { k = $1 "\t" $2 "\t" $3 "\t" $4 "\t" $5; if (!(k in pu)) order[++n] = k
    pu[k] = pu[k] " " $6; ra[k] = ra[k] " " $7; cs[k] = cs[k] " " $8; co[k] = co[k] " " $9 }
  END {
    printf "| rate | transport | deep | heatmap | program | us/update | x floor | ctx sw/update | %% core |\n|---|---|---|---|---|---|---|---|---|\n"
    for (i = 1; i <= n; i++) { k = order[i]; split(k, f, "\t")
      printf "| %s | %s | %s | %s | %s | %.2f | %s | %.3f | %.1f |\n", f[1], f[2], f[3], f[4], f[5], median(pu[k]),
        f[5] == "floor" ? "" : sprintf("%.2f", median(ra[k])), median(cs[k]), median(co[k]) }
  }'
