/* SPDX-License-Identifier: MIT */
/* A .COM file: one segment, loaded at offset 100h, the start-up code first. The build runs this
   script through the C preprocessor before ld reads it. */
#include "platform/dos/layout.h"
OUTPUT_FORMAT(binary)
ENTRY(_start)
SECTIONS
{
  . = DOS_COM_ORIGIN;
  .text : { *(.text.start) *(.text .text.*) }
  .rodata : { *(.rodata .rodata.*) }
  .data : { *(.data .data.*) }
  /* Not in the file: the start-up code zeroes it. */
  .bss (NOLOAD) : { __bss_start = .; *(.bss .bss.*) *(COMMON) __bss_end = .; }
  /* What the start-up code checks DOS gave us: all of the above and the stack. */
  __memory_needed = __bss_end + DOS_PROGRAM_STACK_BYTES;
  /DISCARD/ : { *(.eh_frame*) *(.comment) *(.note*) *(.init_array*) *(.fini_array*) }
}
