# The rooms of the tree: one object library per folder of sources, each with
# the rooms it depends on declared below. A room sees the headers of its own
# folders and of the rooms it names, and through them the PUBLIC dependencies
# of those rooms (what their headers include), nothing else: every room gets
# an include root of its own under <build>/rooms/<room>/ holding links to just
# those header folders, so an include of a room that is not declared fails to
# compile. Headers private to a room sit beside its sources and are included
# by bare name.
#
#   drevalcore_room(<name>
#     SOURCES <folder>...            folders whose *.cpp build the room
#     HEADERS <spelling>=<folder>... how its headers are included, and where
#     PUBLIC  <room>...              rooms its headers include
#     PRIVATE <room>...)             rooms only its sources include
#
# Every tree sets DREVALCORE_ROOM_OPTIONS and DREVALCORE_ROOM_DEFINITIONS,
# declares its rooms by including this file, and then calls
# drevalcore_rooms_finish(<library>), which builds the rooms and gathers
# their objects into one static library for the programs that link them.

function(drevalcore_room name)
  cmake_parse_arguments(R "" "" "SOURCES;HEADERS;PUBLIC;PRIVATE" ${ARGN})
  set_property(GLOBAL APPEND PROPERTY DREVALCORE_ROOMS ${name})
  set_property(GLOBAL PROPERTY DREVALCORE_ROOM_${name}_SOURCES "${R_SOURCES}")
  set_property(GLOBAL PROPERTY DREVALCORE_ROOM_${name}_HEADERS "${R_HEADERS}")
  set_property(GLOBAL PROPERTY DREVALCORE_ROOM_${name}_PUBLIC "${R_PUBLIC}")
  set_property(GLOBAL PROPERTY DREVALCORE_ROOM_${name}_PRIVATE "${R_PRIVATE}")
endfunction()

# The rooms whose headers <name> may include: itself, and the PUBLIC closure
# of every room it declares.
function(drevalcore_room_visible name out)
  get_property(pub GLOBAL PROPERTY DREVALCORE_ROOM_${name}_PUBLIC)
  get_property(priv GLOBAL PROPERTY DREVALCORE_ROOM_${name}_PRIVATE)
  set(seen ${name})
  set(work ${pub} ${priv})
  while(work)
    list(POP_FRONT work r)
    if(NOT r IN_LIST seen)
      get_property(known GLOBAL PROPERTY DREVALCORE_ROOM_${r}_HEADERS SET)
      if(NOT known)
        message(FATAL_ERROR "room ${name} depends on ${r}, which is no room")
      endif()
      list(APPEND seen ${r})
      get_property(rpub GLOBAL PROPERTY DREVALCORE_ROOM_${r}_PUBLIC)
      list(APPEND work ${rpub})
    endif()
  endwhile()
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

# The include roots a room compiles with.
function(drevalcore_room_roots name out)
  drevalcore_room_visible(${name} visible)
  set(roots)
  foreach(v ${visible})
    list(APPEND roots ${CMAKE_BINARY_DIR}/rooms/${v})
  endforeach()
  set(${out} ${roots} PARENT_SCOPE)
endfunction()

