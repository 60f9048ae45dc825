# The node tool chain. tools/f18asm is a host program in every tree: it is
# compiled by a custom command with the native compiler (never with the image
# tree's cross toolchain). At build time it writes the node system's memory
# map as source text ("v4:sys:map-64.f18" and "v4:sys:map-32.f18", from the
# engine's map record, for the capsule image), then assembles the ROM
# sources in capsules/v4/rom/ into the host ROM and the mesh ROM, checks
# them, and writes v4_rom_generated.cpp, which the portable library compiles
# in (room v4_rom). A ROM that does not assemble or breaks an invariant fails the build.
find_program(DREVALCORE_HOST_CXX NAMES clang++ c++ g++ REQUIRED)

set(F18ASM ${CMAKE_BINARY_DIR}/tools/f18asm)
set(F18ASM_SOURCES ${CMAKE_SOURCE_DIR}/tools/f18asm.cpp ${CMAKE_SOURCE_DIR}/tools/f18asm/asm.cpp)
add_custom_command(
  OUTPUT ${F18ASM}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/tools
  COMMAND ${DREVALCORE_HOST_CXX} -std=c++20 -O2 -Wall -Wextra -Werror -DDREVALCORE_HOST=1
          -I${CMAKE_SOURCE_DIR}/include -I${CMAKE_SOURCE_DIR}/v4/src -I${CMAKE_SOURCE_DIR}/tools
          ${F18ASM_SOURCES} -o ${F18ASM}
  DEPENDS ${F18ASM_SOURCES} ${CMAKE_SOURCE_DIR}/tools/f18asm/asm.h ${CMAKE_SOURCE_DIR}/v4/src/mesh/node.h
          ${CMAKE_SOURCE_DIR}/v4/src/rom/rom_errors.h
          ${CMAKE_SOURCE_DIR}/v4/src/rom/rom_image.h ${CMAKE_SOURCE_DIR}/include/drevalcore/rt/types.h
  COMMENT "Building the host tool f18asm"
  VERBATIM)

set(V4_GENERATED ${CMAKE_BINARY_DIR}/generated/v4)
set(V4_MAP_64 ${V4_GENERATED}/map-64.f18)
set(V4_MAP_32 ${V4_GENERATED}/map-32.f18)
add_custom_command(
  OUTPUT ${V4_MAP_64} ${V4_MAP_32}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${V4_GENERATED}
  COMMAND ${F18ASM} map --bits 64 --out ${V4_MAP_64}
  COMMAND ${F18ASM} map --bits 32 --out ${V4_MAP_32}
  DEPENDS ${F18ASM}
  COMMENT "Generating the node memory map sources"
  VERBATIM)

# The host ROM and the mesh ROM, in assembly order (after the map).
set(V4_ROM_DIR ${CMAKE_SOURCE_DIR}/capsules/v4/rom)
set(V4_ROM_HOST sym math in word num dir pack main)
set(V4_ROM_MESH sym math mesh)
list(TRANSFORM V4_ROM_HOST PREPEND ${V4_ROM_DIR}/)
list(TRANSFORM V4_ROM_HOST APPEND .f18)
list(TRANSFORM V4_ROM_MESH PREPEND ${V4_ROM_DIR}/)
list(TRANSFORM V4_ROM_MESH APPEND .f18)
set(V4_ROM_GENERATED ${V4_GENERATED}/v4_rom_generated.cpp)
add_custom_command(
  OUTPUT ${V4_ROM_GENERATED}
  COMMAND ${F18ASM} rom --map ${V4_MAP_64} --host ${V4_ROM_HOST} --mesh ${V4_ROM_MESH} --out ${V4_ROM_GENERATED}
  DEPENDS ${F18ASM} ${V4_MAP_64} ${V4_ROM_HOST} ${V4_ROM_MESH}
  COMMENT "Assembling the host ROM and the mesh ROM"
  VERBATIM)
drevalcore_room_add_source(v4_rom ${V4_ROM_GENERATED})

# The generated maps go into the capsule image (cmake/capsules.cmake).
set(V4_CAPSULE_FILES --file v4:sys:map-64.f18=${V4_MAP_64} --file v4:sys:map-32.f18=${V4_MAP_32})
set(V4_CAPSULE_DEPENDS ${V4_MAP_64} ${V4_MAP_32})

add_custom_target(v4_generated DEPENDS ${V4_MAP_64} ${V4_MAP_32} ${V4_ROM_GENERATED})
