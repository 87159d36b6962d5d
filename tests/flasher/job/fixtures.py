"""An ELF program the RISC-V cross compiler links near the end of the SRAM, for the job tests."""

import os
import subprocess
import sys

from toolstore import Store

store = Store(sys.argv[1])
# 64 bytes of code linked 32 bytes below the end of the SRAM.
source = store.path('big.s')
store.write('big.s', '.globl _start\n_start:\n.space 64\n')
subprocess.run(['riscv64-unknown-elf-gcc', '-nostdlib', '-nostartfiles', '-Wl,-N',
                '-Wl,-Ttext=0x805fffe0', '-Wl,--no-warn-rwx-segments', '-o',
                store.path('big.elf'), source], check=True)
