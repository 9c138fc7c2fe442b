"""The real window end to end: it opens as specified, the page loads from the
program and talks to the backend both ways (invoke and events), and closing
the window from the page ends the program with status 0.

    /usr/bin/python3 -B window_smoke_test.py <path to kestrix>
"""
import os
import sys
import unittest

from window_harness import VERSION, Window, element_by_id, session_main, wait_for

PROGRAM = None


def badge_drawn(window):
    """Whether the footer's right end (the version badge) shows text."""
    w, h, rows = window.screenshot()
    background = rows[h - 3][w // 2]
    lit = 0
    for y in range(h - 18, h - 2):
        for x in range(int(w * 0.7), w - 2):
            if sum(abs(a - b) for a, b in zip(rows[y][x], background)) > 45:
                lit += 1
    return lit > 20


class WindowSmoke(unittest.TestCase):
    # The relay address is unreachable on purpose: connecting still retitles
    # the window and tells the page, while the transport keeps retrying.
    RELAY = ["--remote", "ws://127.0.0.1:9/api/ws/l2"]

    def setUp(self):
        self.window = None

    def start(self, *args):
        self.window = Window(PROGRAM, [*args, *self.RELAY])
        return self.window

    def tearDown(self):
        if self.window is None:
            return
        if self._outcome_failed():
            print("\n--- program output ---\n" + "\n".join(self.window.log()), file=sys.stderr)
        self.window.close()

    def _outcome_failed(self):
        result = getattr(self._outcome, "result", None)
        if result is None:
            return False
        return any(t is self for t, _ in result.failures + result.errors)

    def test_window_page_bridge_and_close(self):
        w = self.start()
        w.find_window("Kestrix")
        self.assertEqual(w.title(), "Kestrix")
        self.assertEqual(w.geometry(), (760, 450))
        self.assertIn("minimum size: 500 by 300", w.property("WM_NORMAL_HINTS"))
        self.assertIn('"com.ombrel.kestrix"', w.property("_GTK_APPLICATION_ID"))
        self.assertNotIn("ABOVE", w.property("_NET_WM_STATE"))
        # The window carries the program's icon (xprop lists each size it holds).
        icon = w.property("_NET_WM_ICON")
        for size in (32, 128):
            self.assertTrue(f"Icon ({size} x {size})" in icon, f"no {size} px window icon")
        self.assertTrue(any("Starting Kestrix GUI" in l for l in w.log()), w.log())

        # The page loaded from the program.
        document = w.document()
        symbol = wait_for(lambda: element_by_id(document, "symbol-input"), 30,
                          what="the symbol input")
        self.assertEqual(symbol.name, "ABAT")

        # get_version went to the backend and back: the badge is drawn.
        wait_for(lambda: badge_drawn(w), 30, what="the version badge")

        # connect: an invoke whose handler retitles the window from the runtime's
        # thread, and a connection-status event that flips the page's button.
        w.click(40, 19)
        w.type("abat")
        w.key("Return")
        expected_title = f"ABAT \u2014 Kestrix v{VERSION}"
        wait_for(lambda: w.title() == expected_title, 30, what=f"the title {expected_title!r}")
        wait_for(lambda: element_by_id(document, "connect-btn").name == "Disconnect", 30,
                 what="the Disconnect button")

        # Ctrl+W in the page invokes close_window; the program ends with status 0.
        w.click(40, 19)
        w.key("ctrl+w")
        status = w.wait_exit(30)
        self.assertEqual(status, 0, "\n".join(w.log()))

        # A run that saved nothing leaves nothing on disk: no WebKit cache,
        # storage or salts in HOME, and its in-memory folder is gone.
        home = w.env["HOME"]
        left = [os.path.relpath(os.path.join(root, f), home)
                for root, _, files in os.walk(home) for f in files]
        self.assertEqual(left, [], "files left in HOME")
        runtime = os.environ["XDG_RUNTIME_DIR"]
        self.assertEqual([n for n in os.listdir(runtime) if n.startswith("kestrix-webkit-")], [])

    def test_start_up_symbol_connects_and_the_page_disconnects(self):
        w = self.start("  abat ")
        live_title = f"ABAT \u2014 Kestrix v{VERSION}"
        w.find_window(live_title)
        document = w.document()
        button = wait_for(lambda: element_by_id(document, "connect-btn"), 30, what="the button")
        wait_for(lambda: element_by_id(document, "connect-btn").name == "Disconnect", 30,
                 what="the Disconnect button")

        # The button invokes disconnect: the title and the page follow.
        w.click_element(button)
        idle_title = f"Kestrix v{VERSION}"
        wait_for(lambda: w.title() == idle_title, 30, what=f"the title {idle_title!r}")
        wait_for(lambda: element_by_id(document, "connect-btn").name == "Connect", 30,
                 what="the Connect button")

        w.click(40, 19)
        w.key("ctrl+w")
        self.assertEqual(w.wait_exit(30), 0, "\n".join(w.log()))


def main():
    global PROGRAM
    PROGRAM = sys.argv[1]
    unittest.main(argv=[sys.argv[0], *sys.argv[2:]], verbosity=2)


if __name__ == "__main__":
    session_main(main)
