"""An alert's desktop notification in the real window, against a real
notification daemon (dunst, from Debian) on the test's own session bus and X
server: a rule file given with --alerts, a scripted relay that prints a big
print, and the daemon receives the notification's title and body; its default
action (what a click does) brings the hidden window back. The window has no
sound server here: the alert stays silent and the program goes on.

    /usr/bin/python3 test_alert_notification.py <kestrix> <relay-sim>
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

from e2e_support import RelaySim, log_and_fail_output
from window_harness import Window, session_main, wait_for

PROGRAM = None
RELAY_SIM = None


def scenario():
    frames = [
        {"seq": 1, "type": "depth", "symbol": "ABAT", "position": 0, "operation": 0, "side": "bid",
         "price": 20.80, "size": 500, "exchange": "NSDQ"},
        {"seq": 2, "type": "depth", "symbol": "ABAT", "position": 0, "operation": 0, "side": "ask",
         "price": 20.85, "size": 500, "exchange": "ARCA"},
        {"seq": 3, "type": "trade", "symbol": "ABAT", "time": "09:30:01", "price": 20.85, "size": 6000,
         "exchange": "EDGX"},
    ]
    steps = [{"op": "wait", "contains": "subscribe", "timeout_ms": 30000}, {"op": "sleep", "ms": 500}]
    for f in frames:
        steps += [{"op": "frame", "value": f}, {"op": "sleep", "ms": 300}]
    return {"connections": [{"steps": steps}]}


class Dunst:
    """dunst on the session bus, writing every notification it shows to a file."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="kestrix-e2e-dunst.")
        self.seen = os.path.join(self.dir, "seen.jsonl")
        script = os.path.join(self.dir, "seen.sh")
        with open(script, "w") as f:
            # dunst runs this for each notification with appname, summary, body, icon, urgency.
            f.write("#!/usr/bin/python3\nimport json, sys\n"
                    f"open({self.seen!r}, 'a').write(json.dumps(sys.argv[1:4]) + '\\n')\n")
        os.chmod(script, 0o755)
        config = os.path.join(self.dir, "dunstrc")
        with open(config, "w") as f:
            f.write("[global]\n    timeout = 0\n[seen]\n    summary = \"*\"\n"
                    f"    script = {script}\n")
        self.proc = subprocess.Popen(["dunst", "-config", config], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        wait_for(self.owns_name, 30, what="dunst on the session bus")

    @staticmethod
    def owns_name():
        r = subprocess.run(["gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                            "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.NameHasOwner",
                            "org.freedesktop.Notifications"], capture_output=True, text=True)
        return "true" in r.stdout

    def notifications(self):
        if not os.path.exists(self.seen):
            return []
        with open(self.seen) as f:
            return [json.loads(line) for line in f if line.strip()]

    def stop(self):
        self.proc.terminate()
        self.proc.wait(10)
        shutil.rmtree(self.dir, ignore_errors=True)


class AlertNotification(unittest.TestCase):
    def setUp(self):
        self.dunst = Dunst()
        self.tmp = tempfile.mkdtemp(prefix="kestrix-e2e-alerts.")
        path = os.path.join(self.tmp, "scenario.json")
        with open(path, "w") as f:
            json.dump(scenario(), f)
        self.rules = os.path.join(self.tmp, "rules.json")
        with open(self.rules, "w") as f:
            json.dump({"muted": False, "rules": [
                {"id": 1, "kind": "big_print", "size": 5000, "symbol": "ABAT"}]}, f)
        self.sim = RelaySim(RELAY_SIM, "--mode", "scripted", "--scenario", path)
        self.window = Window(PROGRAM, ["--remote", self.sim.url, "--alerts", self.rules, "ABAT"])

    def tearDown(self):
        log_and_fail_output(self, self.window)
        self.window.close()
        self.sim.stop()
        self.dunst.stop()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def test_daemon_receives_title_and_body_and_the_click_raises_the_window(self):
        w = self.window
        wid = wait_for(lambda: next((x for x in w.x("xdotool", "search", "--onlyvisible", "--name",
                                                     "Kestrix").stdout.split()), None), 60,
                       what="the window")
        w.window_id = wid
        got = wait_for(lambda: [n for n in self.dunst.notifications() if n[1].startswith("Kestrix alert")],
                       60, what="the alert's notification at the daemon")
        self.assertEqual(got[0][1], "Kestrix alert: ABAT")
        self.assertEqual(got[0][2], "ABAT printed 6,000 at 20.85 on EDGX")

        # Hidden (unmapped, as a minimised window), then the notification's
        # default action, which is what clicking it does.
        w.x("xdotool", "windowunmap", "--sync", wid)
        self.assertIn("IsUnMapped", w.x("xwininfo", "-id", wid).stdout)
        r = w.x("dunstctl", "action", "0")
        self.assertEqual(r.returncode, 0, r.stderr)
        wait_for(lambda: "IsViewable" in w.x("xwininfo", "-id", wid).stdout, 30,
                 what="the window shown again by the notification's action")
        self.assertIsNone(w.proc.poll(), "the program goes on without a sound server")


def main():
    global PROGRAM, RELAY_SIM
    PROGRAM, RELAY_SIM = sys.argv[1], sys.argv[2]
    unittest.main(argv=[sys.argv[0]], verbosity=2)


if __name__ == "__main__":
    session_main(main)
