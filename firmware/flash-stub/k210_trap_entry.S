/* Trap entry for mtvec (direct mode, so 4-byte aligned). The stub never returns from a trap:
 * the stack is started afresh, as whatever sp held may be what caused it. */
    .section .text.k210_trap_entry, "ax"
    .balign 4
    .globl k210_trap_entry
k210_trap_entry:
    la sp, __stack_top
    csrr a0, mcause
    csrr a1, mepc
    csrr a2, mtval
    call k210_trap_report
1:
    wfi
    j 1b
