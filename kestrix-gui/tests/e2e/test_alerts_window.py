"""Alerts in the real window: a person adds one rule in the alerts panel (the
last print at or above 20.95) and one from the ladder (a right-click on the
bid price 20.80, "Alert at this price"), reconnects, and the scripted relay's
prints meet both: the toast shows the alert, the bell counts it, and the
panel's history lists both messages.

    /usr/bin/python3 test_alerts_window.py <kestrix> <relay-sim> [screenshot dir]

With a screenshot folder, the window is saved there as alerts-760.png and,
resized to 1920 x 1080, alerts-1920.png.
(The script runs itself on a private X server and session bus.)
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

from e2e_support import Page, RelaySim, log_and_fail_output, text_of
from window_harness import Window, session_main, wait_for

PROGRAM = None
RELAY_SIM = None
SHOTS = None

BOOK = [
    {"seq": 1, "type": "depth", "symbol": "ABAT", "position": 0, "operation": 0, "side": "bid",
     "price": 20.80, "size": 500, "exchange": "NSDQ"},
    {"seq": 2, "type": "depth", "symbol": "ABAT", "position": 0, "operation": 0, "side": "ask",
     "price": 20.85, "size": 300, "exchange": "ARCA"},
]


def trade(seq, price, size):
    return {"seq": seq, "type": "trade", "symbol": "ABAT", "time": "09:30:0%d" % seq, "price": price,
            "size": size, "exchange": "EDGX"}


def scenario():
    first = [{"op": "wait", "contains": "subscribe", "timeout_ms": 30000}]
    first += [{"op": "frame", "value": f} for f in BOOK]
    second = [{"op": "wait", "contains": "subscribe", "timeout_ms": 30000}]
    second += [{"op": "frame", "value": f} for f in BOOK]
    second += [{"op": "sleep", "ms": 800}, {"op": "frame", "value": trade(3, 20.97, 100)},
               {"op": "sleep", "ms": 1500}, {"op": "frame", "value": trade(4, 20.75, 200)}]
    return {"connections": [{"steps": first}, {"steps": second}]}


def save_shot(window, name):
    if not SHOTS:
        return
    info = window._info()
    geometry = "%dx%d+%d+%d" % (info["Width"], info["Height"], info["Absolute upper-left X"],
                                info["Absolute upper-left Y"])
    subprocess.run(["import", "-window", "root", "-crop", geometry, "+repage", os.path.join(SHOTS, name)],
                   env=window.env, check=True, timeout=30)


class AlertsWindow(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="kestrix-e2e-alerts.")
        path = os.path.join(self.tmp, "scenario.json")
        with open(path, "w") as f:
            json.dump(scenario(), f)
        self.sim = RelaySim(RELAY_SIM, "--mode", "scripted", "--scenario", path)
        self.window = Window(PROGRAM, ["--remote", self.sim.url, "ABAT"])

    def tearDown(self):
        log_and_fail_output(self, self.window)
        self.window.close()
        self.sim.stop()
        shutil.rmtree(self.tmp, ignore_errors=True)

    @staticmethod
    def list_text(page, element_id):
        """The lines of a list, each item's text as a screen reader reads it."""
        ul = page.element(element_id)
        if ul is None:
            return ""
        lines = []
        for i in range(ul.childCount):
            item = ul.getChildAtIndex(i)
            parts = [text_of(item.getChildAtIndex(j)) or "" for j in range(item.childCount)]
            lines.append(" ".join(p for p in [text_of(item) or ""] + parts if p))
        return "\n".join(lines)

    @staticmethod
    def bid_price_cell(page, price):
        """The middle of the ladder's bid price cell showing `price`, as (x, y)
        inside the window: its row found by the rows' texts (each read is
        retried while the ladder redraws), the bid price column at 42 % of the
        row (size, venue, bid price | ask price, venue, size)."""
        for cells, box in page.table_rows_with_extents("book-table"):
            if len(cells) > 2 and cells[2] == price:
                x, y, w, h = box
                wx, wy = page.window_origin()
                return x - wx + int(w * 0.42), y - wy + h // 2
        return None

    def test_rules_from_the_panel_and_the_ladder_fire_with_toast_and_history(self):
        w = self.window
        wid = wait_for(lambda: next(iter(w.x("xdotool", "search", "--onlyvisible", "--name", "Kestrix")
                                         .stdout.split()), None), 60, what="the window")
        w.window_id = wid
        page = Page(w)
        wait_for(lambda: page.lines("tob-area") == ["20.80", "0.0500", "20.85"], 60, what="the top of book")
        wait_for(lambda: self.bid_price_cell(page, "20.80"), 60, what="the ladder's bid at 20.80")

        # From the panel: the bell, a price typed, Add.
        page.click("alerts-btn")
        wait_for(lambda: page.element("alert-value") is not None, 20, what="the alerts panel")
        page.click("alert-value")
        w.type("20.95")
        page.click("alert-add")
        wait_for(lambda: "ABAT last \u2265 20.95" in (page.text("alerts-rules") or ""), 30,
                 what="the panel's rule in the list")
        page.click("alerts-close")

        # From the ladder: a right-click on the bid price, then the menu's item.
        x, y = self.bid_price_cell(page, "20.80")
        w.x("xdotool", "mousemove", "--window", wid, str(x), str(y), "click", "3")
        wait_for(lambda: page.element("price-menu-alert") is not None and
                 page.extents("price-menu-alert")[2] > 0, 20, what="the price menu")
        page.click("price-menu-alert")
        page.wait_text("alert-toast", "Alert set at 20.80")

        # A new connection: the relay's second script prints 20.97, then 20.75.
        page.click("symbol-input")
        w.key("Return")
        page.wait_text("alert-toast", "ABAT traded 100 at 20.97, at or above 20.95", timeout=60)
        page.wait_text("alert-toast", "ABAT traded 200 at 20.75, at or below 20.80", timeout=60)
        self.assertEqual(page.element("alerts-btn").name, "Alerts, 2 new")
        page.click("alerts-btn")
        wait_for(lambda: "at or below 20.80" in self.list_text(page, "alerts-history"), 30,
                 what="the history in the panel")
        history = self.list_text(page, "alerts-history")
        self.assertIn("ABAT traded 100 at 20.97, at or above 20.95", history)
        self.assertIn("ABAT traded 200 at 20.75, at or below 20.80", history)
        rules = self.list_text(page, "alerts-rules")
        self.assertIn("ABAT last \u2265 20.95 (1)", rules)
        self.assertIn("ABAT last \u2264 20.8 (1)", rules)
        # The pictures without the bell's tooltip or the desktop's own popup
        # (the session bus starts the notification daemon it knows of).
        w.x("xdotool", "mousemove", "--window", wid, "300", "300")
        w.x("dunstctl", "close-all")
        time.sleep(1.0)
        save_shot(w, "alerts-760.png")
        if SHOTS:
            w.x("xdotool", "windowsize", wid, "1920", "1080")
            wait_for(lambda: w.geometry() == (1920, 1080), 20, what="the window at 1920x1080")
            w.x("dunstctl", "close-all")
            time.sleep(1.0)
            save_shot(w, "alerts-1920.png")


def main():
    global PROGRAM, RELAY_SIM, SHOTS
    PROGRAM, RELAY_SIM = sys.argv[1], sys.argv[2]
    SHOTS = sys.argv[3] if len(sys.argv) > 3 else None
    if SHOTS:
        os.makedirs(SHOTS, exist_ok=True)
    unittest.main(argv=[sys.argv[0]], verbosity=2)


if __name__ == "__main__":
    if len(sys.argv) > 3:
        os.environ.setdefault("KESTRIX_E2E_SCREEN", "1920x1080x24")
    session_main(main)
