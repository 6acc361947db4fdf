// SPDX-License-Identifier: MIT
// The BIOS and DOS services of the PC model: an 80x25 teletype screen, a scripted keyboard that
// raises Ctrl-Break through INT 1Bh as the BIOS does, and the DOS functions the program uses,
// whose media-ID requests go to real images through the Linux back end's disk code.
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <memory>

#include "platform/linux/disk/disk.h"
#include "tests/dos/pc_machine.h"
#include "volumeserial/volumeserial.h"

// The Linux disk code asks the console whether a break is waiting before it begins a change;
// in the model a break is the program's own business, raised inside the emulated PC.
bool DeviceBreakPending() { return false; }

namespace pc {
namespace {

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

// Boot code where the serial, label and type would be, as a disk formatted before DOS 4.0 has it:
// the bytes of the boot sector from 25h on, and so of the media-ID record a kernel fills from them.
const uint8_t BootCode[25] = {0x00, 0x00, 0xFA, 0x33, 0xC0, 0x8E, 0xD0, 0xBC, 0x00, 0x7C, 0x16, 0x07, 0xBB,
                              0x78, 0x00, 0x36, 0xC5, 0x37, 0x1E, 0x56, 0x16, 0x53, 0xBF, 0x3E, 0x7C};

// Sector 0 of the volume on the drive (1 is A:, 0 the default), from its image; false when no
// drive has that letter or the image holds no volume.
bool ReadBootSector(const Pc& pc, uint8_t drive, uint8_t sector[512], bool& fat32) {
  const char letter = drive == 0 ? pc.Setup->Default : static_cast<char>('A' + drive - 1);
  for (const auto& [name, path] : pc.Setup->Drives) {
    if (name != letter) continue;
    const int descriptor = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) return false;
    auto location = std::make_unique<VolumeLocation>();
    DescriptorDisk disk(descriptor);
    const bool found = !disk.Examine() && !LocateVolume(disk, 0, *location);
    close(descriptor);
    if (!found) return false;
    memcpy(sector, location->Sector, 512);
    fat32 = location->Boot.Fat32;
    if (pc.Setup->NoExtendedBootRecord) memcpy(sector + 0x25, BootCode, sizeof BootCode);
    return true;
  }
  return false;
}

// A packet of the disk-read form: sector (32 bits), count, buffer (offset, segment); only sector
// 0, one of it, is served. Read, Refused, or Stopped for a request no test expects.
enum class ReadAnswer { Read, Refused, Stopped };
ReadAnswer ServeReadPacket(Pc& pc, uint16_t ds, uint16_t bx, uint8_t drive, bool fat32Allowed) {
  uint8_t packet[10];
  uc_mem_read(pc.Cpu, Physical(ds, bx), packet, sizeof packet);
  if (Little32(packet) != 0 || Little16(packet + 4) != 1) {
    Stop(pc, Run::Fault, "a sector read beyond the boot sector");
    return ReadAnswer::Stopped;
  }
  uint8_t sector[512];
  bool fat32 = false;
  if (!ReadBootSector(pc, drive, sector, fat32) || (fat32 && !fat32Allowed)) return ReadAnswer::Refused;
  if (!pc.Setup->SectorReadsNothing)
    uc_mem_write(pc.Cpu, Physical(Little16(packet + 8), Little16(packet + 6)), sector, sizeof sector);
  return ReadAnswer::Read;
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
  uc_mem_read(cpu, address, call.RecordHandedOver.data(), call.RecordHandedOver.size());
  if (pc.Setup->DosBox074) {
    if (call.Ax != 0x440D) return Stop(pc, Run::Fault, "DOSBox: Exit to error: DOS:Illegal Get Serial Number call 1");
    MediaIdRecord madeUp = {0,
                            {0x34, 0x12, 0, 0},
                            {'N', 'O', ' ', 'N', 'A', 'M', 'E', ' ', ' ', ' ', ' '},
                            {'F', 'A', 'T', '1', '6', ' ', ' ', ' '}};
    uc_mem_write(cpu, address, &madeUp, sizeof madeUp);
    uc_mem_read(cpu, address, call.Record.data(), call.Record.size());
    call.CarrySet = false;
    return SetCarry(cpu, false);
  }
  if (pc.Setup->NoExtendedBootRecord) {
    if (call.Ax == 0x440D) uc_mem_write(cpu, address, BootCode, sizeof BootCode);
    if (call.Ax != 0x440D) pc.Result->BootCodeOverwritten = true;
    uc_mem_read(cpu, address, call.Record.data(), call.Record.size());
    call.CarrySet = false;
    return SetCarry(cpu, false);
  }
  bool done;
  if (call.Ax == 0x440D && call.Cx != 0x0846) {
    done = call.Cx == 0x0866 && GetMediaId(drive, record);
    if (done) uc_mem_write(cpu, address, &record, sizeof record);
  } else {
    uc_mem_read(cpu, address, &record, sizeof record);
    uint32_t handed;
    memcpy(&handed, record.SerialNumber, 4);
    const auto instead = pc.Setup->StoredInstead.find(handed);
    if (instead != pc.Setup->StoredInstead.end()) memcpy(record.SerialNumber, &instead->second, 4);
    done = pc.Setup->SetWritesNothing || SetDiskSerial(drive, record);
  }
  uc_mem_read(cpu, address, call.Record.data(), call.Record.size());
  call.CarrySet = !done;
  SetCarry(cpu, !done);
  if (!done) Set(cpu, UC_X86_REG_AX, 0x0015);
}

}  // namespace

