"""The liquidity heatmap in the real window on the relay simulator's live
market: H turns the view on, the heatmap takes the ladder's place at the
default size and fills with colour from the backend's columns, the choice is
saved in the preferences file (owner-only) beside the settings file, which is
left as it was; H again brings the ladder back. The columns are kept while
the view is off: shown again a minute into the session, the heatmap at once
shows the session so far, not only the time since it was shown.

    /usr/bin/python3 test_heatmap_window.py <kestrix> <relay-sim>

(The script runs itself on a private X server and session bus.)
"""
import json
import os
import stat
import sys
import time
import unittest

from e2e_support import LADDER_COLOURS, RelaySim, count_close, log_and_fail_output
from window_harness import VERSION, Window, session_main, wait_for

PROGRAM = None
RELAY_SIM = None

BACKGROUNDS = [(0x0e, 0x0e, 0x0e), (0x14, 0x14, 0x14), (0x1c, 0x1c, 0x1c), (0x2a, 0x2a, 0x2a)]


def left_region(window):
    """The window's pixels where the ladder (or the heatmap) is: below the bars,
    left of the tape; every third pixel each way (enough to judge, and the
    check stays cheap on a loaded machine)."""
    w, h, rows = window.screenshot()
    return [row[4:w - 250:3] for row in rows[90:h - 30:3]]


def ladder_pixels(rows):
    return sum(count_close(rows, c, 8) for c in LADDER_COLOURS)


def heat_pixels(rows):
    """Pixels that are neither a background shade, nor grey text, nor a ladder colour."""
    n = 0
    colours = set()
    for row in rows:
        for px in row:
            if max(px) - min(px) < 12:  # greys: backgrounds, borders, text
                continue
            if any(all(abs(a - b) <= 8 for a, b in zip(px, c)) for c in LADDER_COLOURS):
                continue
            n += 1
            colours.add((px[0] // 8, px[1] // 8, px[2] // 8))
    return n, len(colours)


class HeatmapWindow(unittest.TestCase):
    def setUp(self):
        self.sim = RelaySim(RELAY_SIM, "--mode", "live", "--rate", "300", "--seed", "5")
        self.window = Window(PROGRAM, ["--remote", self.sim.url, "abat"])
        folder = os.path.join(self.window.env["HOME"], ".config", "ombrel")
        self.prefs_file = os.path.join(folder, "kestrix-gui-prefs.json")
        self.settings_file = os.path.join(folder, "kestrix-gui.json")

    def tearDown(self):
        log_and_fail_output(self, self.window)
        self.window.close()
        self.sim.stop()

    def prefs(self):
        with open(self.prefs_file, encoding="utf-8") as f:
            return json.load(f)

    def test_h_shows_the_heatmap_in_the_ladders_place_and_remembers_it(self):
        w = self.window
        w.find_window(f"ABAT \u2014 Kestrix v{VERSION}")
        started = time.monotonic()
        # Read from the screen only: no accessibility client, which would make
        # the web process describe every ladder it draws.
        wait_for(lambda: ladder_pixels(left_region(w)) > 60, 60, interval=1.0, what="the ladder drawn")
        self.assertFalse(os.path.exists(self.prefs_file))

        # Away from the symbol input, H turns the view on.
        width, height = w.geometry()
        w.click(width // 2, height - 8)  # the footer
        w.key("h")
        wait_for(lambda: os.path.exists(self.prefs_file) and self.prefs().get("heatmap") is True, 30,
                 what="the heatmap saved as on")
        self.assertEqual(self.prefs(), {"heatmap": True, "big_print_size": 0, "tape_min_size": 0})
        self.assertEqual(stat.S_IMODE(os.stat(self.prefs_file).st_mode), 0o600)
        # The settings file is not written for a view preference.
        self.assertFalse(os.path.exists(self.settings_file))

        # Columns arrive ten times a second: after a few seconds the area
        # where the ladder was is a colour ramp, and no ladder row is left.
        def heat_shown():
            rows = left_region(w)
            n, colours = heat_pixels(rows)
            total = sum(len(r) for r in rows)
            return ladder_pixels(rows) < 6 and n > total // 20 and colours > 30
        wait_for(heat_shown, 60, interval=1.0, what="the heatmap filling in the ladder's place")

        # H again: the ladder is back and the choice saved as off.
        w.key("h")
        wait_for(lambda: self.prefs().get("heatmap") is False, 30, what="the heatmap saved as off")
        wait_for(lambda: ladder_pixels(left_region(w)) > 60, 60, interval=1.0, what="the ladder back")

        # 75 s into the session (a quarter of the 5-minute span), shown
        # again: the first picture already reaches back over those seconds,
        # from the heat's right edge (the newest column, at about 80 % of
        # this region at 760 px, the depth profile and tape right of it) to
        # about 60 %. Kept only while shown, it would reach back only as far
        # as the screenshot came after the key: 70 % would take 30 s.
        time.sleep(max(0.0, started + 75 - time.monotonic()))
        w.key("h")
        shown = {}

        def heat_reach():
            rows = left_region(w)
            if ladder_pixels(rows) >= 6:
                return False
            rows = rows[6:]  # below the heatmap's header (its top of book is green and red)
            width = min(len(r) for r in rows)
            coloured = [x for x in range(width) if any(max(r[x]) - min(r[x]) >= 12 for r in rows)]
            if not coloured:
                return False
            shown["left"] = min(coloured) / width
            return True
        wait_for(heat_reach, 60, interval=0.3, what="the heatmap shown again")
        self.assertLess(shown["left"], 0.70, f"the heatmap shows the session so far (from {shown['left']:.2f})")

def main():
    global PROGRAM, RELAY_SIM
    PROGRAM, RELAY_SIM = sys.argv[1], sys.argv[2]
    unittest.main(argv=[sys.argv[0]], verbosity=2)


if __name__ == "__main__":
    session_main(main)
