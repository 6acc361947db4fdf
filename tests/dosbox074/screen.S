# SPDX-License-Identifier: MIT
# SCREEN.COM NAME: writes the 80x25 text page on display (character and attribute of each cell,
# 4,000 bytes) to the file NAME, so that a test can read the screen once the emulator is gone.
# The page is the active one: its offset in the colour text memory at B800h is the BIOS data
# area's word at 0040:004E.
#include "platform/dos/layout.h"

    .code16
    .section .text.start, "ax"
    .globl _start
_start:
    # The name ends at the tail's carriage return: make it a zero-terminated one.
    movw $DOS_PSP_COMMAND_TAIL + 2, %si
1:  lodsb
    cmpb $0x0D, %al
    jne 1b
    movb $0, -1(%si)
    movw $DOS_PSP_COMMAND_TAIL + 2, %dx
    movb $0x3C, %ah                 # create the file, handle in AX
    xorw %cx, %cx
    int $0x21
    jc 3f
    movw %ax, %bx
    pushw %ds
    movw $DOS_BIOS_DATA_SEGMENT, %ax
    movw %ax, %ds
    movw DOS_BIOS_PAGE_START, %dx   # the active page's offset
    movw $DOS_TEXT_SEGMENT, %ax
    movw %ax, %ds
    movw $DOS_TEXT_PAGE_BYTES, %cx
    movb $0x40, %ah                 # write CX bytes from DS:DX
    int $0x21
    popw %ds
    movb $0x3E, %ah                 # close
    int $0x21
    movw $0x4C00, %ax
    int $0x21
3:  movw $0x4C01, %ax
    int $0x21
