"""Helpers for the tests that run the real programs: an X server with or without a system tray,
a session bus with the accessibility bus switched on (so that Qt describes what it shows),
processes whose output is read line by line, window lookups and a WebSocket client.

Waits here are on the wall clock because the programs under test run on it; every wait is a
generous upper bound for something that normally happens at once, never a speed check.
"""

import asyncio
import json
import os
import re
import shutil
import socket
import subprocess
import tempfile
import threading
import time

import websockets


def wait_until(predicate, timeout, interval=0.05, what="condition"):
    """Polls `predicate` until it returns a true value, which is returned; fails after
    `timeout` seconds."""
    end = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > end:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(interval)


def port_is_free(port):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        # As a server would: closed connections lingering on the port do not count.
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("127.0.0.1", port))
        except OSError:
            return False
    return True


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Program:
    """A program under test; its standard output and error are collected line by line."""

    def __init__(self, argv, env=None, stdin=subprocess.DEVNULL, cwd=None):
        self.argv = argv
        self.proc = subprocess.Popen(argv, env=env, stdin=stdin, cwd=cwd, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True, bufsize=1)
        self._lock = threading.Condition()
        self.out = []
        self.err = []
        self._readers = [threading.Thread(target=self._read, args=(self.proc.stdout, self.out)),
                         threading.Thread(target=self._read, args=(self.proc.stderr, self.err))]
        for t in self._readers:
            t.daemon = True
            t.start()

    def _read(self, stream, lines):
        for line in stream:
            with self._lock:
                lines.append(line.rstrip("\n"))
                self._lock.notify_all()

    def wait_for_line(self, pattern, timeout=30, start=0, stream="out"):
        """Returns the index of the first line at or after `start` that matches the regular
        expression `pattern` (whole line)."""
        lines = self.out if stream == "out" else self.err
        rx = re.compile(pattern)
        end = time.monotonic() + timeout
        with self._lock:
            while True:
                for i in range(start, len(lines)):
                    if rx.fullmatch(lines[i]):
                        return i
                left = end - time.monotonic()
                if left <= 0 or (self.proc.poll() is not None and not self._alive_readers()):
                    raise AssertionError("no line matching %r from %s; stdout:\n%s\nstderr:\n%s"
                                         % (pattern, self.argv[0], "\n".join(self.out),
                                            "\n".join(self.err)))
                self._lock.wait(min(left, 0.2))

    def _alive_readers(self):
        return any(t.is_alive() for t in self._readers)

    def lines(self, stream="out"):
        with self._lock:
            return list(self.out if stream == "out" else self.err)

    def send_line(self, text):
        self.proc.stdin.write(text + "\n")
        self.proc.stdin.flush()

    def wait(self, timeout=30):
        status = self.proc.wait(timeout)
        for t in self._readers:
            t.join(5)
        return status

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        for t in self._readers:
            t.join(5)
        # A stream whose reader still waits is held open by another process (under Wine, the
        # desktop or a service the program started inherits its output): closing it would wait
        # for that reader, so it is left to the reader, which ends with the process holding it.
        streams = [self.proc.stdin]
        streams += [s for s, t in zip((self.proc.stdout, self.proc.stderr), self._readers)
                    if not t.is_alive()]
        for stream in streams:
            if stream:
                try:
                    stream.close()
                except OSError:
                    pass


