/* SPDX-License-Identifier: MIT */
/* The conversation floor for the bench: the least a program that holds the conversation on the
 * terminal must do to show and change a FAT12/16/32 serial, linked statically. Raw mode on and
 * back; each screen written once; the keys read as they are needed, as many at a time as are
 * waiting, and the echoed ones written back; then the disk work of floor.c with a lock: open,
 * lock, read the boot sector, write the serial (and FAT32's backup), flush, read both back.
 *
 *   floor-conversation IMAGE [device]   keys: a drive letter, then y and eight hex digits, or n
 *
 * With "device" the read-back comes from the device, as volser's does, rather than from the
 * page cache the writes just filled: the pages are dropped first (whole pages, the only ones
 * the kernel drops).
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <termios.h>
#include <unistd.h>

static int Terminal;

static int Say(const char* text) { return write(Terminal, text, strlen(text)) == (ssize_t)strlen(text) ? 0 : -1; }

/* Read count keys, echoing each batch as it comes. */
static int Keys(char* keys, int count, int echo) {
  for (int got = 0; got < count;) {
    const ssize_t more = read(Terminal, keys + got, count - got);
    if (more <= 0 || (echo && write(Terminal, keys + got, more) != more)) return -1;
    got += more;
  }
  return 0;
}

static unsigned Little16(const unsigned char* bytes) { return bytes[0] | bytes[1] << 8; }

int main(int count, char** arguments) {
  if (count != 2 && !(count == 3 && strcmp(arguments[2], "device") == 0)) {
    fprintf(stderr, "usage: floor-conversation IMAGE [device]\n");
    return 2;
  }
  const int fromDevice = count == 3;
  Terminal = open("/dev/tty", O_RDWR | O_NOCTTY);
  struct termios before, raw;
  if (Terminal < 0 || tcgetattr(Terminal, &before) != 0) return 2;
  raw = before;
  cfmakeraw(&raw);
  raw.c_lflag |= ISIG;
  if (tcsetattr(Terminal, TCSANOW, &raw) != 0) return 2;
  int status = 1;
  char key, digits[8];
  if (Say("\033[H\033[2JTarnivel By Vostrel...\r\n\r\nEnter the drive letter you want to change\r\n\r\n") ||
      Keys(&key, 1, 1))
    goto end;
  const int image = open(arguments[1], O_RDWR);
  unsigned char sector[512];
  if (image < 0 || pread(image, sector, sizeof sector, 0) != sizeof sector) goto end;
  const int fat32 = Little16(sector + 22) == 0;
  const unsigned serialAt = fat32 ? 0x43 : 0x27;
  const off_t backup = fat32 ? (off_t)Little16(sector + 50) * Little16(sector + 11) + serialAt : 0;
  char screen[200];
  snprintf(screen, sizeof screen,
           " which is drive number 3\r\n\r\nYour C:\\ Drive's Serial is:- %02X%02X%02X%02X\r\nDo you want to change it "
           "Y/N\r\n",
           sector[serialAt + 3], sector[serialAt + 2], sector[serialAt + 1], sector[serialAt]);
  if (Say(screen) || Keys(&key, 1, 0)) goto end;
  if (key != 'y' && key != 'Y') {
    status = Say("\r\nYou decided against changing your drives serial number.\r\n") ? 1 : 0;
    goto end;
  }
  if (Say("\r\nEnter an 8 Digit Hexadecimal Serial number\r\n") || Keys(digits, 8, 1)) goto end;
  unsigned value;
  char text[9];
  memcpy(text, digits, 8);
  text[8] = 0;
  if (sscanf(text, "%8x", &value) != 1) goto end;
  const unsigned char serial[4] = {value & 0xFF, value >> 8 & 0xFF, value >> 16 & 0xFF, value >> 24};
  unsigned char back[4];
  if (flock(image, LOCK_EX) != 0) goto end;
  if (backup != 0 && pwrite(image, serial, 4, backup) != 4) goto end;
  if (pwrite(image, serial, 4, serialAt) != 4 || fdatasync(image) != 0) goto end;
  if (fromDevice) {
    const long page = sysconf(_SC_PAGESIZE);
    posix_fadvise(image, 0, page, POSIX_FADV_DONTNEED);
    if (backup / page != 0) posix_fadvise(image, backup / page * page, page, POSIX_FADV_DONTNEED);
  }
  if (pread(image, back, 4, serialAt) != 4 || memcmp(back, serial, 4) != 0) goto end;
  if (backup != 0 && (pread(image, back, 4, backup) != 4 || memcmp(back, serial, 4) != 0)) goto end;
  status = Say("\r\n\r\nYour drives serial has been succesfully changed.\r\n") ? 1 : 0;
end:
  tcsetattr(Terminal, TCSADRAIN, &before);
  return status;
}