void VideoService(Pc& pc, uint16_t ax, uint16_t bx, uint16_t cx, uint16_t dx) {
  const uint8_t function = ax >> 8;
  // The screen modelled is the page on display: a call naming another one would be lost on it.
  if ((function == 0x0E || function == 0x0A || function == 0x02 || function == 0x03) &&
      (bx >> 8) != pc.Setup->DisplayPage)
    return Stop(pc, Run::Fault,
                "INT 10h AH=" + std::to_string(function) + " names page " + std::to_string(bx >> 8) +
                    ", not the page on display");
  const uint8_t mode = pc.Setup->VideoMode;
  if (mode > 3 && mode != 7) {
    if ((function == 0x0E || function == 0x0A) && (bx & 0x03) == 0)
      return Stop(pc, Run::Fault, "INT 10h AH=" + std::to_string(function) + " draws in colour 0, the background");
    if (function == 0x06 && (bx >> 8) != 0)
      return Stop(pc, Run::Fault, "INT 10h AH=06h clears to pixels " + std::to_string(bx >> 8) + ", not black");
  }
  switch (function) {
    case 0x0E: Teletype(pc, ax & 0xFF); return;
    case 0x02:
      if ((dx >> 8) >= Rows || (dx & 0xFF) >= Columns) return Stop(pc, Run::Fault, "cursor set off the screen");
      pc.Result->CursorRow = dx >> 8;
      pc.Result->CursorColumn = dx & 0xFF;
      return;
    case 0x03:
      Set(pc.Cpu, UC_X86_REG_DX, pc.Result->CursorRow << 8 | pc.Result->CursorColumn);
      Set(pc.Cpu, UC_X86_REG_CX, 0x0607);
      return;
    case 0x0A:
      // The character in the cell at the cursor, CX times along the row; the cursor stays.
      for (unsigned count = 0; count < cx && pc.Result->CursorColumn + count < Columns; ++count)
        pc.Screen[pc.Result->CursorRow][pc.Result->CursorColumn + count] = ax & 0xFF;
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
  const bool peek = ax >> 8 == 0x01;
  if (ax >> 8 != 0x00 && !peek) return Stop(pc, Run::Fault, "INT 16h function " + std::to_string(ax >> 8));
  // A scripted Ctrl-Break is pressed when the program waits for a key, not before: a look
  // into the buffer finds nothing yet.
  if (peek && (pc.Keys.empty() || pc.Keys.front().CtrlBreak)) return SetZero(pc.Cpu, true);
  if (pc.Keys.empty()) return Stop(pc, Run::WaitingForKey);
  if (pc.Keys.front().CtrlBreak) {
    // The BIOS keyboard interrupt sets its break flag, calls INT 1Bh and leaves 0000h in the
    // buffer; the INT 16h the program was in then runs again and finds it.
    pc.Keys.front() = {0, false};
    uint8_t flag;
    uc_mem_read(pc.Cpu, BiosData(DOS_BIOS_BREAK_FLAG), &flag, 1);
    flag |= DOS_BIOS_BREAK_BIT;
    uc_mem_write(pc.Cpu, BiosData(DOS_BIOS_BREAK_FLAG), &flag, 1);
    return CallHandler(pc.Cpu, Vector(pc.Cpu, 0x1B), Get(pc.Cpu, UC_X86_REG_CS), ip - 2,
                       Get(pc.Cpu, UC_X86_REG_EFLAGS));
  }
  Set(pc.Cpu, UC_X86_REG_AX, pc.Keys.front().Code);
  if (peek) return SetZero(pc.Cpu, false);
  pc.Keys.pop_front();
  ++pc.Result->KeysRead;
}

void AbsoluteRead(Pc& pc, Call& call) {
  uc_engine* cpu = pc.Cpu;
  // The old form (CX sectors from DX) reaches only 32 MiB; the program uses the packet form.
  if (call.Cx != 0xFFFF) return Stop(pc, Run::Fault, "INT 25h without a packet");
  // As MS-DOS 7.1 and FreeDOS do, a FAT32 drive is refused here: it takes AX=7305h.
  const ReadAnswer answer = ServeReadPacket(pc, call.Ds, call.Bx, static_cast<uint8_t>((call.Ax & 0xFF) + 1), false);
  if (answer == ReadAnswer::Stopped) return;
  const bool done = answer == ReadAnswer::Read;
  call.CarrySet = !done;
  Set(cpu, UC_X86_REG_AX, done ? 0 : 0x0207);
  // INT 25h returns with the flags it was called with still on the stack, the result in FLAGS.
  const uint16_t flags = Get(cpu, UC_X86_REG_EFLAGS), sp = Get(cpu, UC_X86_REG_SP) - 2;
  uc_mem_write(cpu, Physical(Get(cpu, UC_X86_REG_SS), sp), &flags, 2);
  Set(cpu, UC_X86_REG_SP, sp);
  SetCarry(cpu, !done);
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
    case 0x19: Set(cpu, UC_X86_REG_AX, (call.Ax & 0xFF00) | (pc.Setup->Default - 'A')); return;
    case 0x52:
      Set(cpu, UC_X86_REG_ES, ListOfListsSegment);
      Set(cpu, UC_X86_REG_BX, 0);
      return;
    case 0x73: {
      // FAT32's sector read and write: CX FFFFh, SI 0 to read, DL the drive (0 the default).
      if (number != 0x05) break;
      if (call.Cx != 0xFFFF || (Get(cpu, UC_X86_REG_SI) & 1) != 0) return Stop(pc, Run::Fault, "AX=7305h not a read");
      const ReadAnswer answer = ServeReadPacket(pc, call.Ds, call.Bx, call.Dx & 0xFF, true);
      if (answer == ReadAnswer::Stopped) return;
      const bool done = answer == ReadAnswer::Read;
      call.CarrySet = !done;
      if (!done) Set(cpu, UC_X86_REG_AX, 0x000F);
      return SetCarry(cpu, !done);
    }
    case 0x4C: pc.Result->ExitCode = number; return Stop(pc, Run::Exited);
    case 0x09: {
      // The text at DS:DX up to its "$", as the teletype writes it.
      for (uint16_t offset = call.Dx;; ++offset) {
        uint8_t byte;
        uc_mem_read(cpu, Physical(call.Ds, offset), &byte, 1);
        if (byte == '$') return;
        Teletype(pc, byte);
      }
    }
  }
  Stop(pc, Run::Fault, "INT 21h AX=" + std::to_string(call.Ax));
}

}  // namespace pc
