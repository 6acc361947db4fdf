# SPDX-License-Identifier: MIT
# PAGE.COM N: puts text page N (one digit) on display (INT 10h AH=05h), as some programs leave
# the screen, and writes a few lines there so that its cursor is off the top row.
#include "platform/dos/layout.h"

    .code16
    .section .text.start, "ax"
    .globl _start
_start:
    movb DOS_PSP_COMMAND_TAIL + 2, %al  # the digit after the command tail's blank
    subb $'0', %al
    movb $0x05, %ah
    int $0x10
    movw $Lines, %dx
    movb $0x09, %ah
    int $0x21
    movw $0x4C00, %ax
    int $0x21
Lines:
    .ascii "PAGE\r\nON\r\nDISPLAY\r\n$"
