# Native build of the portable sources with GoogleTest, plus the boot tests.
enable_testing()
find_package(GTest REQUIRED)
find_package(Python3 REQUIRED COMPONENTS Interpreter)

set(SAN -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
add_library(drevalcore_portable STATIC ${PORTABLE_SOURCES})
target_include_directories(drevalcore_portable PUBLIC ${CMAKE_SOURCE_DIR}/include ${CMAKE_SOURCE_DIR}/src)
target_compile_options(drevalcore_portable PRIVATE ${WARN} -fno-exceptions -fno-rtti)
target_compile_options(drevalcore_portable PUBLIC ${SAN})
target_link_options(drevalcore_portable PUBLIC ${SAN})
target_compile_definitions(drevalcore_portable PUBLIC DREVALCORE_HOST=1)

file(GLOB HOST_TEST_SOURCES CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/tests/host/*.cpp
  ${CMAKE_SOURCE_DIR}/tests/host/fakes/*.cpp)
add_executable(host_tests ${HOST_TEST_SOURCES})
target_include_directories(host_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests/host)
target_link_libraries(host_tests PRIVATE drevalcore_portable GTest::gtest GTest::gtest_main GTest::gmock)
target_compile_options(host_tests PRIVATE ${WARN})
target_compile_definitions(host_tests PRIVATE
  DREVALCORE_TEST_DATA="${CMAKE_SOURCE_DIR}/tests/host/data"
  DREVALCORE_BUILD_DATA="${CMAKE_BINARY_DIR}/testdata")
include(GoogleTest)
gtest_discover_tests(host_tests DISCOVERY_TIMEOUT 60 PROPERTIES LABELS host)

# Boot tests: each script boots the real image in QEMU once and checks many lines.
if(NOT DREVALCORE_IMAGE)
  set(DREVALCORE_IMAGE ${CMAKE_SOURCE_DIR}/build/image/BOOTAA64.EFI)
endif()
file(GLOB BOOT_TESTS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/boot/test_*.py)
foreach(t ${BOOT_TESTS})
  get_filename_component(name ${t} NAME_WE)
  add_test(NAME boot.${name}
           COMMAND ${Python3_EXECUTABLE} ${t} --image ${DREVALCORE_IMAGE}
           WORKING_DIRECTORY ${CMAKE_BINARY_DIR})
  set_tests_properties(boot.${name} PROPERTIES LABELS boot TIMEOUT 300)
endforeach()

if(DREVALCORE_BENCH)
  find_package(benchmark QUIET)
endif()
