// SPDX-License-Identifier: MIT
// The look at every process's descriptors for a block device, begun when the conversation shows
// the drive: on a busy machine it takes far longer than the echo of a key, and by the time a
// person has answered and typed eight digits it is done. Its answer is good for the change only
// while nobody but us has opened the device, any node or image that reaches its bytes, since
// before the look began: fanotify names the process of each open, which inotify cannot, so our
// own opens (the show's, the change's exclusive one) are told from anyone else's.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/fanotify.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <memory>

#include "platform/linux/disk/disk.h"
#include "platform/linux/disk/holder_parts.h"
#include "platform/linux/system_calls.h"

std::atomic<bool> OpenerScanStopped{false};

namespace {

struct EarlyCheck {
  dev_t Device = 0;
  std::string Path;
  int Queue = -1;
  pthread_t Thread;
  bool Running = false;
  // Written by the look's thread before it ends, read after it is joined.
  SameBytes Bytes;
  bool FoundNone = false;
};

// One at a time: the drive the conversation showed last. A plain pointer, so that no destructor
// at the end of the run meets its thread still looking.
EarlyCheck* Current = nullptr;

bool MarkEveryName(EarlyCheck& check) {
  std::vector<std::string> names = {check.Path};
  for (const ReachingDevice& device : check.Bytes.Devices) names.push_back(device.Name);
  for (const auto& [file, name] : check.Bytes.Files) names.push_back(name);
  for (const std::string& name : names)
    if (Sys.MarkOpeners(check.Queue, name.c_str()) != 0 && errno != ENOENT) return false;
  return true;
}

// Whether no other program holds a lock on any image behind the device, asked of each image
// itself (no watch of the change's is on yet to see the open): a byte-range lock of any kind by
// another open file, or a whole-file lock held exclusively. The kernel's table of locks would
// cost a grace period; any image that cannot be asked so leaves the answer to the change.
bool ImagesLockFree(const SameBytes& bytes) {
  for (const auto& [file, name] : bytes.Files) {
    const int descriptor = Sys.Open(name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (descriptor < 0) return false;
    struct stat status;
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    bool free = Sys.Status(descriptor, &status) == 0 && FileIdentity{status.st_dev, status.st_ino} == file &&
                Sys.LockQuery(descriptor, &lock) == 0 && lock.l_type == F_UNLCK;
    // Shared, and given back at once: it waits for nobody, and only an exclusive holder refuses it.
    free = free && Sys.Lock(descriptor, LOCK_SH | LOCK_NB) == 0;
    Sys.Close(descriptor);
    if (!free) return false;
  }
  return true;
}

void* Look(void* argument) {
  EarlyCheck& check = *static_cast<EarlyCheck*>(argument);
  check.Bytes = SameBytesAs(check.Device, LoopBackings());
  if (!MarkEveryName(check)) return nullptr;
  bool seeing = true;
  const std::optional<Opener> opener = FindLastingOpener(check.Bytes, seeing);
  check.FoundNone = !opener && seeing && !OpenerScanStopped.load() && ImagesLockFree(check.Bytes);
  return nullptr;
}

void Join(EarlyCheck& check) {
  if (!check.Running) return;
  pthread_join(check.Thread, nullptr);
  check.Running = false;
}

// Whether every open of the marked names since they were marked was our own.
bool OnlyOurOpens(int queue) {
  alignas(struct fanotify_event_metadata) char buffer[4096];
  const pid_t self = getpid();
  for (ssize_t got; (got = Sys.Read(queue, buffer, sizeof buffer)) > 0;) {
    const auto* event = reinterpret_cast<const struct fanotify_event_metadata*>(buffer);
    for (; FAN_EVENT_OK(event, got); event = FAN_EVENT_NEXT(event, got))
      if ((event->mask & FAN_Q_OVERFLOW) != 0 || event->pid != self) return false;
  }
  return errno == EAGAIN;
}

}  // namespace

void BeginEarlyCheck(dev_t device, const std::string& path) {
  if (Current != nullptr && Current->Device == device && Current->Path == path) return;
  CancelEarlyCheck();
  const int queue = Sys.OpenerQueue();
  if (queue < 0) return;  // not root, or a kernel without it: the change looks for itself
  Current = new EarlyCheck;
  Current->Device = device;
  Current->Path = path;
  Current->Queue = queue;
  // The look takes no signal: they are the conversation's.
  sigset_t every, before;
  sigfillset(&every);
  pthread_sigmask(SIG_SETMASK, &every, &before);
  Current->Running = pthread_create(&Current->Thread, nullptr, Look, Current) == 0;
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

bool EarlyCheckFoundNone(dev_t device, const SameBytes& bytes) {
  if (Current == nullptr) return false;
  if (Current->Device != device) {
    CancelEarlyCheck();
    return false;
  }
  if (Current->Queue < 0) return false;
  Join(*Current);
  const bool good = Current->FoundNone && OnlyOurOpens(Current->Queue);
  // Used once: a later change of the same drive looks for itself.
  Sys.Close(Current->Queue);
  Current->Queue = -1;
  return good && Within(bytes, Current->Bytes);
}

void AwaitEarlyCheck() {
  if (Current != nullptr) Join(*Current);
}

void CancelEarlyCheck() {
  if (Current == nullptr) return;
  OpenerScanStopped = true;
  Join(*Current);
  OpenerScanStopped = false;
  if (Current->Queue >= 0) Sys.Close(Current->Queue);
  delete Current;
  Current = nullptr;
}
