"""The real window against a scripted relay over WebSocket: a person types a
symbol and presses Enter; the relay answers with a known book, two prints,
volume, company data and a status line; the page shows them (read through the
accessibility tree) in the right colours (read from the screen); Ctrl+W in
the symbol input then ends the program with status 0.

    /usr/bin/python3 test_scripted_book.py <kestrix> <relay-sim>

(The script runs itself on a private X server and session bus.)
"""
import os
import sys
import unittest

from e2e_support import (ASK_COLOUR, BID_COLOUR, LADDER_COLOURS, Page, RelaySim, close_to,
                         count_close, dominant_colour, grab, log_and_fail_output)
from window_harness import Window, session_main, wait_for

PROGRAM = None
RELAY_SIM = None
SCENARIO = os.path.join(os.path.dirname(os.path.abspath(__file__)), "scenarios", "abat_book.json")

# The book of the scenario as the ladder shows it: one row per venue, the
# best level's two bid venues largest first.
LADDER = [
    ["500", "NSDQ", "10.05", "\u2502", "10.07", "ARCA", "300"],
    ["200", "ARCA", "", "\u2502", "", "", ""],
    ["400", "EDGX", "10.04", "\u2502", "10.08", "NSDQ", "400"],
    ["300", "BATS", "10.03", "\u2502", "10.09", "BATS", "200"],
    ["600", "IEXG", "10.02", "\u2502", "10.10", "EDGA", "500"],
    ["500", "MEMX", "10.01", "\u2502", "10.11", "MEMX", "300"],
    ["500", "CSFB", "10.00", "\u2502", "10.12", "GSCO", "300"],
]
# The level position of each of those rows.
ROW_LEVEL = [0, 0, 1, 2, 3, 4, 5]


class ScriptedBook(unittest.TestCase):
    def setUp(self):
        self.sim = RelaySim(RELAY_SIM, "--mode", "scripted", "--scenario", SCENARIO)
        self.window = Window(PROGRAM, ["--remote", self.sim.url])

    def tearDown(self):
        log_and_fail_output(self, self.window)
        self.window.close()
        self.sim.stop()

    def test_symbol_to_ladder_tape_and_colours(self):
        w = self.window
        w.find_window("Kestrix")
        page = Page(w)
        page.wait_text("status-text", "Disconnected")

        # A person clicks into the symbol field, types the symbol in lower case
        # and presses Enter.
        wait_for(lambda: page.element("symbol-input"), 30, what="the symbol input")
        page.click("symbol-input")
        w.type("abat")
        w.key("Return")

        wait_for(lambda: '{"action":"subscribe","symbol":"ABAT"}' in self.sim.received(), 30,
                 what="the subscribe text at the relay")
        self.assertEqual(page.text("symbol-input"), "ABAT")
        page.wait_text("status-text", "WebSocket")
        page.wait_text("connect-btn", "Disconnect")

        # Top of book, footer and ladder.
        wait_for(lambda: page.lines("tob-area") == ["10.05", "0.0200", "10.07"], 30,
                 what="the top of book")
        wait_for(lambda: page.table_rows("book-table") == LADDER, 30, what="the ladder rows")
        footer = page.lines("footer")
        self.assertEqual(footer[0], "Spread: $0.0200")
        self.assertRegex(footer[1], r"^Updates: [1-9][0-9]*$")

        # Tape: newest print on top.
        wait_for(lambda: len(page.table_rows("tas-table")) == 3, 30, what="two tape rows")
        tape = page.table_rows("tas-table")
        self.assertEqual(tape[0], ["Time", "Price", "Size", "Exch"])
        self.assertEqual(tape[1], ["09:30:02", "10.07", "120", "ARCA"])
        self.assertEqual(tape[2], ["09:30:01", "10.06", "250", "NSDQ"])

        # Company line, status bar, statistics.
        page.wait_text("company-info", "American Battery Technology Co | Industrials / Metals")
        page.wait_text("depth-status-bar", "Depth feed: NASDAQ TotalView")
        wait_for(lambda: page.values("volume-bar").get("Vol") == "1.5M", 30, what="the volume")
        self.assertEqual(page.values("volume-bar").get("VWAP"), "10.06")
        stats = page.values("stats-bar")
        # 3000 bid against 2000 ask; the best bid never moved.
        self.assertEqual(stats.get("Pressure"), "1.50", stats)
        self.assertEqual(stats.get("Ticks"), "\u21910 \u21930", stats)

        # Colours from the screen: each ladder row is painted in its level's
        # colour, in position order; the top-of-book prices in bid and ask colour.
        painted = []

        def ladder_colours():
            rects = page.row_extents("book-table")
            if len(rects) != len(LADDER):
                return False
            # Inside each row, clear of its top and bottom edges.
            painted[:] = [dominant_colour(grab(w.env, (x + 2, y + 2, wd - 4, max(ht - 4, 1))))
                          for x, y, wd, ht in rects]
            return all(close_to(c, LADDER_COLOURS[ROW_LEVEL[i]]) for i, c in enumerate(painted))
        try:
            wait_for(ladder_colours, 30, interval=0.5, what="the ladder colours on screen")
        except AssertionError:
            self.fail(f"ladder rows painted {painted}")

        def tob_colours():
            # The bid price stands left of the middle, the ask price right of it.
            x, y, wd, ht = page.extents("tob-area")
            left = grab(w.env, (x, y, wd // 2, ht))
            right = grab(w.env, (x + wd // 2, y, wd - wd // 2, ht))
            return (count_close(left, BID_COLOUR) >= 10 and count_close(left, ASK_COLOUR) == 0 and
                    count_close(right, ASK_COLOUR) >= 10 and count_close(right, BID_COLOUR) == 0)
        wait_for(tob_colours, 30, interval=0.5, what="the top-of-book colours on screen")

        # Ctrl+W with the focus in the symbol input closes the window; the
        # program ends with status 0 although the relay connection is live.
        page.click("symbol-input")
        w.key("ctrl+w")
        self.assertEqual(w.wait_exit(30), 0, "\n".join(w.log()))
        self.assertTrue(any("L2 WS connected, subscribed to ABAT" in l for l in w.log()), w.log())


def main():
    global PROGRAM, RELAY_SIM
    PROGRAM, RELAY_SIM = sys.argv[1], sys.argv[2]
    unittest.main(argv=[sys.argv[0]], verbosity=2)


if __name__ == "__main__":
    session_main(main)
