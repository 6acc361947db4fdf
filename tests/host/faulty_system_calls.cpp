// SPDX-License-Identifier: MIT
// The faulty system calls: each counts itself in the running plan's phase and does what the plan
// says for that occurrence, or the real call.
#include "tests/host/faulty_system_calls.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>

Plan Current;

namespace {

// The effect planned for this call, if any; counts the call.
const Fault* Planned(CallKind call) {
  const int occurrence = ++Current.Seen[Current.Now][call];
  for (const Fault& fault : Current.Faults)
    if (fault.When == Current.Now && fault.Call == call && fault.Occurrence == occurrence) return &fault;
  return nullptr;
}

int FailWith(int error) {
  errno = error;
  return -1;
}

int FaultyOpen(const char* path, int flags) {
  // The set request is the one that opens for writing; the next open after it reads back.
  if ((flags & O_ACCMODE) == O_RDWR) {
    Current.Now = Setting;
    if (Current.BeforeOpenForChange) Current.BeforeOpenForChange(path);
  } else if (Current.Now == Setting) {
    Current.Now = ReadingBack;
  }
  const Fault* fault = Planned(Open);
  if (fault) return FailWith(fault->How == Interrupt ? EINTR : EACCES);
  return RealSystemCalls.Open(path, flags);
}

// Whether the call is interrupted from now on, the fault starting it included.
bool InterruptedForGood(CallKind call, const Fault* fault) {
  if (fault && fault->How == InterruptForGood) Current.Interrupted[call] = true;
  return Current.Interrupted[call];
}

ssize_t FaultyReadAt(int descriptor, void* buffer, size_t count, off_t offset) {
  const Fault* fault = Planned(ReadAt);
  if (InterruptedForGood(ReadAt, fault)) return FailWith(EINTR);
  if (fault && fault->How == Unfilled) return static_cast<ssize_t>(count > 100 ? 100 : count);
  if (fault && fault->How == Fail) return FailWith(EIO);
  if (fault && fault->How == Interrupt) return FailWith(EINTR);
  if (fault && fault->How == Short) count = count > 3 ? 3 : count;
  return RealSystemCalls.ReadAt(descriptor, buffer, count, offset);
}

// A signal that ends the program between the two copies' writes would leave them apart.
void NoteGuard() {
  sigset_t blocked;
  sigprocmask(SIG_BLOCK, nullptr, &blocked);
  for (const int signalNumber : {SIGTERM, SIGHUP, SIGQUIT})
    if (!sigismember(&blocked, signalNumber)) Current.UnguardedWrite = true;
}

ssize_t FaultyWriteAt(int descriptor, const void* buffer, size_t count, off_t offset) {
  NoteGuard();
  const Fault* fault = Planned(WriteAt);
  if (Current.WritesDead) return FailWith(EIO);
  if (InterruptedForGood(WriteAt, fault)) return FailWith(EINTR);
  if (fault && fault->How == Nothing) return 0;
  if (fault && fault->How == Dropped) return static_cast<ssize_t>(count);
  if (fault && (fault->How == Fail || fault->How == FailForGood)) {
    Current.WritesDead = fault->How == FailForGood;
    return FailWith(EIO);
  }
  if (fault && fault->How == Interrupt) return FailWith(EINTR);
  if (fault && fault->How == Short) count = count > 2 ? 2 : count;
  return RealSystemCalls.WriteAt(descriptor, buffer, count, offset);
}

int FaultyFlush(int descriptor) {
  NoteGuard();
  const Fault* fault = Planned(Flush);
  if (fault) return FailWith(fault->How == Interrupt ? EINTR : EIO);
  return RealSystemCalls.Flush(descriptor);
}

int FaultyLock(int descriptor, int operation) {
  const Fault* fault = Planned(Lock);
  if (fault) return FailWith(fault->How == Interrupt ? EINTR : ENOLCK);
  return RealSystemCalls.Lock(descriptor, operation);
}

}  // namespace

void InstallFaultySystemCalls() {
  Sys.Open = FaultyOpen;
  Sys.ReadAt = FaultyReadAt;
  Sys.WriteAt = FaultyWriteAt;
  Sys.Flush = FaultyFlush;
  Sys.Lock = FaultyLock;
}

void RemoveFaultySystemCalls() { Sys = RealSystemCalls; }
