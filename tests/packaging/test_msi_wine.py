"""The Windows installer under Wine: installed, upgraded and removed with msiexec, silently, in
a fresh Wine prefix per test (a copy of one made at the start). Checks what an installation
leaves on the machine (files, Start menu entry, the "Apps & features" entry, PATH, the
machine's registry values), that the installed programs run from their folder and from a
command prompt, that the installed bridge serves an origin of the policy without a question
and refuses another, and that uninstalling takes all of it away and leaves the user's own
settings and files.

The registry is read from the prefix's files (system.reg, user.reg) once wineserver has been
stopped, which writes them.
"""

import asyncio
import glob
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "bridge", "gui"))
from harness import Program, port_is_free, wait_until  # noqa: E402

import websockets  # noqa: E402

ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))
BUILD = os.environ["ZC_WIN_BUILD_DIR"]
MAKE_MSI = os.path.join(ROOT, "packaging", "windows", "make_msi.py")
PYTHON = os.environ.get("ZC_PYTHON", "/usr/bin/python3")
WINE = "/usr/lib/wine/wine64"
WINESERVER = "/usr/lib/wine/wineserver"
OLDER = "0.0.1"
SCHOOL = "https://blocks.school.example"
OTHER = "https://other.example"
INSTALLED = "C:\\Program Files\\Nimbrel\\Zorvicam\\"


def read_registry(path):
    """A Wine registry file as {key (lower case): {value name: raw value text}}."""
    keys, current = {}, None
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            line = line.rstrip("\n")
            m = re.match(r"^\[(.*)\] \d+", line)
            if m:
                current = keys.setdefault(m.group(1).replace("\\\\", "\\").lower(), {})
            elif current is not None and line.startswith('"'):
                m = re.match(r'^"((?:[^"\\]|\\.)*)"=(.*)$', line)
                if m:
                    current[m.group(1).replace("\\\\", "\\")] = m.group(2)
            elif current is not None and line.startswith("@="):
                current[""] = line[2:]
    return keys


