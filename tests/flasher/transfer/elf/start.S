.section .text
.globl _start
    .word 0x01020304, 0x05060708, 0x090a0b0c, 0x0d0e0f10
_start:
    nop
    j _start
.section .data
    .word 0xcafef00d
.section .bss
    .space 64
.section .lowdata, "aw"
    .word 0x11111111, 0x22222222