class XSession:
    """An Xvfb display, optionally with a system tray (trayer) and a session bus that carries
    the accessibility bus. `env` is the environment for programs on this display."""

    def __init__(self, tray=True, accessibility=True):
        # Other X servers on the machine come and go (other test runs); a display that another
        # run's clean-up takes away under us is retried on a fresh one.
        for attempt in range(3):
            self._procs = []
            try:
                self._start(tray, accessibility)
                return
            except AssertionError:
                self.close()
                if attempt == 2:
                    raise

    def _start(self, tray, accessibility):
        self.tmp = tempfile.mkdtemp(prefix="zc-gui-")
        os.chmod(self.tmp, 0o700)
        read_fd, write_fd = os.pipe()
        xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_fd), "-screen", "0",
                                 "1024x768x24", "-nolisten", "tcp"],
                                pass_fds=(write_fd,), stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        os.close(write_fd)
        self._procs.append(xvfb)
        with os.fdopen(read_fd) as f:
            number = f.readline().strip()
        if not number:
            raise AssertionError("Xvfb did not start")
        self.display = ":" + number
        self.env = dict(os.environ)
        for key in ("WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "DBUS_SESSION_BUS_ADDRESS",
                    "SESSION_MANAGER"):
            self.env.pop(key, None)
        self.env.update({"DISPLAY": self.display, "QT_QPA_PLATFORM": "xcb",
                         "XDG_RUNTIME_DIR": self.tmp})
        if accessibility:
            self._start_bus()
        if tray:
            self.tray_log = os.path.join(self.tmp, "trayer.log")
            with open(self.tray_log, "w") as log:
                trayer = subprocess.Popen(
                    ["trayer", "--edge", "bottom", "--align", "right", "--widthtype",
                     "request", "--height", "24", "--SetDockType", "true"],
                    env=self._tray_env(), stdout=log, stderr=subprocess.STDOUT)
                self._procs.append(trayer)

            def tray_up():
                if trayer.poll() is not None:
                    raise AssertionError("the tray ended at once")
                return self.find_windows(name="panel")
            try:
                wait_until(tray_up, 15, what="the tray to start")
            except AssertionError:
                with open(self.tray_log) as log:
                    print("trayer said:", log.read())
                raise

    def _tray_env(self):
        # The tray is scenery: kept off the session and accessibility buses.
        env = {k: v for k, v in self.env.items() if k != "DBUS_SESSION_BUS_ADDRESS"}
        env["NO_AT_BRIDGE"] = "1"
        return env

    def _start_bus(self):
        # Without a display the accessibility bus does not announce itself on the screen, so
        # programs find it through the session bus alone.
        bus_env = {k: v for k, v in self.env.items() if k != "DISPLAY"}
        bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                               env=bus_env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                               text=True)
        self._procs.append(bus)
        address = bus.stdout.readline().strip()
        if not address:
            raise AssertionError("the session bus did not start")
        self.env["DBUS_SESSION_BUS_ADDRESS"] = address
        # Start the accessibility bus and switch it on the way a screen reader does, so that Qt
        # programs started from now on keep accessible descriptions of what they show.
        self._dbus_send("/org/a11y/bus", "org.a11y.Bus.GetAddress")
        self._dbus_send("/org/a11y/bus", "org.freedesktop.DBus.Properties.Set",
                        "string:org.a11y.Status", "string:IsEnabled", "variant:boolean:true")

    def _dbus_send(self, path, method, *args):
        subprocess.run(["dbus-send", "--session", "--dest=org.a11y.Bus", "--print-reply", path,
                        method, *args], env=self.env, check=True, capture_output=True,
                       timeout=30)

    def window_tree(self):
        """Every window as (depth, id, name, class text, width, height, x, y)."""
        # A window that goes while xwininfo walks the tree makes it fail; the walk is retried.
        for attempt in range(5):
            result = subprocess.run(["xwininfo", "-root", "-tree"], env=self.env,
                                    capture_output=True, text=True)
            if result.returncode == 0:
                break
            time.sleep(0.05)
        result.check_returncode()
        text = result.stdout
        rx = re.compile(r'^(\s*)(0x[0-9a-f]+) (?:"(.*)"|\(has no name\)): \((.*)\)\s+'
                        r'(\d+)x(\d+)\+-?\d+\+-?\d+\s+\+(-?\d+)\+(-?\d+)')
        windows = []
        for line in text.splitlines():
            m = rx.match(line)
            if m:
                windows.append((len(m.group(1)), m.group(2), m.group(3) or "", m.group(4),
                                int(m.group(5)), int(m.group(6)), int(m.group(7)),
                                int(m.group(8))))
        return windows

    def find_windows(self, name=None, klass=None, inside=None):
        """Windows with the given name and/or WM_CLASS, optionally only those below a window
        named `inside`."""
        found = []
        ancestors = []
        for depth, wid, wname, wclass, w, h, x, y in self.window_tree():
            while ancestors and ancestors[-1][0] >= depth:
                ancestors.pop()
            ok = (name is None or wname == name) and \
                 (klass is None or ('"%s"' % klass) in wclass) and \
                 (inside is None or any(a[1] == inside for a in ancestors))
            if ok:
                found.append({"id": wid, "name": wname, "width": w, "height": h, "x": x, "y": y})
            ancestors.append((depth, wname))
        return found

    def xdotool(self, *args):
        subprocess.run(["xdotool", *args], env=self.env, check=True, timeout=30)

    def _xwininfo(self, wid, *options):
        return subprocess.run(["xwininfo", *options, "-id", wid], env=self.env,
                              capture_output=True, text=True).stdout

    def viewable(self, wid):
        return "IsViewable" in self._xwininfo(wid)

    def is_popup(self, wid):
        """Menus, tooltips and notification balloons place themselves (override-redirect);
        dialogs and questions do not."""
        return "Override Redirect State: yes" in self._xwininfo(wid, "-all")

    def answer(self, wid, key, timeout=60, again_after=5):
        """Presses `key` in the question window `wid` until the window goes. A slow program
        (a sanitizer build) may not have the keyboard yet when the first press arrives, so the
        key is pressed again every `again_after` seconds; the question closes on its first
        answer, so a later press has nothing left to answer."""
        last_press = [None]

        def answered():
            if not self.viewable(wid):
                return True
            now = time.monotonic()
            if last_press[0] is None or now - last_press[0] >= again_after:
                last_press[0] = now
                try:
                    self.xdotool("windowfocus", "--sync", wid, "key", key)
                except subprocess.CalledProcessError:
                    pass  # the window went between the check and the press
            return False
        wait_until(answered, timeout, interval=0.1, what="the question to be answered")

    def button(self, name, timeout=20):
        """The viewable window named `name`: a question's answer button is one (named after
        what it does, "Allow https://…")."""
        return wait_until(lambda: [w for w in self.find_windows(name=name)
                                   if self.viewable(w["id"])], timeout,
                          what="the button %r" % name)[0]

    def click(self, name, armed_after=1.5):
        """Clicks the middle of the button named `name` with the mouse, once it has been on the
        screen for `armed_after` seconds (question buttons take no click before one second)."""
        self.button(name)
        time.sleep(armed_after)
        b = self.button(name)  # where it is now: the window may have grown meanwhile
        self.xdotool("mousemove", str(b["x"] + b["width"] // 2), str(b["y"] + b["height"] // 2),
                     "click", "1")

    def close(self):
        for p in reversed(self._procs):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(10)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
            if p.stdout:
                p.stdout.close()
        shutil.rmtree(self.tmp, ignore_errors=True)


class WsClient:
    """A WebSocket client on a thread of its own, so a test can hold a connection open while it
    drives the programs."""

    def __init__(self, url, timeout=15):
        self.loop = asyncio.new_event_loop()
        self.thread = threading.Thread(target=self.loop.run_forever, daemon=True)
        self.thread.start()

        async def connect():
            return await websockets.connect(url, max_size=None, open_timeout=timeout)
        try:
            self.ws = self._call(connect(), timeout + 5)
        except BaseException:
            self._stop_loop()
            raise

    def _call(self, coro, timeout):
        return asyncio.run_coroutine_threadsafe(coro, self.loop).result(timeout)

    def send_json(self, obj):
        self._call(self.ws.send(json.dumps(obj)), 15)

    def recv(self, timeout=15):
        """The next message (text as str, binary as bytes)."""
        async def one():
            return await asyncio.wait_for(self.ws.recv(), timeout)
        return self._call(one(), timeout + 5)

    def recv_text(self, timeout=15):
        """The next text message, skipping frames."""
        end = time.monotonic() + timeout
        while True:
            msg = self.recv(max(0.1, end - time.monotonic()))
            if isinstance(msg, str):
                return msg

    def wait_closed(self, timeout=15):
        """True once the server has closed the connection."""
        async def closed():
            try:
                await asyncio.wait_for(self.ws.wait_closed(), timeout)
                return True
            except asyncio.TimeoutError:
                return False
        return self._call(closed(), timeout + 5)

    def close(self):
        try:
            self._call(self.ws.close(), 10)
        except Exception:
            pass
        self._stop_loop()

    def _stop_loop(self):
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join(5)
