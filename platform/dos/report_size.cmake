# SPDX-License-Identifier: MIT
# Prints VOLSER.COM's size against its budget, and the size of the program it unpacks. Over the
# budget the build fails, and the file goes, so that the next build does not take it as made.
set(budget 2048)
file(SIZE ${FILE} bytes)
file(SIZE ${PROGRAM} programBytes)
if(bytes GREATER budget)
  file(REMOVE ${FILE})
  message(FATAL_ERROR "VOLSER.COM: ${bytes} bytes, over its budget of ${budget}")
endif()
message(STATUS "VOLSER.COM: ${bytes} bytes (budget ${budget}), unpacking to ${programBytes}")
