# SPDX-License-Identifier: MIT
# VOLSER.COM: the portable sources and the DOS back end, compiled for 16-bit real mode by the
# same g++ (-m16), linked by our own script into a tiny-model .COM at offset 100h.

# The layout facts every DOS file shares are in platform/dos/layout.h; the build takes the two it
# needs from there, and configures again when the header changes.
set(VOLSER_DOS_LAYOUT ${CMAKE_SOURCE_DIR}/platform/dos/layout.h)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${VOLSER_DOS_LAYOUT})
function(volser_dos_layout_number name variable)
  file(STRINGS ${VOLSER_DOS_LAYOUT} line REGEX "^#define ${name} [0-9]+")
  if(NOT line MATCHES "^#define ${name} ([0-9]+)")
    message(FATAL_ERROR "${VOLSER_DOS_LAYOUT} defines no number ${name}")
  endif()
  set(${variable} ${CMAKE_MATCH_1} PARENT_SCOPE)
endfunction()
volser_dos_layout_number(DOS_REGISTER_ARGUMENTS VOLSER_DOS_REGISTER_ARGUMENTS)
volser_dos_layout_number(DOS_COM_BUDGET VOLSER_DOS_COM_BUDGET)

set(VOLSER_DOS_FLAGS
    -m16 -march=i386 -ffreestanding -fno-exceptions -fno-rtti -fno-pie -fno-stack-protector
    -fno-asynchronous-unwind-tables -fno-unwind-tables -fno-threadsafe-statics -fomit-frame-pointer
    -Oz -mregparm=${VOLSER_DOS_REGISTER_ARGUMENTS} -mpreferred-stack-boundary=2 -malign-data=abi -ffunction-sections
    -fdata-sections -falign-functions=1 -falign-jumps=1 -falign-loops=1 -falign-labels=1 -fno-inline-small-functions
    ${VOLSER_WARNINGS})

set(VOLSER_DOS_DIR ${CMAKE_BINARY_DIR}/dos)
file(MAKE_DIRECTORY ${VOLSER_DOS_DIR})

# A linker script of platform/dos, run through the C preprocessor (for layout.h) into the build
# folder, where ld reads it; its path in the build goes to variable.
function(volser_dos_linker_script name variable)
  set(script ${VOLSER_DOS_DIR}/${name})
  add_custom_command(
    OUTPUT ${script}
    COMMAND ${CMAKE_CXX_COMPILER} -E -P -undef -x c -I${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/platform/dos/${name}
            -o ${script}
    DEPENDS ${CMAKE_SOURCE_DIR}/platform/dos/${name} ${VOLSER_DOS_LAYOUT}
    VERBATIM)
  set(${variable} ${script} PARENT_SCOPE)
endfunction()
volser_dos_linker_script(volser.ld VOLSER_DOS_SCRIPT)
volser_dos_linker_script(unpack.ld VOLSER_UNPACK_SCRIPT)
# For the links in other folders (the tests' helpers), which see the scripts only through a target.
add_custom_target(volser_dos_scripts DEPENDS ${VOLSER_DOS_SCRIPT} ${VOLSER_UNPACK_SCRIPT})

# A .COM of 16-bit assembly alone, made by target: SOURCE (a .S file, run through the C
# preprocessor with the checkout, for layout.h, and INCLUDE on its search path) assembled and
# linked at 100h by unpack.ld into OUTPUT. DEPENDS names more inputs; CHECK is a command run on
# the result; ALL builds it with everything. VOLSER.COM's unpacking stub and the test helpers are
# all made by it.
function(volser_dos_com target output)
  cmake_parse_arguments(PARSE_ARGV 2 COM "ALL" "SOURCE" "INCLUDE;DEPENDS;CHECK")
  # The object beside the .COM, named for its source.
  get_filename_component(name ${COM_SOURCE} NAME_WE)
  get_filename_component(folder ${output} DIRECTORY)
  set(object ${folder}/${name}.o)
  set(includes -I${CMAKE_SOURCE_DIR})
  foreach(folder ${COM_INCLUDE})
    list(APPEND includes -I${folder} -Wa,-I${folder})
  endforeach()
  set(check)
  if(COM_CHECK)
    set(check COMMAND ${COM_CHECK})
  endif()
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_CXX_COMPILER} -m16 -xassembler-with-cpp ${includes} -c ${COM_SOURCE} -o ${object}
    COMMAND ${CMAKE_CXX_COMPILER} -m16 -nostdlib -static -no-pie -Wl,--build-id=none -Wl,-T,${VOLSER_UNPACK_SCRIPT}
            -o ${output} ${object}
    ${check}
    DEPENDS ${COM_SOURCE} ${VOLSER_UNPACK_SCRIPT} ${VOLSER_DOS_LAYOUT} ${COM_DEPENDS}
    VERBATIM)
  set(all)
  if(COM_ALL)
    set(all ALL)
  endif()
  add_custom_target(${target} ${all} DEPENDS ${output})
  add_dependencies(${target} volser_dos_scripts)
endfunction()

# The start-up code and the BIOS and DOS calls are assembly, outside link-time optimisation.
set_source_files_properties(platform/dos/start.S platform/dos/services.S PROPERTIES LANGUAGE CXX COMPILE_OPTIONS "-xassembler-with-cpp")
add_library(volser_dos_start OBJECT platform/dos/start.S platform/dos/services.S)
add_library(volser_dos_objects OBJECT
    ${VOLSER_CORE_SOURCES}
    platform/dos/console_bios.cpp
    platform/dos/disk_int21.cpp
    platform/dos/memory.cpp)
foreach(target volser_dos_start volser_dos_objects)
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR})
  # Flags of our own only: no sanitizer or host flag belongs in 16-bit code.
  set_target_properties(${target} PROPERTIES COMPILE_OPTIONS "${VOLSER_DOS_FLAGS}")
endforeach()
target_compile_options(volser_dos_objects PRIVATE -flto)

# The program itself, linked at 100h; VOLSER.COM carries it packed behind a small unpacker.
set(VOLSER_PROGRAM ${VOLSER_DOS_DIR}/volser-program.bin)
add_custom_command(
  OUTPUT ${VOLSER_PROGRAM}
  COMMAND ${CMAKE_CXX_COMPILER} ${VOLSER_DOS_FLAGS} -flto -nostdlib -static -no-pie -Wl,--build-id=none
          -Wl,--gc-sections -Wl,-T,${VOLSER_DOS_SCRIPT} -Wl,-Map=${VOLSER_DOS_DIR}/volser-program.map -o ${VOLSER_PROGRAM}
          $<TARGET_OBJECTS:volser_dos_start> $<TARGET_OBJECTS:volser_dos_objects>
  DEPENDS volser_dos_start volser_dos_objects ${VOLSER_DOS_SCRIPT} $<TARGET_OBJECTS:volser_dos_start>
          $<TARGET_OBJECTS:volser_dos_objects>
  COMMAND_EXPAND_LISTS
  VERBATIM)

# Packed on the build machine by a tool of ours, then assembled into the unpacking stub; over its
# budget the build fails.
add_executable(pack_com platform/dos/pack_com.cpp)
target_compile_options(pack_com PRIVATE ${VOLSER_WARNINGS})
target_include_directories(pack_com PRIVATE ${CMAKE_SOURCE_DIR})
add_custom_command(
  OUTPUT ${VOLSER_DOS_DIR}/volser.lz ${VOLSER_DOS_DIR}/volser_packed.inc
  COMMAND pack_com ${VOLSER_PROGRAM} ${VOLSER_DOS_DIR}/volser.lz ${VOLSER_DOS_DIR}/volser_packed.inc
  DEPENDS pack_com ${VOLSER_PROGRAM}
  VERBATIM)
set(VOLSER_COM ${CMAKE_BINARY_DIR}/VOLSER.COM)
volser_dos_com(volser_com ${VOLSER_COM} ALL
  SOURCE ${CMAKE_SOURCE_DIR}/platform/dos/unpack.S
  INCLUDE ${VOLSER_DOS_DIR}
  DEPENDS ${VOLSER_DOS_DIR}/volser.lz ${VOLSER_DOS_DIR}/volser_packed.inc
  CHECK ${CMAKE_COMMAND} -DFILE=${VOLSER_COM} -DPROGRAM=${VOLSER_PROGRAM} -DBUDGET=${VOLSER_DOS_COM_BUDGET}
        -P ${CMAKE_SOURCE_DIR}/platform/dos/report_size.cmake)
