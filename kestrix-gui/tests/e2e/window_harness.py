"""Runs the real window program on a private X server and looks at it from
outside: the window through xdotool/xwininfo, the page through the
accessibility tree (pyatspi), colours through screenshots.

Run a test file with Debian's /usr/bin/python3 (pyatspi); `session_main`
starts a private X server and re-runs the file under dbus-run-session with
that display, so the session's accessibility bus belongs to it. Each Window
gets a private HOME and XDG folders.
"""
import json
import os
import shutil
import sys
import signal
import subprocess
import tempfile
import threading
import time

VERSION = "0.5.27 (3911ec38)"


def wait_for(predicate, timeout, interval=0.2, what="condition"):
    """Polls `predicate` until it returns a true value; returns that value."""
    deadline = time.monotonic() + timeout
    last_error = None
    while time.monotonic() < deadline:
        try:
            value = predicate()
            if value:
                return value
        except Exception as e:  # the tree or the window may not be there yet
            last_error = e
        time.sleep(interval)
    raise AssertionError(f"timed out waiting for {what}" + (f" ({last_error})" if last_error else ""))


class Xvfb:
    def __init__(self, size="1280x800x24"):
        read_fd, write_fd = os.pipe()
        self.proc = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", size, "-nolisten", "tcp"],
            pass_fds=(write_fd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_fd)
        number = b""
        with os.fdopen(read_fd, "rb") as r:
            while not number.endswith(b"\n"):
                chunk = r.read(1)
                if not chunk:
                    raise RuntimeError("Xvfb did not report a display")
                number += chunk
        self.display = ":" + number.decode().strip()

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def session_main(main):
    """Runs `main` inside a private X server and D-Bus session, then exits
    with its status."""
    if os.environ.get("KESTRIX_E2E_SESSION") == "1":
        main()
        return
    # KESTRIX_E2E_SCREEN (e.g. 1920x1080x24): a larger screen for screenshots of a larger window.
    xvfb = Xvfb(os.environ.get("KESTRIX_E2E_SCREEN", "1280x800x24"))
    runtime = tempfile.mkdtemp(prefix="kestrix-e2e-run.")
    env = dict(os.environ)
    for k in ("WAYLAND_DISPLAY", "NO_AT_BRIDGE", "GTK_A11Y", "DBUS_SESSION_BUS_ADDRESS",
              "AT_SPI_BUS_ADDRESS"):
        env.pop(k, None)
    env.update({"DISPLAY": xvfb.display, "XDG_RUNTIME_DIR": runtime, "KESTRIX_E2E_SESSION": "1"})
    try:
        status = subprocess.run(["dbus-run-session", "--", sys.executable, "-B", *sys.argv],
                                env=env).returncode
    finally:
        xvfb.stop()
        shutil.rmtree(runtime, ignore_errors=True)
    sys.exit(status)


