#!/usr/bin/env python3
"""Makes the Windows installer and the portable zip from a Windows build folder:

    make_msi.py BUILD_DIR [--out DIR] [--version X.Y.Z]

BUILD_DIR/bin must hold the two programs with their DLLs and plugins (scripts/build windows).
The programs and DLLs are copied into a staging folder and stripped; the MSI is made from that
folder with wixl, then msibuild adds what wixl cannot write (the PATH entry, the conditions of
the optional registry values). The zip holds the same folder. --version replaces the project's
version (for making an older or newer package of the same build).
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import zipfile
from xml.sax.saxutils import escape, quoteattr

HERE = os.path.dirname(os.path.abspath(__file__))
PROGRAMS = ["zorvicam-bridge.exe", "burnlet.exe"]
# The plugin folders Qt loads from beside the program (cmake/windows-runtime.cmake).
PLUGIN_DIRS = ["platforms", "styles", "imageformats"]
STRIP = "x86_64-w64-mingw32-strip"

# Component conditions, added after wixl. A condition is evaluated again at uninstall, when the
# property is no longer given; "OR REMOVE~=ALL" keeps the component's value removable then.
CONDITIONS = {
    "OriginPolicy": 'ALLOWED_ORIGINS OR REMOVE~="ALL"',
    "AutostartForEveryone": 'AUTOSTART="1" OR REMOVE~="ALL"',
}


def payload(bin_dir):
    """The files to install, as paths relative to bin_dir: the programs, the DLLs beside
    them, and the plugins."""
    missing = [p for p in PROGRAMS if not os.path.isfile(os.path.join(bin_dir, p))]
    if missing:
        sys.exit("make_msi: %s missing in %s (run scripts/build windows)" % (", ".join(missing), bin_dir))
    files = list(PROGRAMS)
    files += sorted(f for f in os.listdir(bin_dir) if f.lower().endswith(".dll"))
    for d in PLUGIN_DIRS:
        folder = os.path.join(bin_dir, d)
        if os.path.isdir(folder):
            files += sorted(d + "/" + f for f in os.listdir(folder) if f.lower().endswith(".dll"))
    return files


def stage(bin_dir, files, dest):
    for rel in files:
        target = os.path.join(dest, rel)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copyfile(os.path.join(bin_dir, rel), target)
        subprocess.run([STRIP, "--strip-unneeded", target], check=True)


def ident(prefix, rel):
    """A WiX identifier for a file: letters, digits, dots and underscores."""
    return prefix + "".join(c if c.isalnum() or c in "._" else "_" for c in rel)


def program_files(files, display_name):
    """The Directory/Component/File elements of the program folder, and the component ids."""
    by_dir = {}
    for rel in files:
        folder, _, name = rel.rpartition("/")
        by_dir.setdefault(folder, []).append((rel, name))
    lines, ids = [], []

    def components(entries, indent):
        for rel, name in entries:
            cid = ident("C_", rel)
            ids.append(cid)
            lines.append('%s<Component Id="%s" Guid="*" Win64="yes">' % (indent, cid))
            lines.append('%s  <File Id="%s" Name=%s Source=%s KeyPath="yes">'
                         % (indent, ident("F_", rel), quoteattr(name), quoteattr("stage/" + rel)))
            if rel == "zorvicam-bridge.exe":
                lines.append('%s    <Shortcut Id="StartMenuBridge" Directory="ProgramMenuFolder" '
                             'Name=%s Icon="zorvicam.ico" '
                             'Advertise="yes" />' % (indent, quoteattr(display_name)))
            lines.append("%s  </File>" % indent)
            lines.append("%s</Component>" % indent)

    components(by_dir.pop("", []), " " * 12)
    for folder in sorted(by_dir):
        lines.append('            <Directory Id="%s" Name=%s>' % (ident("D_", folder), quoteattr(folder)))
        components(by_dir[folder], " " * 14)
        lines.append("            </Directory>")
    return "\n".join(lines), ids


def msibuild(msi, *args):
    subprocess.run(["msibuild", msi] + list(args), check=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build_dir")
    ap.add_argument("--out")
    ap.add_argument("--version")
    a = ap.parse_args()
    build = os.path.abspath(a.build_dir)
    with open(os.path.join(build, "packaging", "windows", "product.json")) as f:
        product = json.load(f)
    version = a.version or product["version"]
    out = os.path.abspath(a.out or os.path.join(build, "packages"))
    os.makedirs(out, exist_ok=True)
    base = "%s-%s-x64" % (product["package_name"], version)
    bin_dir = os.path.join(build, "bin")
    files = payload(bin_dir)

    work = tempfile.mkdtemp(prefix="zc-msi-")
    try:
        stage(bin_dir, files, os.path.join(work, "stage"))
        shutil.copyfile(product["icon"], os.path.join(work, "zorvicam-bridge.ico"))
        xml, ids = program_files(files, product["display_name"])
        with open(os.path.join(HERE, "zorvicam.wxs.in")) as f:
            wxs = f.read()
        fields = {
            "DISPLAY_NAME": escape(product["display_name"], {'"': "&quot;"}),
            "MANUFACTURER": escape(product["manufacturer"]),
            "FOLDER": "Zorvicam",
            "SUMMARY": escape(product["summary"], {'"': "&quot;"}),
            "VERSION": version,
            "UPGRADE_CODE": product["upgrade_code"],
            "PROGRAM_FILES": xml,
            "COMPONENT_REFS": "\n".join('      <ComponentRef Id="%s" />' % i for i in ids),
        }
        for k, v in fields.items():
            wxs = wxs.replace("@%s@" % k, v)
        with open(os.path.join(work, "zorvicam.wxs"), "w") as f:
            f.write(wxs)

        msi = os.path.join(out, base + ".msi")
        subprocess.run(["wixl", "-a", "x64", "-o", msi, "zorvicam.wxs"], cwd=work, check=True)
        # burnlet from any command prompt: the program folder at the end of the system PATH,
        # taken off again at uninstall ("=" set at install, "-" remove at uninstall, "*" the
        # system's variable).
        with open(os.path.join(work, "Environment.idt"), "w", newline="\r\n") as f:
            f.write("Environment\tName\tValue\tComponent_\n"
                    "s72\tl255\tL255\ts72\n"
                    "Environment\tEnvironment\n"
                    "PathEntry\t=-*Path\t[~];[INSTALLDIR]\t%s\n" % ident("C_", "burnlet.exe"))
        msibuild(msi, "-i", os.path.join(work, "Environment.idt"))
        # wixl sequences no environment actions when its source has no Environment element.
        for action, sequence in (("RemoveEnvironmentStrings", 3300), ("WriteEnvironmentStrings", 5200)):
            msibuild(msi, "-q", "INSERT INTO `InstallExecuteSequence` (`Action`, `Sequence`) "
                     "VALUES ('%s', %d)" % (action, sequence))
        # "[~]...[~]" makes the value a REG_MULTI_SZ that replaces any earlier one (wixl writes
        # a multistring as plain text).
        msibuild(msi, "-q", "UPDATE `Registry` SET `Value` = '[~][ALLOWED_ORIGINS][~]' "
                 "WHERE `Component_` = 'OriginPolicy'")
        for component, condition in CONDITIONS.items():
            msibuild(msi, "-q", "UPDATE `Component` SET `Condition` = '%s' WHERE `Component` = '%s'"
                     % (condition, component))

        portable = os.path.join(out, base + ".zip")
        with zipfile.ZipFile(portable, "w", zipfile.ZIP_DEFLATED) as z:
            for rel in files:
                z.write(os.path.join(work, "stage", rel), base + "/" + rel)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print(msi)
    print(portable)


if __name__ == "__main__":
    main()
