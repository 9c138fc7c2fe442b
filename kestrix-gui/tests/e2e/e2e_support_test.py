"""The window scenarios' tree reads, without a window: a read that meets a
node the page replaced (libatspi's GLib.Error) is read again, other errors
are not.

    /usr/bin/python3 -B e2e_support_test.py
"""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from gi.repository import GLib  # noqa: E402

import e2e_support  # noqa: E402


class SteadyReads(unittest.TestCase):
    def test_a_replaced_node_is_read_again(self):
        calls = []

        @e2e_support._steady
        def read():
            calls.append(1)
            if len(calls) < 4:
                raise GLib.Error("atspi_error: No such interface 'org.a11y.atspi.Accessible' on object "
                                 "/org/a11y/atspi/accessible/123 (0)")
            return "read"

        self.assertEqual(read(), "read")
        self.assertEqual(len(calls), 4)

    def test_other_errors_are_not_hidden(self):
        calls = []

        @e2e_support._steady
        def read():
            calls.append(1)
            raise ValueError("not the tree's")

        with self.assertRaises(ValueError):
            read()
        self.assertEqual(len(calls), 1)


if __name__ == "__main__":
    unittest.main(verbosity=2)
