"""The Windows installer read back with msitools: two packages made from the same Windows build
(the project's version and a later one) by make_msi.py, their tables exported with msiinfo and
their files taken out with msiextract. Checks the files against the programs' folder, the
Start menu shortcut, the registry rows and their conditions, the PATH entry, the properties,
the upgrade code kept across builds and versions, and the portable zip.
"""

import json
import os
import shutil
import subprocess
import tempfile
import unittest
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))
BUILD = os.environ["ZC_WIN_BUILD_DIR"]
MAKE_MSI = os.path.join(ROOT, "packaging", "windows", "make_msi.py")
PYTHON = os.environ.get("ZC_PYTHON", "/usr/bin/python3")
LATER = "99.1.2"


def run(argv, **kw):
    return subprocess.run(argv, capture_output=True, text=True, timeout=300, check=True, **kw)


def table(msi, name):
    """The rows of one table as dictionaries of column to text. (Binary columns are written
    out as files into the working folder, hence the folder of the package.)"""
    lines = [l.rstrip("\r") for l in
             run(["msiinfo", "export", msi, name], cwd=os.path.dirname(msi)).stdout.split("\n")]
    columns = lines[0].split("\t")
    return [dict(zip(columns, l.split("\t"))) for l in lines[3:] if l]


def make(out, version=None):
    argv = [PYTHON, MAKE_MSI, BUILD, "--out", out] + (["--version", version] if version else [])
    run(argv)


