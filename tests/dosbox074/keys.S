# SPDX-License-Identifier: MIT
# KEYS.COM TEXT: puts each character of TEXT into the BIOS keyboard buffer (INT 16h AH=05h), the
# keys typed ahead for the next program to read. The buffer holds 15 keys.
#include "platform/dos/layout.h"

    .code16
    .section .text.start, "ax"
    .globl _start
_start:
    movw $DOS_PSP_COMMAND_TAIL + 2, %si  # the command tail, after its leading blank
1:  lodsb
    cmpb $0x0D, %al                 # the tail ends with a carriage return
    je 2f
    movb %al, %cl                   # the character, with no scan code
    xorb %ch, %ch
    movb $0x05, %ah
    int $0x16
    jmp 1b
2:  movw $0x4C00, %ax
    int $0x21
