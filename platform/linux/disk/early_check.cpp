// SPDX-License-Identifier: MIT
// The look at every process's descriptors for a block device, begun when the conversation shows
// the drive: on a busy machine it takes far longer than the echo of a key, and by the time a
// person has answered and typed eight digits it is done. Its answer is good for the change only
// while nobody but us has opened the device, any node or image that reaches its bytes, since
// before the look began: its watch on opens tells our own (the show's, the change's exclusive
// one, the look's at an image's locks) from anyone else's, which only root may have.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "platform/linux/disk/disk.h"
#include "platform/linux/disk/holder_parts.h"
#include "platform/linux/system_calls.h"

std::atomic<bool> OpenerScanStopped{false};

namespace {

struct EarlyCheck {
  dev_t Device = 0;
  std::string Path;
  std::unique_ptr<OpenWatch> Opens = std::make_unique<OpenWatch>(true);
  // Made by the conversation's thread while the look lists what it must watch.
  ScanCrew* Crew = NewScanCrew();
  bool Answered = false;
  pthread_t Thread;
  bool Running = false;
  // Written by the look's thread before it says it is done, read after.
  BytesListing Listing;
  bool FoundNone = false;
  // Said before the thread ends: its end costs the change a wait of its own.
  std::mutex DoneLock;
  std::condition_variable DoneSaid;
  bool Done = false;
};

// One at a time: the drive the conversation showed last. A plain pointer, so that no destructor
// at the end of the run meets its thread still looking.
EarlyCheck* Current = nullptr;

bool MarkEveryName(EarlyCheck& check) {
  for (const std::string& name : NamesReaching(check.Path, check.Listing.Bytes))
    if (!check.Opens->Add(name)) return false;
  return true;
}

void LookAtEveryProcess(EarlyCheck& check) {
  check.Listing = ListSameBytes(check.Device);
  if (!MarkEveryName(check)) return;
  bool seeing = true;
  const std::optional<Opener> opener = FindLastingOpener(check.Listing.Bytes, seeing);
  check.FoundNone = !opener && seeing && !OpenerScanStopped.load() && ImagesLockFree(check.Listing.Bytes);
}

void* Look(void* argument) {
  EarlyCheck& check = *static_cast<EarlyCheck*>(argument);
  LookWithCrew(check.Crew);
  LookAtEveryProcess(check);
  DismissScanCrew(*check.Crew);
  const std::lock_guard<std::mutex> done(check.DoneLock);
  check.Done = true;
  check.DoneSaid.notify_all();
  return nullptr;
}

void WaitUntilDone(EarlyCheck& check) {
  if (!check.Running) return;
  std::unique_lock<std::mutex> done(check.DoneLock);
  check.DoneSaid.wait(done, [&] { return check.Done; });
}

void Join(EarlyCheck& check) {
  if (!check.Running) return;
  pthread_join(check.Thread, nullptr);
  check.Running = false;
}

}  // namespace

void BeginEarlyCheck(dev_t device, const std::string& path) {
  if (Current != nullptr && Current->Device == device && Current->Path == path) return;
  CancelEarlyCheck();
  // Only root may tell who opens a device: otherwise the change looks for itself.
  if (geteuid() != 0) return;
  Current = new EarlyCheck;
  Current->Device = device;
  Current->Path = path;
  // The look takes no signal: they are the conversation's.
  sigset_t every, before;
  sigfillset(&every);
  pthread_sigmask(SIG_SETMASK, &every, &before);
  Current->Running = pthread_create(&Current->Thread, nullptr, Look, Current) == 0;
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  // The fork and the threads cost the look more than its listings: they are made here, beside it.
  StartWatchKeeper();
  if (Current->Running) GatherScanCrew(*Current->Crew);
}

std::unique_ptr<OpenWatch> EarlyWatch(dev_t device, BytesListing& watched) {
  if (Current == nullptr) return nullptr;
  if (Current->Device != device) {
    CancelEarlyCheck();
    return nullptr;
  }
  WaitUntilDone(*Current);
  if (Current->Answered || !Current->FoundNone || !Current->Opens) return nullptr;
  Current->Opens->WatchAnyHow();
  watched = Current->Listing;
  return std::move(Current->Opens);
}

bool EarlyCheckFoundNone(dev_t device, const SameBytes& bytes, OpenWatch& opens) {
  if (Current == nullptr || Current->Device != device || Current->Answered) return false;
  // Used once: a later change of the same drive looks for itself.
  Current->Answered = true;
  return Current->FoundNone && !opens.Opened() && Within(bytes, Current->Listing.Bytes);
}

void CancelEarlyCheck() {
  if (Current == nullptr) return;
  OpenerScanStopped = true;
  Join(*Current);
  OpenerScanStopped = false;
  EndScanCrew(Current->Crew);
  delete Current;
  Current = nullptr;
}
