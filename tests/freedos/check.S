# SPDX-License-Identifier: MIT
# CHECK.COM: prints what a program may leave behind for DOS once it has ended, so that a test
# can compare it before and after: the BIOS break flag (0040:0071h), whether keys wait in the
# keyboard buffer, and the vectors of INT 1Bh, 23h and 24h. One line:
#   CHECK FLAG=00 KEYS=0 1B=F000:FF53 23=0123:4567 24=0123:4567
#include "platform/dos/layout.h"

    .code16
    .section .text.start, "ax"
    .globl _start
_start:
    movw $Title, %dx
    call PrintText
    pushw %ds
    movw $DOS_BIOS_DATA_SEGMENT, %ax
    movw %ax, %ds
    movb DOS_BIOS_BREAK_FLAG, %al   # the BIOS break flag
    movw DOS_BIOS_KEYBOARD_HEAD, %bx  # keyboard buffer head
    movw DOS_BIOS_KEYBOARD_TAIL, %cx  # and tail: keys wait when they differ
    popw %ds
    # Decided now: printing the flag uses CL.
    movb $'0', %dh
    cmpw %bx, %cx
    je 1f
    movb $'1', %dh
1:  pushw %dx
    call PrintByte
    movw $Keys, %dx
    call PrintText
    popw %dx
    movb %dh, %dl
    movb $0x02, %ah
    int $0x21
    movw $Vectors, %si
2:  movb $' ', %dl
    movb $0x02, %ah
    int $0x21
    movb (%si), %al
    pushw %ax
    call PrintByte
    movb $'=', %dl
    movb $0x02, %ah
    int $0x21
    popw %ax
    movb $0x35, %ah                 # the vector into ES:BX
    int $0x21
    movw %es, %ax
    call PrintWord
    movb $':', %dl
    movb $0x02, %ah
    int $0x21
    movw %bx, %ax
    call PrintWord
    incw %si
    cmpw $VectorsEnd, %si
    jb 2b
    movw $LineEnd, %dx
    call PrintText
    movw $0x4C00, %ax
    int $0x21

PrintText:                          # DS:DX, up to "$"
    movb $0x09, %ah
    int $0x21
    ret

PrintWord:                          # AX in four hexadecimal digits
    pushw %ax
    movb %ah, %al
    call PrintByte
    popw %ax
PrintByte:                          # AL in two hexadecimal digits
    pushw %ax
    movb $4, %cl
    shrb %cl, %al
    call PrintNibble
    popw %ax
PrintNibble:
    pushw %ax
    andb $0x0F, %al
    addb $'0', %al
    cmpb $'9', %al
    jbe 3f
    addb $'A' - '9' - 1, %al
3:  movb %al, %dl
    movb $0x02, %ah
    int $0x21
    popw %ax
    ret

Title:  .ascii "CHECK FLAG=$"
Keys:   .ascii " KEYS=$"
LineEnd: .ascii "\r\n$"
Vectors: .byte 0x1B, 0x23, 0x24
VectorsEnd:
