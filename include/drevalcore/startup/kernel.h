// Kernel entry and start-up: kernel_main runs once after the loader, brings up
// the kernel's services in a fixed order and hands over to kernel_startup,
// which chooses the Forth system. Neither returns on the image.
#pragma once

#include "drevalcore/boot/boot_info.h"
#include "forth/vm_id.h"

void kernel_main(BootInfo* bi);
void kernel_startup(BootInfo* bi);

void kernel_print_banner(const BootInfo* bi);
void kernel_report_boot_info(const BootInfo* bi);
void kernel_report_pmm();
void kernel_report_heap();

// Writes value's digits (lower-case letters above 9) and a terminator; a
// 24-byte buffer suffices for base 10.
void kernel_format_unsigned(uint64_t value, char* out, uint32_t base);
void kernel_print_labelled_number(const char* label, uint64_t value);
bool memmap_type_counted(uint32_t type);

// The system the start-up runs: 3 (v3) only when v3 is asked for and the boot
// disk is not the system's own stick, else 4 (v4).
uint32_t kernel_choose_system(const BootInfo* bi);
// Prints the boot-disk line and the line that names the chosen system.
void kernel_report_choice(const BootInfo* bi);

// The firmware's runtime services, kept for the start-up and REBOOT.
struct EfiRuntimeServices;
extern EfiRuntimeServices* kernel_runtime_services;

// Arms the tick and unmasks interrupts for the first time.
void kernel_start_heartbeat();
// Waits for three ticks (at most 100,000,000 spins) and prints the heartbeat line.
void kernel_report_heartbeat();
uint64_t cpu_yield_hint(uint64_t value);

// The device start handed to v4_start: the block chain anew with the RAM
// drive, PCI, entropy, the screen console and virtio-input; the virtio-input
// probe's result. Stops the core when the block chain cannot be had.
int32_t kernel_v4_devices_start();

// The v3 path of the start-up, after the common beginning; does not return.
[[noreturn]] void kernel_startup_v3(BootInfo* bi);
// Starts the screen console when the loader found a framebuffer.
void kernel_screen_console_init(const BootInfo* bi);
// The Stadium quota grant self-test for a child of parent.
void kernel_stadium_grant_selftest(VmId parent, const char* name);

// Called once at the end of the start-up reached so far; empty in the release
// image, the boot-test image uses it to trigger faults and resets.
void kernel_test_hook(BootInfo* bi);
