"""Runs the independent programs the tests compare against and stores what they wrote.

Each request is stored under tools/<digest> in the fixture folder, the digest taken over the
program, its arguments, the files it is handed and its standard input, exactly as
tests/common/fixture.h computes it; the C++ test asks for the same request and reads the bytes.
"""

import hashlib
import os
import subprocess
import tempfile

OUT = 'OUT'  # stands for the path of the file a program writes (an archive), in place of stdout


def digest(program, args, files=(), stdin=b''):
    h = hashlib.sha256()

    def part(b):
        if isinstance(b, str):
            b = b.encode('utf-8')
        h.update(str(len(b)).encode() + b':' + b + b',')

    part(program)
    part(str(len(args)))
    for a in args:
        part(a)
    part(str(len(files)))
    for name, data in files:
        part(name)
        part(data)
    part(stdin)
    return h.hexdigest()


class Store:
    def __init__(self, folder):
        self.folder = folder
        self.tools = os.path.join(folder, 'tools')
        os.makedirs(self.tools, exist_ok=True)

    def path(self, relative):
        p = os.path.join(self.folder, relative)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        return p

    def write(self, relative, data):
        if isinstance(data, str):
            data = data.encode('utf-8')
        with open(self.path(relative), 'wb') as f:
            f.write(data)

    def put(self, program, args, data, files=(), stdin=b''):
        """Stores `data` as the answer to a request that is not a plain program run."""
        with open(os.path.join(self.tools, digest(program, args, files, stdin)), 'wb') as f:
            f.write(data)
        return data

    def run(self, program, args, files=(), stdin=b''):
        """Runs `program` in a fresh folder holding `files`; stores and returns its standard
        output, or the file it wrote where the arguments say OUT."""
        with tempfile.TemporaryDirectory() as top:
            work = os.path.join(top, 'work')
            os.mkdir(work)
            for name, data in files:
                p = os.path.join(work, name)
                os.makedirs(os.path.dirname(p), exist_ok=True)
                with open(p, 'wb') as f:
                    f.write(data)
            # With an extension of its own, since zip adds ".zip" to a name without one.
            out = os.path.join(top, 'out.kfpkg')
            real = [out if a == OUT else a for a in args]
            done = subprocess.run([program] + real, cwd=work, input=stdin,
                                  stdout=subprocess.PIPE, check=True)
            if OUT in args:
                with open(out, 'rb') as f:
                    data = f.read()
            else:
                data = done.stdout
        return self.put(program, args, data, files, stdin)
