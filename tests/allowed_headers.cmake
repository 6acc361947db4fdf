# SPDX-License-Identifier: MIT
# Fails when a source in FOLDERS includes a system header outside the set HEADERS names:
# STANDARD, the C and C++ standard libraries' (the volumes library must build wherever a C++17
# compiler does, with no OS header); FREESTANDING, those a freestanding compiler provides with no
# C library, exceptions, RTTI or heap (the core builds for DOS from the same sources). With
# PROJECT_FOLDERS, a quoted include must name a file in one of those folders too.
cmake_minimum_required(VERSION 3.25)
set(STANDARD
    assert.h ctype.h errno.h float.h inttypes.h limits.h math.h stdarg.h stdbool.h stddef.h stdint.h stdio.h
    stdlib.h string.h wchar.h
    algorithm array cstddef cstdint cstdio cstdlib cstring functional initializer_list iterator limits memory new
    optional string string_view type_traits utility vector)
set(FREESTANDING
    float.h iso646.h limits.h stdalign.h stdarg.h stdbool.h stddef.h stdint.h
    cfloat climits cstdarg cstddef cstdint initializer_list limits type_traits)
if(NOT HEADERS STREQUAL "STANDARD" AND NOT HEADERS STREQUAL "FREESTANDING")
  message(FATAL_ERROR "HEADERS is STANDARD or FREESTANDING, not '${HEADERS}'")
endif()
string(REPLACE "," ";" FOLDERS "${FOLDERS}")
string(REPLACE "," ";" PROJECT_FOLDERS "${PROJECT_FOLDERS}")
set(FOUND_ANY OFF)
foreach(folder ${FOLDERS})
  file(GLOB SOURCES ${ROOT}/${folder}/*.cpp ${ROOT}/${folder}/*.h)
  if(NOT SOURCES)
    message(SEND_ERROR "no source in ${ROOT}/${folder}: the check read nothing there")
  endif()
  foreach(source ${SOURCES})
    file(STRINGS ${source} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
    foreach(line ${lines})
      set(FOUND_ANY ON)
      if(line MATCHES "^[ \t]*#[ \t]*include[ \t]*<([^>]*)>")
        if(NOT CMAKE_MATCH_1 IN_LIST ${HEADERS})
          message(SEND_ERROR "${source} includes <${CMAKE_MATCH_1}>, which is not among the ${HEADERS} headers")
        endif()
      elseif(PROJECT_FOLDERS AND line MATCHES "^[ \t]*#[ \t]*include[ \t]*\"(([^\"/]*)/[^\"]*)\"")
        if(NOT CMAKE_MATCH_2 IN_LIST PROJECT_FOLDERS OR NOT EXISTS ${ROOT}/${CMAKE_MATCH_1})
          message(SEND_ERROR "${source} includes \"${CMAKE_MATCH_1}\", which is not in ${PROJECT_FOLDERS}")
        endif()
      elseif(PROJECT_FOLDERS)
        message(SEND_ERROR "${source}: ${line} names no folder of ${PROJECT_FOLDERS}")
      endif()
    endforeach()
  endforeach()
endforeach()
if(NOT FOUND_ANY)
  message(FATAL_ERROR "no #include found under ${FOLDERS}: the check read nothing")
endif()
