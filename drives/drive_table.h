// SPDX-License-Identifier: MIT
// What the drive service's own files share of the drive table kept by media_id_requests.cpp.
#pragma once

#include <stdint.h>

#include <memory>
#include <string>

#include "drives/drives.h"

// A serial as the screen shows it: eight upper-case hexadecimal digits, most significant first.
std::string SerialText(const uint8_t serial[4]);
// Whether a drive is mounted at the index (1 A: ... 26 Z:).
bool DriveMounted(unsigned index);
// The drive at the index, mounted or the machine's own, opened for a show as a request opens it,
// and its volume found: its place, or nullptr where there is none; the reason in failed.
Place* OpenForShow(unsigned index, std::unique_ptr<Medium>& medium, VolumeLocation& location, DiskResult& failed);
