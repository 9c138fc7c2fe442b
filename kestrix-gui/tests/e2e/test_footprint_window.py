"""The footprint view in the real window on the relay simulator's live
market: F turns it on, it takes the ladder's place at the default size and
fills with cells from the backend's flow-update events, green where buyers
took more at a price, red where sellers did; F again brings the ladder back.

    /usr/bin/python3 test_footprint_window.py <kestrix> <relay-sim>

(The script runs itself on a private X server and session bus.)
"""
import sys
import unittest

from e2e_support import LADDER_COLOURS, RelaySim, count_close, log_and_fail_output
from window_harness import VERSION, Window, session_main, wait_for

PROGRAM = None
RELAY_SIM = None


def left_region(window):
    """Where the ladder (or the footprint) is: below the bars, left of the
    tape; every third pixel each way."""
    w, h, rows = window.screenshot()
    return [row[4:w - 250:3] for row in rows[90:h - 30:3]]


def ladder_pixels(rows):
    return sum(count_close(rows, c, 8) for c in LADDER_COLOURS)


def cell_pixels(rows):
    """Pixels of bought cells (green over the dark background) and of sold
    cells (red), not ladder colours."""
    green = red = 0
    for row in rows:
        for px in row:
            if any(all(abs(a - b) <= 8 for a, b in zip(px, c)) for c in LADDER_COLOURS):
                continue
            r, g, b = px
            if g > r + 40 and g > b + 20:
                green += 1
            elif r > g + 40 and r > b + 30:
                red += 1
    return green, red


class FootprintWindow(unittest.TestCase):
    def setUp(self):
        self.sim = RelaySim(RELAY_SIM, "--mode", "live", "--rate", "300", "--seed", "5")
        self.window = Window(PROGRAM, ["--remote", self.sim.url, "abat"])

    def tearDown(self):
        log_and_fail_output(self, self.window)
        self.window.close()
        self.sim.stop()

    def test_f_shows_the_footprint_in_the_ladders_place(self):
        w = self.window
        w.find_window(f"ABAT \u2014 Kestrix v{VERSION}")
        wait_for(lambda: ladder_pixels(left_region(w)) > 60, 60, interval=1.0, what="the ladder drawn")
        width, height = w.geometry()

        def footprint_shown():
            rows = left_region(w)
            green, red = cell_pixels(rows)
            return ladder_pixels(rows) < 6 and green > 40 and red > 40

        # Away from the symbol input, F turns the view on (a key pressed before
        # the page is ready is lost: pressed again).
        for _ in range(5):
            w.click(width // 2, height - 8)  # the footer
            w.key("f")
            try:
                wait_for(lambda: ladder_pixels(left_region(w)) < 6, 10, interval=1.0, what="the ladder gone")
                break
            except AssertionError:
                continue
        # Prints arrive a few a second: bought and sold cells fill in.
        wait_for(footprint_shown, 60, interval=1.0, what="footprint cells in the ladder's place")

        w.key("f")
        wait_for(lambda: ladder_pixels(left_region(w)) > 60, 60, interval=1.0, what="the ladder back")


def main():
    global PROGRAM, RELAY_SIM
    PROGRAM, RELAY_SIM = sys.argv[1], sys.argv[2]
    unittest.main(argv=[sys.argv[0]], verbosity=2)


if __name__ == "__main__":
    session_main(main)
