/* What the stub does on an exception (an illegal instruction, a bad address, a misaligned
 * access): it says so on the line, where the host shows the text, and waits to be reset. Without a
 * vector of its own a trap would land in the boot ROM's handler and the host would only see
 * silence. */
#include "k210_hw.h"
#include "stub_core.h"
#include "stub_proto.h"

/* The assembly entry that mtvec points at: k210_interrupt for an interrupt; for an exception
 * a fresh stack, then k210_trap_report. */
void k210_trap_entry(void);
/* Reports the trap described by the three CSRs and halts. */
void k210_trap_report(uint64_t mcause, uint64_t mepc, uint64_t mtval) __attribute__((noreturn));

static char* put_hex(char* out, uint64_t value) {
    *out++ = '0';
    *out++ = 'x';
    for (int shift = 60; shift >= 0; shift -= 4) {
        const unsigned digit = (unsigned)(value >> shift) & 0xFu;
        *out++ = (char)(digit < 10 ? '0' + digit : 'a' + digit - 10);
    }
    return out;
}

static char* put_text(char* out, const char* text) {
    while (*text) *out++ = *text++;
    return out;
}

void k210_trap_install(void) {
    k210_set_trap_vector((uintptr_t)&k210_trap_entry);
}

void k210_trap_report(uint64_t mcause, uint64_t mepc, uint64_t mtval) {
    /* A trap while reporting one (the line itself failing) must not loop through here. */
    static uint8_t reporting;
    if (!reporting) {
        reporting = 1;
        /* The report goes out by polling; nothing is received any more. */
        k210_interrupts_off();
        static char text[128];
        char* p = put_text(text, "Flash stub stopped by a trap: mcause ");
        p = put_hex(p, mcause);
        p = put_text(p, " mepc ");
        p = put_hex(p, mepc);
        p = put_text(p, " mtval ");
        p = put_hex(p, mtval);
        p = put_text(p, ". Reset the board.");
        *p = '\0';
        stub_send_text(ISP_RET_DEFAULT, text);
    }
    k210_halt();
}
