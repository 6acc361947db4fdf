# SPDX-License-Identifier: MIT
# Every BIOS and DOS call the C++ side makes, in 16-bit code. DOS, the BIOS and resident
# programs keep only the 16-bit halves of the registers, while the -m16 code keeps 32-bit
# values in them: each routine saves all eight 32-bit registers (pushal) and puts them back
# (popal), so a call clobbers nothing the compiler relies on. A result goes back through the
# saved EAX on the stack (DOS_PUSHAL_EAX above SP after pushal).
#
# Called from C++ with calll and -mregparm=3: the first argument in EAX, the second in EDX, the
# third in ECX, a fourth on the stack above the 4-byte return address; retl returns.
#include "platform/dos/layout.h"

#if DOS_REGISTER_ARGUMENTS != 3
#error "these routines take their arguments in EAX, EDX and ECX: DOS_REGISTER_ARGUMENTS, the C++ side's -mregparm, must be 3"
#endif

    .code16
    .text

    # BiosTeletype(byte in AL): write it as the PC teletype does; 7, 8, 10 and 13 act.
    .globl BiosTeletype
BiosTeletype:
    pushal
    call PageInBhGreyInBl
    movb $0x0E, %ah
    int $0x10
    popal
    retl

    # BiosGlyph(code in AL): the code's glyph in the cell at the cursor (AH=0Ah), whatever the
    # code, in grey where a graphics mode takes the colour from BL, then the cursor one column on. The conversation writes single characters only in
    # its first dozen columns, so the move never has to wrap.
    .globl BiosGlyph
BiosGlyph:
    pushal
    call PageInBhGreyInBl
    movb $0x0A, %ah
    movw $1, %cx
    int $0x10
    movb $0x03, %ah                 # the cursor's row and column into DH, DL
    int $0x10
    incb %dl
    movb $0x02, %ah
    int $0x10
    popal
    retl

    # BiosClearScreen(): scroll the whole window with a count of 0 (blank it), then home the
    # cursor. The last column and row come from the BIOS data area (0040:004A, 0040:0084); the
    # row count is kept from the EGA on, and 0 before it means 25 rows. The blank cells are grey
    # on black in a text mode (0 to 3, 7); a graphics mode fills them with BH's pixels: black.
    .globl BiosClearScreen
BiosClearScreen:
    pushal
    pushw %es
    movw $DOS_BIOS_DATA_SEGMENT, %ax
    movw %ax, %es
    movb %es:DOS_BIOS_COLUMNS, %dl
    decb %dl
    movb %es:DOS_BIOS_LAST_ROW, %dh
    movb %es:DOS_BIOS_VIDEO_MODE, %al
    popw %es
    testb %dh, %dh
    jnz 1f
    movb $DOS_TEXT_ROWS - 1, %dh
1:  movw $0x0700, %bx
    cmpb $7, %al
    je 2f
    cmpb $3, %al
    jbe 2f
    movb %bl, %bh                   # BL is 0
2:  movw $0x0600, %ax
    xorw %cx, %cx
    int $0x10
    call PageInBhGreyInBl
    movb $0x02, %ah
    xorw %dx, %dx
    int $0x10
    popal
    retl

    # BH = the page on display (0040:0062), which every cursor and glyph call names: a program
    # run before us may have left the display on a page other than 0. BL = grey (7), the colour
    # a graphics mode draws a character in.
PageInBhGreyInBl:
    pushw %ds
    pushw $DOS_BIOS_DATA_SEGMENT
    popw %ds
    movb DOS_BIOS_DISPLAY_PAGE, %bh
    popw %ds
    movb $0x07, %bl
    ret

    # BiosReadKey() -> AX: wait for a key (INT 16h AH=00h): character in AL, scan code in AH.
    .globl BiosReadKey
