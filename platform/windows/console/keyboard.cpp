// SPDX-License-Identifier: MIT
// The keyboard: console key events as the PC's keystrokes. A key event carries the character
// and the scan code, so a key without a character is 0 and its PC scan code, with the PC's own
// codes for the function and editing keys with Shift, Ctrl or Alt.
#include "platform/pc/pc.h"
#include "platform/pc/typed_keys.h"
#include "platform/windows/console/console.h"
#include "platform/windows/system_calls.h"

namespace {

// The editing keys by their virtual key.
struct EditingKey {
  WORD VirtualKey;
  PcEditingKey Key;
};
const EditingKey EditingKeys[10] = {
    {VK_UP, PcUp},   {VK_DOWN, PcDown},     {VK_RIGHT, PcRight},   {VK_LEFT, PcLeft},    {VK_HOME, PcHome},
    {VK_END, PcEnd}, {VK_INSERT, PcInsert}, {VK_DELETE, PcDelete}, {VK_PRIOR, PcPageUp}, {VK_NEXT, PcPageDown},
};

// The PC has one code per key and modifier, Alt taking precedence over Ctrl over Shift.
uint8_t Pick(const PcScanCodes& codes, DWORD state) {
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
  if (virtualKey >= VK_F1 && virtualKey <= VK_F12)
    return Extended(Pick(PcFunctionKeys[virtualKey - VK_F1], state), key);
  for (const EditingKey& editing : EditingKeys)
    if (editing.VirtualKey == virtualKey) return Extended(Pick(PcEditingKeys[editing.Key], state), key);
  // Alt with a letter or digit (not AltGr, which is Ctrl and Alt and types a character).
  if (alt && !control) {
    if (virtualKey >= 'A' && virtualKey <= 'Z') return Extended(PcLetterScanCodes[virtualKey - 'A'], key);
    if (virtualKey >= '0' && virtualKey <= '9')
      return Extended(PcAltTopRowScanCode(static_cast<char>(virtualKey)), key);
  }
  if (virtualKey == VK_TAB && (state & SHIFT_PRESSED)) return Extended(PcShiftTab, key);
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
  if (control && virtualKey == '2') return Extended(PcControlTwo, key);
  return Extended(static_cast<uint8_t>(event.wVirtualScanCode), key);
}

bool DeviceReadKey(KeyStroke& key) {
  // Keys typed ahead (--type) come first, as the keyboard buffer's; with no console they are all.
  const TypedKey typed = TakeTypedKey(true, key);
  if (typed == TypedKey::Break) RequestBreak();
  if (typed != TypedKey::None) return typed == TypedKey::Taken;
  if (PlainScreen) {
    WriteFailureLine(TypedKeysRanOut);
    RequestBreak();
    return false;
  }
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
      RequestBreak();
      return false;
    }
    if (read == 1 && record.EventType == KEY_EVENT && KeyOf(record.Event.KeyEvent, key)) return true;
  }
}

bool DeviceBreakPending() { return BreakRequested != 0; }