function(drevalcore_rooms_finish library)
  get_property(rooms GLOBAL PROPERTY DREVALCORE_ROOMS)
  set(base ${CMAKE_BINARY_DIR}/rooms)
  # One include root per room with a link per header folder.
  foreach(name ${rooms})
    get_property(headers GLOBAL PROPERTY DREVALCORE_ROOM_${name}_HEADERS)
    set(root ${base}/${name})
    file(REMOVE_RECURSE ${root})
    file(MAKE_DIRECTORY ${root})
    foreach(h ${headers})
      string(REPLACE "=" ";" pair ${h})
      list(GET pair 0 spelling)
      list(GET pair 1 folder)
      get_filename_component(parent ${root}/${spelling} DIRECTORY)
      file(MAKE_DIRECTORY ${parent})
      file(CREATE_LINK ${CMAKE_SOURCE_DIR}/${folder} ${root}/${spelling} SYMBOLIC)
    endforeach()
  endforeach()
  add_library(${library} STATIC)
  set(manifest "")
  foreach(name ${rooms})
    get_property(folders GLOBAL PROPERTY DREVALCORE_ROOM_${name}_SOURCES)
    string(APPEND manifest "${name} ${folders}\n")
    set(sources)
    foreach(f ${folders})
      file(GLOB s CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${f}/*.cpp)
      list(APPEND sources ${s})
    endforeach()
    get_property(extra GLOBAL PROPERTY DREVALCORE_ROOM_${name}_EXTRA)
    list(APPEND sources ${extra})
    if(NOT sources)
      continue()
    endif()
    drevalcore_room_roots(${name} roots)
    add_library(room_${name} OBJECT ${sources})
    target_include_directories(room_${name} PRIVATE ${roots})
    target_compile_options(room_${name} PRIVATE ${DREVALCORE_ROOM_OPTIONS})
    target_compile_definitions(room_${name} PRIVATE ${DREVALCORE_ROOM_DEFINITIONS})
    target_sources(${library} PRIVATE $<TARGET_OBJECTS:room_${name}>)
    # The include flags of the room, for the check that an undeclared include fails.
    list(JOIN roots "\n" root_lines)
    file(WRITE ${base}/${name}.roots "${root_lines}\n")
  endforeach()
  # Which room builds which folders, for the check that no source is left out.
  file(WRITE ${base}/rooms.txt "${manifest}")
  # Programs that link the library (tests, tools, the image's entry) see every room.
  target_include_directories(${library} PUBLIC ${CMAKE_SOURCE_DIR}/include ${CMAKE_SOURCE_DIR}/src
                             ${CMAKE_SOURCE_DIR}/v3/src ${CMAKE_SOURCE_DIR}/v4/src)
endfunction()

# A generated source compiled as part of a room (before drevalcore_rooms_finish).
function(drevalcore_room_add_source name source)
  set_property(GLOBAL APPEND PROPERTY DREVALCORE_ROOM_${name}_EXTRA ${source})
endfunction()

# ---- The kernel (src/drevalcore, include/drevalcore) ----------------------
macro(drevalcore_kernel_room name)
  drevalcore_room(${name} SOURCES src/drevalcore/${name}
                  HEADERS drevalcore/${name}=include/drevalcore/${name} ${ARGN})
endmacro()

drevalcore_kernel_room(rt      PRIVATE capsules console hal hera mm)
drevalcore_kernel_room(math    PUBLIC rt)
drevalcore_kernel_room(log     PUBLIC rt PRIVATE arch artemis console forth)
drevalcore_kernel_room(hal     PUBLIC rt PRIVATE arch console context engine mm timer)
# The architecture's headers; its sources (arch/aarch64) are the image's own.
drevalcore_room(arch HEADERS drevalcore/arch=include/drevalcore/arch PUBLIC rt)
drevalcore_kernel_room(mm      PUBLIC rt PRIVATE boot console hal log)
drevalcore_kernel_room(irq     PUBLIC boot rt PRIVATE arch console engine fdt timer virtio)
drevalcore_kernel_room(timer   PUBLIC boot PRIVATE arch console engine)
drevalcore_kernel_room(fdt     PUBLIC rt)
drevalcore_kernel_room(boot    PUBLIC block rt PRIVATE log startup)
drevalcore_kernel_room(startup PUBLIC boot forth
                               PRIVATE arch artemis block capsule capsules console context engine
                               fleet hera identity irq mm pci rt timer usb v4_kernel virtio zedaru)
drevalcore_kernel_room(console PUBLIC rt PRIVATE arch boot display engine fdt forth usb virtio)
drevalcore_kernel_room(display PUBLIC capsule rt PRIVATE boot log math mm)
drevalcore_kernel_room(pci     PUBLIC rt PRIVATE arch console)
drevalcore_kernel_room(virtio  PUBLIC block pci rt PRIVATE arch console irq log mm timer)
drevalcore_kernel_room(usb     PUBLIC block mm pci rt PRIVATE arch console engine log)
# The built-in capsule image and its checks (the capsule system is src/capsule).
drevalcore_kernel_room(capsule PUBLIC rt PRIVATE crypto)
drevalcore_kernel_room(block   PUBLIC rt PRIVATE console log math mm virtio)

# ---- The kernel's VM services (src/drevalcore/vm) -------------------------
macro(drevalcore_vm_room name)
  drevalcore_room(${name} SOURCES src/drevalcore/vm/${name}
                  HEADERS drevalcore/vm/${name}=src/drevalcore/vm/${name} ${ARGN})
endmacro()

drevalcore_vm_room(context  PUBLIC forth rt PRIVATE arch console fleet hal irq mm words_core zedaru)
drevalcore_vm_room(fleet    PUBLIC forth rt PRIVATE capsules console context engine log)
drevalcore_vm_room(zedaru   PUBLIC forth rt PRIVATE artemis console context engine fleet math mm)
drevalcore_vm_room(artemis  PUBLIC block forth rt PRIVATE console fleet log math virtio zedaru)
drevalcore_vm_room(identity PUBLIC block boot rt
                            PRIVATE arch artemis capsules console context crypto engine fleet forth
                            hera log math mm timer usb virtio words_block zedaru)

# ---- The Forth VM, the engine, the capsule system, crypto, Hera (src) -----
drevalcore_room(forth SOURCES src/forth HEADERS forth=src/forth
                PUBLIC engine hal log rt
                PRIVATE context mm words_core)
drevalcore_room(engine SOURCES src/engine HEADERS engine=src/engine
                PUBLIC forth rt
                PRIVATE block console fleet hal log math mm timer)
drevalcore_room(capsules SOURCES src/capsule HEADERS capsule=src/capsule
                PUBLIC capsule forth rt
                PRIVATE block console context crypto engine fleet hal log timer words_core
                words_fleet zedaru)
drevalcore_room(crypto SOURCES src/crypto HEADERS drevalcore/crypto=include/drevalcore/crypto
                PUBLIC rt)
drevalcore_room(hera SOURCES src/hera HEADERS hera=src/hera
                PUBLIC rt
                PRIVATE arch block capsules console context engine fleet forth hal identity log
                test_runner timer words_fleet zedaru)

# ---- The word sets (src/word_source) ----------------------------------------
macro(drevalcore_words_room name)
  drevalcore_room(words_${name} SOURCES src/word_source/${name}
                  HEADERS word_source/${name}=src/word_source/${name} ${ARGN})
endmacro()

drevalcore_words_room(core   PUBLIC forth rt
                             PRIVATE boot capsule console display engine math startup words_block)
drevalcore_words_room(block  PUBLIC rt PRIVATE block console engine forth log virtio)
drevalcore_words_room(engine PRIVATE context engine forth log rt words_block)
drevalcore_words_room(fleet  PUBLIC capsule rt
                             PRIVATE artemis block capsules console engine fleet forth hera
                             identity irq log words_core zedaru)

# ---- The v3 test runner and the v4 mesh machine ---------------------------
# The mesh engine includes no kernel header; the v4 system around it (rom:
# the ROM boot; host: services, bring-up, console; kernel: the kernel side).
drevalcore_room(test_runner SOURCES v3/src/test_runner v3/src/test_runner/modules
                HEADERS test_runner=v3/src/test_runner
                PUBLIC rt
                PRIVATE forth hal log words_fleet)
drevalcore_room(v4_mesh SOURCES v4/src/mesh HEADERS mesh=v4/src/mesh)
drevalcore_room(v4_rom SOURCES v4/src/rom HEADERS rom=v4/src/rom
                PUBLIC capsule v4_host v4_mesh
                PRIVATE rt)
drevalcore_room(v4_host SOURCES v4/src/host HEADERS host=v4/src/host
                PUBLIC math v4_mesh v4_rom
                PRIVATE block capsules rt)
drevalcore_room(v4_kernel SOURCES v4/src/kernel HEADERS kernel=v4/src/kernel
                PUBLIC boot forth rt v4_host
                PRIVATE arch block console engine identity irq mm)
