#!/usr/bin/env python3
"""Runs kestrix-headless against relay-sim playing feed_health.json and prints
the events it wrote, one JSON line each, leaving out `feed-health`.

    record_events.py RELAY_SIM KESTRIX_HEADLESS > events.jsonl

feed_health_events.jsonl beside this script was recorded this way with the
headless program built from the commit before the feed-health event existed;
the headless test checks that today's program writes exactly these lines.
"""
import json
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def main():
    sim_path, app_path = sys.argv[1], sys.argv[2]
    with tempfile.TemporaryDirectory() as home:
        sim = subprocess.Popen(
            [sim_path, "--mode", "scripted", "--scenario", os.path.join(HERE, "feed_health.json"),
             "--no-tls", "--no-quic", "--ws-port", "0", "--ping-interval", "0"],
            stdout=subprocess.PIPE, text=True)
        addr = None
        for line in sim.stdout:
            if line.startswith("ws "):
                addr = line.split()[1]
            if line.startswith("ready"):
                break
        env = dict(os.environ, HOME=home, NO_COLOR="1")
        app = subprocess.Popen([app_path, "--remote", "ws://%s/api/ws/l2" % addr],
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)
        app.stdin.write('{"id":1,"cmd":"connect","args":{"symbol":"ABAT","depth":10}}\n')
        app.stdin.flush()
        events = []
        deadline = time.monotonic() + 60
        for line in app.stdout:
            if line.startswith('{"event"'):
                e = json.loads(line)
                if e["event"] != "feed-health":
                    events.append(line.rstrip("\n"))
                if e["event"] == "depth-status" and e["payload"] == "Depth feed: resumed":
                    break
            if time.monotonic() > deadline:
                break
        time.sleep(0.5)  # the last ladder of the scenario
        app.stdin.write('{"id":2,"cmd":"disconnect"}\n')
        app.stdin.close()
        for line in app.stdout:
            if line.startswith('{"event"') and json.loads(line)["event"] != "feed-health":
                events.append(line.rstrip("\n"))
        app.wait(timeout=20)
        sim.terminate()
        sim.wait(timeout=10)
    print("\n".join(events))


if __name__ == "__main__":
    main()
