# SPDX-License-Identifier: MIT
# Prints VOLSER.COM's size against its budget, and the size of the program it unpacks.
file(SIZE ${FILE} bytes)
file(SIZE ${PROGRAM} programBytes)
message(STATUS "VOLSER.COM: ${bytes} bytes (budget 2048), unpacking to ${programBytes}")
