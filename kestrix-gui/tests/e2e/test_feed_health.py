"""The real window through a feed break, against a scripted relay over
WebSocket: live (the age of the newest frame beside the connection status),
quiet (the relay stops sending with the socket open), a sequence gap, the
drop (the book frozen: dimmed, "book as of" in the footer), the reconnect
(entries carried over from before it marked on the ladder and counted in the
footer), and the hand-clear with Ctrl+Shift+X.

    /usr/bin/python3 test_feed_health.py <kestrix> <relay-sim> [screenshot dir]

With a screenshot folder, the four states are saved there as
feed-live.png, feed-quiet.png, feed-frozen.png and feed-carried.png.
(The script runs itself on a private X server and session bus.)
"""
import os
import re
import subprocess
import sys
import unittest

from e2e_support import (LADDER_COLOURS, Page, RelaySim, close_to, dominant_colour, grab,
                         log_and_fail_output)
from window_harness import Window, session_main, wait_for

PROGRAM = None
RELAY_SIM = None
SHOTS = None
SCENARIO = os.path.join(os.path.dirname(os.path.abspath(__file__)), "scenarios", "feed_health_window.json")

SEP = "\u2502"
# The ladder after the reconnect: rows 1, 3-6 (bid) and 2-5 (ask) show entries
# carried over from before it.
AFTER_RECONNECT = [
    ["520", "NSDQ", "10.05", SEP, "10.07", "ARCA", "350"],
    ["200", "ARCA", "", SEP, "", "", ""],
    ["450", "EDGX", "10.04", SEP, "10.09", "BATS", "200"],
    ["300", "BATS", "10.03", SEP, "10.10", "EDGA", "500"],
    ["600", "IEXG", "10.02", SEP, "10.11", "MEMX", "300"],
    ["500", "MEMX", "10.01", SEP, "10.12", "GSCO", "300"],
    ["500", "CSFB", "10.00", SEP, "", "", ""],
]
# (row, bid side carried, ask side carried)
CARRIED = [(0, False, False), (1, True, False), (2, False, True), (3, True, True), (4, True, True),
           (5, True, True), (6, True, False)]
CARRIED_GREY = (0x3a, 0x3a, 0x3a)
ROW_LEVEL = [0, 0, 1, 2, 3, 4, 5]
AFTER_CLEAR = [
    ["520", "NSDQ", "10.05", SEP, "10.07", "ARCA", "350"],
    ["450", "EDGX", "10.04", SEP, "", "", ""],
]


def save_shot(window, name):
    if not SHOTS:
        return
    info = window._info()
    geometry = "%dx%d+%d+%d" % (info["Width"], info["Height"], info["Absolute upper-left X"],
                                info["Absolute upper-left Y"])
    subprocess.run(["import", "-window", "root", "-crop", geometry, "+repage",
                    os.path.join(SHOTS, name)], env=window.env, check=True, timeout=30)


