// What the loader hands to the kernel: the parsed boot text, the memory map,
// firmware tables, the framebuffer and the boot-disk probe result.
#pragma once

#include "drevalcore/rt/types.h"

constexpr uint32_t BOOTARGS_CMDLINE_SIZE = 512;

struct BootArgs {
  uint64_t stack_size;  // "--stack=": bytes of kernel stack to reserve (recorded only)
  uint64_t heap_size;   // "--heap=": kernel heap bytes; 0 means 2 GiB
  uint32_t doe;         // "--doe"
  uint32_t log_level;   // 0 debug, 1 info, 2 warn (default), 3 error
  uint32_t system;      // 0 none given, 3 the v3 system, 4 the v4 system
  uint32_t screen_boot; // "screen=boot": read by the v4 start only
  char cmdline[BOOTARGS_CMDLINE_SIZE];  // the text itself, at most 511 characters
};

struct FramebufferInfo {
  uint64_t base;  // 0: no framebuffer
  uint64_t size;  // bytes
  uint32_t width;
  uint32_t height;
  uint32_t pixels_per_scan_line;
  uint32_t pixel_format;  // GOP: 0 RGBx, 1 BGRx, 2 bit mask, 3 BltOnly (no framebuffer)
};

struct BootDisk {
  uint8_t probed;    // a GPT was read from the boot disk
  uint8_t is_stick;  // that GPT holds both the identity and the volume partition type
  uint8_t disk_guid[16];
};

struct EfiRuntimeServices;

struct BootInfo {
  uint64_t mmap_addr;       // array of EFI memory descriptors
  uint64_t mmap_size;       // bytes the firmware filled
  uint64_t mmap_desc_size;  // stride of one descriptor
  EfiRuntimeServices* runtime_services;
  uint64_t acpi_rsdp;  // ACPI 2.0 RSDP, else ACPI 1.0, else 0
  uint64_t dtb;        // flattened device tree, 0 when none
  FramebufferInfo framebuffer;
  uint8_t boot_services_exited;
  uint64_t kstack_base;
  uint64_t kstack_size;
  BootArgs args;
  BootDisk boot_disk;
};
