/* SPDX-License-Identifier: MIT */
/* Makes a peer's change durable for the bench: runs the command, then flushes the image it
 * changed (fdatasync), as a change that must survive a power cut needs.
 *
 *   durable IMAGE COMMAND [ARGUMENTS...]
 *
 * Ends with the command's exit code, or 1 when the flush fails. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int count, char** arguments) {
  if (count < 3) {
    fprintf(stderr, "usage: durable IMAGE COMMAND [ARGUMENTS...]\n");
    return 2;
  }
  const pid_t child = fork();
  if (child == 0) {
    execvp(arguments[2], arguments + 2);
    _exit(127);
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return 1;
  const int descriptor = open(arguments[1], O_RDWR);
  if (descriptor < 0 || fdatasync(descriptor) != 0) return 1;
  close(descriptor);
  return WEXITSTATUS(status);
}
