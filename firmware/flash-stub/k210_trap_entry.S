/* Trap entry for mtvec (direct mode, so 4-byte aligned). An interrupt saves the registers a C
 * function may change, runs k210_interrupt and returns to where it struck. An exception never
 * returns: the stack is started afresh, as whatever sp held may be what caused it, and
 * k210_trap_report says what happened. */
    .section .text.k210_trap_entry, "ax"
    .balign 4
    .globl k210_trap_entry
k210_trap_entry:
    /* Which kind, before anything touches memory: with a broken sp an exception must not
     * fault again on the way to its report. */
    csrw mscratch, t0
    csrr t0, mcause
    bgez t0, exception
    csrr t0, mscratch
    addi sp, sp, -128
    sd ra, 0(sp)
    sd t0, 8(sp)
    sd t1, 16(sp)
    sd t2, 24(sp)
    sd a0, 32(sp)
    sd a1, 40(sp)
    sd a2, 48(sp)
    sd a3, 56(sp)
    sd a4, 64(sp)
    sd a5, 72(sp)
    sd a6, 80(sp)
    sd a7, 88(sp)
    sd t3, 96(sp)
    sd t4, 104(sp)
    sd t5, 112(sp)
    sd t6, 120(sp)
    call k210_interrupt
    ld ra, 0(sp)
    ld t0, 8(sp)
    ld t1, 16(sp)
    ld t2, 24(sp)
    ld a0, 32(sp)
    ld a1, 40(sp)
    ld a2, 48(sp)
    ld a3, 56(sp)
    ld a4, 64(sp)
    ld a5, 72(sp)
    ld a6, 80(sp)
    ld a7, 88(sp)
    ld t3, 96(sp)
    ld t4, 104(sp)
    ld t5, 112(sp)
    ld t6, 120(sp)
    addi sp, sp, 128
    mret
exception:
    la sp, __stack_top
    csrr a0, mcause
    csrr a1, mepc
    csrr a2, mtval
    call k210_trap_report
1:
    wfi
    j 1b
