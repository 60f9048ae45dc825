# The UEFI application image.
if(NOT DREVALCORE_IMAGE_DIR)
  set(DREVALCORE_IMAGE_DIR ${CMAKE_BINARY_DIR}/image)
endif()
add_library(drevalcore_portable STATIC ${PORTABLE_SOURCES})
target_include_directories(drevalcore_portable PUBLIC ${CMAKE_SOURCE_DIR}/include ${CMAKE_SOURCE_DIR}/src)
target_compile_options(drevalcore_portable PUBLIC
  $<$<COMPILE_LANGUAGE:CXX>:${WARN} -Wglobal-constructors -Wexit-time-destructors>)

add_executable(kernel ${TARGET_SOURCES})
target_link_libraries(kernel PRIVATE drevalcore_portable)
set_target_properties(kernel PROPERTIES
  OUTPUT_NAME BOOTAA64 SUFFIX ".EFI"
  RUNTIME_OUTPUT_DIRECTORY ${DREVALCORE_IMAGE_DIR})

# The boot-test image: the same kernel with the boot-time test hook.
set(TEST_IMAGE_SOURCES ${TARGET_SOURCES})
list(FILTER TEST_IMAGE_SOURCES EXCLUDE REGEX "/boot_hook\\.cpp$")
add_executable(kernel_test ${TEST_IMAGE_SOURCES} ${CMAKE_SOURCE_DIR}/tests/boot/hooks/boot_test_hook.cpp)
target_link_libraries(kernel_test PRIVATE drevalcore_portable)
target_compile_options(kernel_test PRIVATE ${WARN})
set_target_properties(kernel_test PROPERTIES
  OUTPUT_NAME BOOTAA64-test SUFFIX ".EFI"
  RUNTIME_OUTPUT_DIRECTORY ${DREVALCORE_IMAGE_DIR})

# The node tool chain: the generated maps and ROM images.
include(cmake/v4_rom.cmake)
# The generated capsule image, compiled into the portable library.
include(cmake/capsules.cmake)