class Window:
    """The window program with its own HOME and XDG folders and log capture,
    on the session's X server."""

    def __init__(self, program, args=(), prefs=None):
        self.dir = tempfile.mkdtemp(prefix="kestrix-e2e.")
        home = os.path.join(self.dir, "home")
        os.makedirs(home)
        if prefs is not None:  # the preferences file the program starts with
            folder = os.path.join(home, ".config", "ombrel")
            os.makedirs(folder)
            with open(os.path.join(folder, "kestrix-gui-prefs.json"), "w", encoding="utf-8") as f:
                json.dump(prefs, f)
        self.env = dict(os.environ)
        self.env.pop("KESTRIX_E2E_SESSION", None)
        self.env.update({
            "HOME": home,
            "XDG_CONFIG_HOME": os.path.join(home, ".config"),
            "XDG_DATA_HOME": os.path.join(home, ".local", "share"),
            "XDG_CACHE_HOME": os.path.join(home, ".cache"),
            "NO_COLOR": "1",
        })
        self.lines = []
        self._lock = threading.Lock()
        self.proc = subprocess.Popen([program, *args], env=self.env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self._readers = [threading.Thread(target=self._read, args=(s,), daemon=True)
                         for s in (self.proc.stdout, self.proc.stderr)]
        for t in self._readers:
            t.start()
        self.window_id = None

    def _read(self, stream):
        for raw in stream:
            with self._lock:
                self.lines.append(raw.decode(errors="replace").rstrip("\n"))

    def log(self):
        with self._lock:
            return list(self.lines)

    def x(self, *args, timeout=20):
        return subprocess.run(args, env=self.env, capture_output=True, text=True, timeout=timeout)

    # --- the window --------------------------------------------------------

    def find_window(self, title="Kestrix", timeout=60):
        def visible():
            if self.proc.poll() is not None:
                raise AssertionError(f"the program ended early: {self.proc.returncode}\n" +
                                     "\n".join(self.log()))
            # Titles hold regex characters ("(", "."): match loosely, compare exactly.
            r = self.x("xdotool", "search", "--onlyvisible", "--name", "Kestrix")
            for wid in r.stdout.split():
                name = self.x("xdotool", "getwindowname", wid).stdout.rstrip("\n")
                if name == title:
                    return wid
            return None
        self.window_id = wait_for(visible, timeout, what=f"a visible window named {title!r}")
        return self.window_id

    def title(self):
        if self.proc.poll() is not None:
            raise AssertionError(f"the program ended with status {self.proc.returncode}")
        return self.x("xdotool", "getwindowname", self.window_id).stdout.rstrip("\n")

    def property(self, name):
        """An X property of the window as xprop prints it."""
        return self.x("xprop", "-id", self.window_id, name).stdout

    def _info(self):
        out = self.x("xwininfo", "-id", self.window_id).stdout
        values = {}
        for line in out.splitlines():
            key, _, value = line.strip().partition(":")
            if key in ("Width", "Height", "Absolute upper-left X", "Absolute upper-left Y"):
                values[key] = int(value)
        return values

    def geometry(self):
        """The window's inner size."""
        info = self._info()
        return info["Width"], info["Height"]

    def click(self, x, y):
        self.x("xdotool", "mousemove", "--window", self.window_id, str(x), str(y), "click", "1")

    def click_element(self, accessible):
        """Clicks the middle of a page element, found through the accessibility tree."""
        pyatspi = _atspi()
        box = accessible.queryComponent().getExtents(pyatspi.WINDOW_COORDS)
        self.click(box.x + box.width // 2, box.y + box.height // 2)

    def type(self, text):
        self.x("xdotool", "type", "--delay", "40", text)

    def key(self, *keys):
        self.x("xdotool", "key", "--delay", "40", *keys)

    def screenshot(self):
        """The window's pixels as (width, height, rows of (r, g, b)). Taken from
        the screen: the web view draws into its own surface, which a capture of
        the window alone does not include."""
        info = self._info()
        data = subprocess.run(["import", "-window", "root", "-depth", "8", "ppm:-"], env=self.env,
                              capture_output=True, timeout=30).stdout
        _, _, rows = parse_ppm(data)
        x0, y0 = info["Absolute upper-left X"], info["Absolute upper-left Y"]
        w, h = info["Width"], info["Height"]
        return w, h, [row[x0:x0 + w] for row in rows[y0:y0 + h]]

    def document(self, timeout=60):
        """The page's document, once the page is in the accessibility tree."""
        return wait_for(lambda: page_document(self.proc.pid), timeout,
                        what="the page in the accessibility tree")

    def wait_exit(self, timeout=30):
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            return None

    def close(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
            self.proc.wait()
        for t in self._readers:
            t.join(5)
        self.proc.stdout.close()
        self.proc.stderr.close()
        shutil.rmtree(self.dir, ignore_errors=True)


def parse_ppm(data):
    # P6 <w> <h> <max>\n<rgb bytes>
    fields = []
    pos = 0
    while len(fields) < 4:
        while data[pos:pos + 1].isspace():
            pos += 1
        if data[pos:pos + 1] == b"#":
            pos = data.index(b"\n", pos) + 1
            continue
        end = pos
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(data[pos:end])
        pos = end
    pos += 1
    if fields[0] != b"P6" or fields[3] != b"255":
        raise ValueError("not an 8-bit binary PPM")
    w, h = int(fields[1]), int(fields[2])
    pixels = data[pos:pos + w * h * 3]
    rows = [[tuple(pixels[(y * w + x) * 3:(y * w + x) * 3 + 3]) for x in range(w)] for y in range(h)]
    return w, h, rows


# --- the page, through the accessibility tree ------------------------------------

_accessibility_checked = False


def accessibility_ready(timeout=90):
    """Starts the session's accessibility bus and waits until its registry
    answers. libatspi aborts the process when the bus does not answer in time,
    which happens on a loaded machine if the first client starts it."""
    global _accessibility_checked
    if _accessibility_checked:
        return

    def registry_answers():
        r = subprocess.run(["gdbus", "call", "--session", "--dest", "org.a11y.Bus",
                            "--object-path", "/org/a11y/bus", "--method", "org.a11y.Bus.GetAddress"],
                           capture_output=True, text=True, timeout=30)
        if r.returncode != 0:
            return False
        address = r.stdout.strip().strip("(),").strip("'")
        r = subprocess.run(["gdbus", "call", "--address", address, "--dest", "org.a11y.atspi.Registry",
                            "--object-path", "/org/a11y/atspi/accessible/root",
                            "--method", "org.freedesktop.DBus.Peer.Ping"],
                           capture_output=True, text=True, timeout=30)
        return r.returncode == 0

    wait_for(registry_answers, timeout, interval=0.5, what="the accessibility bus")
    _accessibility_checked = True


def _atspi():
    accessibility_ready()
    import pyatspi  # Debian's python3-pyatspi
    return pyatspi


def page_document(pid):
    """The page's document in the accessibility tree of process `pid`, or None."""
    pyatspi = _atspi()
    desktop = pyatspi.Registry.getDesktop(0)
    for i in range(desktop.childCount):
        app = desktop.getChildAtIndex(i)
        try:
            if app is None or app.get_process_id() != pid:
                continue
        except Exception:  # an application that has gone away
            continue
        found = _find(app, lambda a: a.getRoleName() == "document web")
        if found is not None:
            return found
    return None


def element_by_id(document, element_id):
    """The accessible of the page element with this id, or None."""
    document.clear_cache()
    return _find(document, lambda a: f"id:{element_id}" in a.getAttributes())


def _find(acc, predicate, depth=0):
    if acc is None or depth > 60:
        return None
    if predicate(acc):
        return acc
    for i in range(acc.childCount):
        r = _find(acc.getChildAtIndex(i), predicate, depth + 1)
        if r is not None:
            return r
    return None