class FeedHealth(unittest.TestCase):
    def setUp(self):
        self.sim = RelaySim(RELAY_SIM, "--mode", "scripted", "--scenario", SCENARIO)
        self.window = Window(PROGRAM, ["--remote", self.sim.url])

    def tearDown(self):
        log_and_fail_output(self, self.window)
        self.window.close()
        self.sim.stop()

    def cell_colours(self, page, row_index):
        """Colours of the bid venue and the ask venue cells of one ladder row.
        The columns are 18, 13, 14, 2, 14, 13 and 18 parts of the width: the
        bid venue spans 19.6-33.7 % of the row, the ask venue 66.3-80.4 %."""
        x, y, wd, ht = page.row_extents("book-table")[row_index]
        out = []
        for start in (0.22, 0.68):
            rect = (x + int(wd * start), y + 2, int(wd * 0.09), max(ht - 4, 1))
            out.append(dominant_colour(grab(self.window.env, rect)))
        return tuple(out)

    def pointer_away(self):
        """The pointer off the indicator (its tooltip would cover the panel)."""
        info = self.window._info()
        self.window.x("xdotool", "mousemove", str(info["Absolute upper-left X"] + info["Width"] - 20),
                      str(info["Absolute upper-left Y"] + info["Height"] - 40))

    def row_colours(self, page):
        return [dominant_colour(grab(self.window.env, (x + 2, y + 2, 12, max(h - 4, 1))))
                for x, y, _, h in page.row_extents("book-table")]

    def test_live_quiet_frozen_carried_over_and_the_hand_clear(self):
        w = self.window
        w.find_window("Kestrix")
        page = Page(w)
        wait_for(lambda: page.element("symbol-input"), 30, what="the symbol input")
        page.click("symbol-input")
        w.type("abat")
        w.key("Return")

        # Live: the age of the newest frame beside the connection status.
        page.wait_text("status-text", "WebSocket")
        wait_for(lambda: len(page.table_rows("book-table")) == 7, 30, what="the ladder")
        page.wait_text("feed-health-text", lambda t: bool(t and re.fullmatch(r"\d+ ms|\d+\.\d s", t)))
        self.assertNotIn("book as of", " ".join(page.lines("footer")))
        wait_for(lambda: all(close_to(c, LADDER_COLOURS[ROW_LEVEL[i]]) for i, c in
                             enumerate(self.row_colours(page))), 30, interval=0.5,
                 what="the live ladder colours")
        save_shot(w, "feed-live.png")

        # Quiet: no frame for more than 2 s with the socket open; the book is not frozen.
        text = page.wait_text("feed-health-text", lambda t: bool(t and t.startswith("no data ")), timeout=40)
        seconds = float(re.fullmatch(r"no data (\d+\.\d) s", text).group(1))
        self.assertGreaterEqual(seconds, 2.0)
        self.assertNotIn("book as of", " ".join(page.lines("footer")))
        page.wait_text("feed-health-text", lambda t: bool(t and t.startswith("no data ") and
                                                          float(t.split()[2]) >= 4.0), timeout=20)
        save_shot(w, "feed-quiet.png")

        # The panel (a click on the indicator): the gap of 4 is counted with its size.
        page.click("feed-health")
        self.pointer_away()
        wait_for(lambda: page.values("feed-health-panel").get("Sequence gaps") == "1 (last: 4 missed)", 30,
                 what="the gap in the panel")
        self.assertEqual(page.values("feed-health-panel").get("Reconnects"), "0")

        # Then the drop: reconnecting, frozen book with its time.
        page.wait_text("feed-health-text", lambda t: bool(t and re.fullmatch(r"down \d+\.\d s \u21bb (\d+\.\d s|now)", t)),
                       timeout=30)
        self.assertEqual(page.values("feed-health-panel").get("State"), "reconnecting")
        self.assertRegex(page.values("feed-health-panel").get("Next attempt") or "", r"^(in \d+\.\d s|--)$")
        footer = page.lines("footer")
        self.assertTrue(any(re.fullmatch(r"book as of \d\d:\d\d:\d\d", l) for l in footer), footer)
        self.assertEqual(page.text("status-text"), "WebSocket")  # the relay connection itself stands
        wait_for(lambda: not any(close_to(c, LADDER_COLOURS[ROW_LEVEL[i]]) for i, c in
                                 enumerate(self.row_colours(page))), 20, interval=0.5,
                 what="the dimmed ladder")
        save_shot(w, "feed-frozen.png")

        # Reconnected: live again, not frozen; the carried-over entries are marked and counted.
        page.wait_text("feed-health-text", lambda t: bool(t and re.fullmatch(r"\d+ ms|\d+\.\d s", t)),
                       timeout=30)
        wait_for(lambda: page.table_rows("book-table") == AFTER_RECONNECT, 30, what="the ladder after the reconnect")
        page.wait_text("carried-count", "9 carried over")
        self.assertNotIn("book as of", " ".join(page.lines("footer")))
        self.assertEqual(page.values("feed-health-panel").get("Reconnects"), "1")
        # The panel (open since the gap; with the last error it reaches over
        # the ladder) closes with Escape, which then does nothing else.
        w.key("Escape")
        marks = []

        def marked():
            marks[:] = [self.cell_colours(page, r) for r, _, _ in CARRIED]
            for (r, bid, ask), (bid_colour, ask_colour) in zip(CARRIED, marks):
                level = LADDER_COLOURS[ROW_LEVEL[r]]
                if close_to(bid_colour, CARRIED_GREY) != bid:
                    return False
                if r in (0, 2, 3, 4, 5) and close_to(ask_colour, CARRIED_GREY) != ask:
                    return False
                if not bid and not close_to(bid_colour, level):
                    return False
            return True
        try:
            wait_for(marked, 30, interval=0.5, what="the carried-over marks on screen")
        except AssertionError:
            self.fail(f"venue cells painted {marks}")
        save_shot(w, "feed-carried.png")

        # The hand-clear: only what arrived since the reconnect remains.
        page.click("book-table", dx=5, dy=5)  # the focus off the symbol input
        w.key("ctrl+shift+x")
        wait_for(lambda: page.table_rows("book-table") == AFTER_CLEAR, 30, what="the ladder after the clear")
        wait_for(lambda: not any(l.endswith("carried over") for l in page.lines("footer")), 10,
                 what="no carried-over count")

        page.click("symbol-input")
        w.key("ctrl+w")
        self.assertEqual(w.wait_exit(30), 0, "\n".join(w.log()))


def main():
    global PROGRAM, RELAY_SIM, SHOTS
    PROGRAM, RELAY_SIM = sys.argv[1], sys.argv[2]
    SHOTS = sys.argv[3] if len(sys.argv) > 3 else None
    unittest.main(argv=[sys.argv[0]], verbosity=2)


if __name__ == "__main__":
    session_main(main)
