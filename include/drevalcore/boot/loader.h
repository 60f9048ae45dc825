// The UEFI loader stage: everything that needs the firmware's boot services.
//
// efi_main hands the firmware's arguments to loader_run, which shows progress
// checkpoints, reads the boot text, probes the boot disk, collects the ACPI,
// device-tree and framebuffer data, takes the memory map, leaves boot services
// and calls the kernel entry with the filled BootInfo on the firmware's stack.
// loader_run returns only on the failure paths of the exit loop (with the
// firmware's status) or if the kernel entry returns (EFI_SUCCESS).
#pragma once

#include "drevalcore/block/blockdev.h"
#include "boot_info.h"
#include "uefi.h"

constexpr uint64_t LOADER_MMAP_CAPACITY = 262120;
constexpr uint32_t LOADER_EXIT_TRIES = 16;
constexpr uint64_t LOADER_CHECKPOINT_STALL_US = 2000000;

// {B7E42C1A-4F3D-4E8B-9C5A-1D2F6A8B3E70}: vendor GUID of the boot variables.
constexpr EfiGuid BOOT_VARS_GUID = {0xB7E42C1A, 0x4F3D, 0x4E8B, {0x9C, 0x5A, 0x1D, 0x2F, 0x6A, 0x8B, 0x3E, 0x70}};
constexpr uint32_t BOOT_VARS_ATTRIBUTES = 7;  // non-volatile, boot-service and runtime access

typedef void (*KernelEntry)(BootInfo* bi);

EfiStatus loader_run(EfiHandle image, EfiSystemTable* st, KernelEntry entry);
void loader_checkpoint(EfiSystemTable* st, uint32_t n, const char* msg);
int32_t loader_read_config_file(EfiHandle image, EfiBootServices* bs, char* buf, uint64_t size);
void loader_probe_boot_disk(EfiHandle image, EfiBootServices* bs, BootDisk* out);

// The BootInfo record the loader filled (lives for the life of the system).
BootInfo* loader_boot_info();

// The read-only 1 KiB-block adapter over the boot disk's BLOCK_IO protocol.
extern const BlockDeviceOps efi_blockio_ops;

// ELF64 loader; nothing in the system calls it. image_size bounds every read
// of the image. Returns 1 and the entry address, or 0.
int32_t elf_load_image(const uint8_t* image, uint64_t image_size, uint64_t* entry_out);
