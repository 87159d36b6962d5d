/* Entry at 0x80000000. Every hart may arrive here; only hart 0 runs the stub, the others
 * sleep for good. */
    .section .text.start, "ax"
    .globl _start
_start:
    csrw mie, zero
    csrci mstatus, 8
    csrr t0, mhartid
    bnez t0, park

    la sp, __stack_top
    la t0, __bss_start
    la t1, __bss_end
clear_bss:
    bgeu t0, t1, bss_done
    sd zero, 0(t0)
    addi t0, t0, 8
    j clear_bss
bss_done:
    call stub_main

park:
    wfi
    j park
