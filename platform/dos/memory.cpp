// SPDX-License-Identifier: MIT
// The block routines the compiler may call on its own, for record copies and clears.
#include <stddef.h>

extern "C" {

void* memcpy(void* target, const void* source, size_t count) {
  auto* to = static_cast<unsigned char*>(target);
  const auto* from = static_cast<const unsigned char*>(source);
  while (count--) *to++ = *from++;
  return target;
}

void* memmove(void* target, const void* source, size_t count) {
  auto* to = static_cast<unsigned char*>(target);
  const auto* from = static_cast<const unsigned char*>(source);
  if (to < from) return memcpy(target, source, count);
  while (count--) to[count] = from[count];
  return target;
}

void* memset(void* target, int value, size_t count) {
  auto* to = static_cast<unsigned char*>(target);
  while (count--) *to++ = static_cast<unsigned char>(value);
  return target;
}

int memcmp(const void* first, const void* second, size_t count) {
  const auto* left = static_cast<const unsigned char*>(first);
  const auto* right = static_cast<const unsigned char*>(second);
  for (; count != 0; --count, ++left, ++right) {
    if (*left != *right) return *left - *right;
  }
  return 0;
}
}
