"""Figures, not a test: CPU share and memory of the whole window program (the
program and its WebKit child processes) on the relay simulator's live market,
with WebKit's accelerated compositing as it is and with it turned off.

    /usr/bin/python3 measure_window.py <kestrix> <relay-sim> [--seconds 30] [--rate 5000]
        [--cases idle,d10,d50] [--long 0] [--reference <kestrix>] [--repeat 1]

Each case starts a private X server and session bus, a relay simulator and
the program connected to ABAT, lets it settle, then reads the CPU time of the
program and every process below it over the window: the time on a CPU of each
of their threads from /proc/PID/task/TID/schedstat (nanoseconds; the figure
quoted, "cpu_pct", as a share of one core, the whole program: kestrix,
WebKitWebProcess, WebKitNetworkProcess and their helpers), and utime+stime
from /proc/PID/stat (clock ticks, "ticks_pct", which also counts threads that
ended during the window). RSS is read at the end.
"idle" is connected to a scripted relay that sends one book and then nothing;
"off" is the window not connected (started without a symbol).
"heat10" and "heat50" are d10 and d50 with the heatmap view turned on (H).
--reference PROGRAM measures a second build too, each case alternating
between the two builds --repeat times (base, change, base, change, ...), and
ends with the median of each build per case.
--long N additionally samples the web process RSS after 1, 10 and N minutes
on the live market at depth 10 (--long-heatmap: with the heatmap view on).
--screenshot PATH only saves a PNG of the window on the live market
(--dialog: with the settings dialog open; --heatmap: with the heatmap view
on; --footprint: with the footprint view on; --size WxH: the window resized first, which needs a screen that large:
KESTRIX_E2E_SCREEN=1920x1080x24; --replay FILE: a recording of ABAT played
instead of the live market).

--flood N only runs a trade flood: the relay simulator sends trade prints as
fast as the program takes them (blast mode) for N seconds, and every 5 s a
line gives the trades taken and their rate, and the RSS of the window process
and of its web process. Halfway, a new symbol is typed into the symbol input
and Enter pressed: the time until the window carries the new title (the page
took the key, the connect command ran and retitled the window) is how
responsive the window stays under the flood. --reference PROGRAM runs the same
flood on a second build first, in the same run, for a before/after figure.
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_support import RelaySim  # noqa: E402
from window_harness import Window, session_main  # noqa: E402

TICKS = os.sysconf("SC_CLK_TCK")
PAGE_KB = os.sysconf("SC_PAGE_SIZE") // 1024

IDLE_SCENARIO = {"connections": [{"steps": [
    {"op": "wait", "contains": "subscribe", "timeout_ms": 60000},
    {"op": "frame", "value": {"seq": 1, "type": "snapshot", "symbol": "ABAT",
                              "bids": [{"position": i, "side": "bid", "price": 10.0 - i * 0.01,
                                        "size": 100 * (i + 1), "exchange": "NSDQ"} for i in range(10)],
                              "asks": [{"position": i, "side": "ask", "price": 10.02 + i * 0.01,
                                        "size": 100 * (i + 1), "exchange": "ARCA"} for i in range(10)]}},
    {"op": "hold"}]}]}


def children_of():
    kids = {}
    for d in os.listdir("/proc"):
        if not d.isdigit():
            continue
        try:
            with open(f"/proc/{d}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            kids.setdefault(int(fields[1]), []).append(int(d))
        except OSError:
            pass
    return kids


def tree(pid):
    kids = children_of()
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(kids.get(p, []))
    return out


def name_of(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return "?"


def cpu_ticks(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return int(fields[11]) + int(fields[12])  # utime, stime
    except OSError:
        return 0


def task_ns(pid):
    """Nanoseconds on a CPU of each live thread of the process, by thread id."""
    out = {}
    try:
        tids = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return out
    for tid in tids:
        try:
            with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                out[(pid, int(tid))] = int(f.read().split()[0])
        except (OSError, ValueError, IndexError):
            pass
    return out


def rss_kb(pid):
    try:
        with open(f"/proc/{pid}/statm") as f:
            return int(f.read().split()[1]) * PAGE_KB
    except OSError:
        return 0


def measure(program, relay_sim, case, compositing, seconds, rate):
    if case == "idle":
        path = os.path.join(tempfile.mkdtemp(prefix="kestrix-measure."), "idle.json")
        with open(path, "w") as f:
            json.dump(IDLE_SCENARIO, f)
        sim = RelaySim(relay_sim, "--mode", "scripted", "--scenario", path)
    else:
        sim = RelaySim(relay_sim, "--mode", "live", "--rate", str(rate), "--seed", "3")
    depth = "50" if case in ("d50", "heat50") else "10"
    env_backup = os.environ.pop("WEBKIT_DISABLE_COMPOSITING_MODE", None)
    if not compositing:
        os.environ["WEBKIT_DISABLE_COMPOSITING_MODE"] = "1"
    args = ["--remote", sim.url, "--depth", depth] + ([] if case == "off" else ["abat"])
    window = Window(program, args)
    if env_backup is not None:
        os.environ["WEBKIT_DISABLE_COMPOSITING_MODE"] = env_backup
    else:
        os.environ.pop("WEBKIT_DISABLE_COMPOSITING_MODE", None)
    try:
        window.find_window("Kestrix" if case == "off" else "ABAT \u2014 Kestrix v0.5.27 (3911ec38)")
        if case.startswith("heat"):
            time.sleep(3)
            heatmap_on(window)
        # No accessibility client during the window: one that listens makes the
        # web process send change events for every ladder it draws.
        time.sleep(10)  # page loaded, book filled, caches warm
        pids = tree(window.proc.pid)
        t0 = time.monotonic()
        c0 = {p: cpu_ticks(p) for p in pids}
        n0 = {}
        for p in pids:
            n0.update(task_ns(p))
        time.sleep(seconds)
        n1 = {}
        for p in pids:
            n1.update(task_ns(p))
        c1 = {p: cpu_ticks(p) for p in pids}
        t1 = time.monotonic()
        wall = t1 - t0
        per = {}
        for p in pids:
            row = per.setdefault(name_of(p), [0.0, 0.0, 0])
            row[1] += (c1[p] - c0[p]) / TICKS / wall * 100
            row[2] += rss_kb(p)
        for key, ns in n1.items():
            # A thread that started during the window counts from zero.
            per[name_of(key[0])][0] += (ns - n0.get(key, 0)) / 1e9 / wall * 100
        total_cpu = sum(v[0] for v in per.values())
        total_ticks = sum(v[1] for v in per.values())
        total_rss = sum(v[2] for v in per.values())
        return {"case": case, "compositing": compositing, "cpu_pct": round(total_cpu, 2),
                "ticks_pct": round(total_ticks, 2), "rss_mb": round(total_rss / 1024, 1),
                "per_process": {k: [round(v[0], 2), round(v[2] / 1024, 1)] for k, v in per.items()},
                "threads_ended": len(set(n0) - set(n1)), "load": os.getloadavg()[0]}
    finally:
        window.close()
        sim.stop()


def long_run(program, relay_sim, minutes, rate, heatmap=False):
    sim = RelaySim(relay_sim, "--mode", "live", "--rate", str(rate), "--seed", "3")
    window = Window(program, ["--remote", sim.url, "abat"])
    try:
        window.find_window("ABAT \u2014 Kestrix v0.5.27 (3911ec38)")
        if heatmap:
            time.sleep(3)
            heatmap_on(window)
        start = time.monotonic()
        out = []
        for m in sorted({1, 10, minutes} & set(range(1, minutes + 1))):
            time.sleep(max(0, start + m * 60 - time.monotonic()))
            pids = tree(window.proc.pid)
            out.append({"minutes": m, "heatmap": heatmap,
                        **{name_of(p): round(rss_kb(p) / 1024, 1) for p in pids}})
            print(json.dumps(out[-1]), flush=True)
        return out
    finally:
        window.close()
        sim.stop()


def heatmap_on(window):
    """Turns the heatmap view on as a person does: a click on the footer (away
    from the symbol input), then H; waits until the page saved the choice (a
    key pressed before the page is ready is lost: pressed again)."""
    prefs = os.path.join(window.env["HOME"], ".config", "ombrel", "kestrix-gui-prefs.json")

    def saved_on():
        try:
            with open(prefs, encoding="utf-8") as f:
                return json.load(f).get("heatmap") is True
        except (OSError, ValueError):
            return False
    for _ in range(6):
        w, h = window.geometry()
        window.click(w // 2, h - 8)
        window.key("h")
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if saved_on():
                return
            time.sleep(0.5)
    raise RuntimeError("the heatmap view did not turn on")


def screenshot(program, relay_sim, path, rate, dialog=False, heatmap=False, size=None, replay=None, footprint=False,
               flow=False):
    """The window on the live market, saved as PNG once the ladder has run a
    while; with `dialog`, the settings dialog is opened first (Ctrl+,); with
    `replay`, the window plays that recording (of ABAT) instead."""
    sim = RelaySim(relay_sim, "--mode", "live", "--rate", str(rate), "--seed", "11")
    # `flow`: the tape by aggressor side and the ladder's flow columns on.
    prefs = {"tape_by_side": True, "ladder_flow": True} if flow else None
    window = Window(program, ["--replay", replay] if replay else ["--remote", sim.url, "abat"], prefs=prefs)
    try:
        if flow:
            time.sleep(15)  # some prints at the ladder's prices
        window.find_window("ABAT " + ("replay " if replay else "") + "\u2014 Kestrix v0.5.27 (3911ec38)")
        if size:
            width, height = size.split("x")
            window.x("xdotool", "windowsize", window.window_id, width, height)
            window.x("xdotool", "windowmove", window.window_id, "0", "0")
        if heatmap:
            time.sleep(3)
            heatmap_on(window)
            time.sleep(40)  # some history on the time axis
        if footprint:
            time.sleep(3)
            w, h = window.geometry()
            window.click(w // 2, h - 8)  # the footer, away from the symbol input
            window.key("f")
            time.sleep(75)  # five 15-second bars
        time.sleep(12)
        if dialog:
            window.click(40, 19)
            window.key("ctrl+comma")
            time.sleep(2)
        info = window._info()
        x, y = info["Absolute upper-left X"], info["Absolute upper-left Y"]
        w, h = info["Width"], info["Height"]
        subprocess.run(["import", "-window", "root", "-crop", f"{w}x{h}+{x}+{y}", "+repage",
                        "-strip", os.path.abspath(path)], env=window.env, check=True, timeout=60)
    finally:
        window.close()
        sim.stop()


def blast_count(sim):
    """Trades the simulator has sent on its latest connection so far."""
    count, conn = 0, 0
    for e in sim.events():
        if e.get("event") == "blast_progress" and e.get("conn", 0) >= conn:
            conn, count = e["conn"], e["count"]
    return conn, count


def flood(program, relay_sim, seconds, label):
    sim = RelaySim(relay_sim, "--mode", "blast", "--blast-kind", "trades",
                   "--blast-count", "100000000", "--blast-symbol", "ABAT")
    # Not connected at start, so the symbol input has the keyboard focus.
    window = Window(program, ["--remote", sim.url])
    probe = None
    try:
        window.find_window("Kestrix")
        # No window manager: the keyboard goes to the window under the pointer.
        window.x("xdotool", "mousemove", "--window", window.window_id, "380", "300")
        for attempt in range(6):  # until the page has loaded and taken the keys
            time.sleep(5)
            window.key("ctrl+a", "a", "b", "a", "t", "Return")
            try:
                window.find_window("ABAT \u2014 Kestrix v0.5.27 (3911ec38)", timeout=10)
                break
            except AssertionError:
                if attempt == 5:
                    raise
        start = time.monotonic()
        pids = tree(window.proc.pid)
        names = {p: name_of(p) for p in pids}
        web = [p for p in pids if names[p].startswith("WebKitWebProces")]

        retitle = {}

        def new_symbol():
            """Halfway: a new symbol typed and entered; how long until the
            window carries its title (None: not within the run)."""
            time.sleep(max(0, start + seconds / 2 - time.monotonic()))
            t0 = time.monotonic()
            window.key("ctrl+a", "b", "b", "a", "t", "Return")
            want = "BBAT \u2014 Kestrix v0.5.27 (3911ec38)"
            while time.monotonic() < start + seconds + 5:
                if window.x("xdotool", "getwindowname", window.window_id).stdout.rstrip("\n") == want:
                    retitle["s"] = round(time.monotonic() - t0, 2)
                    return
                time.sleep(0.05)
        probe = threading.Thread(target=new_symbol, daemon=True)
        probe.start()

        samples = []
        taken = 0  # trades of the connections that ended
        last_conn, last_count, last_t = 0, 0, start
        for k in range(1, int(seconds // 5) + 1):
            time.sleep(max(0, start + k * 5 - time.monotonic()))
            now = time.monotonic()
            conn, count = blast_count(sim)
            if conn != last_conn:
                taken += last_count
                rate = count / (now - last_t)
            else:
                rate = (count - last_count) / (now - last_t)
            last_conn, last_count, last_t = conn, count, now
            row = {"build": label, "t": k * 5, "trades": taken + count, "trades_per_s": round(rate),
                   "window_mb": round(rss_kb(window.proc.pid) / 1024, 1),
                   "web_mb": round(sum(rss_kb(p) for p in web) / 1024, 1)}
            samples.append(row)
            print(json.dumps(row), flush=True)
        probe.join()
        first, last = samples[0], samples[-1]
        summary = {"build": label, "retitle_s": retitle.get("s"),
                   "window_mb": [first["window_mb"], max(r["window_mb"] for r in samples), last["window_mb"]],
                   "web_mb": [first["web_mb"], max(r["web_mb"] for r in samples), last["web_mb"]],
                   "mean_trades_per_s": round(last["trades"] / (last_t - start))}
        print(json.dumps(summary), flush=True)
        return summary
    finally:
        window.close()
        sim.stop()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("program")
    ap.add_argument("relay_sim")
    ap.add_argument("--seconds", type=float, default=30)
    ap.add_argument("--rate", type=float, default=5000)
    ap.add_argument("--cases", default="idle,d10,d50")
    ap.add_argument("--compositing", default="on,off")
    ap.add_argument("--long", type=int, default=0)
    ap.add_argument("--long-heatmap", action="store_true", help="the --long run with the heatmap view on")
    ap.add_argument("--screenshot", help="only save a PNG of the live window here")
    ap.add_argument("--dialog", action="store_true", help="with --screenshot: the settings dialog open")
    ap.add_argument("--flood", type=float, default=0, help="only a trade flood of this many seconds")
    ap.add_argument("--reference", help="a second build measured too, in the same run (with --flood: first; "
                    "otherwise alternating with this one, --repeat times per case)")
    ap.add_argument("--repeat", type=int, default=1, help="runs of each build per case")
    ap.add_argument("--heatmap", action="store_true", help="with --screenshot: the heatmap view on")
    ap.add_argument("--size", help="with --screenshot: resize the window to WxH first")
    ap.add_argument("--footprint", action="store_true", help="with --screenshot: the footprint view on (F)")
    ap.add_argument("--replay", help="with --screenshot: the window replays this recording of ABAT")
    ap.add_argument("--flow", action="store_true",
                    help="with --screenshot: the tape by aggressor side and the ladder's flow columns on")
    a = ap.parse_args()
    if a.flood:
        results = []
        if a.reference:
            results.append(flood(a.reference, a.relay_sim, a.flood, "reference"))
        results.append(flood(a.program, a.relay_sim, a.flood, "this"))
        for r in results:
            print(f"{r['build']:>9}: window {r['window_mb'][0]} -> {r['window_mb'][2]} MB (peak "
                  f"{r['window_mb'][1]}), web process {r['web_mb'][0]} -> {r['web_mb'][2]} MB (peak "
                  f"{r['web_mb'][1]}), {r['mean_trades_per_s']} trades/s, new symbol titled after "
                  f"{r['retitle_s']} s", flush=True)
        return
    if a.screenshot:
        screenshot(a.program, a.relay_sim, a.screenshot, 200, a.dialog, a.heatmap, a.size, a.replay, a.footprint, a.flow)
        return
    builds = ([("reference", a.reference)] if a.reference else []) + [("this", a.program)]
    figures = {}
    for case in filter(None, a.cases.split(",")):
        for comp in a.compositing.split(","):
            for _ in range(a.repeat):
                for label, program in builds:
                    r = measure(program, a.relay_sim, case, comp == "on", a.seconds, a.rate)
                    r["build"] = label
                    print(json.dumps(r), flush=True)
                    figures.setdefault((case, comp, label), []).append(r)
    for (case, comp, label), runs in figures.items():
        cpu = sorted(r["cpu_pct"] for r in runs)
        per = {}
        for r in runs:
            for name, (pct, _) in r["per_process"].items():
                per.setdefault(name, []).append(pct)
        print(f"{case:>7} compositing {comp:<3} {label:>9}: median {cpu[len(cpu) // 2]:.2f}% of a core "
              f"(runs {', '.join(f'{c:.2f}' for c in cpu)}); by process "
              + ", ".join(f"{n} {sorted(v)[len(v) // 2]:.2f}" for n, v in sorted(per.items())), flush=True)
    if a.long:
        long_run(a.program, a.relay_sim, a.long, a.rate, a.long_heatmap)


if __name__ == "__main__":
    session_main(main)
