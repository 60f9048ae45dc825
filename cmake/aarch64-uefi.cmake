# Cross toolchain for the UEFI application: clang's MSVC-ABI AArch64 triple and lld-link.
# CMake treats this as "Clang simulating MSVC" on the Generic platform and then ignores
# the compiler target and the per-configuration flags, so both are spelled out here.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_ASM_COMPILER clang)
set(CMAKE_AR llvm-ar)
set(CMAKE_RANLIB llvm-ranlib)
set(CMAKE_LINKER lld-link)
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

set(_efi_common "--target=aarch64-unknown-windows -O2 -ffreestanding -fno-stack-protector -mno-stack-arg-probe -nostdlib -fshort-wchar")
set(CMAKE_C_FLAGS_INIT "${_efi_common}")
set(CMAKE_CXX_FLAGS_INIT "${_efi_common} -fno-exceptions -fno-rtti -fno-threadsafe-statics -nostdinc++")
set(CMAKE_ASM_FLAGS_INIT "--target=aarch64-unknown-windows")
foreach(cfg DEBUG RELEASE RELWITHDEBINFO MINSIZEREL)
  set(CMAKE_C_FLAGS_${cfg}_INIT "")
  set(CMAKE_CXX_FLAGS_${cfg}_INIT "")
endforeach()
set(CMAKE_CXX_LINK_EXECUTABLE
    "lld-link /nologo /subsystem:efi_application /entry:efi_main /nodefaultlib /out:<TARGET> <OBJECTS> <LINK_LIBRARIES>")
set(DREVALCORE_EFI ON)
# The Generic platform sets no dependency-file flags, so headers would not be
# tracked and incremental builds would keep stale objects.
foreach(lang C CXX ASM)
  set(CMAKE_DEPFILE_FLAGS_${lang} "-MD -MT <DEP_TARGET> -MF <DEP_FILE>")
endforeach()
