# The UEFI application image.
if(NOT DREVALCORE_IMAGE_DIR)
  set(DREVALCORE_IMAGE_DIR ${CMAKE_BINARY_DIR}/image)
endif()
set(DREVALCORE_ROOM_OPTIONS $<$<COMPILE_LANGUAGE:CXX>:${WARN} -Wglobal-constructors -Wexit-time-destructors>)
set(DREVALCORE_ROOM_DEFINITIONS "")
include(cmake/rooms.cmake)
# The image's own room: the AArch64 entry, vectors, CPU and runtime exports.
drevalcore_room(arch_aarch64 HEADERS PUBLIC arch PRIVATE boot hal irq rt startup)
# Generated sources of the rooms: the node tool chain's maps and ROM images,
# the capsule image (which carries the maps) and the built-in 8x16 font.
include(cmake/v4_rom.cmake)
include(cmake/capsules.cmake)
include(cmake/font_8x16.cmake)
drevalcore_rooms_finish(drevalcore_portable)
# The node step's opcode switch as compare branches: on an emulated core an
# indirect jump costs a lookup of the translated code, a direct branch next
# to nothing, and the step makes one such jump per opcode.
set_source_files_properties(${CMAKE_SOURCE_DIR}/v4/src/mesh/node_step.cpp PROPERTIES COMPILE_OPTIONS -fno-jump-tables)
target_compile_options(drevalcore_portable PUBLIC
  $<$<COMPILE_LANGUAGE:CXX>:${WARN} -Wglobal-constructors -Wexit-time-destructors>)

# The boot hook differs between the two images; the rest of arch/aarch64 is one room.
set(ARCH_SOURCES ${TARGET_SOURCES})
list(FILTER ARCH_SOURCES EXCLUDE REGEX "/boot_hook\\.cpp$")
set(BOOT_HOOK_SOURCE ${CMAKE_SOURCE_DIR}/src/drevalcore/arch/aarch64/boot_hook.cpp)
add_library(room_arch_aarch64 OBJECT ${ARCH_SOURCES})
drevalcore_room_roots(arch_aarch64 ARCH_ROOTS)
target_include_directories(room_arch_aarch64 PRIVATE ${ARCH_ROOTS})
target_compile_options(room_arch_aarch64 PRIVATE ${DREVALCORE_ROOM_OPTIONS})

add_executable(kernel $<TARGET_OBJECTS:room_arch_aarch64> ${BOOT_HOOK_SOURCE})
target_link_libraries(kernel PRIVATE drevalcore_portable)
set_target_properties(kernel PROPERTIES
  OUTPUT_NAME BOOTAA64 SUFFIX ".EFI"
  RUNTIME_OUTPUT_DIRECTORY ${DREVALCORE_IMAGE_DIR})

# The boot-test image: the same kernel with the boot-time test hook.
add_executable(kernel_test $<TARGET_OBJECTS:room_arch_aarch64> ${CMAKE_SOURCE_DIR}/tests/boot/hooks/boot_test_hook.cpp)
target_link_libraries(kernel_test PRIVATE drevalcore_portable)
target_compile_options(kernel_test PRIVATE ${WARN})
set_target_properties(kernel_test PROPERTIES
  OUTPUT_NAME BOOTAA64-test SUFFIX ".EFI"
  RUNTIME_OUTPUT_DIRECTORY ${DREVALCORE_IMAGE_DIR})

