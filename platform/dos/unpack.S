# SPDX-License-Identifier: MIT
# The first code DOS runs: unpacks the program (packed by pack_com, linked at 100h on its own)
# to 100h and jumps there. Plain 8086 code, so that any PC gets as far as the program's own
# CPU check, and nothing is written before DOS's block is known to hold all of it.
#
# Memory while unpacking: the program grows from 100h up to Moved; the unpacker and the packed
# body sit above it, at Moved, so the output never reaches what is still to be read.
#include "platform/dos/layout.h"
#include "volser_packed.inc"

    .set Moved, (DOS_COM_ORIGIN + ProgramBytes + 1) & ~1

    .code16
    .section .text.start, "ax"
    .globl _start
_start:
    # The block DOS gave us: the PSP's word at offset 2 is the segment just past it. The stack
    # goes to its top at once (DOS may have left SP outside a small block), FFFEh in a whole
    # segment.
    movw DOS_PSP_MEMORY_TOP, %ax
    movw %cs, %dx
    subw %dx, %ax                   # paragraphs in the block
    movw $DOS_COM_STACK_TOP, %bx
    cmpw $DOS_SEGMENT_PARAGRAPHS, %ax
    jae 1f
    movb $DOS_PARAGRAPH_SHIFT, %cl
    shlw %cl, %ax                   # bytes in the block: below 64 KiB here
    movw %ax, %bx
1:  movw %bx, %sp
    cmpw $Needed, %bx
    jb NotEnoughMemory
    cmpw $ProgramNeeds, %bx         # the program's code, data, .bss and stack
    jb NotEnoughMemory

    # The unpacker and the packed body move up to Moved, last byte first: the two places may
    # overlap.
    std
    movw $PackedEnd - 1, %si
    movw $Moved + (PackedEnd - Unpacker) - 1, %di
    movw $PackedEnd - Unpacker, %cx
    rep movsb
    cld
    movw $Moved + (Packed - Unpacker), %si     # what to read
    movw $DOS_COM_ORIGIN, %di                  # where the program goes
    movw $Moved, %ax
    jmp *%ax

NotEnoughMemory:
    movw $NotEnoughMemoryText, %dx
    movb $0x09, %ah                 # write the $-terminated text at DS:DX
    int $0x21
    movw $0x4C02, %ax
    int $0x21
    # Here, not at the end of the file: in a block barely larger than the file, the stack at
    # its top is where DOS pushes its registers during INT 21h, over the file's last bytes.
NotEnoughMemoryText:
    .ascii "Not enough memory for VOLSER.\r\n$"

    # The unpacker runs at Moved: only relative jumps and calls, SI and DI set by the caller.
    # AL holds the bits not yet used, above a marker bit; once only the marker is left, the
    # next byte of the stream is taken (pack_com.cpp describes the format). A flag bit 0 is a
    # literal; 1 a match: the distance back minus 1 (a number minus 1, then LowBits bits below
    # it) and the length (a number plus 1). It stops once the program is whole.
Unpacker:
    movb $0x80, %al                 # the marker alone: no bits yet
2:  call GetBit
    jc 3f
    movsb                           # a literal
    jmp 5f
3:  call GetNumber
    movw %cx, %bx
    decw %bx
    movw $LowBits, %cx
4:  call GetBit
    adcw %bx, %bx                   # the distance back, minus 1
    loop 4b
    call GetNumber
    incw %cx                        # the length
    pushw %si
    movw %di, %si
    subw %bx, %si
    decw %si
    rep movsb                       # byte by byte, so that a copy may overlap its own output
    popw %si
5:  cmpw $DOS_COM_ORIGIN + ProgramBytes, %di
    jb 2b
    movw $DOS_COM_ORIGIN, %ax
    jmp *%ax

    # A number into CX: 1, then for each 1 bit the bit after it, shifted in from below, until a
    # 0 bit.
GetNumber:
    movw $1, %cx
6:  call GetBit
    jnc 7f
    call GetBit
    adcw %cx, %cx
    jmp 6b
7:  ret

    # The next bit into the carry flag.
GetBit:
    addb %al, %al
    jnz 8f
    lodsb
    adcb %al, %al                   # the marker back in at the bottom, the top bit out
8:  ret
Packed:
    .incbin "volser.lz"
PackedEnd:

    # What the block must hold for the unpacking: all of the moved part, and a little stack
    # for INT 21h.
    .set Needed, Moved + (PackedEnd - Unpacker) + 64
