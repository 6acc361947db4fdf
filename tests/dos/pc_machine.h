// SPDX-License-Identifier: MIT
// The inside of the PC model, shared by its interrupt dispatch and its BIOS and DOS services:
// the machine's state, and the few register and memory moves every service makes.
#pragma once

#include <stdint.h>
#include <unicorn/unicorn.h>

#include <deque>
#include <string>

#include "platform/dos/layout.h"
#include "tests/dos/pc_model.h"

namespace pc {

constexpr uint16_t RomSegment = DOS_BIOS_ROM_SEGMENT;
constexpr uint16_t RomIret = 0xFF53;             // where a PC BIOS keeps its dummy handler
constexpr uint16_t CriticalReturn = 0xFF00;      // INT F0h: the model's way back from INT 24h
constexpr uint16_t ListOfListsSegment = 0x0080;  // what INT 21h AH=52h points at
constexpr unsigned Columns = DOS_TEXT_COLUMNS, Rows = DOS_TEXT_ROWS;

struct Pc {
  uc_engine* Cpu;
  const Machine* Setup;
  Run* Result;
  std::deque<Key> Keys;
  uint8_t Screen[Rows][Columns];
  bool BreakChecking = true;
  // The INT 21h caller a critical error interrupted, resumed when the handler returns.
  uint16_t CallerCs, CallerIp, CallerFlags;
  size_t PendingCall;
  bool PushfDone = false;  // the instruction just run was PUSHF
};

inline uint64_t Get(uc_engine* cpu, int reg) {
  uint64_t value = 0;
  uc_reg_read(cpu, reg, &value);
  return value;
}
inline void Set(uc_engine* cpu, int reg, uint64_t value) { uc_reg_write(cpu, reg, &value); }

inline uint32_t Physical(uint16_t segment, uint16_t offset) {
  return (uint32_t{segment} << DOS_PARAGRAPH_SHIFT) + offset;
}
// A field of the BIOS data area (layout.h).
inline uint32_t BiosData(uint16_t offset) { return Physical(DOS_BIOS_DATA_SEGMENT, offset); }

inline uint32_t Vector(uc_engine* cpu, unsigned number) {
  uint16_t words[2];
  uc_mem_read(cpu, number * 4, words, 4);
  return uint32_t{words[1]} << 16 | words[0];
}

inline void Stop(Pc& pc, decltype(Run::End) end, const std::string& text = "") {
  pc.Result->End = end;
  pc.Result->FaultText = text;
  uc_emu_stop(pc.Cpu);
}

inline void SetCarry(uc_engine* cpu, bool carry) {
  const uint64_t flags = Get(cpu, UC_X86_REG_EFLAGS);
  Set(cpu, UC_X86_REG_EFLAGS, carry ? flags | 1 : flags & ~uint64_t{1});
}

inline void SetZero(uc_engine* cpu, bool zero) {
  const uint64_t flags = Get(cpu, UC_X86_REG_EFLAGS);
  Set(cpu, UC_X86_REG_EFLAGS, zero ? flags | 0x40 : flags & ~uint64_t{0x40});
}

// Enter a handler of the program's as an interrupt would: flags and return address on its stack.
inline void CallHandler(uc_engine* cpu, uint32_t handler, uint16_t returnCs, uint16_t returnIp, uint16_t flags) {
  const uint16_t ss = Get(cpu, UC_X86_REG_SS), sp = Get(cpu, UC_X86_REG_SP) - 6;
  const uint16_t frame[3] = {returnIp, returnCs, flags};
  uc_mem_write(cpu, Physical(ss, sp), frame, sizeof frame);
  Set(cpu, UC_X86_REG_SP, sp);
  Set(cpu, UC_X86_REG_EFLAGS, flags & ~0x0300u);  // IF and TF off, as INT leaves them
  Set(cpu, UC_X86_REG_CS, handler >> 16);
  Set(cpu, UC_X86_REG_IP, handler & 0xFFFF);
}

// The services behind INT 10h, INT 16h and INT 21h; ip is the address after the INT.
void VideoService(Pc& pc, uint16_t ax, uint16_t bx, uint16_t cx, uint16_t dx);
void KeyboardService(Pc& pc, uint16_t ax, uint16_t ip);
void DosService(Pc& pc, Call& call);
// INT 25h, absolute disk read: sector 0 only, as the program asks for no other.
void AbsoluteRead(Pc& pc, Call& call);

}  // namespace pc
