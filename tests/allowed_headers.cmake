# SPDX-License-Identifier: MIT
# Fails when a source in FOLDER includes a system header that is not the C or C++ standard
# library's: the volumes library must build wherever a C++17 compiler does, with no OS header.
cmake_minimum_required(VERSION 3.25)
set(STANDARD_HEADERS
    assert.h ctype.h errno.h float.h inttypes.h limits.h math.h stdarg.h stdbool.h stddef.h stdint.h stdio.h
    stdlib.h string.h wchar.h
    algorithm array cstddef cstdint cstdio cstdlib cstring functional initializer_list iterator limits memory new
    optional string string_view type_traits utility vector)
file(GLOB SOURCES ${FOLDER}/*.cpp ${FOLDER}/*.h)
set(FOUND_ANY OFF)
foreach(source ${SOURCES})
  file(STRINGS ${source} lines REGEX "^[ \t]*#[ \t]*include[ \t]*<")
  foreach(line ${lines})
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*<([^>]*)>.*" "\\1" header "${line}")
    set(FOUND_ANY ON)
    if(NOT header IN_LIST STANDARD_HEADERS)
      message(SEND_ERROR "${source} includes <${header}>, which is not a standard library header")
    endif()
  endforeach()
endforeach()
if(NOT FOUND_ANY)
  message(FATAL_ERROR "no #include found under ${FOLDER}: the check read nothing")
endif()
