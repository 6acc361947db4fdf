// SPDX-License-Identifier: MIT
// A PC in QEMU (qemu-system-i386, no display) booted from a DOS floppy, driven through its QMP
// socket: keys are sent as the keyboard would send them, the text screen is read from video
// memory at B8000h.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

class QemuPc {
 public:
  // Boot from the floppy image, with a second floppy (B:) and hard disks, each a raw image;
  // the QMP socket and the screen dumps go into the folder.
  QemuPc(const std::string& bootFloppy, const std::string& secondFloppy, const std::vector<std::string>& hardDisks,
         const std::string& folder);
  ~QemuPc();
  QemuPc(const QemuPc&) = delete;
  QemuPc& operator=(const QemuPc&) = delete;

  // True once QEMU runs and answers on its QMP socket.
  bool Started() const { return Qmp >= 0; }
  // The 25 rows of the page on display as code page 437 bytes, trailing blanks removed.
  std::vector<std::string> Screen();
  using Rows = std::vector<std::string>;
  // Wait until the screen passes the check; false after the time limit.
  bool WaitUntil(const std::function<bool(const Rows&)>& check, int milliseconds = 20000);
  // Wait until some row holds the text.
  bool WaitFor(const std::string& text, int milliseconds = 20000);
  // Type characters (letters, digits, Enter as \r, space and ";") one key at a time.
  void Type(const std::string& characters);
  // Put another image into the second floppy drive, as a user swaps diskettes.
  bool ChangeSecondFloppy(const std::string& image);
  // Ctrl-Break: Ctrl held with the Pause key.
  void CtrlBreak();
  // End QEMU, so that every write has reached the images.
  void Quit();

 private:
  bool Command(const std::string& json);
  void SendKeys(const std::vector<std::string>& qcodes);

  pid_t Process = -1;
  int Qmp = -1;
  std::string Folder;
  std::string Pending;  // bytes read from the socket after the last answer
};
