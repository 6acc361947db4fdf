/* SPDX-License-Identifier: MIT */
/* VOLSER.COM as DOS loads it: the unpacking stub at 100h, then the packed program. */
OUTPUT_FORMAT(binary)
ENTRY(_start)
SECTIONS
{
  . = 0x100;
  .text : { *(.text.start) *(.text .text.*) *(.rodata .rodata.*) }
  /DISCARD/ : { *(.eh_frame*) *(.comment) *(.note*) }
}
