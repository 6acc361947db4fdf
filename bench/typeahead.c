/* SPDX-License-Identifier: MIT */
/* Runs a command on a fresh pseudo-terminal with keys already typed, and reports its wall time
 * and peak resident memory, so every tool in the benchmark is measured the same way:
 *
 *   typeahead KEYS COMMAND [ARGUMENTS...]
 *
 * Prints "MICROSECONDS KIBIBYTES EXITCODE" on standard output. What the command writes to the
 * terminal is read and thrown away. */
#define _GNU_SOURCE
#include <pty.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static long long Now(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000000LL + now.tv_nsec / 1000;
}

int main(int count, char** arguments) {
  if (count < 3) {
    fprintf(stderr, "usage: typeahead KEYS COMMAND [ARGUMENTS...]\n");
    return 2;
  }
  const char* keys = arguments[1];
  int master;
  const long long started = Now();
  const pid_t child = forkpty(&master, NULL, NULL, NULL);
  if (child < 0) {
    perror("forkpty");
    return 2;
  }
  if (child == 0) {
    execvp(arguments[2], arguments + 2);
    perror(arguments[2]);
    _exit(127);
  }
  if (write(master, keys, strlen(keys)) < 0) perror("write");
  char discarded[4096];
  while (read(master, discarded, sizeof discarded) > 0) {
  }
  int status;
  waitpid(child, &status, 0);
  const long long elapsed = Now() - started;
  struct rusage usage;
  getrusage(RUSAGE_CHILDREN, &usage);
  printf("%lld %ld %d\n", elapsed, usage.ru_maxrss, WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
  return 0;
}
