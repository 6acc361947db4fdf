# SPDX-License-Identifier: MIT
# volser.exe: the core and the volumes library with the Windows back end, cross-compiled by
# mingw-w64 (mingw-toolchain.cmake) and linked statically, so that it needs no DLL beyond
# Windows' own. Included by the top-level CMakeLists.txt in place of the Linux back end.
enable_language(RC)

# The Windows back end, in two halves: the volumes and images as the disk services, the console.
add_library(volser_windows_disk STATIC
    platform/windows/disk/handle_disk.cpp
    platform/windows/disk/drive_media.cpp
    platform/windows/system_calls.cpp)
target_include_directories(volser_windows_disk PUBLIC ${CMAKE_SOURCE_DIR})
target_compile_options(volser_windows_disk PRIVATE ${VOLSER_WARNINGS})
target_link_libraries(volser_windows_disk PUBLIC volser_drives volser_volumes volser_pc)

add_library(volser_windows_console STATIC
    platform/windows/console/console_mode.cpp
    platform/windows/console/failure_line.cpp
    platform/windows/console/keyboard.cpp
    platform/windows/console/screen.cpp)
target_include_directories(volser_windows_console PUBLIC ${CMAKE_SOURCE_DIR})
target_compile_options(volser_windows_console PRIVATE ${VOLSER_WARNINGS})
target_link_libraries(volser_windows_console PUBLIC volser_pc)

# The back end is its two halves, which meet only through the seam's names: each may call the
# other's, so the linker reads the two as one group. What joins them is the glue beside them:
# main.cpp and process_end.cpp, the end of a run and the console's close handler.
add_library(volser_windows INTERFACE)
target_link_libraries(volser_windows INTERFACE "$<LINK_GROUP:RESCAN,volser_windows_console,volser_windows_disk>")

# Static and reproducible: no C++ runtime DLL, no link time in the PE header, no symbols.
set(VOLSER_WINDOWS_LINK -static -municode -s -Wl,--no-insert-timestamp)

add_executable(volser platform/windows/main.cpp platform/windows/process_end.cpp platform/windows/volser.rc)
target_compile_options(volser PRIVATE ${VOLSER_WARNINGS})
target_link_libraries(volser PRIVATE volser_core volser_launcher volser_windows)
target_link_options(volser PRIVATE ${VOLSER_WINDOWS_LINK})
# The manifest carries the project's version, written in by the build; windres finds it in the
# build folder, the only place a file of that name is.
configure_file(platform/windows/volser.manifest.in ${CMAKE_CURRENT_BINARY_DIR}/volser.manifest @ONLY)
target_include_directories(volser PRIVATE ${CMAKE_CURRENT_BINARY_DIR})
set_source_files_properties(platform/windows/volser.rc PROPERTIES OBJECT_DEPENDS
                            ${CMAKE_CURRENT_BINARY_DIR}/volser.manifest)

# The back end's own tests, run under Wine by the Linux build's tests (tests/windows/): the disk
# requests with faults injected through the system-call table, and the key events.
if(BUILD_TESTING)
  # With the end of a run, whose close handler the tests call as Windows would.
  add_executable(windows_back_end_tests tests/windows/back_end_tests.cpp platform/windows/process_end.cpp)
  target_compile_options(windows_back_end_tests PRIVATE ${VOLSER_WARNINGS})
  target_link_libraries(windows_back_end_tests PRIVATE volser_windows)
  target_link_options(windows_back_end_tests PRIVATE ${VOLSER_WINDOWS_LINK})
endif()
