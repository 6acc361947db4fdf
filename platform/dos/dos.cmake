# SPDX-License-Identifier: MIT
# VOLSER.COM: the portable sources and the DOS back end, compiled for 16-bit real mode by the
# same g++ (-m16), linked by our own script into a tiny-model .COM at offset 100h.
set(VOLSER_DOS_FLAGS
    -m16 -march=i386 -ffreestanding -fno-exceptions -fno-rtti -fno-pie -fno-stack-protector
    -fno-asynchronous-unwind-tables -fno-unwind-tables -fno-threadsafe-statics -fomit-frame-pointer
    -Oz -mregparm=3 -mpreferred-stack-boundary=2 -malign-data=abi -ffunction-sections -fdata-sections
    -falign-functions=1 -falign-jumps=1 -falign-loops=1 -falign-labels=1 -fno-inline-small-functions
    ${VOLSER_WARNINGS})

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
set(VOLSER_DOS_DIR ${CMAKE_BINARY_DIR}/dos)
set(VOLSER_PROGRAM ${VOLSER_DOS_DIR}/volser-program.bin)
set(VOLSER_DOS_SCRIPT ${CMAKE_SOURCE_DIR}/platform/dos/volser.ld)
add_custom_command(
  OUTPUT ${VOLSER_PROGRAM}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${VOLSER_DOS_DIR}
  COMMAND ${CMAKE_CXX_COMPILER} ${VOLSER_DOS_FLAGS} -flto -nostdlib -static -no-pie -Wl,--build-id=none
          -Wl,--gc-sections -Wl,-T,${VOLSER_DOS_SCRIPT} -Wl,-Map=${VOLSER_DOS_DIR}/volser-program.map -o ${VOLSER_PROGRAM}
          $<TARGET_OBJECTS:volser_dos_start> $<TARGET_OBJECTS:volser_dos_objects>
  DEPENDS volser_dos_start volser_dos_objects ${VOLSER_DOS_SCRIPT} $<TARGET_OBJECTS:volser_dos_start>
          $<TARGET_OBJECTS:volser_dos_objects>
  COMMAND_EXPAND_LISTS
  VERBATIM)

# Packed on the build machine by a tool of ours, then assembled into the unpacking stub.
add_executable(pack_com platform/dos/pack_com.cpp)
target_compile_options(pack_com PRIVATE ${VOLSER_WARNINGS})
set(VOLSER_COM ${CMAKE_BINARY_DIR}/VOLSER.COM)
set(VOLSER_UNPACK_SCRIPT ${CMAKE_SOURCE_DIR}/platform/dos/unpack.ld)
add_custom_command(
  OUTPUT ${VOLSER_COM}
  COMMAND pack_com ${VOLSER_PROGRAM} ${VOLSER_DOS_DIR}/volser.lz ${VOLSER_DOS_DIR}/volser_packed.inc
  COMMAND ${CMAKE_CXX_COMPILER} -m16 -xassembler-with-cpp -I${VOLSER_DOS_DIR} -Wa,-I${VOLSER_DOS_DIR}
          -c ${CMAKE_SOURCE_DIR}/platform/dos/unpack.S -o ${VOLSER_DOS_DIR}/unpack.o
  COMMAND ${CMAKE_CXX_COMPILER} -m16 -nostdlib -static -no-pie -Wl,--build-id=none -Wl,-T,${VOLSER_UNPACK_SCRIPT}
          -o ${VOLSER_COM} ${VOLSER_DOS_DIR}/unpack.o
  COMMAND ${CMAKE_COMMAND} -DFILE=${VOLSER_COM} -DPROGRAM=${VOLSER_PROGRAM}
          -P ${CMAKE_SOURCE_DIR}/platform/dos/report_size.cmake
  DEPENDS pack_com ${VOLSER_PROGRAM} ${CMAKE_SOURCE_DIR}/platform/dos/unpack.S ${VOLSER_UNPACK_SCRIPT}
  VERBATIM)
add_custom_target(volser_com ALL DEPENDS ${VOLSER_COM})
