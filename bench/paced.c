/* SPDX-License-Identifier: MIT */
/* Runs a command on a fresh pseudo-terminal and types its keys one at a time, a fixed gap apart
 * (the first after one gap too), as a person types, reading and throwing away what it writes:
 *
 *   paced MILLISECONDS KEYS COMMAND [ARGUMENTS...]
 *
 * Prints "MICROSECONDS EXITCODE": the time from the last key to the command's end, which is
 * what a person waits for. Work the command does while the keys come in does not count; work
 * it leaves until after the last key does. */
#define _GNU_SOURCE
#include <poll.h>
#include <pty.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static long long Now(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000000LL + now.tv_nsec / 1000;
}

/* Reads and drops the terminal's output until the deadline (-1: none) or its end; 0 once it
 * has ended. */
static int DrainUntil(int master, long long deadline) {
  char discarded[4096];
  for (;;) {
    const long long left = deadline < 0 ? -1 : deadline - Now();
    struct pollfd ready = {master, POLLIN, 0};
    const int polled = poll(&ready, 1, left < 0 ? -1 : (int)((left + 999) / 1000));
    if (polled == 0) return 1;
    if (polled < 0 || read(master, discarded, sizeof discarded) <= 0) return 0;
  }
}

int main(int count, char** arguments) {
  if (count < 4 || atoi(arguments[1]) <= 0) {
    fprintf(stderr, "usage: paced MILLISECONDS KEYS COMMAND [ARGUMENTS...]\n");
    return 2;
  }
  const long long gap = atoll(arguments[1]) * 1000;
  const char* keys = arguments[2];
  int master;
  const pid_t child = forkpty(&master, NULL, NULL, NULL);
  if (child < 0) {
    perror("forkpty");
    return 2;
  }
  if (child == 0) {
    execvp(arguments[3], arguments + 3);
    perror(arguments[3]);
    _exit(127);
  }
  long long last = Now();
  for (const char* key = keys; *key != 0; ++key) {
    if (!DrainUntil(master, Now() + gap) || write(master, key, 1) != 1) break;
    last = Now();
  }
  DrainUntil(master, -1);
  int status;
  waitpid(child, &status, 0);
  const long long waited = Now() - last;
  printf("%lld %d\n", waited, WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
  return 0;
}
