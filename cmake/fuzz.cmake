# libFuzzer targets (clang only): the portable sources with ASan+UBSan and
# fuzzer coverage, one program per tests/fuzz/*_fuzz.cpp. make test runs each
# briefly through CTest in the host tree; run them longer by hand.
set(FUZZ_SAN -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
# make fuzz-long COVERAGE=1 builds a second tree with source-based coverage
# on top, for the per-target coverage report (llvm-cov).
option(DREVALCORE_FUZZ_COVERAGE "fuzz targets with source-based coverage" OFF)
if(DREVALCORE_FUZZ_COVERAGE)
  list(APPEND FUZZ_SAN -fprofile-instr-generate -fcoverage-mapping)
endif()
set(DREVALCORE_ROOM_OPTIONS -fno-exceptions -fno-rtti ${FUZZ_SAN} -fsanitize=fuzzer-no-link -g -O1)
set(DREVALCORE_ROOM_DEFINITIONS DREVALCORE_HOST=1)
include(cmake/rooms.cmake)
# Generated sources of the rooms: the node tool chain's maps and ROM images,
# the capsule image (which carries the maps) and the built-in 8x16 font.
include(cmake/v4_rom.cmake)
include(cmake/capsules.cmake)
include(cmake/font_8x16.cmake)
drevalcore_rooms_finish(drevalcore_portable)
# The runtime's byte loops (memcpy, memset, ...) carry no comparison tracing:
# it cost the block and VM targets most of their time and finds nothing there.
set_source_files_properties(${CMAKE_SOURCE_DIR}/src/drevalcore/rt/string.cpp TARGET_DIRECTORY room_rt
                            PROPERTIES COMPILE_OPTIONS -fno-sanitize-coverage=trace-cmp)
target_compile_options(drevalcore_portable PUBLIC ${FUZZ_SAN} -fsanitize=fuzzer-no-link -g -O1)
target_compile_definitions(drevalcore_portable PUBLIC DREVALCORE_HOST=1)

find_package(GTest REQUIRED)
file(GLOB FUZZ_FAKE_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/host/fakes/*.cpp)
add_library(fuzz_fakes STATIC ${FUZZ_FAKE_SOURCES})
target_include_directories(fuzz_fakes PUBLIC ${CMAKE_SOURCE_DIR}/tests/host)
target_link_libraries(fuzz_fakes PUBLIC drevalcore_portable GTest::gtest)

file(GLOB FUZZ_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/fuzz/*_fuzz.cpp)
foreach(src ${FUZZ_SOURCES})
  get_filename_component(name ${src} NAME_WE)
  add_executable(${name} ${src})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests/host)
  target_link_libraries(${name} PRIVATE "$<LINK_GROUP:RESCAN,drevalcore_portable,fuzz_fakes>")
  target_link_options(${name} PRIVATE -fsanitize=fuzzer ${FUZZ_SAN})
endforeach()

# The node cross-assembler as a library for the tests that hold the ROM to it.
include(cmake/v4_asm.cmake)
