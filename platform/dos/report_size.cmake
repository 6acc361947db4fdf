# Prints the size of the built .COM, the figure its 2,048-byte budget is checked against.
file(SIZE "${FILE}" size)
message(STATUS "VOLSER.COM: ${size} bytes (budget 2048)")
