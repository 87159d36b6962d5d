"""The bridge's desktop habits and its start without a display: the tray items "Open viewer",
"Start at login" and "About" under Xvfb with a real system tray, and the bridge and the demo
started with no DISPLAY at all, serving a ping.

"Open viewer" goes through Qt's desktop services, which start the xdg-open found on the PATH:
here a fake one that writes down what it was asked to open. The menu is driven from the
keyboard (its items are, from the top: Update board firmware…, Open viewer, Start at login, About,
Exit).
"""

import os
import shutil
import stat
import subprocess
import tempfile
import time
import unittest

from harness import Program, WsClient, XSession, port_is_free, wait_until

BIN = os.environ.get("ZC_BIN_DIR", os.path.join(os.path.dirname(__file__), "../../../build/bin"))
BRIDGE = os.path.join(BIN, "zorvicam-bridge")
DEMO = os.path.join(BIN, "zorvicam-demo")
BURNLET = os.path.join(BIN, "burnlet")
APP = "zorvicam-bridge"
PORT = 9988
URL = "ws://127.0.0.1:%d/stream" % PORT
PONG = '{"topic": "server/ping", "msg": "pong"}'
HEADLESS_LINE = ("No display found: running without a window system, so there is no tray "
                 "icon; the server runs as usual.")

MENU_ITEMS = ["Update board firmware\u2026", "Open viewer", "Start at login", "About"]


def listening():
    return not port_is_free(PORT)


def read(path):
    with open(path) as f:
        return f.read()


def ping():
    client = WsClient(URL)
    try:
        # The board's state comes first (the demo's board may be there already or not).
        status = client.recv_text()
        if not status.startswith('{"topic": "serial/status", "msg": '):
            return status
        client.send_json({"cmd": "ping"})
        return client.recv_text()
    finally:
        client.close()


