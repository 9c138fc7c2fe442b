"""The settings dialog in the real window: Ctrl+, opens it with the settings
in force; a person types a relay URL and an API key and clicks Save; the
settings file is written owner-only with those values; the next connect
reaches the relay with the key; the key never shows in the program's output.

    /usr/bin/python3 test_settings_dialog.py <kestrix> <relay-sim>

(The script runs itself on a private X server and session bus.)
"""
import json
import os
import stat
import sys
import unittest
import urllib.parse

from e2e_support import Page, RelaySim, log_and_fail_output
from window_harness import Window, session_main, wait_for

PROGRAM = None
RELAY_SIM = None

START_URL = "ws://127.0.0.1:9/api/ws/l2"
# Characters that a URL query must escape, so that a key copied into a log line
# in either form would be found.
API_KEY = "e2e-K3y/7f+9c&x=1"


class SettingsDialog(unittest.TestCase):
    def setUp(self):
        self.sim = RelaySim(RELAY_SIM, "--mode", "live", "--rate", "50", "--api-key", API_KEY)
        self.window = Window(PROGRAM, ["--remote", START_URL])
        self.settings_file = os.path.join(self.window.env["HOME"], ".config", "ombrel",
                                          "kestrix-gui.json")

    def tearDown(self):
        log_and_fail_output(self, self.window)
        self.window.close()
        self.sim.stop()

    def test_save_url_and_key_then_connect(self):
        w = self.window
        w.find_window("Kestrix")
        page = Page(w)
        wait_for(lambda: page.element("symbol-input"), 30, what="the symbol input")
        page.wait_text("status-text", "Disconnected")
        self.assertFalse(os.path.exists(self.settings_file))

        # Ctrl+, opens the dialog with the settings in force.
        page.click("symbol-input")
        w.key("ctrl+comma")
        page.wait_text("settings-remote", START_URL)
        self.assertEqual(page.text("settings-apikey"), "")

        # A new URL over the old one, then the key.
        page.click("settings-remote")
        w.key("ctrl+a")
        w.type(self.sim.url)
        page.wait_text("settings-remote", self.sim.url)
        page.click("settings-apikey")
        w.type(API_KEY)
        wait_for(lambda: len(page.text("settings-apikey") or "") == len(API_KEY), 30,
                 what="the typed key")
        page.click("settings-save")

        # Saved: owner-only, with the values typed.
        def saved():
            with open(self.settings_file, encoding="utf-8") as f:
                return json.load(f)
        values = wait_for(saved, 30, what="the settings file")
        self.assertEqual(values["remote"], self.sim.url)
        self.assertEqual(values["api_key"], API_KEY)
        self.assertEqual(values["protocol"], "ws")
        self.assertEqual(stat.S_IMODE(os.stat(self.settings_file).st_mode), 0o600)
        # The dialog closed.
        wait_for(lambda: page.element("settings-remote") is None, 30, what="the dialog to close")

        # The next connect uses the saved URL and key: the relay accepts it.
        page.click("symbol-input")
        w.type("abat")
        w.key("Return")
        page.wait_text("status-text", "WebSocket")
        wait_for(lambda: '{"action":"subscribe","symbol":"ABAT"}' in self.sim.received(), 30,
                 what="the subscribe text at the relay")
        opened = [e for e in self.sim.events() if e.get("event") == "open"]
        self.assertEqual(len(opened), 1, opened)
        query = urllib.parse.parse_qs(opened[0]["query"])
        self.assertEqual(query.get("api_key"), [API_KEY])
        wait_for(lambda: any("L2 WS connected, subscribed to ABAT" in l for l in w.log()), 30,
                 what="the connected log line")

        # Nowhere in the program's output, plain or URL-encoded.
        out = "\n".join(w.log())
        for form in {API_KEY, urllib.parse.quote(API_KEY), urllib.parse.quote_plus(API_KEY),
                     urllib.parse.quote(API_KEY, safe="")}:
            self.assertNotIn(form, out)

        page.click("symbol-input")
        w.key("ctrl+w")
        self.assertEqual(w.wait_exit(30), 0, out)
        out = "\n".join(w.log())
        self.assertNotIn(API_KEY, out)


def main():
    global PROGRAM, RELAY_SIM
    PROGRAM, RELAY_SIM = sys.argv[1], sys.argv[2]
    unittest.main(argv=[sys.argv[0]], verbosity=2)


if __name__ == "__main__":
    session_main(main)
