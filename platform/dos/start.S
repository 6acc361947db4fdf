# SPDX-License-Identifier: MIT
# The .COM start and end, and the interrupt stubs, in 16-bit code of their own. Under -m16
# every C++ call is a 32-bit call, so whatever DOS or the BIOS calls must be a stub ending in
# iret; the start and end are here too because in plain 16-bit code they are a third the size.
# The C++ side is reached by unmangled names: RunDialogue, EndProcess, BreakFlag.
#include "platform/dos/layout.h"

#if DOS_REGISTER_ARGUMENTS != 3
#error "EndProcess takes its exit code in AL: DOS_REGISTER_ARGUMENTS, the C++ side's -mregparm, must be 3"
#endif

    .code16

    .section .text.start, "ax"
    .globl _start
_start:
    # What the program needs of DOS's block, for the unpacker to check before it writes
    # anything (unpack.S): code, data, .bss and the stack. The unpacker has already moved SP
    # to the top of that block. The word sits where pack_com reads it; were the jump to grow,
    # .org would refuse to move back and the build would fail.
    jmp 1f
    .org _start + DOS_PROGRAM_NEEDS_OFFSET
    .word __memory_needed
1:
    # Which CPU. Nothing before this point may use a 32-bit register: on an 8086 or a 286 it
    # is no instruction at all. The FLAGS test: an 8086 or 80186 keeps bits 12-15 set whatever
    # is popped into them, a 286 in real mode keeps them clear, a 386 lets them change.
    pushf                           # the caller's flags, put back below
    pushf
    popw %ax
    andw $0x0FFF, %ax               # try to clear bits 12-15
    pushw %ax
    popf
    pushf
    popw %ax
    andw $0xF000, %ax
    cmpw $0xF000, %ax
    je NeedsA386                    # stuck at 1: 8086 or 80186
    orw $0xF000, %ax                # try to set them
    pushw %ax
    popf
    pushf
    popw %ax
    testw $0xF000, %ax
    jz NeedsA386                    # stuck at 0: 286
    popf

    # From here on a 386: 32-bit code uses ESP whole, and DOS leaves its high half as it was.
    movzwl %sp, %esp
    cld
    # .bss is not in the file: zero it.
    movw $__bss_start, %di
    movw $__bss_end, %cx
    subw %di, %cx
    xorb %al, %al
    rep stosb

    # Take over the vectors, keeping the old ones for the end. The critical-error handler
    # comes first, before any disk request can raise an error.
    movw $TakenVectors, %si
    movw $SavedVectors, %di
2:  movb (%si), %al
    movb $0x35, %ah                 # get vector AL into ES:BX
    int $0x21
    movw %bx, (%di)
    movw %es, 2(%di)
    pushw %ds
    popw %es
    movb (%si), %al
    movw 1(%si), %dx
    movb $0x25, %ah                 # set vector AL to DS:DX
    int $0x21
    addw $3, %si
    addw $4, %di
    cmpw $TakenVectorsEnd, %si
    jb 2b

    # DOS's own Ctrl-C check during disk requests would print a second ^C: off for the run.
    movw $0x3300, %ax
    int $0x21
    movb %dl, SavedBreakChecking
    movw $0x3301, %ax
    xorb %dl, %dl
    int $0x21
    calll RunDialogue

    # Refused before anything was taken over: a message, then exit code 2.
NeedsA386:
    movw $NeedsA386Text, %dx
    movb $0x09, %ah                 # write the $-terminated text at DS:DX
    int $0x21
    movw $0x4C02, %ax
    int $0x21

    .text
    # EndProcess(exit code in AL): put back what the start took over, then end with the code.
    .globl EndProcess
EndProcess:
    pushw %ax
    # A break leaves nothing behind for DOS to act on once we are gone: the BIOS break flag
    # (bit 7 of 0040:0071h) is cleared and the keys typed ahead are dropped (the buffer's head
    # moved onto its tail), as DOS does on a break of its own.
    cmpb $0, BreakFlag
    je 4f
    pushw %ds
    movw $DOS_BIOS_DATA_SEGMENT, %dx
    movw %dx, %ds
    andb $~DOS_BIOS_BREAK_BIT & 0xFF, DOS_BIOS_BREAK_FLAG
    cli
    movw DOS_BIOS_KEYBOARD_TAIL, %dx
    movw %dx, DOS_BIOS_KEYBOARD_HEAD
    sti
    popw %ds
4:  movw $0x3301, %ax
    movb SavedBreakChecking, %dl
    int $0x21
    movw $TakenVectors, %si
    movw $SavedVectors, %di
5:  movb (%si), %al
    movb $0x25, %ah
    pushw %ds
    ldsw (%di), %dx
    int $0x21
    popw %ds
    addw $3, %si
    addw $4, %di
    cmpw $TakenVectorsEnd, %si
    jb 5b
    popw %ax
    movb $0x4C, %ah
    int $0x21

    # INT 24h: answer every critical error with Fail (AL = 3).
    .globl CriticalErrorStub
CriticalErrorStub:
    movb $3, %al
    iret

    # INT 1Bh (Ctrl-Break from the BIOS) and INT 23h (Ctrl-C from DOS): note it and go on. DS
    # is not ours inside an interrupt; CS is.
    .globl BreakStub
    .globl ControlCStub
BreakStub:
ControlCStub:
    movb $1, %cs:BreakFlag
    iret

    .section .rodata
    # Each: the vector number, then our handler's offset.
TakenVectors:
    .byte 0x24
    .word CriticalErrorStub
    .byte 0x1B
    .word BreakStub
    .byte 0x23
    .word ControlCStub
TakenVectorsEnd:
NeedsA386Text:
    .ascii "VOLSER needs a 386 or later.\r\n$"

    .bss
    # The old vectors, four bytes for each three-byte entry above.
SavedVectors:
    .space (TakenVectorsEnd - TakenVectors) / 3 * 4
SavedBreakChecking:
    .space 1