BiosReadKey:
    pushal
    xorb %ah, %ah
    int $0x16
    movw %sp, %bp
    movw %ax, DOS_PUSHAL_EAX(%bp)
    popal
    retl

    # BiosTakeControlC(): a Ctrl-C (2E03h) next in the keyboard buffer is taken out of it and
    # noted as a break, as DOS notes it at every console operation.
    .globl BiosTakeControlC
BiosTakeControlC:
    pushal
    movb $0x01, %ah                 # peek: ZF set when the buffer is empty
    int $0x16
    jz 2f
    cmpw $DOS_KEY_CONTROL_C, %ax
    jne 2f
    xorb %ah, %ah
    int $0x16
    movb $1, BreakFlag
2:  popal
    retl

    # BiosIsDosBox() -> AL = 1 when the BIOS is DOSBox's own: its name, "DOSBox FakeBIOS", at
    # F000:E061. DOSBox-X's reads "DOSBox-X BIOS" there.
    .globl BiosIsDosBox
BiosIsDosBox:
    pushal
    pushw %es
    movw $DOS_BIOS_ROM_SEGMENT, %ax
    movw %ax, %es
    movw $DOS_BIOS_NAME, %di
    movw $DosBoxBiosName, %si
    movw $DosBoxBiosNameEnd - DosBoxBiosName, %cx
    repe cmpsb
    popw %es
    sete %al
    movw %sp, %bp
    movb %al, DOS_PUSHAL_EAX(%bp)
    popal
    retl

    # DosReadBootSector(drive in AL, buffer in DX) -> AL = FFh when it failed: sector 0 of the
    # drive (0 the default one, 1 A:) read through DOS into the 512-byte buffer. INT 25h with a
    # packet, as DOS takes it from 4.0 on at any size of volume; where that fails, as it does on
    # FAT32, INT 21h AX=7305h, which only a DOS with FAT32 has. Refused before any read where
    # DOS's list of lists names a larger sector than the buffer holds.
    .globl DosReadBootSector
DosReadBootSector:
    pushal
    pushw %es
    pushw %ds                       # the packet: the buffer's address, one sector, sector 0
    pushw %dx
    pushw $1
    pushw $0
    pushw $0
    movw %ax, %di
    movb $0x52, %ah                 # ES:BX = the list of lists
    int $0x21
    cmpw $DOS_BOOT_SECTOR_BYTES + 1, %es:DOS_LIST_LARGEST_SECTOR(%bx)  # the largest sector of any block device
    cmc
    jc 2f
    movw %di, %dx                   # DL = the drive, 0 the default, for AX=7305h
    movw %di, %ax
    decb %al                        # INT 25h counts from A: = 0
    jns 1f
    movb $0x19, %ah                 # the default drive
    int $0x21
1:  movw %sp, %bx                   # DS:BX = the packet (SS is DS in a .COM)
    movw $0xFFFF, %cx
    pushw %dx
    int $0x25                       # any register but the segments may come back changed
    popw %ax                        # the flags INT 25h leaves on the stack
    popw %dx
    jnc 2f
    movw %sp, %bx
    movw $0xFFFF, %cx
    xorw %si, %si                   # read
    movw $0x7305, %ax
    stc                             # a DOS without the function may leave the flags alone
    int $0x21
2:  sbbw %ax, %ax
    addw $10, %sp
    popw %es
    movw %sp, %bp
    movw %ax, DOS_PUSHAL_EAX(%bp)
    popal
    retl

    # DosMediaRequest(AX, record in DX, CX, drive on the stack) -> AL = FFh on carry, else 0.
    # INT 21h with BL = the drive, DS:DX = the record.
    .globl DosMediaRequest
DosMediaRequest:
    pushal
    movw %sp, %bp
    movb DOS_PUSHAL_FIRST_STACK_ARGUMENT(%bp), %bl  # above pushal's save area and the return address
    xorb %bh, %bh
    int $0x21
    sbbw %ax, %ax
    movw %ax, DOS_PUSHAL_EAX(%bp)
    popal
    retl

    .section .rodata
DosBoxBiosName:
    .ascii "DOSBox F"
DosBoxBiosNameEnd:
