// The PC model behind the VOLSER.COM tests. Unicorn hands every INT instruction to one hook
// instead of going through the interrupt table, so the BIOS and DOS services are answered
// here; the table matters only where a real PC would call the program's own handlers
// (Ctrl-Break, critical errors), and there the model calls them as the hardware would.
#include "tests/dos/pc_model.h"

#include <string.h>
#include <unicorn/unicorn.h>

#include <deque>
#include <fstream>
#include <iterator>

#include "platform/host/host_platform.h"
#include "volumeserial/volumeserial.h"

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

namespace {

constexpr uint16_t ProgramSegment = 0x1000;
constexpr uint16_t RomSegment = 0xF000;
constexpr uint16_t RomIret = 0xFF53;         // where a PC BIOS keeps its dummy handler
constexpr uint16_t CriticalReturn = 0xFF00;  // INT F0h: the model's way back from INT 24h
constexpr unsigned Columns = 80, Rows = 25;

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
};

uint64_t Get(uc_engine* cpu, int reg) {
  uint64_t value = 0;
  uc_reg_read(cpu, reg, &value);
  return value;
}
void Set(uc_engine* cpu, int reg, uint64_t value) { uc_reg_write(cpu, reg, &value); }

uint32_t Physical(uint16_t segment, uint16_t offset) { return (uint32_t{segment} << 4) + offset; }

uint32_t Vector(uc_engine* cpu, unsigned number) {
  uint16_t words[2];
  uc_mem_read(cpu, number * 4, words, 4);
  return uint32_t{words[1]} << 16 | words[0];
}

void Stop(Pc& pc, decltype(Run::End) end, const std::string& text = "") {
  pc.Result->End = end;
  pc.Result->FaultText = text;
  uc_emu_stop(pc.Cpu);
}

void SetCarry(uc_engine* cpu, bool carry) {
  const uint64_t flags = Get(cpu, UC_X86_REG_EFLAGS);
  Set(cpu, UC_X86_REG_EFLAGS, carry ? flags | 1 : flags & ~uint64_t{1});
}

// Enter a handler of the program's as an interrupt would: flags and return address on its stack.
void CallHandler(uc_engine* cpu, uint32_t handler, uint16_t returnCs, uint16_t returnIp, uint16_t flags) {
  const uint16_t ss = Get(cpu, UC_X86_REG_SS), sp = Get(cpu, UC_X86_REG_SP) - 6;
  const uint16_t frame[3] = {returnIp, returnCs, flags};
  uc_mem_write(cpu, Physical(ss, sp), frame, sizeof frame);
  Set(cpu, UC_X86_REG_SP, sp);
  Set(cpu, UC_X86_REG_EFLAGS, flags & ~0x0300u);  // IF and TF off, as INT leaves them
  Set(cpu, UC_X86_REG_CS, handler >> 16);
  Set(cpu, UC_X86_REG_IP, handler & 0xFFFF);
}

void ScrollUp(Pc& pc) {
  memmove(pc.Screen[0], pc.Screen[1], (Rows - 1) * Columns);
  memset(pc.Screen[Rows - 1], ' ', Columns);
}

void Teletype(Pc& pc, uint8_t byte) {
  Run& run = *pc.Result;
  switch (byte) {
    case 7: return;
    case 8:
      if (run.CursorColumn > 0) --run.CursorColumn;
      return;
    case 13: run.CursorColumn = 0; return;
    case 10: break;
    default:
      pc.Screen[run.CursorRow][run.CursorColumn] = byte;
      if (++run.CursorColumn < Columns) return;
      run.CursorColumn = 0;
  }
  if (++run.CursorRow == Rows) {
    ScrollUp(pc);
    run.CursorRow = Rows - 1;
  }
}

void VideoService(Pc& pc, uint16_t ax, uint16_t cx, uint16_t dx) {
  switch (ax >> 8) {
    case 0x0E: Teletype(pc, ax & 0xFF); return;
    case 0x02:
      pc.Result->CursorRow = dx >> 8;
      pc.Result->CursorColumn = dx & 0xFF;
      return;
    case 0x06:
      // Only the blanking form (AL = 0) is modelled; it must name the whole 80x25 screen to
      // leave none of what was there before.
      if ((ax & 0xFF) != 0) return Stop(pc, Run::Fault, "INT 10h AH=06h with a scroll count");
      for (unsigned row = cx >> 8; row <= (dx >> 8) && row < Rows; ++row)
        for (unsigned column = cx & 0xFF; column <= (dx & 0xFF) && column < Columns; ++column)
          pc.Screen[row][column] = ' ';
      return;
  }
  Stop(pc, Run::Fault, "INT 10h function " + std::to_string(ax >> 8));
}

void KeyboardService(Pc& pc, uint16_t ax, uint16_t ip) {
  if (ax >> 8 != 0x00) return Stop(pc, Run::Fault, "INT 16h function " + std::to_string(ax >> 8));
  if (pc.Keys.empty()) return Stop(pc, Run::WaitingForKey);
  if (pc.Keys.front().CtrlBreak) {
    // The BIOS keyboard interrupt calls INT 1Bh and leaves 0000h in the buffer; the INT 16h
    // the program was in then runs again and finds it.
    pc.Keys.front() = {0, false};
    return CallHandler(pc.Cpu, Vector(pc.Cpu, 0x1B), Get(pc.Cpu, UC_X86_REG_CS), ip - 2,
                       Get(pc.Cpu, UC_X86_REG_EFLAGS));
  }
  Set(pc.Cpu, UC_X86_REG_AX, pc.Keys.front().Code);
  pc.Keys.pop_front();
  ++pc.Result->KeysRead;
}

void MediaIdService(Pc& pc, Call& call) {
  uc_engine* cpu = pc.Cpu;
  const uint8_t drive = call.Bx & 0xFF;
  const uint32_t address = Physical(call.Ds, call.Dx);
  MediaIdRecord record;
  if (pc.Setup->CriticalErrorDrives.count(drive)) {
    // Drive not ready: DOS asks the critical-error handler what to do (AL = drive, 0-based).
    pc.CallerCs = Get(cpu, UC_X86_REG_CS);
    pc.CallerIp = Get(cpu, UC_X86_REG_IP);
    pc.CallerFlags = Get(cpu, UC_X86_REG_EFLAGS);
    pc.PendingCall = pc.Result->Calls.size() - 1;
    Set(cpu, UC_X86_REG_AX, (call.Ax == 0x440D ? 0x0000 : 0x0100) | (drive ? drive - 1 : pc.Setup->Default - 'A'));
    Set(cpu, UC_X86_REG_DI, 0x0002);
    return CallHandler(cpu, Vector(cpu, 0x24), RomSegment, CriticalReturn, pc.CallerFlags);
  }
  bool done;
  if (call.Ax == 0x440D) {
    done = call.Cx == 0x0866 && GetMediaId(drive, record);
    if (done) uc_mem_write(cpu, address, &record, sizeof record);
  } else {
    uc_mem_read(cpu, address, &record, sizeof record);
    done = pc.Setup->SetWritesNothing || SetDiskSerial(drive, record);
  }
  uc_mem_read(cpu, address, call.Record.data(), call.Record.size());
  call.CarrySet = !done;
  SetCarry(cpu, !done);
  if (!done) Set(cpu, UC_X86_REG_AX, 0x0015);
}

