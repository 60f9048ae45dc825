# The built-in capsule image. tools/mkcapsule is a host program in either tree:
# it is compiled by a custom command with the native compiler (never with the
# image tree's cross toolchain), then run over capsules/ to write
# capsule_generated.cpp into the build tree, which the portable library
# compiles in. The font capsule's source is the distribution's font file; it
# is read at build time and never copied into the source tree.
find_program(DREVALCORE_HOST_CXX NAMES clang++ c++ g++ REQUIRED)
set(DREVALCORE_FONT_TTF /usr/share/fonts/truetype/jetbrains-mono/JetBrainsMono-Regular.ttf
    CACHE FILEPATH "Source of the capsule fonts:JetBrainsMono-Regular.ttf")

set(MKCAPSULE ${CMAKE_BINARY_DIR}/tools/mkcapsule)
add_custom_command(
  OUTPUT ${MKCAPSULE}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/tools
  COMMAND ${DREVALCORE_HOST_CXX} -std=c++20 -O2 -Wall -Wextra -Werror -DDREVALCORE_HOST=1
          -I${CMAKE_SOURCE_DIR}/include ${CMAKE_SOURCE_DIR}/tools/mkcapsule.cpp
          ${CMAKE_SOURCE_DIR}/src/crypto/xxh64.cpp -o ${MKCAPSULE}
  DEPENDS ${CMAKE_SOURCE_DIR}/tools/mkcapsule.cpp ${CMAKE_SOURCE_DIR}/src/crypto/xxh64.cpp
          ${CMAKE_SOURCE_DIR}/include/drevalcore/crypto/xxh64.h ${CMAKE_SOURCE_DIR}/include/drevalcore/capsule/capsule.h
          ${CMAKE_SOURCE_DIR}/include/drevalcore/rt/types.h
  COMMENT "Building the host tool mkcapsule"
  VERBATIM)

file(GLOB_RECURSE CAPSULE_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/capsules/*)
set(CAPSULE_EXTRA_DEPENDS)
if(EXISTS ${DREVALCORE_FONT_TTF})
  list(APPEND CAPSULE_EXTRA_DEPENDS ${DREVALCORE_FONT_TTF})
endif()
set(CAPSULE_GENERATED ${CMAKE_BINARY_DIR}/generated/capsule_generated.cpp)
add_custom_command(
  OUTPUT ${CAPSULE_GENERATED}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated
  COMMAND ${MKCAPSULE} --manifest ${CMAKE_SOURCE_DIR}/capsules/manifest --root ${CMAKE_SOURCE_DIR}/capsules
          --file fonts:JetBrainsMono-Regular.ttf=${DREVALCORE_FONT_TTF} ${V4_CAPSULE_FILES} --out ${CAPSULE_GENERATED}
  DEPENDS ${MKCAPSULE} ${CAPSULE_SOURCES} ${CAPSULE_EXTRA_DEPENDS} ${V4_CAPSULE_DEPENDS}
  COMMENT "Generating the capsule image"
  VERBATIM)
drevalcore_room_add_source(capsule ${CAPSULE_GENERATED})
