"""Runs the real window program on a private X server and looks at it from
outside: the window through xdotool/xwininfo, the page through the
accessibility tree (pyatspi), colours through screenshots.

Run under dbus-run-session (the accessibility bus needs a session bus) with
Debian's /usr/bin/python3 (pyatspi). Each Window starts its own Xvfb and a
private HOME and XDG folders, so tests share nothing.
"""
import os
import shutil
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


class Window:
    """The window program with its own X server, HOME and log capture."""

    def __init__(self, program, args=()):
        self.dir = tempfile.mkdtemp(prefix="kestrix-e2e.")
        self.xvfb = Xvfb()
        home = os.path.join(self.dir, "home")
        runtime = os.path.join(self.dir, "run")
        os.makedirs(home)
        os.makedirs(runtime, mode=0o700)
        self.env = dict(os.environ)
        for k in ("WAYLAND_DISPLAY", "NO_AT_BRIDGE", "GTK_A11Y"):
            self.env.pop(k, None)
        self.env.update({
            "DISPLAY": self.xvfb.display,
            "HOME": home,
            "XDG_CONFIG_HOME": os.path.join(home, ".config"),
            "XDG_DATA_HOME": os.path.join(home, ".local", "share"),
            "XDG_CACHE_HOME": os.path.join(home, ".cache"),
            "XDG_RUNTIME_DIR": runtime,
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
            r = self.x("xdotool", "search", "--onlyvisible", "--name", f"^{title}$")
            ids = r.stdout.split()
            return ids[0] if ids else None
        self.window_id = wait_for(visible, timeout, what=f"a visible window named {title!r}")
        return self.window_id

    def title(self):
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
        self.xvfb.stop()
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

def _atspi():
    import pyatspi  # Debian's python3-pyatspi
    return pyatspi


def page_document(app_name="com.ombrel.kestrix"):
    """The page's document in the program's accessibility tree, or None."""
    pyatspi = _atspi()
    desktop = pyatspi.Registry.getDesktop(0)
    for i in range(desktop.childCount):
        app = desktop.getChildAtIndex(i)
        if app is None or app.name != app_name:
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
