# xmpack.exe, the entry tool for Windows, from the same sources as the Linux
# xmpack: the render core (without the player's size-only choices, above),
# the context-mixing coder, the PE code and the song's map and trim. Only
# the system-facing files differ, by suffix: _windows here, _linux there.
# The packer's LZMA stream is the alternative that no entry uses, and there
# is no liblzma for mingw-w64: it is left out here (XM_NO_LZMA).
find_package(Threads REQUIRED)
set(tools "${CMAKE_SOURCE_DIR}/tools")

add_library(xmcore_offline STATIC $<TARGET_OBJECTS:xm_render_objects>)
target_include_directories(xmcore_offline PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(xmcore_offline PUBLIC xm_flags)
target_compile_options(xmcore_offline PRIVATE -fno-exceptions -fno-rtti)

add_library(context_encoder STATIC packing/context_encoder.cpp)
target_include_directories(context_encoder PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(context_encoder PUBLIC xm_flags Threads::Threads)

add_library(xm_writer STATIC ${tools}/lib/xm_writer.cpp)
target_include_directories(xm_writer PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(xm_writer PUBLIC xm_flags)

add_library(xm_output_file STATIC ${tools}/lib/output_file_windows.cpp ${tools}/lib/windows_files_windows.cpp
                                  ${tools}/lib/device_names.cpp)
target_include_directories(xm_output_file PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(xm_output_file PUBLIC xm_flags)

file(GLOB xm_exe_sources CONFIGURE_DEPENDS "${tools}/lib/exe/*.cpp")
list(FILTER xm_exe_sources EXCLUDE REGEX "/file_io\\.cpp$")
add_library(xm_exe STATIC ${xm_exe_sources})
target_include_directories(xm_exe PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(xm_exe PUBLIC xm_flags xm_output_file context_encoder)

add_library(song_packer STATIC ${tools}/lib/song_packer.cpp)
target_include_directories(song_packer PUBLIC ${CMAKE_SOURCE_DIR})
target_compile_definitions(song_packer PRIVATE XM_NO_LZMA)
target_link_libraries(song_packer PUBLIC xm_flags context_encoder)

add_library(xm_options STATIC ${tools}/lib/options.cpp)
target_include_directories(xm_options PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(xm_options PUBLIC xm_flags)

add_library(song_map STATIC ${tools}/lib/song_map.cpp)
target_include_directories(song_map PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(song_map PUBLIC xm_flags song_packer xm_writer)

add_library(xm_trim_proof STATIC ${tools}/programs/trim_proof_windows.cpp ${tools}/programs/trim_proof_parts.cpp)
target_include_directories(xm_trim_proof PUBLIC ${CMAKE_SOURCE_DIR} ${tools}/programs)
target_link_libraries(xm_trim_proof PUBLIC xm_flags song_packer)

set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
add_executable(xmpack ${tools}/programs/xmpack.cpp ${tools}/programs/xmpack_system_windows.cpp
                      ${tools}/programs/offline/song_end.cpp)
target_link_libraries(xmpack PRIVATE xm_trim_proof song_map song_packer xm_exe xm_options xm_output_file
                                     xmcore_offline shell32)
target_compile_definitions(xmpack PRIVATE XM_VERSION="${PROJECT_VERSION}")
include(cmake/xmpack_player.cmake)
xmpack_carry_player(xmpack)

# For the end-to-end tests: a program that stops with the temporary file in
# place, to be interrupted there (tests/e2e/xmpack_windows_e2e.py).
add_executable(output_file_probe EXCLUDE_FROM_ALL ${CMAKE_SOURCE_DIR}/tests/windows/output_file_probe.cpp)
target_link_libraries(output_file_probe PRIVATE xm_output_file)
