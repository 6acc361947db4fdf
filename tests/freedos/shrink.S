# SPDX-License-Identifier: MIT
# SHRINK.COM N: runs VOLSER.COM in a block of about N paragraphs (N in hexadecimal), as DOS
# does when little memory is free, and ends with its exit code. It gives back all of its own
# block but itself, takes a filler block that leaves N paragraphs free, and starts VOLSER,
# which DOS puts in the largest free block: the N left.
#include "platform/dos/layout.h"

    .code16
    .section .text.start, "ax"
    .globl _start
_start:
    movw $StackTop, %sp
    # N from the command tail's text (PSP offset 81h), hexadecimal digits after blanks.
    movw $DOS_PSP_COMMAND_TAIL + 1, %si
    xorw %bp, %bp
1:  lodsb
    cmpb $' ', %al
    je 1b
2:  cmpb $'0', %al
    jb 4f
    subb $'0', %al
    cmpb $9, %al
    jbe 3f
    andb $0xDF, %al                 # a to f as A to F
    subb $'A' - '0' - 10, %al
3:  movb $4, %cl
    shlw %cl, %bp
    xorb %ah, %ah
    orw %ax, %bp
    lodsb
    jmp 2b
4:  # Keep only ourselves: the PSP and this file.
    movw $ProgramEnd + (1 << DOS_PARAGRAPH_SHIFT) - 1, %bx
    movb $DOS_PARAGRAPH_SHIFT, %cl
    shrw %cl, %bx
    movb $0x4A, %ah                 # resize the block at ES (our PSP)
    int $0x21
    # The largest free block, then a filler that leaves N paragraphs of it (one more for the
    # memory control block of what is left).
    movw $0xFFFF, %bx
    movb $0x48, %ah
    int $0x21                       # fails, with the largest size in BX
    subw %bp, %bx
    jbe 5f
    decw %bx
    movb $0x48, %ah
    int $0x21
    movw %ax, Filler
5:  # EXEC VOLSER.COM with an empty command tail.
    movw %cs, %ax
    movw %ax, TailSegment
    movw %ax, FirstFcbSegment
    movw %ax, SecondFcbSegment
    movw $Parameters, %bx
    movw $ProgramName, %dx
    movw $0x4B00, %ax
    int $0x21
    # DOS returns with only CS known: ours again for DS, ES and the stack.
    movw %cs, %ax
    movw %ax, %ds
    movw %ax, %es
    cli
    movw %ax, %ss
    movw $StackTop, %sp
    sti
    movb $0x4D, %ah                 # the child's exit code into AL
    int $0x21
    pushw %ax
    movw Filler, %ax
    testw %ax, %ax
    jz 6f
    movw %ax, %es
    movb $0x49, %ah                 # free the filler
    int $0x21
6:  popw %ax
    movb $0x4C, %ah
    int $0x21

ProgramName: .asciz "VOLSER.COM"
EmptyTail: .byte 0, 0x0D
Filler: .word 0
Parameters:
    .word 0                         # a copy of our environment
    .word EmptyTail
TailSegment: .word 0
    .word 0x5C
FirstFcbSegment: .word 0
    .word 0x6C
SecondFcbSegment: .word 0
    .balign 2
    .space 256
StackTop:
ProgramEnd:
