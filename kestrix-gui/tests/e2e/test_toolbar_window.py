"""The real window's toolbar at its default 760 x 450 in the states that
widen it: live, a recording running, the feed down (the relay gone) with
and without the recording. In each, every control lies whole inside the
window, and the controls right of the feed-health pill stand still while its
clock runs. Then the same at 1920 x 1080.

    /usr/bin/python3 test_toolbar_window.py <kestrix> <relay-sim> [screenshot dir]

With a screenshot folder, the toolbar of each state is saved there as
toolbar-760-<state>.png (and the whole window as toolbar-1920-down.png).
(The script runs itself on a private X server and session bus.)
"""
import os
import subprocess
import sys
import time
import unittest

from e2e_support import Page, RelaySim, log_and_fail_output
from window_harness import Window, session_main, wait_for

PROGRAM = None
RELAY_SIM = None
SHOTS = None

CONTROLS = ["symbol-input", "connect-btn", "status-text", "feed-health", "depth-slider", "stats-checkbox",
            "aot-checkbox", "luld-checkbox", "heatmap-checkbox", "footprint-checkbox", "record-btn", "settings-btn"]
RIGHT_OF_PILL = ["depth-slider", "stats-checkbox", "aot-checkbox", "luld-checkbox", "heatmap-checkbox",
                 "record-btn", "settings-btn"]


def save_shot(window, name, toolbar_only=True):
    if not SHOTS:
        return
    info = window._info()
    height = 40 if toolbar_only else info["Height"]
    geometry = "%dx%d+%d+%d" % (info["Width"], height, info["Absolute upper-left X"],
                                info["Absolute upper-left Y"])
    subprocess.run(["import", "-window", "root", "-crop", geometry, "+repage",
                    os.path.join(SHOTS, name)], env=window.env, check=True, timeout=30)


class Toolbar(unittest.TestCase):
    def setUp(self):
        self.sim = RelaySim(RELAY_SIM, "--rate", "200")
        self.window = Window(PROGRAM, ["--remote", self.sim.url])

    def tearDown(self):
        log_and_fail_output(self, self.window)
        self.window.close()
        self.sim.stop()

    def check_fits(self, page, state):
        info = self.window._info()
        left, right = info["Absolute upper-left X"], info["Absolute upper-left X"] + info["Width"]
        boxes = {}
        for cid in CONTROLS:
            x, y, w, h = page.extents(cid)
            boxes[cid] = (x, w)
            self.assertGreater(w, 0, f"{state}: {cid} has no room")
            self.assertGreaterEqual(x, left, f"{state}: {cid} starts left of the window")
            self.assertLessEqual(x + w, right, f"{state}: {cid} at {x}..{x + w}, the window ends at {right}")
        return boxes

    def test_every_state_fits_at_760_and_1920(self):
        w = self.window
        w.find_window("Kestrix")
        self.assertEqual(w.geometry(), (760, 450))
        page = Page(w)
        wait_for(lambda: page.element("symbol-input"), 30, what="the symbol input")
        page.click("symbol-input")
        w.type("abat")
        w.key("Return")
        page.wait_text("status-text", "WebSocket")
        page.wait_text("feed-health-text", lambda t: bool(t and t.endswith(" ms")))
        live = self.check_fits(page, "live")
        save_shot(w, "toolbar-760-live.png")

        page.click("record-btn")
        wait_for(lambda: page.extents("record-indicator")[2] > 0, 30, what="the recording indicator")
        recording = self.check_fits(page, "recording")
        save_shot(w, "toolbar-760-recording.png")

        self.sim.stop()
        page.wait_text("feed-health-text", lambda t: bool(t and t.startswith("down ")), timeout=30)
        first = self.check_fits(page, "feed down, recording")
        save_shot(w, "toolbar-760-down-recording.png")
        page.wait_text("feed-health-text", lambda t: bool(t and t.startswith("down ") and
                                                           float(t.split()[1].rstrip("sm")) >= 10), timeout=30)
        later = self.check_fits(page, "feed down 10 s later, recording")
        for cid in RIGHT_OF_PILL:
            self.assertEqual(first[cid], later[cid], f"{cid} moved while the pill's clock ran")
            self.assertEqual(recording[cid], later[cid], f"{cid} moved when the feed went down")

        page.click("record-btn")  # stop
        time.sleep(0.5)
        self.check_fits(page, "feed down")
        save_shot(w, "toolbar-760-down.png")
        for cid in RIGHT_OF_PILL[:-2]:
            self.assertEqual(live[cid], self.check_fits(page, "feed down")[cid], f"{cid} moved")

        # The large window: the same controls, nothing cut.
        w.x("xdotool", "windowsize", w.window_id, "1920", "1080")
        wait_for(lambda: w.geometry() == (1920, 1080), 30, what="the 1920 x 1080 window")
        time.sleep(1)
        self.check_fits(page, "feed down at 1920 x 1080")
        save_shot(w, "toolbar-1920-down.png", toolbar_only=False)


class Readability(unittest.TestCase):
    """The readable ladder and a larger text size, set in the settings dialog,
    in the real window at 760 x 450 (screenshots readable-ladder-760.png and
    text-size-130-760.png); the preferences file keeps them."""

    def setUp(self):
        self.sim = RelaySim(RELAY_SIM, "--rate", "200")
        self.window = Window(PROGRAM, ["--remote", self.sim.url])

    def tearDown(self):
        log_and_fail_output(self, self.window)
        self.window.close()
        self.sim.stop()

    def test_readable_ladder_and_text_size_from_the_dialog(self):
        w = self.window
        w.find_window("Kestrix")
        page = Page(w)
        wait_for(lambda: page.element("symbol-input"), 30, what="the symbol input")
        page.click("symbol-input")
        w.type("abat")
        w.key("Return")
        page.wait_text("status-text", "WebSocket")
        time.sleep(2)
        save_shot(w, "readable-ladder-off-760.png", toolbar_only=False)
        page.click("settings-btn")
        page.wait_text("settings-title", "Connection Settings")
        page.click("settings-readable")
        page.click("settings-save")
        prefs = os.path.join(w.env["HOME"], ".config", "ombrel", "kestrix-gui-prefs.json")
        wait_for(lambda: os.path.exists(prefs) and '"readable_ladder": true' in open(prefs).read(), 30,
                 what="readable_ladder in the preferences file")
        time.sleep(1.5)
        save_shot(w, "readable-ladder-760.png", toolbar_only=False)
        page.click("settings-btn")
        page.wait_text("settings-title", "Connection Settings")
        page.click("settings-text-size")
        w.key("ctrl+a")
        w.type("130")
        page.click("settings-save")
        wait_for(lambda: '"text_size": 130' in open(prefs).read(), 30, what="text_size in the preferences file")
        time.sleep(1.5)
        save_shot(w, "text-size-130-760.png", toolbar_only=False)
        # Every toolbar control still in reach (the toolbar wraps at 130 %).
        info = w._info()
        for cid in CONTROLS:
            x, y, cw, ch = page.extents(cid)
            self.assertLessEqual(x + cw, info["Absolute upper-left X"] + info["Width"], cid)
            self.assertGreater(cw, 0, cid)


def main():
    global PROGRAM, RELAY_SIM, SHOTS
    PROGRAM, RELAY_SIM = sys.argv[1], sys.argv[2]
    SHOTS = sys.argv[3] if len(sys.argv) > 3 else None
    unittest.main(argv=[sys.argv[0]], verbosity=2)


if __name__ == "__main__":
    os.environ.setdefault("KESTRIX_E2E_SCREEN", "1920x1080x24")
    session_main(main)
