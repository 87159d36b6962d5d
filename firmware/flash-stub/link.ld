/* The boot ROM loads the stub at the start of SRAM0 and jumps there. Code, data, the receive
 * buffer and the stack stay inside general SRAM, below the AI SRAM at 0x80600000. */
OUTPUT_ARCH(riscv)
ENTRY(_start)

MEMORY {
    SRAM (rwx) : ORIGIN = 0x80000000, LENGTH = 6M
}

SECTIONS {
    .text : {
        KEEP(*(.text.start))
        *(.text .text.*)
    } > SRAM
    .rodata : ALIGN(8) {
        *(.rodata .rodata.* .srodata .srodata.*)
    } > SRAM
    .data : ALIGN(8) {
        *(.data .data.* .sdata .sdata.*)
    } > SRAM
    .bss (NOLOAD) : ALIGN(8) {
        __bss_start = .;
        *(.bss .bss.* .sbss .sbss.* COMMON)
        . = ALIGN(8);
        __bss_end = .;
    } > SRAM
    .stack (NOLOAD) : ALIGN(16) {
        . += 16K;
        __stack_top = .;
    } > SRAM
    /DISCARD/ : {
        *(.comment .note .note.* .riscv.attributes .eh_frame .eh_frame_hdr)
    }
}
