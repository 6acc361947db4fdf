// SPDX-License-Identifier: MIT
// The keyboard: console key events as the PC's keystrokes. A key event carries the character
// and the scan code, so a key without a character is 0 and its PC scan code, with the PC's own
// codes for the function and editing keys with Shift, Ctrl or Alt.
#include "platform/windows/console/console.h"
#include "platform/windows/system_calls.h"

namespace {

// Scan codes by key, then by modifier: plain, Shift, Ctrl, Alt.
struct ScanCodes {
  uint8_t Plain, Shift, Control, Alt;
};

const ScanCodes FunctionKeys[12] = {
    {0x3B, 0x54, 0x5E, 0x68}, {0x3C, 0x55, 0x5F, 0x69}, {0x3D, 0x56, 0x60, 0x6A}, {0x3E, 0x57, 0x61, 0x6B},
    {0x3F, 0x58, 0x62, 0x6C}, {0x40, 0x59, 0x63, 0x6D}, {0x41, 0x5A, 0x64, 0x6E}, {0x42, 0x5B, 0x65, 0x6F},
    {0x43, 0x5C, 0x66, 0x70}, {0x44, 0x5D, 0x67, 0x71}, {0x85, 0x87, 0x89, 0x8B}, {0x86, 0x88, 0x8A, 0x8C},
};

struct EditingKey {
  WORD VirtualKey;
  ScanCodes Codes;
};
const EditingKey EditingKeys[10] = {
    {VK_UP, {0x48, 0x48, 0x8D, 0x98}},     {VK_DOWN, {0x50, 0x50, 0x91, 0xA0}},   {VK_RIGHT, {0x4D, 0x4D, 0x74, 0x9D}},
    {VK_LEFT, {0x4B, 0x4B, 0x73, 0x9B}},   {VK_HOME, {0x47, 0x47, 0x77, 0x97}},   {VK_END, {0x4F, 0x4F, 0x75, 0x9F}},
    {VK_INSERT, {0x52, 0x52, 0x92, 0xA2}}, {VK_DELETE, {0x53, 0x53, 0x93, 0xA3}}, {VK_PRIOR, {0x49, 0x49, 0x84, 0x99}},
    {VK_NEXT, {0x51, 0x51, 0x76, 0xA1}},
};

// Alt with a letter gives the letter key's scan code, a to z; with a digit, 78h on.
const uint8_t LetterScanCodes[26] = {0x1E, 0x30, 0x2E, 0x20, 0x12, 0x21, 0x22, 0x23, 0x17, 0x24, 0x25, 0x26, 0x32,
                                     0x31, 0x18, 0x19, 0x10, 0x13, 0x1F, 0x14, 0x16, 0x2F, 0x11, 0x2D, 0x15, 0x2C};

// The PC has one code per key and modifier, Alt taking precedence over Ctrl over Shift.
uint8_t Pick(const ScanCodes& codes, DWORD state) {
  if (state & (LEFT_ALT_PRESSED | RIGHT_ALT_PRESSED)) return codes.Alt;
  if (state & (LEFT_CTRL_PRESSED | RIGHT_CTRL_PRESSED)) return codes.Control;
  if (state & SHIFT_PRESSED) return codes.Shift;
  return codes.Plain;
}

bool IsModifier(WORD key) {
  switch (key) {
    case VK_SHIFT:
    case VK_CONTROL:
    case VK_MENU:
    case VK_LSHIFT:
    case VK_RSHIFT:
    case VK_LCONTROL:
    case VK_RCONTROL:
    case VK_LMENU:
    case VK_RMENU:
    case VK_LWIN:
    case VK_RWIN:
    case VK_CAPITAL:
    case VK_NUMLOCK:
    case VK_SCROLL: return true;
    default: return false;
  }
}

bool Extended(uint8_t scanCode, KeyStroke& key) {
  key = KeyStroke{0, scanCode};
  return scanCode != 0;
}

}  // namespace

bool KeyOf(const KEY_EVENT_RECORD& event, KeyStroke& key) {
  if (!event.bKeyDown || IsModifier(event.wVirtualKeyCode)) return false;
  const DWORD state = event.dwControlKeyState;
  const WORD virtualKey = event.wVirtualKeyCode;
  const wchar_t character = event.uChar.UnicodeChar;
  const bool alt = (state & (LEFT_ALT_PRESSED | RIGHT_ALT_PRESSED)) != 0;
  const bool control = (state & (LEFT_CTRL_PRESSED | RIGHT_CTRL_PRESSED)) != 0;
  if (virtualKey >= VK_F1 && virtualKey <= VK_F12) return Extended(Pick(FunctionKeys[virtualKey - VK_F1], state), key);
  for (const EditingKey& editing : EditingKeys)
    if (editing.VirtualKey == virtualKey) return Extended(Pick(editing.Codes, state), key);
  // Alt with a letter or digit (not AltGr, which is Ctrl and Alt and types a character).
  if (alt && !control) {
    if (virtualKey >= 'A' && virtualKey <= 'Z') return Extended(LetterScanCodes[virtualKey - 'A'], key);
    if (virtualKey >= '1' && virtualKey <= '9') return Extended(static_cast<uint8_t>(0x78 + (virtualKey - '1')), key);
    if (virtualKey == '0') return Extended(0x81, key);
  }
  if (virtualKey == VK_TAB && (state & SHIFT_PRESSED)) return Extended(0x0F, key);
  if (character != 0) {
    // A character outside code page 437 makes no key, as on the Linux terminal; a surrogate half
    // is no character at all.
    if (character >= 0xD800 && character <= 0xDFFF) return false;
    key = KeyStroke{character < 128 ? static_cast<unsigned char>(character) : CodePageCodeOf(character), 0};
    return key.Character != 0;
  }
  // Keys with a character of their own on the PC, which some consoles (Wine's) send without it.
  switch (virtualKey) {
    case VK_ESCAPE: key = KeyStroke{27, 0}; return true;
    case VK_RETURN: key = KeyStroke{13, 0}; return true;
    case VK_BACK: key = KeyStroke{8, 0}; return true;
    case VK_TAB: key = KeyStroke{9, 0}; return true;
    default: break;
  }
  // Ctrl-2 (Ctrl-@) gives 0 and the scan code of 2, as on the PC.
  if (control && virtualKey == '2') return Extended(0x03, key);
  return Extended(static_cast<uint8_t>(event.wVirtualScanCode), key);
}

bool DeviceReadKey(KeyStroke& key) {
  for (;;) {
    if (BreakRequested) return false;
    FlushScreen();
    const HANDLE waited[2] = {BreakEvent, ConsoleInput};
    const DWORD which = WaitForMultipleObjects(2, waited, FALSE, INFINITE);
    if (which == WAIT_OBJECT_0) return false;
    INPUT_RECORD record;
    DWORD read = 0;
    // The console gone: nobody can answer any more, which the PC knows as a break.
    if (which != WAIT_OBJECT_0 + 1 || !Win.ReadConsoleInput(ConsoleInput, &record, 1, &read)) {
      InterlockedExchange(&BreakRequested, 1);
      return false;
    }
    if (read == 1 && record.EventType == KEY_EVENT && KeyOf(record.Event.KeyEvent, key)) return true;
  }
}

bool DeviceBreakPending() { return BreakRequested != 0; }
