// SPDX-License-Identifier: MIT
// A disk step's failure as people read it.
#include <string.h>

#include "volumes/volumes.h"

std::string DiskError::Text() const { return Error == 0 ? Step : Step + ": " + strerror(Error); }

DiskError TransferFailed(const Disk& disk, const std::string& step) {
  const DiskFailure failure = disk.LastFailure();
  return DiskError{failure.Kind, step, failure.Error};
}
