"""Helpers for the end-to-end runs beside window_harness: the relay simulator
as a child process, reading page elements (texts, table cells, positions)
through the accessibility tree, and sampling screen pixels in a rectangle.
"""
import json
import os
import signal
import subprocess
import sys
import tempfile
import threading
import time

from window_harness import _atspi as _pyatspi  # noqa: F401  (one accessibility set-up)
from window_harness import accessibility_ready, parse_ppm, wait_for  # noqa: F401
from window_harness import page_document as document_of  # noqa: F401

# The six ladder colours, by position modulo 6, and the top-of-book colours.
LADDER_COLOURS = [(0x2f, 0x97, 0x55), (0x38, 0x5e, 0xc7), (0xc7, 0xaa, 0x25),
                  (0xa0, 0x38, 0x97), (0x25, 0xa1, 0xb3), (0xc7, 0x5e, 0x2f)]
BID_COLOUR = (0x00, 0xc8, 0x50)
ASK_COLOUR = (0xdc, 0x32, 0x32)


class RelaySim:
    """tools/relay-sim on loopback, plain WebSocket only, with its JSON-lines log."""

    def __init__(self, program, *args):
        self.dir = tempfile.mkdtemp(prefix="kestrix-e2e-sim.")
        self.log_path = os.path.join(self.dir, "sim.jsonl")
        self.proc = subprocess.Popen([program, "--no-tls", "--log", self.log_path, *args],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True)
        self.ws_port = None
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            line = self.proc.stdout.readline()
            if not line:
                raise RuntimeError("relay-sim ended before it was ready: " + self.proc.stderr.read())
            line = line.strip()
            if line.startswith("ws "):
                self.ws_port = int(line.rsplit(":", 1)[1])
            if line == "ready":
                break
        if self.ws_port is None:
            raise RuntimeError("relay-sim reported no ws port")
        # Keep draining its output so that it never blocks on a full pipe.
        threading.Thread(target=self.proc.stdout.read, daemon=True).start()
        threading.Thread(target=self.proc.stderr.read, daemon=True).start()

    @property
    def url(self):
        return f"ws://127.0.0.1:{self.ws_port}/api/ws/l2"

    def events(self):
        """The simulator's log so far, one dict per line (a half-written last line is skipped)."""
        out = []
        try:
            with open(self.log_path, encoding="utf-8") as f:
                for line in f:
                    try:
                        out.append(json.loads(line))
                    except ValueError:
                        pass
        except FileNotFoundError:
            pass
        return out

    def received(self):
        """The texts that clients sent, in order."""
        return [e["text"] for e in self.events() if e.get("event") == "recv"]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        try:
            os.remove(self.log_path)
            os.rmdir(self.dir)
        except OSError:
            pass


# --- the page through the accessibility tree ---------------------------------------

def text_of(acc):
    """What a screen reader would read for this element: its text, else its name."""
    if acc is None:
        return None
    try:
        t = acc.queryText()
        return t.getText(0, t.characterCount)
    except NotImplementedError:
        return acc.name


def _find(acc, predicate, depth=0):
    """Depth-first search for an element; tables are not entered (no element
    looked up by id lives in a cell, and the ladder's rows come and go many
    times a second)."""
    if acc is None or depth > 60:
        return None
    if predicate(acc):
        return acc
    if depth > 0 and acc.getRoleName() == "table":
        return None
    for i in range(acc.childCount):
        try:
            child = acc.getChildAtIndex(i)
        except Exception:  # gone while we looked
            continue
        r = _find(child, predicate, depth + 1)
        if r is not None:
            return r
    return None


def _tree_changed(error):
    """Whether `error` says the tree changed under a read: libatspi's GError
    (its Python class is GLib.Error, named "Error", so a test of the class's
    name never matched it), e.g. "atspi_error: No such interface
    'org.a11y.atspi.Accessible' on object ..." for a node the page replaced."""
    try:
        from gi.repository import GLib
        if isinstance(error, GLib.Error):
            return True
    except ImportError:
        pass
    return "atspi_error" in str(error)


def _steady(read):
    """Calls read() again when the tree changed under it: the page replaces the
    ladder on every update, so a walk can meet an object that has just gone.
    On a loaded machine that can happen several times in a row: it is read
    again for up to 10 s, each time from the element's id."""
    def wrapper(*args, **kwargs):
        deadline = time.monotonic() + 10
        while True:
            try:
                return read(*args, **kwargs)
            except Exception as e:
                if not _tree_changed(e) or time.monotonic() > deadline:
                    raise
                time.sleep(0.05)
    return wrapper


