// The real system calls behind the back end's table.
#include "platform/host/disk/system_calls.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

int OpenPath(const char* path, int flags) { return open(path, flags | O_CLOEXEC); }
int BlockSectorSize(int descriptor, int* bytes) { return ioctl(descriptor, BLKSSZGET, bytes); }
// The serial is rewritten in place and the size never changes, so flushing the data is enough:
// the file's times need no journal commit of their own before the change counts as done.
int FlushData(int descriptor) { return fdatasync(descriptor); }

}  // namespace

const SystemCalls RealSystemCalls = {
    OpenPath, close, pread, pwrite, FlushData, flock, fstat, BlockSectorSize, read, write,
};

SystemCalls Sys = RealSystemCalls;
