/* SPDX-License-Identifier: MIT */
/* VOLSER.COM as DOS loads it: the unpacking stub at 100h, then the packed program; the test
   helpers' .COM files the same way. The build runs this script through the C preprocessor
   before ld reads it. */
#include "platform/dos/layout.h"
OUTPUT_FORMAT(binary)
ENTRY(_start)
SECTIONS
{
  . = DOS_COM_ORIGIN;
  .text : { *(.text.start) *(.text .text.*) *(.rodata .rodata.*) }
  /DISCARD/ : { *(.eh_frame*) *(.comment) *(.note*) }
}