class Page:
    """The page document of a running Window, read on demand."""

    def __init__(self, window, timeout=60):
        self.window = window
        self.document = wait_for(lambda: document_of(window.proc.pid), timeout,
                                 what="the page in the accessibility tree")
        self._known = {}

    @_steady
    def element(self, element_id):
        """The element with this id, or None. Found once and then asked again
        directly: a walk of the tree costs dozens of questions, and while the
        ladder streams every question waits behind the tree's change events."""
        known = self._known.get(element_id)
        if known is not None:
            try:
                if f"id:{element_id}" in known.getAttributes() and \
                        not known.getState().contains(_pyatspi().STATE_DEFUNCT):
                    return known
            except Exception:
                pass
            self._known.pop(element_id, None)
        self.document.clear_cache()
        found = _find(self.document, lambda a: f"id:{element_id}" in a.getAttributes())
        if found is not None:
            self._known[element_id] = found
        return found

    @_steady
    def text(self, element_id):
        return text_of(self.element(element_id))

    def lines(self, element_id):
        """The element's text as its lines, blank ones dropped: what a group
        of several values (top of book, statistics, footer) reads."""
        t = self.text(element_id)
        return None if t is None else [l.strip() for l in t.split("\n") if l.strip()]

    def values(self, element_id):
        """A group of labels each followed by its value, as a dict."""
        lines = self.lines(element_id) or []
        return {lines[i]: lines[i + 1] for i in range(len(lines) - 1)}

    def wait_text(self, element_id, expected, timeout=30):
        """Waits until the element's text equals `expected` (or satisfies it, if callable)."""
        check = expected if callable(expected) else (lambda t: t == expected)
        last = []

        def ok():
            t = self.text(element_id)
            last[:] = [t]
            return check(t)
        try:
            wait_for(ok, timeout, what=f"#{element_id}")
        except AssertionError as e:
            raise AssertionError(f"{e}: #{element_id} reads {last[0] if last else None!r}, "
                                 f"expected {expected!r}") from None
        return last[0]

    @_steady
    def table_rows(self, element_id):
        """The rows of the table with this id, each a list of cell texts. Row
        groups (thead/tbody) are looked through."""
        table = self.element(element_id)
        if table is None:
            return []
        rows = []
        for row in _rows(table):
            rows.append([text_of(row.getChildAtIndex(i)) for i in range(row.childCount)])
        return rows

    @_steady
    def table_rows_with_extents(self, element_id):
        """The rows of the table with this id as (cell texts, screen rectangle)
        pairs, from one walk: two walks may meet two different ladders."""
        table = self.element(element_id)
        if table is None:
            return []
        return [([text_of(row.getChildAtIndex(i)) for i in range(row.childCount)], extents(row))
                for row in _rows(table)]

    @_steady
    def row_count(self, element_id):
        """Rows of the table with this id, in one question (cheap while it changes)."""
        return self.element(element_id).queryTable().nRows

    @_steady
    def row_extents(self, element_id):
        """Screen rectangles (x, y, w, h) of the rows of the table with this id."""
        table = self.element(element_id)
        return [extents(r) for r in _rows(table)] if table is not None else []

    @_steady
    def extents(self, element_id):
        return extents(self.element(element_id))

    def click(self, element_id, dx=None, dy=None):
        """Clicks the element as a person would: the pointer to a point inside
        it (its middle unless offsets are given), then button 1."""
        x, y, w, h = self.extents(element_id)
        wx, wy = self.window_origin()
        px = x - wx + (w // 2 if dx is None else dx)
        py = y - wy + (h // 2 if dy is None else dy)
        self.window.click(px, py)

    def window_origin(self):
        info = self.window._info()
        return info["Absolute upper-left X"], info["Absolute upper-left Y"]


def _rows(table):
    out = []

    def walk(acc, depth):
        if acc is None or depth > 4:
            return
        for i in range(acc.childCount):
            c = acc.getChildAtIndex(i)
            if c is None:
                continue
            role = c.getRoleName()
            if role == "table row":
                out.append(c)
            elif role not in ("table cell", "column header", "row header"):
                walk(c, depth + 1)
    walk(table, 0)
    return out


def extents(acc):
    e = acc.queryComponent().getExtents(_pyatspi().DESKTOP_COORDS)
    return e.x, e.y, e.width, e.height


# --- screen pixels ------------------------------------------------------------------

def grab(env, rect):
    """The screen's pixels inside rect (x, y, w, h), as rows of (r, g, b)."""
    x, y, w, h = rect
    data = subprocess.run(
        ["import", "-window", "root", "-crop", f"{w}x{h}+{x}+{y}", "+repage", "-depth", "8", "ppm:-"],
        env=env, capture_output=True, timeout=30).stdout
    _, _, rows = parse_ppm(data)
    return rows


def close_to(a, b, tolerance=6):
    return all(abs(p - q) <= tolerance for p, q in zip(a, b))


def dominant_colour(rows):
    counts = {}
    for row in rows:
        for px in row:
            counts[px] = counts.get(px, 0) + 1
    return max(counts.items(), key=lambda kv: kv[1])[0]


def count_close(rows, colour, tolerance=6):
    return sum(1 for row in rows for px in row if close_to(px, colour, tolerance))


def log_and_fail_output(test, window):
    """For tearDown: the program's output when the test failed."""
    result = getattr(test._outcome, "result", None)
    if result is None:
        return
    if any(t is test for t, _ in result.failures + result.errors):
        print("\n--- program output ---\n" + "\n".join(window.log()), file=sys.stderr)


