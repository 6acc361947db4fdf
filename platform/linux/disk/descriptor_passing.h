// SPDX-License-Identifier: MIT
// A descriptor handed over a Unix socket with one byte: the watch's keeper is handed each queue
// so, and the tests hand a holder its descriptor so. Both calls are safe in a child just forked.
#pragma once

#include <errno.h>
#include <string.h>
#include <sys/socket.h>

// One byte, and room for one descriptor, as both ends lay the message out.
struct DescriptorMessage {
  DescriptorMessage() {
    Header.msg_iov = &Data;
    Header.msg_iovlen = 1;
    Header.msg_control = Control;
    Header.msg_controllen = sizeof Control;
  }
  DescriptorMessage(const DescriptorMessage&) = delete;
  DescriptorMessage& operator=(const DescriptorMessage&) = delete;
  char Byte = 'x';
  struct iovec Data = {&Byte, 1};
  alignas(struct cmsghdr) char Control[CMSG_SPACE(sizeof(int))] = {};
  struct msghdr Header = {};
};

// False where it cannot be sent; a reader gone is an answer, not a SIGPIPE.
inline bool SendDescriptor(int socket, int descriptor) {
  DescriptorMessage message;
  struct cmsghdr* rights = CMSG_FIRSTHDR(&message.Header);
  rights->cmsg_level = SOL_SOCKET;
  rights->cmsg_type = SCM_RIGHTS;
  rights->cmsg_len = CMSG_LEN(sizeof(int));
  memcpy(CMSG_DATA(rights), &descriptor, sizeof(int));
  return sendmsg(socket, &message.Header, MSG_NOSIGNAL) == 1;
}

// The descriptor that came with the next byte, close-on-exec; -1 where none came: errno ENOMSG
// for a byte alone, 0 once the other end has gone.
inline int ReceiveDescriptor(int socket) {
  DescriptorMessage message;
  const ssize_t got = recvmsg(socket, &message.Header, MSG_CMSG_CLOEXEC);
  if (got == 0) errno = 0;
  if (got != 1) return -1;
  const struct cmsghdr* rights = CMSG_FIRSTHDR(&message.Header);
  if (rights == nullptr || rights->cmsg_level != SOL_SOCKET || rights->cmsg_type != SCM_RIGHTS) {
    errno = ENOMSG;
    return -1;
  }
  int descriptor;
  memcpy(&descriptor, CMSG_DATA(rights), sizeof(int));
  return descriptor;
}
