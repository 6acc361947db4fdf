// SPDX-License-Identifier: MIT
// The look at every process's descriptors, spread over the machine's cores: on a busy machine it
// is most of a change's time, and each process is asked apart from the others. Signals belong to
// the main thread alone (Ctrl-C, the ending signals held during a change, the keyboard's wait),
// so every thread made here blocks them all, and the work given them is over before the call
// returns, long before the next write. A thread takes a while to make and longer to begin, as
// long as a look at dozens of processes: a crew can be made ahead, waiting for the work.
#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <condition_variable>
#include <mutex>
#include <vector>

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

// As many as the cores we may run on, and no more than MostScanThreads.
unsigned MostThreadsHere() {
  cpu_set_t cores;
  unsigned usable = 1;
  if (sched_getaffinity(0, sizeof cores, &cores) == 0 && CPU_COUNT(&cores) > 0)
    usable = static_cast<unsigned>(CPU_COUNT(&cores));
  return usable < MostScanThreads ? usable : MostScanThreads;
}

// The crew of the thread that looks, where it has one.
thread_local ScanCrew* Crew = nullptr;

}  // namespace

struct ScanCrew {
  std::mutex Lock;
  std::condition_variable Posted, Finished;
  // The work given out last; while Open, a member that comes late may still take a share.
  const std::function<void(unsigned)>* Work = nullptr;
  unsigned Given = 0;
  bool Open = false;
  unsigned Wanted = 0, Took = 0, Busy = 0;
  bool Ending = false;
  std::vector<pthread_t> Members;
};

namespace {

void* Serve(void* crewMade) {
  ScanCrew& crew = *static_cast<ScanCrew*>(crewMade);
  std::unique_lock<std::mutex> hold(crew.Lock);
  for (unsigned seen = 0;;) {
    crew.Posted.wait(hold, [&] { return crew.Ending || (crew.Open && crew.Given != seen); });
    if (crew.Ending) return nullptr;
    seen = crew.Given;
    if (crew.Took >= crew.Wanted) continue;
    const unsigned number = ++crew.Took;
    ++crew.Busy;
    const std::function<void(unsigned)>& work = *crew.Work;
    hold.unlock();
    work(number);
    hold.lock();
    if (--crew.Busy == 0) crew.Finished.notify_all();
  }
}

}  // namespace

ScanCrew* NewScanCrew() { return new ScanCrew; }

void GatherScanCrew(ScanCrew& crew) {
  const unsigned members = MostThreadsHere() - 1;
  sigset_t every, before;
  sigfillset(&every);
  pthread_sigmask(SIG_SETMASK, &every, &before);
  for (unsigned member = 0; member < members; ++member) {
    pthread_t made;
    if (pthread_create(&made, nullptr, Serve, &crew) != 0) break;
    const std::lock_guard<std::mutex> hold(crew.Lock);
    crew.Members.push_back(made);
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

void LookWithCrew(ScanCrew* crew) { Crew = crew; }

void DismissScanCrew(ScanCrew& crew) {
  const std::lock_guard<std::mutex> hold(crew.Lock);
  crew.Ending = true;
  crew.Posted.notify_all();
}

void EndScanCrew(ScanCrew* crew) {
  if (crew == nullptr) return;
  DismissScanCrew(*crew);
  for (const pthread_t member : crew->Members) pthread_join(member, nullptr);
  delete crew;
}

unsigned ScanThreads(size_t processes) {
  size_t threads = processes / ProcessesPerThread;
  if (threads > MostThreadsHere()) threads = MostThreadsHere();
  return threads < 1 ? 1 : static_cast<unsigned>(threads);
}

void OnThreads(unsigned threads, const std::function<void(unsigned)>& work) {
  if (threads > MostScanThreads) threads = MostScanThreads;
  if (Crew != nullptr) {
    ScanCrew& crew = *Crew;
    {
      const std::lock_guard<std::mutex> hold(crew.Lock);
      crew.Work = &work;
      crew.Wanted = threads - 1;
      crew.Took = 0;
      ++crew.Given;
      crew.Open = true;
    }
    crew.Posted.notify_all();
    work(0);
    std::unique_lock<std::mutex> hold(crew.Lock);
    crew.Open = false;
    crew.Finished.wait(hold, [&] { return crew.Busy == 0; });
    return;
  }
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
