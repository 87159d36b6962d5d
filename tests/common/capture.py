"""capture.py OUT PROGRAM [ARG...]: runs the program and writes its standard output to OUT
(a build step's way to keep what a Linux tool says about a build product for the tests)."""

import os
import subprocess
import sys

out = subprocess.run(sys.argv[2:], check=True, stdout=subprocess.PIPE).stdout
os.makedirs(os.path.dirname(os.path.abspath(sys.argv[1])), exist_ok=True)
with open(sys.argv[1], 'wb') as f:
    f.write(out)
