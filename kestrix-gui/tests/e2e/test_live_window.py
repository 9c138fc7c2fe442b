"""The real window on the relay simulator's live market: started with a symbol
it connects at once; the ladder keeps changing and the update count grows;
the depth keys widen the ladder; Ctrl+W in the symbol input ends the program
with status 0 while the market is streaming.

    /usr/bin/python3 test_live_window.py <kestrix> <relay-sim>

(The script runs itself on a private X server and session bus.)
"""
import json
import os
import sys
import time
import unittest

from e2e_support import Page, RelaySim, log_and_fail_output
from window_harness import VERSION, Window, session_main, wait_for

PROGRAM = None
RELAY_SIM = None


def update_count(page):
    lines = page.lines("footer") or []
    for line in lines:
        if line.startswith("Updates: "):
            return int(line.split()[1])
    return None


def ladder_levels(rows):
    """Levels of a ladder side: rows whose bid or ask price cell is filled."""
    bids = sum(1 for r in rows if len(r) == 7 and r[2])
    asks = sum(1 for r in rows if len(r) == 7 and r[4])
    return bids, asks


class LiveWindow(unittest.TestCase):
    def setUp(self):
        self.sim = RelaySim(RELAY_SIM, "--mode", "live", "--rate", "5", "--seed", "7")
        self.window = Window(PROGRAM, ["--remote", self.sim.url, "abat"])

    def tearDown(self):
        log_and_fail_output(self, self.window)
        self.window.close()
        self.sim.stop()

    def test_live_ladder_depth_keys_and_close(self):
        w = self.window
        w.find_window(f"ABAT \u2014 Kestrix v{VERSION}")
        page = Page(w)
        page.wait_text("status-text", "WebSocket")
        wait_for(lambda: '{"action":"subscribe","symbol":"ABAT"}' in self.sim.received(), 30,
                 what="the subscribe text at the relay")

        # The ladder fills and keeps changing: the update count grows. (Every
        # ladder replaces its rows, and each replacement floods the accessibility
        # bus with change events, so the market runs slowly here and the whole
        # ladder is read only once the stream has stopped.)
        first = wait_for(lambda: update_count(page), 30, what="an update count")
        wait_for(lambda: update_count(page) >= first + 10, 30, what="the update count to grow")
        self.assertGreaterEqual(page.row_count("book-table"), 10)
        bid, _, ask = (float(v) for v in page.lines("tob-area"))
        self.assertLess(bid, ask)
        self.assertRegex(page.values("stats-bar").get("Pressure", ""), r"^\d+\.\d\d$")

        # Away from the symbol input, "+" widens the ladder: the slider moves at
        # once; 300 ms later the backend gets the depth and saves it.
        page.click("book-table", dx=5, dy=5)
        w.key("plus", "plus", "plus", "plus", "plus")
        wait_for(lambda: page.element("depth-slider").queryValue().currentValue == 15, 30,
                 what="the depth slider at 15")
        settings_file = os.path.join(w.env["HOME"], ".config", "ombrel", "kestrix-gui.json")

        def saved_depth():
            with open(settings_file, encoding="utf-8") as f:
                return json.load(f).get("depth")
        wait_for(lambda: saved_depth() == 15, 30, what="the saved depth")
        # Ladders drawn after that carry 15 levels a side; stop the stream on one.
        after = update_count(page)
        wait_for(lambda: update_count(page) > after + 5, 30, what="more updates")
        page.click("connect-btn")
        page.wait_text("status-text", "Disconnected")
        bids, asks = ladder_levels(page.table_rows("book-table"))
        self.assertEqual((bids, asks), (15, 15))

        # Enter in the symbol input connects again; Ctrl+W there closes the
        # window while the market streams, and the program ends with status 0.
        page.click("symbol-input")
        w.key("Return")
        page.wait_text("status-text", "WebSocket")
        again = update_count(page)
        wait_for(lambda: update_count(page) != again, 30, what="updates after reconnecting")
        self.assertEqual(len([e for e in self.sim.events() if e.get("event") == "open"]), 2)
        page.click("symbol-input")
        w.key("ctrl+w")
        self.assertEqual(w.wait_exit(30), 0, "\n".join(w.log()))


def main():
    global PROGRAM, RELAY_SIM
    PROGRAM, RELAY_SIM = sys.argv[1], sys.argv[2]
    unittest.main(argv=[sys.argv[0]], verbosity=2)


if __name__ == "__main__":
    session_main(main)
