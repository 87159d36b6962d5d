"""The Debian package, end to end: CPack builds it from the existing build tree, lintian finds
no errors, and the programs unpacked into a temporary root (dpkg-deb -x) run from there:
burnlet reports the package's version, the bridge starts without a display and answers a
ping. The installed desktop entry, manual pages, icon and udev rule are checked with their
own tools.
"""

import glob
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "bridge", "gui"))
from harness import Program, WsClient, port_is_free, wait_until  # noqa: E402

BUILD = os.environ["ZC_BUILD_DIR"]
CPACK = os.environ.get("ZC_CPACK", "cpack")
PORT = 9988


def run(argv, **kw):
    return subprocess.run(argv, capture_output=True, text=True, timeout=300, **kw)


class Package(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="zc-package-")
        made = run([CPACK, "--config", os.path.join(BUILD, "CPackConfig.cmake"), "-G", "DEB",
                    "-B", os.path.join(cls.tmp, "out")], cwd=BUILD)
        if made.returncode != 0:
            shutil.rmtree(cls.tmp, True)
            raise AssertionError("cpack failed:\n" + made.stdout + made.stderr)
        debs = glob.glob(os.path.join(cls.tmp, "out", "*.deb"))
        if len(debs) != 1:
            shutil.rmtree(cls.tmp, True)
            raise AssertionError("expected one package, got %r" % debs)
        cls.deb = debs[0]
        cls.root = os.path.join(cls.tmp, "root")
        subprocess.run(["dpkg-deb", "-x", cls.deb, cls.root], check=True)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, True)

    def field(self, name):
        return run(["dpkg-deb", "-f", self.deb, name]).stdout.strip()

    def path(self, relative):
        return os.path.join(self.root, relative)

    def test_lintian_finds_no_errors(self):
        argv = ["lintian", "--fail-on", "error"]
        if os.geteuid() == 0:
            argv.append("--allow-root")
        result = run(argv + [self.deb])
        errors = [l for l in result.stdout.splitlines() if l.startswith("E:")]
        self.assertEqual(errors, [])
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    def test_control_fields(self):
        self.assertEqual(self.field("Package"), "zorvicam")
        depends = self.field("Depends")
        # Read off the binaries, not written by hand: the libraries both programs link.
        for library in ("libqt5core5a", "libqt5serialport5", "libqt5websockets5",
                        "libqt5widgets5", "libturbojpeg0", "libzip4", "libssl3", "libc6"):
            self.assertIn(library, depends)

    def test_burnlet_from_the_package_reports_the_package_version(self):
        result = run([self.path("usr/bin/burnlet"), "-v"])
        self.assertEqual(result.returncode, 0, result.stderr)
        upstream = self.field("Version").rsplit("-", 1)[0]
        self.assertEqual(result.stdout, upstream + "\n")

    def test_bridge_from_the_package_serves_without_a_display(self):
        self.assertTrue(port_is_free(PORT), "port %d is taken; this test needs it free" % PORT)
        env = {k: v for k, v in os.environ.items()
               if k not in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM")}
        env["XDG_RUNTIME_DIR"] = os.path.join(self.tmp, "runtime")
        os.makedirs(env["XDG_RUNTIME_DIR"], 0o700, exist_ok=True)
        bridge = Program([self.path("usr/bin/zorvicam-bridge")], env=env)
        self.addCleanup(bridge.stop)
        wait_until(lambda: not port_is_free(PORT), 20, what="the bridge to listen")
        client = WsClient("ws://127.0.0.1:%d/stream" % PORT)
        self.addCleanup(client.close)
        # A new client hears first that no board is there.
        self.assertEqual(client.recv_text(), '{"topic": "serial/status", "msg": false}')
        client.send_json({"cmd": "ping"})
        self.assertEqual(client.recv_text(), '{"topic": "server/ping", "msg": "pong"}')
        self.assertTrue(any(l.startswith("No display found") for l in bridge.lines("err")))

    def test_desktop_entry_validates_and_names_installed_files(self):
        entry = self.path("usr/share/applications/zorvicam-bridge.desktop")
        result = run(["desktop-file-validate", entry])
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertEqual(result.stdout + result.stderr, "")
        with open(entry) as f:
            keys = dict(l.split("=", 1) for l in f.read().splitlines() if "=" in l)
        self.assertTrue(os.access(self.path("usr/bin/" + keys["Exec"]), os.X_OK))
        with open(self.path("usr/share/icons/hicolor/512x512/apps/%s.png" % keys["Icon"]),
                  "rb") as icon:
            head = icon.read(24)
        self.assertEqual(head[:8], b"\x89PNG\r\n\x1a\n")
        self.assertEqual((int.from_bytes(head[16:20], "big"), int.from_bytes(head[20:24], "big")),
                         (512, 512))

    def test_udev_rule_tags_both_adapters(self):
        rules = self.path("usr/lib/udev/rules.d/70-zorvicam.rules")
        with open(rules) as f:
            lines = [l for l in f.read().splitlines() if l and not l.startswith("#")]
        self.assertEqual(lines, [
            'SUBSYSTEM=="tty", ATTRS{idVendor}=="1a86", ATTRS{idProduct}=="7523", '
            'TAG+="uaccess"',
            'SUBSYSTEM=="tty", ATTRS{idVendor}=="0403", ATTRS{idProduct}=="6010", '
            'TAG+="uaccess"'])
        # udevadm verify came with systemd 254; older udev cannot check a rules file alone.
        if run(["udevadm", "verify", "--help"]).returncode == 0:
            result = run(["udevadm", "verify", "--no-summary", rules])
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    def test_manual_pages_render_without_warnings(self):
        for page, expect in (("burnlet.1.gz", "--baudrate"), ("zorvicam-bridge.1.gz", "9988")):
            path = self.path("usr/share/man/man1/" + page)
            result = run(["man", "--warnings", "-l", "-P", "cat", path],
                         env=dict(os.environ, MANWIDTH="80", LANG="C.UTF-8"))
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertEqual(result.stderr, "", page)
            self.assertIn(expect, result.stdout.replace("\u2010", "-"), page)


if __name__ == "__main__":
    unittest.main()
