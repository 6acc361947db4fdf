// SPDX-License-Identifier: MIT
// The program's entry: pick a drive by its letter, show its serial, ask whether to change it.
#include "console/console.h"
#include "dialogue/dialogue.h"
#include "dialogue/dialogue_state.h"
#include "volumeserial/volumeserial.h"

CountedText<8> SerialText;
DriveNumberType DriveNumber;
SerialValue NewSerial;
CountedText<1> KeyText;
char Answer;
uint8_t ChangeWanted;
uint16_t DigitCount;

void RunDialogue() {
  ClearScreen();
  ChangeWanted = 0;
  ClearText(SerialText);
  PutText("Tarnivel By Vostrel...");
  EndLine();
  EndLine();
  PutText("Enter the drive letter you want to change");
  EndLine();
  EndLine();

  ClearText(KeyText);
  AppendChar(KeyText, static_cast<char>(GetKey()));
  const char driveKey = UpperCase(KeyText.Chars[0]);
  PutChar(driveKey);
  // Any other key leaves the number at its start value 0: the default drive.
  if (driveKey >= 'A' && driveKey <= 'Z') DriveNumber = static_cast<DriveNumberType>(driveKey - 'A' + 1);

  // The read comes before the rest of the line, as a slow drive would show it.
  SerialText = ReadVolumeSerial(DriveNumber);
  PutText(" which is drive number ");
  PutNumber(DriveNumber);
  EndLine();
  EndLine();
  PutText("Your ");
  PutChar(driveKey);
  PutText(":\\ Drive's Serial is:- ");
  PutText(SerialText);
  EndLine();
  PutText("Do you want to change it Y/N");
  EndLine();

  // One key decides, unshown; anything but Y or y is a no.
  Answer = static_cast<char>(GetKey());
  if (Answer == 'Y' || Answer == 'y') ChangeWanted = 1;
  if (Answer == 'N' || Answer == 'n') ChangeWanted = 0;

  if (ChangeWanted == 1) EndProcess(RunSerialEntry() ? 0 : 1);
  EndLine();
  PutText("You decided against changing your drives serial number.");
  EndLine();
  EndProcess(0);
}
