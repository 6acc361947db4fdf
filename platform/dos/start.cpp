// The .COM start and end, and the interrupt stubs, in 16-bit code of their own. Under -m16
// every C++ call is a 32-bit call, so whatever DOS or the BIOS calls must be a stub ending in
// iret; the start and end are here too because in plain 16-bit code they are a third the size.
#include "platform/dos/dos_platform.h"

asm(R"(
    .code16
    .section .text.start, "ax"
    .globl _start
_start:
    # DOS gives a .COM all of its segment: CS = DS = ES = SS. 32-bit code uses ESP whole.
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
1:  movb (%si), %al
    movb $0x35, %ah
    int $0x21
    movw %bx, (%di)
    movw %es, 2(%di)
    pushw %ds
    popw %es
    movb (%si), %al
    movw 1(%si), %dx
    movb $0x25, %ah
    int $0x21
    addw $3, %si
    addw $4, %di
    cmpw $TakenVectorsEnd, %si
    jb 1b
    # DOS's own Ctrl-C check during disk requests would print a second ^C: off for the run.
    movw $0x3300, %ax
    int $0x21
    movb %dl, SavedBreakChecking
    movw $0x3301, %ax
    xorb %dl, %dl
    int $0x21
    calll _Z11RunDialoguev

    # EndProcess(exit code in AL): put back what the start took over, then end with the code.
    .text
    .globl _Z10EndProcessh
_Z10EndProcessh:
    pushw %ax
    movw $0x3301, %ax
    movb SavedBreakChecking, %dl
    int $0x21
    movw $TakenVectors, %si
    movw $SavedVectors, %di
2:  movb (%si), %al
    movb $0x25, %ah
    pushw %ds
    ldsw (%di), %dx
    int $0x21
    popw %ds
    addw $3, %si
    addw $4, %di
    cmpw $TakenVectorsEnd, %si
    jb 2b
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

    .bss
SavedVectors:
    .space 12
SavedBreakChecking:
    .space 1
    .code16gcc
)");
