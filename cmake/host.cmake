# Native build of the portable sources with GoogleTest, plus the boot tests.
enable_testing()
find_package(GTest REQUIRED)
find_package(Python3 REQUIRED COMPONENTS Interpreter)

# The bench tree measures optimised code, so it builds without sanitizers.
if(DREVALCORE_BENCH)
  set(SAN "")
else()
  set(SAN -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
endif()
set(DREVALCORE_ROOM_OPTIONS ${WARN} -fno-exceptions -fno-rtti ${SAN})
set(DREVALCORE_ROOM_DEFINITIONS DREVALCORE_HOST=1)
include(cmake/rooms.cmake)
# Generated sources of the rooms: the node tool chain's maps and ROM images,
# the capsule image (which carries the maps) and the built-in 8x16 font.
include(cmake/v4_rom.cmake)
include(cmake/capsules.cmake)
include(cmake/font_8x16.cmake)
drevalcore_rooms_finish(drevalcore_portable)
target_compile_options(drevalcore_portable PUBLIC ${SAN})
target_link_options(drevalcore_portable PUBLIC ${SAN})
target_compile_definitions(drevalcore_portable PUBLIC DREVALCORE_HOST=1)

# Fakes of the hardware (MMIO devices, counter) that the portable code reaches.
file(GLOB HOST_FAKE_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/host/fakes/*.cpp)
add_library(host_fakes STATIC ${HOST_FAKE_SOURCES})
target_include_directories(host_fakes PUBLIC ${CMAKE_SOURCE_DIR}/tests/host)
target_link_libraries(host_fakes PUBLIC GTest::gtest)
target_include_directories(host_fakes PUBLIC ${CMAKE_SOURCE_DIR}/include ${CMAKE_SOURCE_DIR}/src)
target_compile_options(host_fakes PUBLIC ${SAN})
target_link_options(host_fakes PUBLIC ${SAN})
target_compile_definitions(host_fakes PUBLIC DREVALCORE_HOST=1)
target_compile_options(host_fakes PRIVATE ${WARN})

# One test program per test source, so that each links only what it uses.
include(GoogleTest)
file(GLOB_RECURSE HOST_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/host/*_test.cpp)
if(DREVALCORE_BENCH)
  set(HOST_TEST_SOURCES "")  # the bench tree builds the tools and benchmarks only
endif()
foreach(src ${HOST_TEST_SOURCES})
  get_filename_component(name ${src} NAME_WE)
  add_executable(${name} ${src})
  target_link_libraries(${name} PRIVATE "$<LINK_GROUP:RESCAN,drevalcore_portable,host_fakes>"
                        GTest::gtest GTest::gtest_main GTest::gmock)
  target_compile_options(${name} PRIVATE ${WARN})
  target_compile_definitions(${name} PRIVATE
    DREVALCORE_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    DREVALCORE_TEST_DATA="${CMAKE_SOURCE_DIR}/tests/host/data"
    DREVALCORE_BUILD_DATA="${CMAKE_BINARY_DIR}/testdata")
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS host)
endforeach()

# QEMU virt's own device trees (EL1, and EL2 with virtualization=on), dumped
# at build time for the device-tree and console tests.
find_program(QEMU_SYSTEM_AARCH64 qemu-system-aarch64)
if(QEMU_SYSTEM_AARCH64)
  set(QEMU_DTB_DIR ${CMAKE_BINARY_DIR}/testdata)
  set(QEMU_DTB_DUMP ${QEMU_SYSTEM_AARCH64} -cpu cortex-a72 -m 1G -nographic -nic none)
  add_custom_command(
    OUTPUT ${QEMU_DTB_DIR}/virt.dtb ${QEMU_DTB_DIR}/virt-el2.dtb
    COMMAND ${CMAKE_COMMAND} -E make_directory ${QEMU_DTB_DIR}
    COMMAND ${QEMU_DTB_DUMP} -M virt,acpi=off,dumpdtb=${QEMU_DTB_DIR}/virt.dtb
    COMMAND ${QEMU_DTB_DUMP} -M virt,acpi=off,virtualization=on,dumpdtb=${QEMU_DTB_DIR}/virt-el2.dtb
    COMMENT "Dumping QEMU virt device trees")
  add_custom_target(qemu_dtbs DEPENDS ${QEMU_DTB_DIR}/virt.dtb ${QEMU_DTB_DIR}/virt-el2.dtb)
  foreach(t fdt_test console_test)
    if(TARGET ${t})
      add_dependencies(${t} qemu_dtbs)
    endif()
  endforeach()
endif()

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
# Two boots with a dozen USB hot-plugs, each attached through Artemis.
if(TEST boot.test_identity)
  set_tests_properties(boot.test_identity PROPERTIES TIMEOUT 600)
endif()
# Two v4 boots with a stick grown to 8.5 GB, a MINT-VORN and a dozen hot-plugs.
if(TEST boot.test_stick)
  set_tests_properties(boot.test_stick PROPERTIES TIMEOUT 600)
endif()

# mkcapsule's refusals: a manifest entry without a source, shared or stray
# block numbers, an oversized block; and a good folder in manifest order.
add_test(NAME capsule.mkcapsule
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/host/capsule/mkcapsule_test.py --mkcapsule ${MKCAPSULE})
set_tests_properties(capsule.mkcapsule PROPERTIES LABELS host TIMEOUT 60)

# The harness's own unit test: run.py's argument handling (Python unittest).
add_test(NAME harness.run_args
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/harness/run_args_test.py)
set_tests_properties(harness.run_args PROPERTIES LABELS host TIMEOUT 60)

# Fuzz targets, built by the clang fuzz tree (build/fuzz): each runs briefly.
# The Forth targets start from the host tests' lines (tools/fuzz_seeds.py).
if(DREVALCORE_FUZZ_DIR)
  set(seeds ${CMAKE_BINARY_DIR}/fuzz-seeds)
  execute_process(COMMAND python3 ${CMAKE_SOURCE_DIR}/tools/fuzz_seeds.py ${CMAKE_SOURCE_DIR} ${seeds}
                  OUTPUT_QUIET)
  file(GLOB FUZZ_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/fuzz/*_fuzz.cpp)
  foreach(src ${FUZZ_SOURCES})
    get_filename_component(name ${src} NAME_WE)
    set(corpus ${CMAKE_BINARY_DIR}/fuzz-corpus/${name})
    file(MAKE_DIRECTORY ${corpus})
    set(extra)
    if(name STREQUAL "blk_fuzz")
      set(extra -max_len=65537 -len_control=0 ${seeds}/blk)
    elseif(name STREQUAL "capsule_payload_fuzz")
      set(extra ${seeds}/payload)
    elseif(name MATCHES "^(forth_fuzz|hera_fuzz|forth_loops_fuzz)$")
      set(extra ${seeds}/lines)
    endif()
    add_test(NAME fuzz.${name}
             COMMAND ${DREVALCORE_FUZZ_DIR}/${name} -max_total_time=20 -rss_limit_mb=2048
                     -print_final_stats=0 ${corpus} ${extra})
    set_tests_properties(fuzz.${name} PROPERTIES LABELS fuzz TIMEOUT 120)
  endforeach()
endif()

# Benchmarks (make bench): one program per bench/*_bench.cpp, Google Benchmark.
if(DREVALCORE_BENCH)
  find_package(benchmark REQUIRED)
  file(GLOB BENCH_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/bench/*_bench.cpp)
  foreach(src ${BENCH_SOURCES})
    get_filename_component(name ${src} NAME_WE)
    add_executable(bench_${name} ${src})
    target_include_directories(bench_${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests/host ${CMAKE_SOURCE_DIR}/bench)
    target_link_libraries(bench_${name} PRIVATE "$<LINK_GROUP:RESCAN,drevalcore_portable,host_fakes>"
                          benchmark::benchmark)
    target_compile_definitions(bench_${name} PRIVATE DREVALCORE_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  endforeach()
endif()

# The node cross-assembler as a library for the tests that hold the ROM to it.
include(cmake/v4_asm.cmake)

# v4 mesh engine: its tests and tools include the engine's headers from
# v4/src. v4-mesh runs node images on a mesh (a test and benchmark tool).
set(V4_ENGINE_DIR ${CMAKE_SOURCE_DIR}/v4/src)
foreach(src ${HOST_TEST_SOURCES})
  get_filename_component(name ${src} NAME_WE)
  if(name MATCHES "^v4_")
    target_include_directories(${name} PRIVATE ${V4_ENGINE_DIR})
  endif()
endforeach()
add_executable(v4-mesh ${CMAKE_SOURCE_DIR}/tests/host/tools/v4_mesh.cpp)
target_include_directories(v4-mesh PRIVATE ${V4_ENGINE_DIR})
target_link_libraries(v4-mesh PRIVATE drevalcore_portable)
target_compile_options(v4-mesh PRIVATE ${WARN})
add_test(NAME v4-mesh.ring COMMAND v4-mesh -t 200 ${CMAKE_SOURCE_DIR}/tests/host/data/v4_ring.img)
set_tests_properties(v4-mesh.ring PROPERTIES LABELS host
  PASS_REGULAR_EXPRESSION "place 2 console: \"hi\"")
# The engine's benchmarks (bench/v4_mesh_bench.cpp, bench/v4_system_bench.cpp)
# see the engine's headers.
foreach(b bench_v4_mesh_bench bench_v4_system_bench)
  if(TARGET ${b})
    target_include_directories(${b} PRIVATE ${V4_ENGINE_DIR})
  endif()
endforeach()

# v3-forth: a fresh v3 VM with every word set built so far, serving standard
# input line by line as the console would (a test tool).
add_executable(v3-forth ${CMAKE_SOURCE_DIR}/tests/host/tools/v3_forth.cpp)
target_include_directories(v3-forth PRIVATE ${CMAKE_SOURCE_DIR}/tests/host)
target_link_libraries(v3-forth PRIVATE "$<LINK_GROUP:RESCAN,drevalcore_portable,host_fakes>")
target_compile_options(v3-forth PRIVATE ${WARN})

# v3-heartbeat: the time of one heartbeat chain on Hera after the start-up
# (a bench tool, run by make bench).
add_executable(v3-heartbeat ${CMAKE_SOURCE_DIR}/tests/host/tools/v3_heartbeat.cpp)
target_include_directories(v3-heartbeat PRIVATE ${CMAKE_SOURCE_DIR}/tests/host)
target_link_libraries(v3-heartbeat PRIVATE "$<LINK_GROUP:RESCAN,drevalcore_portable,host_fakes>")
target_compile_options(v3-heartbeat PRIVATE ${WARN})

# v4-system: the whole v4 system booted natively (ROM assembly, nucleus,
# Hera's bring-up, capsules) with Hera's console on standard input/output.
add_executable(v4-system ${CMAKE_SOURCE_DIR}/tests/host/tools/v4_system.cpp)
target_include_directories(v4-system PRIVATE ${CMAKE_SOURCE_DIR}/tests/host)
target_link_libraries(v4-system PRIVATE "$<LINK_GROUP:RESCAN,drevalcore_portable,host_fakes>")
target_compile_options(v4-system PRIVATE ${WARN})
# The runner itself, console on standard input/output: the bring-up in order
# and the console's answers (tests/host/v4/test_v4_system.py).
add_test(NAME v4-system.console
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/host/v4/test_v4_system.py
                 --v4-system $<TARGET_FILE:v4-system>)
set_tests_properties(v4-system.console PROPERTIES LABELS host TIMEOUT 600)

# mkcert: writes a self-signed Ed25519 certificate from a fresh random seed
# that it never stores (the tool behind the image's certificate capsule).
add_executable(mkcert ${CMAKE_SOURCE_DIR}/tools/mkcert.cpp)
target_link_libraries(mkcert PRIVATE drevalcore_portable)
target_compile_options(mkcert PRIVATE ${WARN})

# mkstick: builds superuser stick images (GPT with the identity and volume
# partitions, a formatted volume, the Artemis superblock, a blank identity)
# from the portable code, and checks them; the test builds one and reads it back.
add_executable(mkstick ${CMAKE_SOURCE_DIR}/tools/mkstick.cpp)
target_include_directories(mkstick PRIVATE ${CMAKE_SOURCE_DIR}/tests/host)
target_link_libraries(mkstick PRIVATE "$<LINK_GROUP:RESCAN,drevalcore_portable,host_fakes>")
target_compile_options(mkstick PRIVATE ${WARN})
add_test(NAME mkstick.image
         COMMAND ${CMAKE_COMMAND} -E env sh -c "$<TARGET_FILE:mkstick> ${CMAKE_BINARY_DIR}/testdata/stick.img && $<TARGET_FILE:mkstick> --check ${CMAKE_BINARY_DIR}/testdata/stick.img")
set_tests_properties(mkstick.image PROPERTIES LABELS host TIMEOUT 120)

# screen-render: text drawn by the framebuffer and vt100 terminal into a host
# framebuffer, written as a PPM; the screen boot test's reference (a test tool).
add_executable(screen-render ${CMAKE_SOURCE_DIR}/tests/host/tools/screen_render.cpp)
target_include_directories(screen-render PRIVATE ${CMAKE_SOURCE_DIR}/tests/host)
target_link_libraries(screen-render PRIVATE "$<LINK_GROUP:RESCAN,drevalcore_portable,host_fakes>")
target_compile_options(screen-render PRIVATE ${WARN})

# The rooms' declared dependencies hold: an undeclared include fails to compile,
# no source escapes its room, no source folder is left out of the build.
add_test(NAME rooms.check
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/rooms/check_rooms.py
                 --cxx ${CMAKE_CXX_COMPILER} --rooms ${CMAKE_BINARY_DIR}/rooms --source ${CMAKE_SOURCE_DIR})
set_tests_properties(rooms.check PROPERTIES LABELS host)
