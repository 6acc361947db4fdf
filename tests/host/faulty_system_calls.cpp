// SPDX-License-Identifier: MIT
// The faulty system calls: each notes itself, with what it touches, in the running plan and does
// what the plan says for a call like it, or the real call.
#include "tests/host/faulty_system_calls.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>

#include <algorithm>

Plan Current;

int Plan::Count(Phase when, CallKind kind) const {
  return static_cast<int>(std::count_if(Calls.begin(), Calls.end(),
                                        [&](const Call& call) { return call.When == when && call.Kind == kind; }));
}

namespace {

// Note the call; the effect planned for it, if any.
const Fault* Planned(CallKind kind, uint64_t offset = 0, uint64_t length = 0) {
  Call call{Current.Now, kind, offset, length, 1};
  for (const Call& made : Current.Calls)
    if (made.When == call.When && made.Kind == kind && made.Offset == offset && made.Length == length)
      ++call.Occurrence;
  Current.Calls.push_back(call);
  for (const Fault& fault : Current.Faults)
    if (fault.Aimed == call) {
      Current.Came.push_back(fault);
      return &fault;
    }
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
    if (Current.BeforeOpenForReadBack) Current.BeforeOpenForReadBack(path);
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
  const Fault* fault = Planned(ReadAt, static_cast<uint64_t>(offset), count);
  if (InterruptedForGood(ReadAt, fault)) return FailWith(EINTR);
  if (Current.EndAt == offset) {
    Current.EndAt = -1;
    return 0;
  }
  if (fault == nullptr) return RealSystemCalls.ReadAt(descriptor, buffer, count, offset);
  const size_t half = count / 2;
  switch (fault->How) {
    case Fail: return FailWith(EIO);
    case Interrupt: return FailWith(EINTR);
    case Zero: return 0;
    case Unfilled: return static_cast<ssize_t>(half);
    case Partial: {
      const ssize_t got = RealSystemCalls.ReadAt(descriptor, buffer, half, offset);
      if (got > 0) Current.EndAt = offset + got;
      return got;
    }
    default: return RealSystemCalls.ReadAt(descriptor, buffer, count, offset);
  }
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
  const Fault* fault = Planned(WriteAt, static_cast<uint64_t>(offset), count);
  Current.LastWrite = Current.Calls.back();
  if (Current.WritesDead) return FailWith(EIO);
  if (InterruptedForGood(WriteAt, fault)) return FailWith(EINTR);
  if (fault == nullptr) return RealSystemCalls.WriteAt(descriptor, buffer, count, offset);
  switch (fault->How) {
    case Zero: return 0;
    case Dropped: return static_cast<ssize_t>(count);
    case FailForGood: Current.WritesDead = true; return FailWith(EIO);
    case Fail: return FailWith(EIO);
    case Interrupt: return FailWith(EINTR);
    case Partial: return RealSystemCalls.WriteAt(descriptor, buffer, count / 2, offset);
    default: return RealSystemCalls.WriteAt(descriptor, buffer, count, offset);
  }
}

int FaultyFlush(int descriptor) {
  NoteGuard();
  const Fault* fault = Planned(Flush, Current.LastWrite.Offset, Current.LastWrite.Length);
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