void DosService(Pc& pc, Call& call) {
  uc_engine* cpu = pc.Cpu;
  const uint8_t function = call.Ax >> 8, number = call.Ax & 0xFF;
  switch (function) {
    case 0x25: {
      const uint16_t words[2] = {call.Dx, call.Ds};
      uc_mem_write(cpu, number * 4, words, 4);
      return;
    }
    case 0x35: {
      const uint32_t vector = Vector(cpu, number);
      Set(cpu, UC_X86_REG_BX, vector & 0xFFFF);
      Set(cpu, UC_X86_REG_ES, vector >> 16);
      return;
    }
    case 0x33:
      if (number == 0) Set(cpu, UC_X86_REG_DX, (call.Dx & 0xFF00) | pc.BreakChecking);
      if (number == 1) pc.BreakChecking = (call.Dx & 0xFF) != 0;
      if (number > 1) break;
      return;
    case 0x44:
      if (number == 0x0D) return MediaIdService(pc, call);
      break;
    case 0x69:
      if (number == 0x01) return MediaIdService(pc, call);
      break;
    case 0x4C: pc.Result->ExitCode = number; return Stop(pc, Run::Exited);
  }
  Stop(pc, Run::Fault, "INT 21h AX=" + std::to_string(call.Ax));
}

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
  switch (number) {
    case 0x10: return VideoService(pc, call.Ax, call.Cx, call.Dx);
    case 0x16: return KeyboardService(pc, call.Ax, ip);
    case 0x21: return DosService(pc, pc.Result->Calls.back());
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

}  // namespace

Run RunProgram(const std::string& comFile, const Machine& machine) {
  Run run{};
  std::ifstream file(comFile, std::ios::binary);
  const std::vector<uint8_t> program{std::istreambuf_iterator<char>(file), {}};
  if (program.empty() || program.size() > 0xFF00) {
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
  const uint16_t columns = Columns;
  const uint8_t lastRow = Rows - 1;
  uc_mem_write(cpu, 0x44A, &columns, 2);
  uc_mem_write(cpu, 0x484, &lastRow, 1);
  // Our segment: stale bytes everywhere (so unzeroed data shows), the PSP, the program, and a
  // zero word on the stack so that a plain return reaches the INT 20h at PSP:0000.
  const std::vector<uint8_t> stale(0x10000, 0xA5);
  uc_mem_write(cpu, Physical(ProgramSegment, 0), stale.data(), stale.size());
  const uint8_t psp[] = {0xCD, 0x20, 0x00, 0xA0};
  const uint8_t tail[] = {0x00, 0x0D};
  uc_mem_write(cpu, Physical(ProgramSegment, 0), psp, sizeof psp);
  uc_mem_write(cpu, Physical(ProgramSegment, 0x80), tail, sizeof tail);
  uc_mem_write(cpu, Physical(ProgramSegment, 0x100), program.data(), program.size());
  const uint16_t zero = 0;
  uc_mem_write(cpu, Physical(ProgramSegment, 0xFFFE), &zero, 2);
  for (int segment : {UC_X86_REG_CS, UC_X86_REG_DS, UC_X86_REG_ES, UC_X86_REG_SS}) Set(cpu, segment, ProgramSegment);
  // Real mode keeps whatever the high half of ESP held; the program must not rely on it.
  Set(cpu, UC_X86_REG_ESP, 0x5A5AFFFE);
  for (int index = 0; index < 256; ++index) run.VectorsAtStart[index] = Vector(cpu, index);

  uc_hook hook;
  uc_hook_add(cpu, &hook, UC_HOOK_INTR, reinterpret_cast<void*>(OnInterrupt), &pc, 1, 0);
  run.End = Run::Fault;
  run.FaultText = "ran out of time";
  const uc_err error = uc_emu_start(cpu, Physical(ProgramSegment, 0x100), 0x110000, 10'000'000, 0);
  if (error != UC_ERR_OK) {
    run.End = Run::Fault;
    run.FaultText = std::string(uc_strerror(error)) + " at " + std::to_string(Get(cpu, UC_X86_REG_CS)) + ":" +
                    std::to_string(Get(cpu, UC_X86_REG_IP));
  }
  for (int index = 0; index < 256; ++index) run.VectorsAtEnd[index] = Vector(cpu, index);
  run.BreakCheckingAtEnd = pc.BreakChecking;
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
