# SPDX-License-Identifier: MIT
# Prints VOLSER.COM's size against its budget (BUDGET, DOS_COM_BUDGET of layout.h), and the size
# of the program it unpacks. Over the budget the build fails, and the file goes, so that the next
# build does not take it as made.
if(NOT BUDGET MATCHES "^[0-9]+$")
  message(FATAL_ERROR "report_size.cmake: no BUDGET given")
endif()
file(SIZE ${FILE} bytes)
file(SIZE ${PROGRAM} programBytes)
if(bytes GREATER BUDGET)
  file(REMOVE ${FILE})
  message(FATAL_ERROR "VOLSER.COM: ${bytes} bytes, over its budget of ${BUDGET}")
endif()
message(STATUS "VOLSER.COM: ${bytes} bytes (budget ${BUDGET}), unpacking to ${programBytes}")
