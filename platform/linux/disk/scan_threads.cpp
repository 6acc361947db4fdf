// SPDX-License-Identifier: MIT
// The look at every process's descriptors, spread over the machine's cores: on a busy machine it
// is most of a change's time, and each process is asked apart from the others. Signals belong to
// the main thread alone (Ctrl-C, the ending signals held during a change, the keyboard's wait),
// so every thread made here blocks them all, and all have ended before the call returns, long
// before the next write.
#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include "platform/linux/disk/disk.h"

namespace {

// At most this many, whatever the machine: the rest of its cores are left to its other programs.
constexpr unsigned MostScanThreads = 8;
// Fewer processes than this for each thread are looked at sooner than a thread is made.
constexpr size_t ProcessesPerThread = 32;

struct Share {
  const std::function<void(unsigned)>* Work;
  unsigned Thread;
};

void* RunShare(void* share) {
  const Share& mine = *static_cast<const Share*>(share);
  (*mine.Work)(mine.Thread);
  return nullptr;
}

}  // namespace

unsigned ScanThreads(size_t processes) {
  cpu_set_t cores;
  unsigned usable = 1;
  if (sched_getaffinity(0, sizeof cores, &cores) == 0 && CPU_COUNT(&cores) > 0)
    usable = static_cast<unsigned>(CPU_COUNT(&cores));
  size_t threads = processes / ProcessesPerThread;
  if (threads > usable) threads = usable;
  if (threads > MostScanThreads) threads = MostScanThreads;
  return threads < 1 ? 1 : static_cast<unsigned>(threads);
}

void OnThreads(unsigned threads, const std::function<void(unsigned)>& work) {
  if (threads > MostScanThreads) threads = MostScanThreads;
  Share shares[MostScanThreads];
  pthread_t made[MostScanThreads];
  bool running[MostScanThreads] = {};
  sigset_t every, before;
  sigfillset(&every);
  // A thread starts with the signal mask of the one that made it; the calling thread's own is put
  // back at once, and a signal that came meanwhile waits only until then.
  pthread_sigmask(SIG_SETMASK, &every, &before);
  for (unsigned thread = 1; thread < threads; ++thread) {
    shares[thread] = Share{&work, thread};
    running[thread] = pthread_create(&made[thread], nullptr, RunShare, &shares[thread]) == 0;
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  work(0);
  for (unsigned thread = 1; thread < threads; ++thread) {
    if (running[thread]) {
      pthread_join(made[thread], nullptr);
    } else {
      work(thread);
    }
  }
}
