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
