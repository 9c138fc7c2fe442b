"""A recording played back in the real window: the headless shell records the
relay simulator's live market, the window opens the file with --replay, and
its replay bar is driven as a person does: Space pauses, a click on the time
slider seeks (the clock jumps there and the ladder is rebuilt), the speed
list goes to "max" (the replay runs to its end and offers a restart), and
"End replay" leaves an idle viewer with Connect back.

    /usr/bin/python3 test_replay_window.py <kestrix> <relay-sim> <kestrix-headless>

(The script runs itself on a private X server and session bus.)
"""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import unittest
from datetime import datetime
from zoneinfo import ZoneInfo

from e2e_support import LADDER_COLOURS, Page, RelaySim, count_close, log_and_fail_output
from window_harness import VERSION, Window, _atspi, session_main, wait_for

PROGRAM = None
RELAY_SIM = None
HEADLESS = None
# Market time the recording must cover: enough for a seek to land well away
# from both ends.
RECORDED_UPDATES = 100  # depth-update events: 10 s of the forwarder's 100 ms tick


def record(path):
    """Records the simulator's live market through the headless shell until
    it has emitted RECORDED_UPDATES ladders, then ends it (end of input)."""
    sim = RelaySim(RELAY_SIM, "--mode", "live", "--rate", "300", "--seed", "5")
    home = tempfile.mkdtemp(prefix="kestrix-e2e-rec.")
    env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"),
               XDG_DATA_HOME=os.path.join(home, ".local", "share"), NO_COLOR="1")
    proc = subprocess.Popen([HEADLESS, "--record=" + path, "--remote", sim.url, "ABAT"], env=env,
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    updates = 0
    try:
        for raw in proc.stdout:
            if raw.startswith(b'{"event":"depth-update"'):
                updates += 1
                if updates >= RECORDED_UPDATES:
                    break
        # The rest of its output is drained while it closes the file.
        drain = threading.Thread(target=proc.stdout.read, daemon=True)
        drain.start()
        proc.stdin.close()
        status = proc.wait(30)
        drain.join(10)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        proc.stdout.close()
        sim.stop()
        shutil.rmtree(home, ignore_errors=True)
    if updates < RECORDED_UPDATES or status != 0:
        raise RuntimeError(f"recording failed: {updates} ladders, status {status}")


def replay_span(path):
    """(start_ms, end_ms) of a recording, as the headless shell's replay reports them."""
    proc = subprocess.Popen([HEADLESS, "--replay", path, "--speed", "max"], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    try:
        for raw in proc.stdout:
            if raw.startswith(b'{"event":"replay-state"'):
                state = json.loads(raw)["payload"]
                if state.get("active"):
                    return state["start_ms"], state["end_ms"]
        raise RuntimeError("the headless replay reported no state")
    finally:
        proc.kill()
        proc.wait()
        proc.stdin.close()
        proc.stdout.close()


def et_day_seconds(ms):
    at = datetime.fromtimestamp(ms / 1000, ZoneInfo("America/New_York"))
    return at.hour * 3600 + at.minute * 60 + at.second + at.microsecond / 1e6


# "09:31:07.4 ET", and " end" after it once the replay reached its end.
CLOCK = re.compile(r"(\d\d):(\d\d):(\d\d)\.(\d) ET( end)?")


def et_seconds(clock):
    """Seconds into the New York day of a replay clock text."""
    m = CLOCK.fullmatch(clock or "")
    if not m:
        raise AssertionError(f"not a replay clock: {clock!r}")
    h, mi, s, tenth = (int(g) for g in m.groups()[:4])
    return h * 3600 + mi * 60 + s + tenth / 10


class ReplayWindow(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="kestrix-e2e-replay.")
        cls.file = os.path.join(cls.dir, "abat.kxrec")
        record(cls.file)
        cls.start_ms, cls.end_ms = replay_span(cls.file)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def setUp(self):
        self.window = Window(PROGRAM, ["--replay", self.file])

    def tearDown(self):
        log_and_fail_output(self, self.window)
        self.window.close()

    def ladder_drawn(self):
        w, h, rows = self.window.screenshot()
        region = [row[4:w - 250:3] for row in rows[110:h - 30:3]]
        return sum(count_close(region, c, 8) for c in LADDER_COLOURS) > 60

    def footer_key(self, key):
        """A key pressed with the focus on no control: the footer clicked first."""
        width, height = self.window.geometry()
        self.window.click(width // 2, height - 8)
        self.window.key(key)

    def pause(self, page):
        """Space until the replay is paused (from playing, or from the end,
        where it restarts first)."""
        for _ in range(4):
            label = page.text("replay-play")
            if label == "Play":
                return
            self.footer_key("space")
            page.wait_text("replay-play", lambda t, before=label: t != before)
        self.assertEqual(page.text("replay-play"), "Play")

    def test_pause_seek_speed_and_end(self):
        w = self.window
        w.find_window(f"ABAT replay \u2014 Kestrix v{VERSION}")
        page = Page(w)
        page.wait_text("replay-badge", "REPLAY")
        self.assertFalse(self.showing(page, "connect-btn"))
        self.assertFalse(self.showing(page, "symbol-input"))
        page.wait_text("replay-clock", lambda t: bool(CLOCK.fullmatch(t or "")))

        # Space pauses; Step is offered while paused.
        self.pause(page)
        wait_for(lambda: page.element("replay-step").getState().contains(_atspi().STATE_SENSITIVE), 30,
                 what="Step enabled while paused")

        # A click half-way along the slider seeks there (the thumb's width,
        # the theme's, leaves the exact time open); the ladder is rebuilt at that time.
        start, end = et_day_seconds(self.start_ms), et_day_seconds(self.end_ms)
        paused_at = et_seconds(page.text("replay-clock"))
        _, _, width, _ = page.extents("replay-slider")
        page.click("replay-slider", dx=width // 2)
        seeked = page.wait_text("replay-clock", lambda t: et_seconds(t) != paused_at)
        self.assertGreater(et_seconds(seeked), start + (end - start) * 0.3, seeked)
        self.assertLess(et_seconds(seeked), start + (end - start) * 0.7, seeked)
        self.assertEqual(page.text("replay-play"), "Play")  # still paused
        wait_for(self.ladder_drawn, 30, interval=1.0, what="the ladder rebuilt after the seek")

        # Space plays on from there.
        self.footer_key("space")
        page.wait_text("replay-play", "Pause")
        page.wait_text("replay-clock", lambda t: et_seconds(t) > et_seconds(seeked))

        # "max", the last of the speed list, from the keyboard: the replay
        # runs to its end and offers a restart.
        page.element("replay-speed").queryComponent().grabFocus()
        w.key("End")
        page.wait_text("replay-play", "Restart", timeout=60)
        self.assertGreater(et_seconds(page.text("replay-clock")), et_seconds(seeked))

        # End replay: an idle viewer, Connect offered again.
        page.click("replay-close")
        page.wait_text("connect-btn", "Connect")
        wait_for(lambda: not self.showing(page, "replay-bar"), 30, what="the replay bar gone")
        self.assertTrue(self.showing(page, "symbol-input"))

    @staticmethod
    def showing(page, element_id):
        element = page.element(element_id)
        return element is not None and element.getState().contains(_atspi().STATE_SHOWING)


def main():
    global PROGRAM, RELAY_SIM, HEADLESS
    PROGRAM, RELAY_SIM, HEADLESS = sys.argv[1], sys.argv[2], sys.argv[3]
    unittest.main(argv=[sys.argv[0]], verbosity=2)


if __name__ == "__main__":
    session_main(main)