class Msi(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with open(os.path.join(BUILD, "packaging", "windows", "product.json")) as f:
            cls.product = json.load(f)
        cls.version = cls.product["version"]
        cls.tmp = tempfile.mkdtemp(prefix="zc-msi-test-")
        try:
            make(os.path.join(cls.tmp, "a"))
            make(os.path.join(cls.tmp, "b"))
            make(os.path.join(cls.tmp, "later"), LATER)
        except BaseException:
            shutil.rmtree(cls.tmp, True)
            raise
        cls.msi = os.path.join(cls.tmp, "a", "zorvicam-%s-x64.msi" % cls.version)
        cls.again = os.path.join(cls.tmp, "b", "zorvicam-%s-x64.msi" % cls.version)
        cls.later = os.path.join(cls.tmp, "later", "zorvicam-%s-x64.msi" % LATER)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, True)

    def properties(self, msi):
        return {r["Property"]: r["Value"] for r in table(msi, "Property")}

    def test_both_files_are_made_with_the_projects_name_and_version(self):
        for suffix in (".msi", ".zip"):
            self.assertTrue(os.path.isfile(os.path.join(
                self.tmp, "a", "zorvicam-%s-x64%s" % (self.version, suffix))), suffix)
        self.assertTrue(os.path.isfile(os.path.join(self.tmp, "later",
                                                    "zorvicam-%s-x64.zip" % LATER)))

    def test_properties(self):
        p = self.properties(self.msi)
        rows = [
            ("ProductName", "Nimbrel Zorvicam Bridge"),
            ("ProductVersion", self.version),
            ("Manufacturer", "Nimbrel"),
            ("ALLUSERS", "1"),
            ("ARPPRODUCTICON", "zorvicam.ico"),
            ("UpgradeCode", "{%s}" % self.product["upgrade_code"]),
        ]
        for name, value in rows:
            with self.subTest(name):
                self.assertEqual(p.get(name), value)
        self.assertEqual(self.properties(self.later)["ProductVersion"], LATER)
        # Installed for the machine, 64-bit.
        info = run(["msiinfo", "suminfo", self.msi]).stdout
        self.assertIn("x64;1033", info)

    def test_upgrade_code_is_stable_and_each_build_is_a_new_product(self):
        codes = [self.properties(m) for m in (self.msi, self.again, self.later)]
        self.assertEqual({c["UpgradeCode"] for c in codes}, {codes[0]["UpgradeCode"]})
        self.assertEqual(len({c["ProductCode"] for c in codes}), 3)
        # Same upgrade code and older versions are replaced; a newer one refuses the install.
        upgrade = table(self.msi, "Upgrade")
        self.assertEqual({r["UpgradeCode"] for r in upgrade}, {codes[0]["UpgradeCode"]})
        older = [r for r in upgrade if r["ActionProperty"] == "WIX_UPGRADE_DETECTED"]
        newer = [r for r in upgrade if r["ActionProperty"] == "WIX_DOWNGRADE_DETECTED"]
        self.assertEqual([(r["VersionMin"], r["VersionMax"]) for r in older], [("", self.version)])
        self.assertEqual([r["VersionMin"] for r in newer], [self.version])
        actions = {r["Action"] for r in table(self.msi, "InstallExecuteSequence")}
        self.assertLessEqual({"FindRelatedProducts", "RemoveExistingProducts"}, actions)

    def test_files_are_the_programs_folder_stripped(self):
        out = os.path.join(self.tmp, "extract")
        run(["msiextract", "-C", out, self.msi])
        folder = os.path.join(out, "Nimbrel", "Zorvicam")
        got = sorted(os.path.relpath(os.path.join(d, f), folder).replace(os.sep, "/")
                     for d, _, files in os.walk(folder) for f in files)
        bin_dir = os.path.join(BUILD, "bin")
        wanted = ["burnlet.exe", "zorvicam-bridge.exe"]
        wanted += [f for f in os.listdir(bin_dir) if f.endswith(".dll")]
        wanted += ["%s/%s" % (d, f) for d in ("platforms", "styles", "imageformats")
                   for f in os.listdir(os.path.join(bin_dir, d))]
        self.assertEqual(got, sorted(wanted))
        # Nothing else of the build folder (tests, simulators) goes in.
        self.assertFalse([f for f in got if f.endswith(".exe") and f not in wanted])
        for rel in ("zorvicam-bridge.exe", "burnlet.exe", "Qt5Core.dll", "libstdc++-6.dll"):
            with self.subTest(rel):
                sections = run(["x86_64-w64-mingw32-objdump", "-h", os.path.join(folder, rel)]).stdout
                self.assertNotIn(".debug_info", sections)
                self.assertLess(os.path.getsize(os.path.join(folder, rel)),
                                os.path.getsize(os.path.join(bin_dir, rel)) + 1)
        # The portable zip holds the same files under one folder, byte for byte.
        base = "zorvicam-%s-x64" % self.version
        with zipfile.ZipFile(os.path.join(self.tmp, "a", base + ".zip")) as z:
            names = sorted(n for n in z.namelist() if not n.endswith("/"))
            self.assertEqual(names, sorted(base + "/" + f for f in wanted))
            for rel in ("burnlet.exe", "platforms/qwindows.dll"):
                with open(os.path.join(folder, rel), "rb") as f:
                    self.assertEqual(z.read(base + "/" + rel), f.read(), rel)

    def test_start_menu_shortcut(self):
        rows = table(self.msi, "Shortcut")
        self.assertEqual(len(rows), 1)
        s = rows[0]
        self.assertEqual((s["Name"], s["Directory_"], s["Component_"], s["Icon_"]),
                         ("Nimbrel Zorvicam Bridge", "ProgramMenuFolder",
                          "C_zorvicam_bridge.exe", "zorvicam.ico"))
        icons = {r["Name"] for r in table(self.msi, "Icon")}
        self.assertEqual(icons, {"zorvicam.ico"})
        dirs = {r["Directory"]: r for r in table(self.msi, "Directory")}
        self.assertEqual(dirs["INSTALLDIR"]["DefaultDir"], "Zorvicam")
        self.assertEqual(dirs[dirs["INSTALLDIR"]["Directory_Parent"]]["DefaultDir"], "Nimbrel")
        self.assertEqual(dirs[dirs["INSTALLDIR"]["Directory_Parent"]]["Directory_Parent"],
                         "ProgramFiles64Folder")

    def test_registry_rows_and_their_conditions(self):
        components = {r["Component"]: r for r in table(self.msi, "Component")}
        registry = {(r["Key"], r["Name"]): r for r in table(self.msi, "Registry")}
        # (key, value name, value, condition of its component)
        rows = [
            ("Software\\Policies\\Nimbrel\\ZorviCam Bridge", "allowed_origins",
             "[~][ALLOWED_ORIGINS][~]", 'ALLOWED_ORIGINS OR REMOVE~="ALL"'),
            ("Software\\Microsoft\\Windows\\CurrentVersion\\Run", "ZorviCam Bridge",
             '"[INSTALLDIR]zorvicam-bridge.exe"', 'AUTOSTART="1" OR REMOVE~="ALL"'),
        ]
        self.assertEqual(set(registry), {(k, n) for k, n, _, _ in rows})
        for key, name, value, condition in rows:
            with self.subTest(name):
                r = registry[(key, name)]
                self.assertEqual(r["Root"], "2")  # HKEY_LOCAL_MACHINE
                self.assertEqual(r["Value"], value)
                c = components[r["Component_"]]
                self.assertEqual(c["Condition"], condition)
                self.assertTrue(int(c["Attributes"]) & 256, "64-bit registry view")
        # Every file's component is unconditional.
        files = {r["Component_"] for r in table(self.msi, "File")}
        self.assertEqual({components[c]["Condition"] for c in files}, {""})

    def test_path_entry_and_its_actions(self):
        env = table(self.msi, "Environment")
        self.assertEqual([(r["Name"], r["Value"], r["Component_"]) for r in env],
                         [("=-*Path", "[~];[INSTALLDIR]", "C_burnlet.exe")])
        actions = {r["Action"] for r in table(self.msi, "InstallExecuteSequence")}
        self.assertLessEqual({"WriteEnvironmentStrings", "RemoveEnvironmentStrings",
                              "WriteRegistryValues", "RemoveRegistryValues", "CreateShortcuts",
                              "RemoveShortcuts"}, actions)


if __name__ == "__main__":
    unittest.main()