class Prefix:
    """A Wine prefix of its own, copied from the template, with its own wineserver."""

    def __init__(self, template, where):
        self.path = where
        subprocess.run(["cp", "-a", template, where], check=True)
        self.env = dict(os.environ, WINEPREFIX=where, WINEDEBUG="-all", LANG="C.UTF-8",
                        LC_ALL="C.UTF-8",
                        # No Mono or Gecko questions; no menus written into the Linux desktop.
                        WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d")
        self.out = os.path.join(os.path.dirname(where), os.path.basename(where) + ".out")

    def run(self, *argv, timeout=300):
        """Runs a Windows program; (exit status, its output). Output goes through a file:
        through a pipe each program start cost seconds."""
        with open(self.out, "w") as f:
            p = subprocess.run([WINE] + list(argv), env=self.env, stdout=f,
                               stderr=subprocess.STDOUT, timeout=timeout)
        with open(self.out, encoding="utf-8", errors="replace") as f:
            return p.returncode, f.read()

    def msiexec(self, *argv):
        status, out = self.run("msiexec", *argv, timeout=600)
        return status

    def stop_server(self):
        subprocess.run([WINESERVER, "-k"], env=self.env, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        subprocess.run([WINESERVER, "-w"], env=self.env, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)

    def machine(self):
        self.stop_server()
        return read_registry(os.path.join(self.path, "system.reg"))

    def user(self):
        self.stop_server()
        return read_registry(os.path.join(self.path, "user.reg"))

    def drive(self, *parts):
        return os.path.join(self.path, "drive_c", *parts)

    def installed_files(self):
        folder = self.drive("Program Files", "Nimbrel", "Zorvicam")
        return sorted(os.path.relpath(os.path.join(d, f), folder).replace(os.sep, "/")
                      for d, _, files in os.walk(folder) for f in files)

    def shortcuts(self):
        return [p for p in glob.glob(self.drive("**", "*.lnk"), recursive=True)
                if "zorvicam" in os.path.basename(p).lower()]


def mentions_product(keys):
    """Registry keys or values of the machine that name the product or its folder."""
    found = []
    for key, values in keys.items():
        if "nimbrel" in key or "zorvicam" in key:
            found.append(key)
        for name, value in values.items():
            if re.search("nimbrel|zorvicam", name + value, re.I):
                found.append("%s: %s=%s" % (key, name, value))
    return found


def handshake(origin):
    """What the bridge answers a WebSocket client with this Origin: "pong" once served, or the
    HTTP status of a refused handshake."""
    async def go():
        try:
            async with websockets.connect("ws://127.0.0.1:9988/stream", origin=origin,
                                          open_timeout=30) as ws:
                await ws.send(json.dumps({"cmd": "ping"}))
                while True:
                    msg = json.loads(await asyncio.wait_for(ws.recv(), 15))
                    if msg.get("topic") == "server/ping":
                        return msg["msg"]
        except websockets.exceptions.InvalidStatusCode as e:
            return e.status_code
    return asyncio.run(go())


class Installer(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with open(os.path.join(BUILD, "packaging", "windows", "product.json")) as f:
            cls.version = json.load(f)["version"]
        cls.tmp = tempfile.mkdtemp(prefix="zc-msi-wine-")
        try:
            for version, folder in ((None, "current"), (OLDER, "older")):
                subprocess.run([PYTHON, MAKE_MSI, BUILD, "--out", os.path.join(cls.tmp, folder)]
                               + (["--version", version] if version else []),
                               check=True, stdout=subprocess.DEVNULL)
            cls.msi = os.path.join(cls.tmp, "current", "zorvicam-%s-x64.msi" % cls.version)
            cls.older = os.path.join(cls.tmp, "older", "zorvicam-%s-x64.msi" % OLDER)
            cls.files = sorted(
                l.split("/", 2)[2] for l in subprocess.run(
                    ["msiextract", "-l", cls.msi], capture_output=True, text=True,
                    check=True).stdout.splitlines())
            cls.template = os.path.join(cls.tmp, "template")
            os.makedirs(cls.template)
            t = Prefix.__new__(Prefix)
            t.path, t.env = cls.template, dict(os.environ, WINEPREFIX=cls.template,
                                               WINEDEBUG="-all",
                                               WINEDLLOVERRIDES="mscoree,mshtml=")
            subprocess.run([WINE, "wineboot", "-i"], env=t.env, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, timeout=300)
            t.stop_server()
        except BaseException:
            shutil.rmtree(cls.tmp, True)
            raise

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, True)

    def prefix(self):
        p = Prefix(self.template, os.path.join(self.tmp, self.id().rsplit(".", 1)[-1]))

        def remove():
            p.stop_server()
            shutil.rmtree(p.path, True)
        self.addCleanup(remove)
        return p

    def installations(self, p):
        """The versions of the product's "Apps & features" entries."""
        return [v.get("DisplayVersion") for k, v in p.machine().items()
                if k.startswith("software\\microsoft\\windows\\currentversion\\uninstall\\")
                and v.get("DisplayName") == '"Nimbrel Zorvicam Bridge"']

    def uninstall_leaves_nothing(self, p, msi):
        self.assertEqual(p.msiexec("/x", msi, "/qn"), 0)
        self.assertFalse(os.path.exists(p.drive("Program Files", "Nimbrel", "Zorvicam")))
        self.assertEqual(p.shortcuts(), [])
        machine = p.machine()
        self.assertEqual(mentions_product(machine), [])
        path = machine["system\\currentcontrolset\\control\\session manager\\environment"]["PATH"]
        self.assertNotIn("Zorvicam", path)

    def test_install_with_policy_and_autostart_then_uninstall(self):
        p = self.prefix()
        self.assertEqual(p.msiexec("/i", self.msi, "/qn", "ALLOWED_ORIGINS=%s %s" % (SCHOOL, OTHER),
                                   "AUTOSTART=1"), 0)
        self.assertEqual(p.installed_files(), self.files)
        self.assertEqual([os.path.basename(s) for s in p.shortcuts()],
                         ["Nimbrel Zorvicam Bridge.lnk"])
        machine = p.machine()
        policy = machine["software\\policies\\nimbrel\\zorvicam bridge"]["allowed_origins"]
        # str(7): REG_MULTI_SZ.
        self.assertEqual(policy, 'str(7):"%s %s\\0"' % (SCHOOL, OTHER))
        run = machine["software\\microsoft\\windows\\currentversion\\run"]["ZorviCam Bridge"]
        self.assertEqual(run, '"\\"%szorvicam-bridge.exe\\""' % INSTALLED.replace("\\", "\\\\"))
        path = machine["system\\currentcontrolset\\control\\session manager\\environment"]["PATH"]
        self.assertIn(INSTALLED.replace("\\", "\\\\"), path)
        entries = [v for k, v in machine.items()
                   if k.startswith("software\\microsoft\\windows\\currentversion\\uninstall\\")
                   and v.get("DisplayName") == '"Nimbrel Zorvicam Bridge"']
        self.assertEqual(len(entries), 1)
        self.assertEqual(entries[0]["DisplayVersion"], '"%s"' % self.version)
        self.assertIn("MsiExec.exe /X", entries[0].get("UninstallString", ""))

        # The installed programs, from their folder and from a command prompt (PATH).
        for argv, wanted in (
                ([INSTALLED + "burnlet.exe", "--version"], self.version),
                ([INSTALLED + "zorvicam-bridge.exe", "--version"], "zorvicam-bridge " + self.version),
                (["cmd", "/c", "burnlet --version"], self.version)):
            with self.subTest(argv[-2:]):
                status, out = p.run(*argv)
                self.assertEqual((status, out.strip()), (0, wanted))

        # The installed bridge, without a tray to ask in: the policy's origins are served,
        # any other is refused.
        wait_until(lambda: port_is_free(9988), 120, interval=0.5, what="port 9988 to be free")
        env = dict(p.env, QT_QPA_PLATFORM="offscreen", WINEQT_QPA_PLATFORM="offscreen")
        bridge = Program([WINE, INSTALLED + "zorvicam-bridge.exe"], env=env)
        try:
            wait_until(lambda: not port_is_free(9988), 60, interval=0.2, what="the bridge")
            for origin, answer in ((SCHOOL, "pong"), (OTHER, "pong"), ("https://elsewhere.example", 403)):
                with self.subTest(origin):
                    self.assertEqual(handshake(origin), answer)
        finally:
            bridge.stop()
        self.assertIn("refused the origin https://elsewhere.example", "\n".join(bridge.lines()))

        # The user's own settings and files are the user's: uninstalling leaves them.
        status, _ = p.run("reg", "add", "HKCU\\Software\\Nimbrel\\ZorviCam Bridge", "/v",
                          "allowed_origins", "/t", "REG_MULTI_SZ", "/d", "https://mine.example",
                          "/f")
        self.assertEqual(status, 0)
        home = glob.glob(p.drive("users", "*", "AppData"))[0]
        firmware = os.path.join(os.path.dirname(home), "firmware")
        os.makedirs(firmware)
        with open(os.path.join(firmware, "maixpy.bin"), "wb") as f:
            f.write(b"\x00" * 16)
        self.uninstall_leaves_nothing(p, self.msi)
        user = p.user()
        self.assertIn("https://mine.example",
                      user["software\\nimbrel\\zorvicam bridge"]["allowed_origins"])
        self.assertTrue(os.path.isfile(os.path.join(firmware, "maixpy.bin")))

    def test_plain_install_writes_no_policy_and_no_autostart(self):
        p = self.prefix()
        self.assertEqual(p.msiexec("/i", self.msi, "/qn"), 0)
        self.assertEqual(p.installed_files(), self.files)
        machine = p.machine()
        self.assertNotIn("software\\policies\\nimbrel\\zorvicam bridge", machine)
        self.assertNotIn("ZorviCam Bridge",
                         machine["software\\microsoft\\windows\\currentversion\\run"])
        self.uninstall_leaves_nothing(p, self.msi)

    def test_upgrade_from_an_older_package_leaves_one_installation(self):
        p = self.prefix()
        props = ["ALLOWED_ORIGINS=" + SCHOOL, "AUTOSTART=1"]
        # The older package holds the same programs; only the package's version differs.
        self.assertEqual(p.msiexec("/i", self.older, "/qn", *props), 0)
        self.assertEqual(self.installations(p), ['"%s"' % OLDER])
        self.assertEqual(p.msiexec("/i", self.msi, "/qn", *props), 0)
        self.assertEqual(self.installations(p), ['"%s"' % self.version])
        # An older package does not replace the newer one.
        self.assertNotEqual(p.msiexec("/i", self.older, "/qn"), 0)
        self.assertEqual(self.installations(p), ['"%s"' % self.version])
        status, out = p.run(INSTALLED + "burnlet.exe", "--version")
        self.assertEqual((status, out.strip()), (0, self.version))
        machine = p.machine()
        self.assertEqual(machine["software\\policies\\nimbrel\\zorvicam bridge"]["allowed_origins"],
                         'str(7):"%s\\0"' % SCHOOL)
        self.assertIn("ZorviCam Bridge", machine["software\\microsoft\\windows\\currentversion\\run"])
        path = machine["system\\currentcontrolset\\control\\session manager\\environment"]["PATH"]
        self.assertEqual(path.count("Zorvicam"), 1)
        self.assertEqual(p.installed_files(), self.files)
        self.uninstall_leaves_nothing(p, self.msi)


if __name__ == "__main__":
    unittest.main()
