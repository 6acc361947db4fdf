/* SPDX-License-Identifier: MIT */
/* The physical floor for the bench: exactly the I/O that showing or changing a FAT32 serial
 * needs and nothing else (no terminal, no locale, no lock, no checks), linked statically.
 *
 *   floor show IMAGE OFFSET           read the boot sector, print the serial
 *   floor change IMAGE OFFSET SERIAL  read it, write the serial in the boot sector and its
 *                                     backup (sector 6), flush, read both back
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

enum { SerialAt = 0x43, BackupSector = 6, SectorBytes = 512 };

int main(int count, char** arguments) {
  if (count < 4 || (strcmp(arguments[1], "change") == 0 && count < 5)) {
    fprintf(stderr, "usage: floor show|change IMAGE OFFSET [SERIAL]\n");
    return 2;
  }
  const int change = strcmp(arguments[1], "change") == 0;
  const off_t offset = strtoll(arguments[3], NULL, 0);
  const int descriptor = open(arguments[2], change ? O_RDWR : O_RDONLY);
  unsigned char sector[SectorBytes];
  if (descriptor < 0 || pread(descriptor, sector, sizeof sector, offset) != sizeof sector) return 1;
  if (!change) {
    printf("%02X%02X%02X%02X\n", sector[SerialAt + 3], sector[SerialAt + 2], sector[SerialAt + 1], sector[SerialAt]);
    return 0;
  }
  const unsigned long serial = strtoul(arguments[4], NULL, 16);
  unsigned char bytes[4] = {serial & 0xFF, serial >> 8 & 0xFF, serial >> 16 & 0xFF, serial >> 24 & 0xFF};
  const off_t backup = offset + BackupSector * SectorBytes + SerialAt;
  if (pwrite(descriptor, bytes, 4, backup) != 4 || pwrite(descriptor, bytes, 4, offset + SerialAt) != 4) return 1;
  if (fdatasync(descriptor) != 0) return 1;
  unsigned char back[4];
  if (pread(descriptor, back, 4, offset + SerialAt) != 4 || memcmp(back, bytes, 4) != 0) return 1;
  if (pread(descriptor, back, 4, backup) != 4 || memcmp(back, bytes, 4) != 0) return 1;
  return 0;
}
