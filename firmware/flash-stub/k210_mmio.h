/* The K210 back end's only way to the hardware: register reads and writes, the cycle counter,
 * the trap vector, the interrupt enables and the final halt. On the chip these are plain volatile
 * accesses and CSR instructions; built with K210_MMIO_HOST they become calls into a register-level
 * model of the chip, so the same back-end sources run in host tests. */
#ifndef K210_MMIO_H
#define K210_MMIO_H

#include <stdint.h>

#ifdef K210_MMIO_HOST

/* Provided by the host test's glue to the model. */
uint32_t k210_mmio_read(uint32_t address);
void k210_mmio_write(uint32_t address, uint32_t value);
uint64_t k210_mmio_cycles(void);
void k210_mmio_set_trap_vector(uintptr_t address);
void k210_mmio_halt(void) __attribute__((noreturn));
void k210_mmio_external_interrupt_enable(void);
void k210_mmio_interrupts(int enabled);

/* Reads the 32-bit register at base + offset. */
static inline uint32_t k210_read(uint32_t base, uint32_t offset) {
    return k210_mmio_read(base + offset);
}
/* Writes the 32-bit register at base + offset. */
static inline void k210_write(uint32_t base, uint32_t offset, uint32_t value) {
    k210_mmio_write(base + offset, value);
}
/* CPU cycles since reset. */
static inline uint64_t k210_cycles(void) {
    return k210_mmio_cycles();
}
/* Points machine-mode traps at `address` (4-byte aligned). */
static inline void k210_set_trap_vector(uintptr_t address) {
    k210_mmio_set_trap_vector(address);
}
/* Stops this hart for good; only a reset brings it back. */
__attribute__((noreturn)) static inline void k210_halt(void) {
    k210_mmio_halt();
}
/* Lets the PLIC's interrupt reach this hart (mie.MEIE). */
static inline void k210_external_interrupt_enable(void) {
    k210_mmio_external_interrupt_enable();
}
/* Takes interrupts from now on (mstatus.MIE set). */
static inline void k210_interrupts_on(void) {
    k210_mmio_interrupts(1);
}
/* Holds interrupts back until k210_interrupts_on (mstatus.MIE clear). */
static inline void k210_interrupts_off(void) {
    k210_mmio_interrupts(0);
}

#else

static inline uint32_t k210_read(uint32_t base, uint32_t offset) {
    return *(volatile uint32_t*)(uintptr_t)(base + offset);
}
static inline void k210_write(uint32_t base, uint32_t offset, uint32_t value) {
    *(volatile uint32_t*)(uintptr_t)(base + offset) = value;
}
static inline uint64_t k210_cycles(void) {
    uint64_t value;
    __asm__ volatile("csrr %0, mcycle" : "=r"(value));
    return value;
}
static inline void k210_set_trap_vector(uintptr_t address) {
    __asm__ volatile("csrw mtvec, %0" : : "r"(address));
}
__attribute__((noreturn)) static inline void k210_halt(void) {
    for (;;) __asm__ volatile("wfi");
}
static inline void k210_external_interrupt_enable(void) {
    __asm__ volatile("csrs mie, %0" : : "r"(1ul << 11) : "memory");
}
static inline void k210_interrupts_on(void) {
    __asm__ volatile("csrsi mstatus, 8" : : : "memory");
}
static inline void k210_interrupts_off(void) {
    __asm__ volatile("csrci mstatus, 8" : : : "memory");
}

#endif

/* Sets `bits` in the register at base + offset, keeping the others. */
static inline void k210_set_bits(uint32_t base, uint32_t offset, uint32_t bits) {
    k210_write(base, offset, k210_read(base, offset) | bits);
}
/* Clears `bits` in the register at base + offset, keeping the others. */
static inline void k210_clear_bits(uint32_t base, uint32_t offset, uint32_t bits) {
    k210_write(base, offset, k210_read(base, offset) & ~bits);
}

#endif
