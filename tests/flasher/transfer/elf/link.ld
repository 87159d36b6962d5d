ENTRY(_start)
PHDRS { text PT_LOAD; data PT_LOAD; bss PT_LOAD; low PT_LOAD; stack 0x6474e551; }
SECTIONS {
  . = 0x80000000;
  .text : { *(.text*) } :text
  . = 0x80001000;
  .data : { *(.data*) } :data
  . = 0x80002000;
  .bss (NOLOAD) : { *(.bss*) } :bss
  .lowdata 0x10000 : AT(0x10000) { *(.lowdata) } :low
  /DISCARD/ : { *(.riscv.attributes) }
}
