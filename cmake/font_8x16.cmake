# The built-in 8x16 bitmap font. tools/gen_font_8x16 is a host program in
# every tree, compiled by a custom command with the native compiler together
# with the TrueType reader and rasteriser it uses, then run over the
# distribution's JetBrains Mono Regular to write font_8x16_generated.cpp into
# the build tree, which the portable library compiles in. Nothing of the font
# is copied into the source tree.
find_program(DREVALCORE_HOST_CXX NAMES clang++ c++ g++ REQUIRED)
set(DREVALCORE_FONT_TTF /usr/share/fonts/truetype/jetbrains-mono/JetBrainsMono-Regular.ttf
    CACHE FILEPATH "Source of the capsule fonts:JetBrainsMono-Regular.ttf")
if(NOT EXISTS ${DREVALCORE_FONT_TTF})
  message(FATAL_ERROR "The 8x16 font is made from ${DREVALCORE_FONT_TTF} (Debian package fonts-jetbrains-mono)")
endif()

set(GEN_FONT_8X16 ${CMAKE_BINARY_DIR}/tools/gen_font_8x16)
set(GEN_FONT_8X16_SOURCES ${CMAKE_SOURCE_DIR}/tools/gen_font_8x16.cpp ${CMAKE_SOURCE_DIR}/src/drevalcore/display/ttf.cpp
    ${CMAKE_SOURCE_DIR}/src/drevalcore/display/ttf_raster.cpp)
add_custom_command(
  OUTPUT ${GEN_FONT_8X16}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/tools
  COMMAND ${DREVALCORE_HOST_CXX} -std=c++20 -O2 -Wall -Wextra -Werror -DDREVALCORE_HOST=1
          -I${CMAKE_SOURCE_DIR}/include ${GEN_FONT_8X16_SOURCES} -o ${GEN_FONT_8X16}
  DEPENDS ${GEN_FONT_8X16_SOURCES} ${CMAKE_SOURCE_DIR}/include/drevalcore/display/ttf.h
          ${CMAKE_SOURCE_DIR}/include/drevalcore/capsule/capsule.h ${CMAKE_SOURCE_DIR}/include/drevalcore/rt/types.h
  COMMENT "Building the host tool gen_font_8x16"
  VERBATIM)

set(FONT_8X16_GENERATED ${CMAKE_BINARY_DIR}/generated/font_8x16_generated.cpp)
add_custom_command(
  OUTPUT ${FONT_8X16_GENERATED}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated
  COMMAND ${GEN_FONT_8X16} --font ${DREVALCORE_FONT_TTF} --out ${FONT_8X16_GENERATED}
  DEPENDS ${GEN_FONT_8X16} ${DREVALCORE_FONT_TTF}
  COMMENT "Generating the 8x16 font"
  VERBATIM)
drevalcore_room_add_source(display ${FONT_8X16_GENERATED})