class DesktopItems(unittest.TestCase):
    def setUp(self):
        self.assertTrue(port_is_free(PORT), "port %d is taken; these tests need it free" % PORT)
        self.tmp = tempfile.mkdtemp(prefix="zc-desktop-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.config = os.path.join(self.tmp, "config")
        self.opened = os.path.join(self.tmp, "opened.txt")
        fake_bin = os.path.join(self.tmp, "bin")
        os.mkdir(fake_bin)
        launcher = os.path.join(fake_bin, "xdg-open")
        with open(launcher, "w") as f:
            f.write('#!/bin/sh\nprintf "%%s\\n" "$*" >> "%s"\n' % self.opened)
        os.chmod(launcher, stat.S_IRWXU)

        self.session = XSession(tray=True, accessibility=True)
        self.addCleanup(self.session.close)
        env = dict(self.session.env, XDG_CONFIG_HOME=self.config,
                   PATH=fake_bin + os.pathsep + self.session.env.get("PATH", ""),
                   QT_LOGGING_RULES="qt.accessibility.cache=true")
        for key in ("XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION", "BROWSER"):
            env.pop(key, None)
        self.bridge = Program([BRIDGE], env=env)
        self.addCleanup(self.bridge.stop)
        self.icon = wait_until(lambda: self.session.find_windows(klass=APP, inside="panel"), 20,
                               what="the tray icon")[0]
        wait_until(listening, 20, what="the bridge to listen on %d" % PORT)
        self.entry = os.path.join(self.config, "autostart", "zorvicam-bridge.desktop")

    def choose(self, item):
        """Opens the context menu and chooses `item` with the keyboard."""
        def shown():
            return {w["id"] for w in self.session.find_windows(klass=APP)
                    if self.session.viewable(w["id"])}
        before = shown()
        self.session.xdotool("mousemove", "--window", self.icon["id"], "8", "8", "click", "3")
        wait_until(lambda: shown() - before, 15, what="the context menu")
        time.sleep(0.3)
        keys = ["Down"] * (MENU_ITEMS.index(item) + 1) + ["Return"]
        self.session.xdotool("key", "--delay", "100", *keys)

    def test_open_viewer_calls_the_browser_launcher(self):
        self.choose("Open viewer")
        text = wait_until(lambda: os.path.exists(self.opened) and read(self.opened), 15,
                          what="the launcher to be called")
        self.assertEqual(text, "http://localhost:9988/\n")
        self.assertIsNone(self.bridge.proc.poll())

    def test_start_at_login_writes_and_removes_the_entry(self):
        self.assertFalse(os.path.exists(self.entry))
        self.choose("Start at login")
        wait_until(lambda: os.path.exists(self.entry), 15, what="the autostart entry")
        with open(self.entry) as f:
            lines = f.read().splitlines()
        self.assertEqual(lines[0], "[Desktop Entry]")
        self.assertIn("Exec=" + os.path.realpath(BRIDGE), lines)
        self.assertIn("Type=Application", lines)
        result = subprocess.run(["desktop-file-validate", self.entry], capture_output=True,
                                text=True)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

        self.choose("Start at login")
        wait_until(lambda: not os.path.exists(self.entry), 15,
                   what="the autostart entry to go")
        self.assertIsNone(self.bridge.proc.poll())

    def test_about_shows_the_version_the_flasher_reports(self):
        version = subprocess.run([BURNLET, "-v"], capture_output=True, text=True,
                                 check=True).stdout.strip()
        self.choose("About")
        wait_until(lambda: self.session.find_windows(name="About Nimbrel Zorvicam Bridge"), 15,
                   what="the About box")
        wait_until(lambda: any("Nimbrel Zorvicam Bridge, version " + version in l
                               for l in self.bridge.lines("err")), 10,
                   what="the version in the About box")
        self.assertEqual(ping(), PONG, "the bridge stops serving while About is open")


class NoDisplay(unittest.TestCase):
    """No DISPLAY, no WAYLAND_DISPLAY, no QT_QPA_PLATFORM: the offscreen fallback."""

    def env(self):
        env = {k: v for k, v in os.environ.items()
               if k not in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM")}
        env["XDG_RUNTIME_DIR"] = tempfile.mkdtemp(prefix="zc-runtime-")
        os.chmod(env["XDG_RUNTIME_DIR"], 0o700)
        self.addCleanup(shutil.rmtree, env["XDG_RUNTIME_DIR"], True)
        return env

    def check_serves(self, argv):
        self.assertTrue(port_is_free(PORT), "port %d is taken; these tests need it free" % PORT)
        program = Program(argv, env=self.env(), stdin=subprocess.PIPE)
        self.addCleanup(program.stop)
        wait_until(listening, 20, what="%s to listen on %d" % (argv[0], PORT))
        self.assertEqual(ping(), PONG)
        self.assertIsNone(program.proc.poll())
        self.assertEqual(program.lines("err").count(HEADLESS_LINE), 1, program.lines("err"))
        self.assertFalse([l for l in program.lines("err") if "No system tray" in l])
        return program

    def test_bridge_serves_without_a_display(self):
        self.check_serves([BRIDGE])

    def test_demo_serves_without_a_display(self):
        demo = self.check_serves([DEMO])
        demo.wait_for_line(r'Type "unplug" or "plug" and Enter .*; press Ctrl-C to end\.')
        demo.wait_for_line(r"\[ZorviStreamer\] ZorviStreamer ready", timeout=60)
        # Nothing it says points to a tray that is not there.
        self.assertFalse([l for l in demo.lines() if "tray" in l.lower()], demo.lines())

    def test_bridge_help_and_version_answer_and_exit_at_once(self):
        for arg, expected in (("--help", r"Usage: zorvicam-bridge \[--help\] \[--version\] \[--port PORT\]\n"),
                              ("-h", r"Usage: zorvicam-bridge "),
                              ("--version", r"zorvicam-bridge \d+\.\d+\.\d+\n$")):
            with self.subTest(arg):
                done = subprocess.run([BRIDGE, arg], env=self.env(), capture_output=True,
                                      text=True, timeout=15)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertRegex(done.stdout, "^" + expected)
                # Not started: no word about the missing display, no port taken.
                self.assertEqual(done.stderr, "")
                self.assertTrue(port_is_free(PORT))

    def test_a_platform_the_user_chose_is_kept(self):
        env = dict(self.env(), QT_QPA_PLATFORM="offscreen")
        bridge = Program([BRIDGE], env=env)
        self.addCleanup(bridge.stop)
        wait_until(listening, 20, what="the bridge to listen on %d" % PORT)
        self.assertEqual(ping(), PONG)
        self.assertNotIn(HEADLESS_LINE, bridge.lines("err"))


if __name__ == "__main__":
    unittest.main()
