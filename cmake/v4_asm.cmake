# The cross-assembler as a library for the tests, fuzz targets and benchmark
# that hold the ROM to it (tests/host/v4_rom*, v4_asm*; tests/fuzz/v4_asm_fuzz;
# bench/v4_rom_bench).
if(DREVALCORE_FUZZ)
  add_library(f18asm_lib STATIC ${CMAKE_SOURCE_DIR}/tools/f18asm/asm.cpp)
  target_compile_options(f18asm_lib PUBLIC ${FUZZ_SAN} -fsanitize=fuzzer-no-link -g -O1)
elseif(NOT DREVALCORE_EFI)
  add_library(f18asm_lib STATIC ${CMAKE_SOURCE_DIR}/tools/f18asm/asm.cpp)
  target_compile_options(f18asm_lib PUBLIC ${SAN})
  target_link_options(f18asm_lib PUBLIC ${SAN})
  target_compile_options(f18asm_lib PRIVATE ${WARN})
endif()
if(TARGET f18asm_lib)
  target_include_directories(f18asm_lib PUBLIC ${CMAKE_SOURCE_DIR}/tools ${CMAKE_SOURCE_DIR}/v4/src
                             ${CMAKE_SOURCE_DIR}/include)
  target_compile_definitions(f18asm_lib PUBLIC DREVALCORE_HOST=1)
  foreach(t ${HOST_TEST_SOURCES} ${FUZZ_SOURCES} bench_v4_rom_bench bench_v4_post_bench)
    get_filename_component(name ${t} NAME_WE)
    if(name MATCHES "^(bench_)?v4_(rom|asm|system|post)" AND TARGET ${name})
      target_link_libraries(${name} PRIVATE f18asm_lib)
      target_compile_definitions(${name} PRIVATE DREVALCORE_V4_ROM_DIR="${V4_ROM_DIR}"
                                 DREVALCORE_V4_MAP_64="${V4_MAP_64}" DREVALCORE_V4_MAP_32="${V4_MAP_32}")
      add_dependencies(${name} v4_generated)
    endif()
  endforeach()
endif()
