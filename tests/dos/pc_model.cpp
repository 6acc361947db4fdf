// SPDX-License-Identifier: MIT
// The PC model behind the VOLSER.COM tests: loading, running, and the one hook that Unicorn hands
// every INT instruction to instead of going through the interrupt table. The table matters only where a real PC would
// call the program's own handlers (Ctrl-Break, critical errors), and there the model calls them as the hardware would.
#include "tests/dos/pc_model.h"

#include <string.h>

#include <fstream>
#include <iterator>

#include "platform/linux/disk/disk.h"
#include "tests/dos/pc_machine.h"

namespace pc {

std::vector<Key> Chars(const std::string& characters) {
  std::vector<Key> keys;
  for (unsigned char character : characters) keys.push_back({character, false});
  return keys;
}
Key Extended(uint8_t scanCode) { return {static_cast<uint16_t>(scanCode << 8), false}; }
Key CtrlBreak() { return {0, true}; }

std::vector<Call> Run::DiskCalls() const {
  std::vector<Call> disk;
  for (const Call& call : Calls)
    if (call.Vector == 0x21 && (call.Ax == 0x440D || call.Ax >> 8 == 0x69)) disk.push_back(call);
  return disk;
}

std::vector<Call> Run::SectorReads() const {
  std::vector<Call> reads;
  for (const Call& call : Calls)
    if (call.Vector == 0x25 || (call.Vector == 0x21 && call.Ax == 0x7305)) reads.push_back(call);
  return reads;
}

namespace {

void OnInterrupt(uc_engine* cpu, uint32_t number, void* data) {
  Pc& pc = *static_cast<Pc*>(data);
  Call call{};
  call.Vector = number;
  call.Ax = Get(cpu, UC_X86_REG_AX);
  call.Bx = Get(cpu, UC_X86_REG_BX);
  call.Cx = Get(cpu, UC_X86_REG_CX);
  call.Dx = Get(cpu, UC_X86_REG_DX);
  call.Ds = Get(cpu, UC_X86_REG_DS);
  call.Es = Get(cpu, UC_X86_REG_ES);
  call.CriticalErrorVector = Vector(cpu, 0x24);
  call.BreakChecking = pc.BreakChecking;
  const uint16_t ip = Get(cpu, UC_X86_REG_IP);  // already past the INT instruction
  if (number != 0xF0) pc.Result->Calls.push_back(call);
  // DOS, the BIOS and resident programs keep only the 16-bit halves of the registers: this
  // machine's services scribble on the upper halves of all that they do not answer in.
  for (int reg : {UC_X86_REG_EBX, UC_X86_REG_ECX, UC_X86_REG_EDX, UC_X86_REG_ESI, UC_X86_REG_EDI, UC_X86_REG_EBP})
    Set(cpu, reg, (Get(cpu, reg) & 0xFFFF) | 0xDEAD0000u);
  switch (number) {
    case 0x10: return VideoService(pc, call.Ax, call.Bx, call.Cx, call.Dx);
    case 0x16: return KeyboardService(pc, call.Ax, ip);
    case 0x21: return DosService(pc, pc.Result->Calls.back());
    case 0x25: return AbsoluteRead(pc, pc.Result->Calls.back());
    case 0x20: pc.Result->ExitCode = 0; return Stop(pc, Run::Exited);
    case 0xF0: {
      // Back from the critical-error handler: only Fail (3) lets the request fail quietly.
      const uint8_t answer = call.Ax & 0xFF;
      pc.Result->CriticalErrorAnswers.push_back(answer);
      if (answer != 3) return Stop(pc, Run::Fault, "critical error answered " + std::to_string(answer));
      pc.Result->Calls[pc.PendingCall].CarrySet = true;
      Set(cpu, UC_X86_REG_AX, 0x0015);
      Set(cpu, UC_X86_REG_EFLAGS, pc.CallerFlags | 1);
      Set(cpu, UC_X86_REG_CS, pc.CallerCs);
      Set(cpu, UC_X86_REG_IP, pc.CallerIp);
      return;
    }
  }
  Stop(pc, Run::Fault, "INT " + std::to_string(number));
}

void OnWrite(uc_engine*, uc_mem_type, uint64_t address, int size, int64_t, void* data) {
  Pc& pc = *static_cast<Pc*>(data);
  const uint64_t blockEnd = Physical(pc.Setup->MemoryTop, 0);
  if (address + size > blockEnd && address < 0xA0000) pc.Result->WroteOutsideBlock = true;
}

// Before each instruction: the stack's low-water mark, and the FLAGS a PUSHF just stored as an
// older processor would have stored them.
void OnInstruction(uc_engine* cpu, uint64_t address, uint32_t, void* data) {
  Pc& pc = *static_cast<Pc*>(data);
  const uint16_t sp = Get(cpu, UC_X86_REG_SP);
  if (Get(cpu, UC_X86_REG_SS) == ProgramSegment && sp < pc.Result->LowestStack) pc.Result->LowestStack = sp;
  if (pc.PushfDone && pc.Setup->Cpu != Machine::I386) {
    const uint32_t at = Physical(Get(cpu, UC_X86_REG_SS), sp);
    uint16_t flags;
    uc_mem_read(cpu, at, &flags, 2);
    flags = pc.Setup->Cpu == Machine::I8086 ? flags | 0xF000 : flags & 0x0FFF;
    uc_mem_write(cpu, at, &flags, 2);
  }
  uint8_t opcode = 0;
  uc_mem_read(cpu, address, &opcode, 1);
  pc.PushfDone = opcode == 0x9C;
}

}  // namespace

Run RunProgram(const std::string& comFile, const Machine& machine) {
  Run run{};
  std::ifstream file(comFile, std::ios::binary);
  const std::vector<uint8_t> program{std::istreambuf_iterator<char>(file), {}};
  if (program.empty() || program.size() > 0x10000 - DOS_COM_ORIGIN) {
    run.End = Run::Fault;
    run.FaultText = "cannot load " + comFile;
    return run;
  }
  UnmapAllDrives();
  for (const auto& [letter, path] : machine.Drives) MapDrive(letter, path, 0);
  SetDefaultDrive(machine.Default);

  Pc pc{};
  pc.Setup = &machine;
  pc.Result = &run;
  pc.Keys.assign(machine.Keys.begin(), machine.Keys.end());
  // What the screen held before: the program must clear all of it.
  memset(pc.Screen, 'x', sizeof pc.Screen);
  run.CursorRow = 24;

  uc_open(UC_ARCH_X86, UC_MODE_16, &pc.Cpu);
  uc_engine* cpu = pc.Cpu;
  uc_mem_map(cpu, 0, 0x110000, UC_PROT_ALL);
  for (unsigned number = 0; number < 256; ++number) {
    const uint16_t words[2] = {RomIret, RomSegment};
    uc_mem_write(cpu, number * 4, words, 4);
  }
  const uint8_t iret = 0xCF, backFromCritical[2] = {0xCD, 0xF0};
  uc_mem_write(cpu, Physical(RomSegment, RomIret), &iret, 1);
  uc_mem_write(cpu, Physical(RomSegment, CriticalReturn), backFromCritical, 2);
  // DOS's list of lists: the largest sector of any block device at its offset 10h.
  const uint16_t largestSector = 512;
  uc_mem_write(cpu, Physical(ListOfListsSegment, DOS_LIST_LARGEST_SECTOR), &largestSector, 2);
  uc_mem_write(cpu, BiosData(DOS_BIOS_DISPLAY_PAGE), &machine.DisplayPage, 1);
  uc_mem_write(cpu, BiosData(DOS_BIOS_VIDEO_MODE), &machine.VideoMode, 1);
  const uint16_t columns = Columns;
  const uint8_t lastRow = Rows - 1;
  if (machine.DosBox074) {
    static const char name[] = "DOSBox FakeBIOS v1.0";
    uc_mem_write(cpu, Physical(RomSegment, DOS_BIOS_NAME), name, sizeof name - 1);
  }
  uc_mem_write(cpu, BiosData(DOS_BIOS_COLUMNS), &columns, 2);
  uc_mem_write(cpu, BiosData(DOS_BIOS_LAST_ROW), &lastRow, 1);
  // Our segment: stale bytes everywhere (so unzeroed data shows), the PSP, the program, and a
  // zero word on the stack so that a plain return reaches the INT 20h at PSP:0000.
  const std::vector<uint8_t> stale(0x10000, 0xA5);
  uc_mem_write(cpu, Physical(ProgramSegment, 0), stale.data(), stale.size());
  const uint8_t psp[] = {0xCD, 0x20};
  const uint8_t tail[] = {0x00, 0x0D};
  uc_mem_write(cpu, Physical(ProgramSegment, 0), psp, sizeof psp);
  uc_mem_write(cpu, Physical(ProgramSegment, DOS_PSP_MEMORY_TOP), &machine.MemoryTop, 2);
  uc_mem_write(cpu, Physical(ProgramSegment, DOS_PSP_COMMAND_TAIL), tail, sizeof tail);
  uc_mem_write(cpu, Physical(ProgramSegment, DOS_COM_ORIGIN), program.data(), program.size());
  const uint16_t zero = 0;
  uc_mem_write(cpu, Physical(ProgramSegment, DOS_COM_STACK_TOP), &zero, 2);
  for (int segment : {UC_X86_REG_CS, UC_X86_REG_DS, UC_X86_REG_ES, UC_X86_REG_SS}) Set(cpu, segment, ProgramSegment);
  // Real mode keeps whatever the high half of ESP held; the program must not rely on it.
  Set(cpu, UC_X86_REG_ESP, 0x5A5A0000 | DOS_COM_STACK_TOP);
  for (int index = 0; index < 256; ++index) run.VectorsAtStart[index] = Vector(cpu, index);

  // A keyboard buffer with keys in it (head and tail apart), as a user typing ahead leaves it.
  const uint16_t bufferHead = 0x1E, bufferTail = 0x22;
  uc_mem_write(cpu, BiosData(DOS_BIOS_KEYBOARD_HEAD), &bufferHead, 2);
  uc_mem_write(cpu, BiosData(DOS_BIOS_KEYBOARD_TAIL), &bufferTail, 2);

  uc_hook hook, code, writes;
  uc_hook_add(cpu, &writes, UC_HOOK_MEM_WRITE, reinterpret_cast<void*>(OnWrite), &pc, 1, 0);
  uc_hook_add(cpu, &hook, UC_HOOK_INTR, reinterpret_cast<void*>(OnInterrupt), &pc, 1, 0);
  uc_hook_add(cpu, &code, UC_HOOK_CODE, reinterpret_cast<void*>(OnInstruction), &pc, 1, 0);
  run.End = Run::Fault;
  run.FaultText = "ran out of time";
  const uc_err error = uc_emu_start(cpu, Physical(ProgramSegment, DOS_COM_ORIGIN), 0x110000, 10'000'000, 0);
  if (error != UC_ERR_OK) {
    run.End = Run::Fault;
    run.FaultText = std::string(uc_strerror(error)) + " at " + std::to_string(Get(cpu, UC_X86_REG_CS)) + ":" +
                    std::to_string(Get(cpu, UC_X86_REG_IP));
  }
  for (int index = 0; index < 256; ++index) run.VectorsAtEnd[index] = Vector(cpu, index);
  run.BreakCheckingAtEnd = pc.BreakChecking;
  uint16_t headAtEnd, tailAtEnd;
  uc_mem_read(cpu, BiosData(DOS_BIOS_BREAK_FLAG), &run.BiosBreakFlagAtEnd, 1);
  uc_mem_read(cpu, BiosData(DOS_BIOS_KEYBOARD_HEAD), &headAtEnd, 2);
  uc_mem_read(cpu, BiosData(DOS_BIOS_KEYBOARD_TAIL), &tailAtEnd, 2);
  run.KeyboardBufferEmptyAtEnd = headAtEnd == tailAtEnd;
  uc_close(cpu);
  UnmapAllDrives();

  for (unsigned row = 0; row < Rows; ++row) {
    std::string line(reinterpret_cast<const char*>(pc.Screen[row]), Columns);
    line.erase(line.find_last_not_of(' ') + 1);
    run.Lines.push_back(line);
  }
  while (!run.Lines.empty() && run.Lines.back().empty()) run.Lines.pop_back();
  return run;
}

}  // namespace pc
