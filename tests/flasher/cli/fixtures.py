"""What openssl, zip, Python's zipfile and the RISC-V compiler make for the command-line tests
(test_cli.cpp), from the same inputs."""

import os
import subprocess
import sys
import zipfile
import io

from toolstore import OUT, Store

store = Store(sys.argv[1])


def pattern(size, seed):
    """test_cli.cpp's pattern()."""
    return bytes((i * 131 + seed * 7 + i // 251) & 0xFF for i in range(size))


# The encrypted image: the firmware zero-filled to whole blocks, CBC, IV of zeros.
firmware = pattern(150000, 1)
padded = firmware + bytes(-len(firmware) % 16)
store.run('openssl', ['enc', '-aes-128-cbc', '-nopad', '-K', '000102030405060708090a0b0c0d0e0f',
                      '-iv', '0' * 32], stdin=padded)

# The package zipped by `zip -r`, a member in a folder.
flash_list = (b'{\n  "version": "0.1.0",\n  "files": [\n    {\n'
              b'      "address": 0x10000,\n      "bin": "firmware.bin",\n'
              b'      "sha256Prefix": true\n    },\n    {\n'
              b'      "address": 0x300000,\n      "bin": "sub/fs.img",\n'
              b'      "sha256Prefix": false\n    }\n  ]\n}\n')
store.run('zip', ['-q', '-r', OUT, 'flash-list.json', 'firmware.bin', 'sub'],
          files=[('firmware.bin', firmware), ('sub/fs.img', pattern(70000, 2)),
                 ('flash-list.json', flash_list)])

# A program for the SRAM, linked at its start.
source = store.path('prog.s')
store.write('prog.s', '.section .text\n.globl _start\n_start:\n  li a0, 42\n1: j 1b\n'
                      '.section .data\n.word 1, 2, 3, 4\n')
subprocess.run(['riscv64-unknown-elf-gcc', '-nostdlib', '-nostartfiles', '-Wl,-Ttext=0x80000000',
                '-o', store.path('prog.elf'), source], check=True)


# Packages holding members under exactly the names given (Python's zipfile).
def package(*members):
    out = io.BytesIO()
    with zipfile.ZipFile(out, 'w') as z:
        for name, data in members:
            z.writestr(name, data)
    store.put('python3-zipfile-plain', [], out.getvalue(), files=members)


entry_list = b'{"files": [{"address": 0, "bin": "a.bin", "sha256Prefix": true}]}'
package(('flash-list.json', entry_list))
package(('flash-list.json', entry_list), ('a.bin', b''))
package(('flash-list.json',
         b'{"files": [{"address": 0xFFFF00, "bin": "a.bin", "sha256Prefix": false}]}'),
        ('a.bin', b'a' * 300))
package(('flash-list.json', b'{"files": [{"address": 0, "bin": "a.bin", "sha256Prefix": false}]}'),
        ('a.bin', pattern(3000, 5)))
for flash_list in [b'{"version": "0.1.0", "files": [{"address": 0x10000, "bin": '
                   b'"firmware.bin", "sha256Prefix": true}, {"address": 0x300000, '
                   b'"bin": "fs.img", "sha256Prefix": false}]}',
                   b'{\n  "files": [\n    {\n      "bin": "firmware.bin",\n'
                   b'      "sha256Prefix": true,\n      "address": 65536\n    },\n'
                   b'    {\n      "bin": "fs.img",\n      "sha256Prefix": false,\n'
                   b'      "address": 0x300000\n    }\n  ]\n}\n']:
    package(('flash-list.json', flash_list), ('firmware.bin', pattern(40000, 6)),
            ('fs.img', pattern(5000, 7)))
