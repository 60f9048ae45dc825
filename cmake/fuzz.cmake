# libFuzzer targets (clang only): the portable sources with ASan+UBSan and
# fuzzer coverage, one program per tests/fuzz/*_fuzz.cpp. make test runs each
# briefly through CTest in the host tree; run them longer by hand.
set(FUZZ_SAN -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
add_library(drevalcore_portable STATIC ${PORTABLE_SOURCES})
target_include_directories(drevalcore_portable PUBLIC ${CMAKE_SOURCE_DIR}/include ${CMAKE_SOURCE_DIR}/src
                           ${CMAKE_SOURCE_DIR}/v4/src)
target_compile_options(drevalcore_portable PRIVATE -fno-exceptions -fno-rtti)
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

# The node tool chain: the generated maps and ROM images.
include(cmake/v4_rom.cmake)
# The generated capsule image, compiled into the portable library.
include(cmake/capsules.cmake)
