// SPDX-License-Identifier: MIT
// ================================================================================================
// The DOS side's layout facts: the numbers that more than one file must agree on, stated once.
//
// Read by the C++ sources (the DOS back end, pack_com, the tests), by the .S files through the
// C preprocessor, by the linker scripts, which the build runs through the preprocessor before
// ld reads them, and by dos.cmake, which takes DOS_REGISTER_ARGUMENTS and DOS_COM_BUDGET from
// here. So: plain #defines of integer expressions that C, the assembler and ld all read, and
// those two plain numbers.
// ================================================================================================
#pragma once

// --- Our calling convention ---------------------------------------------------------------------
// The -m16 C++ code calls with calll and -mregparm=DOS_REGISTER_ARGUMENTS (dos.cmake builds the
// option from this line): arguments in EAX, EDX and ECX, any more on the stack above the 4-byte
// return address. services.S and start.S are written for three and refuse to assemble with
// another number.
#define DOS_REGISTER_ARGUMENTS 3
#define DOS_CALL_RETURN_BYTES 4
// What pushal leaves on the stack: EAX, ECX, EDX, EBX, ESP, EBP, ESI, EDI, EAX the highest. A
// routine of services.S returns its result through the saved EAX, and finds a fourth argument
// above the save area and the return address.
#define DOS_PUSHAL_BYTES 32
#define DOS_PUSHAL_EAX (DOS_PUSHAL_BYTES - 4)
#define DOS_PUSHAL_FIRST_STACK_ARGUMENT (DOS_PUSHAL_BYTES + DOS_CALL_RETURN_BYTES)

// --- The .COM file ------------------------------------------------------------------------------
// DOS loads a .COM at this offset of its segment, just past the PSP, and starts it there.
#define DOS_COM_ORIGIN 0x100
// In a whole segment DOS starts a .COM's stack here, a zero word pushed at the very top.
#define DOS_COM_STACK_TOP 0xFFFE
// The most VOLSER.COM may weigh, in bytes: the build fails over it, and a test checks it.
#define DOS_COM_BUDGET 2048
// The unpacked program: at this offset of its first bytes, just past start.S's short jump, the
// word of what it needs of DOS's block (its code, data, .bss and stack), which pack_com hands to
// the unpacker.
#define DOS_PROGRAM_NEEDS_OFFSET 2
// The bytes the linker script keeps for the stack above .bss.
#define DOS_PROGRAM_STACK_BYTES 1024

// --- The PSP, at offset 0 of a .COM's segment ---------------------------------------------------
// The segment just past the block DOS gave the program.
#define DOS_PSP_MEMORY_TOP 0x02
// The command tail: its length, then its text (from a blank, usually) and a carriage return.
#define DOS_PSP_COMMAND_TAIL 0x80

// --- Real-mode memory ---------------------------------------------------------------------------
// A paragraph is 1 << DOS_PARAGRAPH_SHIFT bytes; a segment spans DOS_SEGMENT_PARAGRAPHS of them.
#define DOS_PARAGRAPH_SHIFT 4
#define DOS_SEGMENT_PARAGRAPHS 0x1000

// --- DOS ----------------------------------------------------------------------------------------
// In DOS's list of lists (INT 21h AH=52h): the word of the largest sector of any block device.
#define DOS_LIST_LARGEST_SECTOR 0x10
// The boot sector buffer of the DOS back end, the largest sector it reads.
#define DOS_BOOT_SECTOR_BYTES 512
// The media-ID requests, by the AX and CX they are made with: the generic I/O control for block
// devices (440Dh) in category 08h with minor code 66h (get media ID) or 46h (set media ID), and
// function 69h subfunction 01h (set the disk serial), which takes no CX.
#define DOS_IOCTL_BLOCK_DEVICE 0x440D
#define DOS_IOCTL_GET_MEDIA_ID 0x0866
#define DOS_IOCTL_SET_MEDIA_ID 0x0846
#define DOS_SET_DISK_SERIAL 0x6901

// --- The BIOS -----------------------------------------------------------------------------------
// The BIOS data area, at 0040:0000, and the fields of it that we and the tests read or set.
#define DOS_BIOS_DATA_SEGMENT 0x40
#define DOS_BIOS_KEYBOARD_HEAD 0x1A  // word: the keyboard buffer's head; empty when it is the tail
#define DOS_BIOS_KEYBOARD_TAIL 0x1C  // word
#define DOS_BIOS_VIDEO_MODE 0x49     // byte: the video mode; 0 to 3 and 7 are text, the rest graphics
#define DOS_BIOS_COLUMNS 0x4A        // word: the text columns
#define DOS_BIOS_PAGE_START 0x4E     // word: the page on display, as an offset in video memory
#define DOS_BIOS_DISPLAY_PAGE 0x62   // byte: the page on display
#define DOS_BIOS_BREAK_FLAG 0x71     // byte: its bit DOS_BIOS_BREAK_BIT set by a Ctrl-Break
#define DOS_BIOS_BREAK_BIT 0x80      // bit 7
#define DOS_BIOS_LAST_ROW 0x84       // byte: the last text row, from the EGA on; 0 before it
// Ctrl-C as INT 16h reads it from the keyboard buffer: scan code 2Eh, character 03h.
#define DOS_KEY_CONTROL_C 0x2E03
// DOSBox's BIOS names itself at F000:E061 ("DOSBox FakeBIOS"; DOSBox-X's says "DOSBox-X BIOS").
#define DOS_BIOS_ROM_SEGMENT 0xF000
#define DOS_BIOS_NAME 0xE061

// --- The colour text screen ---------------------------------------------------------------------
// 80x25 cells of a character byte and an attribute byte, the pages in the segment at B800h.
#define DOS_TEXT_SEGMENT 0xB800
#define DOS_TEXT_COLUMNS 80
#define DOS_TEXT_ROWS 25
#define DOS_TEXT_CELL_BYTES 2
#define DOS_TEXT_PAGE_BYTES (DOS_TEXT_COLUMNS * DOS_TEXT_ROWS * DOS_TEXT_CELL_BYTES)
