// SPDX-License-Identifier: MIT
// A minimal IBM PC for VOLSER.COM on the Unicorn x86 emulator: 1 MiB of memory with an
// interrupt table and BIOS data area, an 80x25 teletype screen (INT 10h), a scripted keyboard
// (INT 16h, Ctrl-Break through INT 1Bh as the BIOS raises it) and the few DOS services the
// program asks for (INT 21h), whose media-ID requests go to real images through the Linux
// back end's own disk code.
#pragma once

#include <stdint.h>

#include <array>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace pc {

// The segment the model loads the program in, behind its PSP.
constexpr uint16_t ProgramSegment = 0x1000;

// A key as the BIOS keyboard buffer holds it (scan code high, character low), or Ctrl-Break.
struct Key {
  uint16_t Code;
  bool CtrlBreak;
};
std::vector<Key> Chars(const std::string& characters);
Key Extended(uint8_t scanCode);
Key CtrlBreak();

// One software interrupt the program raised, with the registers it raised it with; for the
// media-ID requests also the record at DS:DX (as handed over for a set, as filled for a read).
struct Call {
  uint8_t Vector;
  uint16_t Ax, Bx, Cx, Dx, Ds, Es;
  bool CarrySet;  // as the service answered
  std::array<uint8_t, 25> Record;
  std::array<uint8_t, 25> RecordHandedOver;  // as the program passed it in
  // The critical-error vector and the DOS break checking when the call came.
  uint32_t CriticalErrorVector;
  bool BreakChecking;
};

struct Machine {
  std::vector<Key> Keys;
  // DOS drive letters mapped to images; Default names drive number 0.
  std::vector<std::pair<char, std::string>> Drives;
  char Default = 'C';
  // A kernel whose set request answers success and writes nothing.
  bool SetWritesNothing = false;
  // A kernel that stores another serial than some it is handed: the serial handed, the one
  // stored instead (DOSBox-X stores 00001234h for 0).
  std::map<uint32_t, uint32_t> StoredInstead;
  // Drives whose media-ID requests raise a critical error (as a drive not ready does): DOS
  // asks the INT 24h handler and fails the request only if the handler answers Fail.
  std::set<uint8_t> CriticalErrorDrives;
  // The segment just past the program's block (the PSP's word at offset 2): how much memory
  // DOS gave it, 0A000h being all the way up to video memory.
  uint16_t MemoryTop = 0xA000;
  // The processor, as its FLAGS register tells it: bits 12-15 stuck at 1 on an 8086, at 0 on a
  // 286 in real mode, free on a 386.
  enum Processor { I8086, I286, I386 } Cpu = I386;
  // A kernel asked about a disk formatted before DOS 4.0: it answers the read with whatever
  // lies where the extended boot record would be (boot code), and writes a set there.
  bool NoExtendedBootRecord = false;
  // DOSBox 0.74: its BIOS's name at F000:E061, a media-ID read that answers the made-up serial
  // 00001234 for every drive, the IOCTL set (440Dh CX=0846h) answered as if it were that read,
  // with nothing written, and AH=69h AL=01h, which ends the whole emulator.
  bool DosBox074 = false;
  // DOSBox 0.74's absolute disk read: INT 25h answers success and reads nothing.
  bool SectorReadsNothing = false;
  // The text page on display (0040:0062), as a program run before may leave it: a cursor or
  // character call naming another page draws where the user does not look, and stops the run.
  uint8_t DisplayPage = 0;
  // The video mode (0040:0049) a program run before left, a graphics one among them (4: CGA
  // 320x200 in four colours). There the BIOS draws a character in the colour BL names and
  // fills a cleared window with BH's pixels: colour 0 would draw nothing, other than 0 is not
  // black.
  uint8_t VideoMode = 3;
};

struct Run {
  enum { Exited, WaitingForKey, Fault } End;
  std::string FaultText;
  int ExitCode = -1;
  std::vector<std::string> Lines;  // screen rows up to the last used one, trailing blanks removed
  std::vector<Call> Calls;
  std::vector<uint8_t> CriticalErrorAnswers;  // AL from each return of the INT 24h handler
  unsigned KeysRead = 0;
  std::array<uint32_t, 256> VectorsAtStart, VectorsAtEnd;
  bool BreakCheckingAtEnd;
  // The BIOS break flag (0040:0071h) and whether the keyboard buffer was empty (head = tail).
  uint8_t BiosBreakFlagAtEnd;
  bool KeyboardBufferEmptyAtEnd;
  // The lowest stack address the program reached, as an offset into its segment.
  uint16_t LowestStack = 0xFFFF;
  // A write at or past the end of the block DOS gave the program (into the next memory block).
  bool WroteOutsideBlock = false;
  // A set reached a kernel that writes it over boot code (NoExtendedBootRecord).
  bool BootCodeOverwritten = false;
  unsigned CursorRow, CursorColumn;

  // The disk calls only: AX 440Dh and AH 69h.
  std::vector<Call> DiskCalls() const;
  // The sector reads: INT 25h, and INT 21h AX=7305h.
  std::vector<Call> SectorReads() const;
};

// Load the program at 1000:0100 behind a PSP and run it until it ends, waits for a key that
// the script does not have, or does something no PC would answer.
Run RunProgram(const std::string& comFile, const Machine& machine);

}  // namespace pc
