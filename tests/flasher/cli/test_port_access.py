"""burnlet's error for a serial port that this user may not open, against a real refusal by the
operating system: the port is a file with mode 000 and burnlet runs as a user that is not root
(as root, through `setpriv` as the unprivileged user nobody with no supplementary groups, so
the refusal is a real EACCES from open()). A port file that can be opened but is no serial
device fails without the advice: the advice is for permissions only.
"""

import os
import shutil
import stat
import subprocess
import tempfile
import unittest

BURNLET = os.environ["BURNLET"]
NOBODY = 65534


class PortAccess(unittest.TestCase):
    def setUp(self):
        # Everything the other user touches lives here, open to all: the program (the build
        # tree may sit in a folder only its owner can enter), the firmware and the port file.
        self.tmp = tempfile.mkdtemp(prefix="zc-access-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        os.chmod(self.tmp, 0o755)
        self.program = os.path.join(self.tmp, "burnlet")
        shutil.copy(BURNLET, self.program)
        os.chmod(self.program, 0o755)
        self.firmware = os.path.join(self.tmp, "firmware.bin")
        with open(self.firmware, "wb") as f:
            f.write(bytes(range(256)) * 4)
        os.chmod(self.firmware, 0o644)

    def run_burnlet(self, port):
        argv = [self.program, "-n", "-p", port, self.firmware]
        if os.geteuid() == 0:
            argv = ["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups",
                    "--inh-caps=-all"] + argv
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LANG": "C.UTF-8",
               "HOME": self.tmp}
        return subprocess.run(argv, capture_output=True, text=True, timeout=60, env=env)

    def port_file(self, mode):
        path = os.path.join(self.tmp, "ttyBOARD")
        with open(path, "w"):
            pass
        os.chmod(path, mode)
        return path

    def test_refused_port_gets_the_advice_and_status_1(self):
        port = self.port_file(0)
        result = self.run_burnlet(port)
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        last = result.stdout.splitlines()[-1]
        self.assertEqual(
            last,
            "[ERROR] could not open port %s: Permission denied (install the zorvicam package, whose "
            "udev rule gives the logged-in user access to the board's USB serial adapter (plug "
            "the board in again afterwards), or add your user to the 'dialout' group with "
            "\"sudo usermod -aG dialout $USER\" and log in again)  " % port)

    def test_other_open_failures_get_no_advice(self):
        port = self.port_file(stat.S_IRUSR | stat.S_IWUSR | stat.S_IRGRP | stat.S_IWGRP |
                              stat.S_IROTH | stat.S_IWOTH)
        result = self.run_burnlet(port)
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        last = result.stdout.splitlines()[-1]
        self.assertTrue(last.startswith("[ERROR] could not open port %s: " % port), last)
        self.assertNotIn("dialout", result.stdout + result.stderr)
        self.assertNotIn("Permission denied", last)


class PortInUse(unittest.TestCase):
    """A port that another program holds: the second burnlet names the first as the holder."""

    def test_busy_port_names_the_program_holding_it(self):
        tmp = tempfile.mkdtemp(prefix="zc-busy-")
        self.addCleanup(shutil.rmtree, tmp, True)
        firmware = os.path.join(tmp, "firmware.bin")
        with open(firmware, "wb") as f:
            f.write(bytes(range(256)) * 4)
        master, slave = os.openpty()
        self.addCleanup(os.close, master)
        port = os.ttyname(slave)
        os.close(slave)
        # The first program holds the port while it waits for a chip that never answers.
        first = subprocess.Popen([BURNLET, "-n", "-p", port, firmware],
                                 stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.addCleanup(first.stdout.close)
        self.addCleanup(first.wait)
        self.addCleanup(first.terminate)
        for line in first.stdout:
            if "Trying to Enter the ISP Mode" in line:
                break
        second = subprocess.run([BURNLET, "-n", "-p", port, firmware],
                                capture_output=True, text=True, timeout=60)
        self.assertEqual(second.returncode, 1, second.stdout + second.stderr)
        self.assertEqual(second.stdout.splitlines()[-1],
                         "[ERROR] could not open port %s: the port is in use by burnlet (pid %d)  "
                         % (port, first.pid))


if __name__ == "__main__":
    unittest.main()
