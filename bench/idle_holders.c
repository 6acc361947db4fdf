/* SPDX-License-Identifier: MIT */
/* A machine's load as a check of every process's descriptors sees it: N idle processes, each
 * holding F descriptors of one file (/dev/null by default), N * F descriptors in all.
 *
 *   idle-holders N F [FILE]
 *
 * Prints "ready" once every process holds all of its descriptors (each says so when it has
 * them), and ends them all when standard input reaches its end, on SIGTERM, SIGINT or SIGHUP;
 * each also ends when this program does, however it ends. N is at most 50,000, F at most
 * 1,000. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

static pid_t* Holders;
static int Started;

static void EndAll(int signal) {
  (void)signal;
  for (int holder = 0; holder < Started; ++holder) kill(Holders[holder], SIGKILL);
  while (wait(NULL) > 0) {
  }
  _exit(signal == 0 ? 0 : 1);
}

static void Hold(int file, int descriptors, int parent, int told) {
  signal(SIGTERM, SIG_DFL);
  signal(SIGINT, SIG_DFL);
  signal(SIGHUP, SIG_DFL);
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) _exit(0);
  for (int held = 1; held < descriptors; ++held)
    if (dup(file) < 0) _exit(1);
  if (write(told, "", 1) != 1) _exit(1);
  close(told);
  for (;;) pause();
}

int main(int count, char** arguments) {
  if (count < 3 || count > 4) {
    fprintf(stderr, "usage: idle-holders N F [FILE]\n");
    return 2;
  }
  const int processes = atoi(arguments[1]), descriptors = atoi(arguments[2]);
  if (processes < 0 || processes > 50000 || descriptors < 1 || descriptors > 1000) {
    fprintf(stderr, "idle-holders: N is 0 to 50000, F 1 to 1000\n");
    return 2;
  }
  const struct rlimit limit = {descriptors + 16, descriptors + 16};
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) perror("idle-holders: setrlimit");
  const int file = open(count > 3 ? arguments[3] : "/dev/null", O_RDONLY);
  int told[2];
  Holders = calloc(processes > 0 ? processes : 1, sizeof *Holders);
  if (file < 0 || pipe(told) != 0 || Holders == NULL) {
    perror("idle-holders");
    return 2;
  }
  struct sigaction ending = {.sa_handler = EndAll};
  sigaction(SIGTERM, &ending, NULL);
  sigaction(SIGINT, &ending, NULL);
  sigaction(SIGHUP, &ending, NULL);
  const pid_t parent = getpid();
  for (; Started < processes; ++Started) {
    const pid_t holder = fork();
    if (holder < 0) {
      perror("idle-holders: fork");
      EndAll(1);
    }
    if (holder == 0) {
      close(told[0]);
      Hold(file, descriptors, parent, told[1]);
    }
    Holders[Started] = holder;
  }
  close(told[1]);
  /* Every holder writes one byte once it has its descriptors; the end of the pipe before N
   * bytes means one ended first. */
  char byte[512];
  int heard = 0;
  for (ssize_t got; heard < processes && (got = read(told[0], byte, sizeof byte)) > 0;) heard += got;
  if (heard < processes) {
    fprintf(stderr, "idle-holders: %d of %d processes ended before holding their descriptors\n", processes - heard,
            processes);
    EndAll(1);
  }
  printf("ready\n");
  fflush(stdout);
  while (read(0, byte, sizeof byte) > 0) {
  }
  EndAll(0);
}
