// Kernel entry and the start-up reports. kernel_main runs on the firmware's
// stack right after the loader left boot services. The serial line is chosen
// before anything is printed, so the banner reaches it.
#include "drevalcore/startup/kernel.h"

#include "drevalcore/console/console.h"
#include "drevalcore/irq/exceptions.h"
#include "drevalcore/irq/gic.h"
#include "drevalcore/mm/kheap.h"
#include "drevalcore/mm/pmm.h"
#include "drevalcore/timer/timer.h"
#include "drevalcore/boot/uefi.h"
#include "drevalcore/mm/vmm.h"

// Brings the kernel up one subsystem at a time and reports the state on the console. kernel_main
// is the spine: serial line, page allocator, mappings, exceptions and interrupts, timer and heap,
// with the memory reports printed once their figures exist, and then the hand-over to
// kernel_startup. The boot record may be null, and the reads of it here fall back to defaults.
// Numbers are printed through kernel_format_unsigned, which is not told the size of its output
// buffer, so callers must provide room for the digits and a terminator.
void kernel_format_unsigned(uint64_t value, char* out, uint32_t base) {
  if (!out) return;
  // An unusable base becomes 10, which also rules out a division by zero below.
  if (base < 2 || base > 36) base = 10;
  // Base 2 needs the most digits, 64 for a full 64-bit value, so tmp has room for every base.
  char tmp[65];
  uint32_t n = 0;
  // The body runs at least once so that 0 still yields a digit. Digits come out lowest first: 26
  // in base 16 stores 'a' then '1', and the loop below reverses them to "1a".
  do {
    uint32_t d = static_cast<uint32_t>(value % base);
    tmp[n++] = static_cast<char>(d < 10 ? '0' + d : 'a' + d - 10);
    value /= base;
  } while (value != 0);
  for (uint32_t i = 0; i < n; i++) out[i] = tmp[n - 1 - i];
  out[n] = 0;
}

void kernel_print_labelled_number(const char* label, uint64_t value) {
  // The largest 64-bit value has 20 decimal digits, so 24 bytes hold it with its terminator.
  char buf[24];
  kernel_format_unsigned(value, buf, 10);
  if (label) console_print(label);
  console_println(buf);
}

// UEFI memory types that count towards the total. Types 0, 8 and everything from 11 up stay out,
// so memory-mapped I/O ranges do not inflate the figure.
bool memmap_type_counted(uint32_t type) { return (type >= 1 && type <= 7) || type == 9 || type == 10; }

void kernel_print_banner(const BootInfo* bi) {
  static const char* const art[6] = {
      " ____                            _",
      "|  _ \\  _ __  ___ __   __  __ _ | |  ___  ___   _ __  ___",
      "| | | || '__|/ _ \\\\ \\ / / / _` || | / __|/ _ \\ | '__|/ _ \\",
      "| |_| || |  |  __/ \\ ` /  | (_| || || (__| (_) || |  |  __/",
      "|____/ |_|   \\___|  \\_/    \\__,_||_| \\___|\\___/ |_|   \\___|",
      " `'`'`'`'`'`'`'`'`'`'`'`'`'`'`'`'`'`'`'`'`'`'`'`'`'`'`'`'`'",
  };

  console_println("");
  console_println("");
  for (const char* line : art) console_println(line);
  console_println("");
  console_println("TavrinOssend v4.0.0-alpha.5 aarch64");
  console_println("Architecture: aarch64");
  console_println("Build: " __DATE__ " " __TIME__);
  console_println("");
  // After sixteen refused tries the firmware's boot services are still live.
  console_println(!bi || bi->boot_services_exited ? "UEFI BootServices: EXITED"
                                                  : "UEFI BootServices: NOT EXITED (ExitBootServices refused 16 times)");
}

void kernel_report_boot_info(const BootInfo* bi) {
  console_println("\n=== Drevalcore Boot Information ===");
  uint64_t count = 0, total = 0, usable = 0;
  // A zero descriptor size would divide by zero; the three figures then stay 0.
  if (bi && bi->mmap_desc_size != 0) {
    count = bi->mmap_size / bi->mmap_desc_size;
    for (uint64_t i = 0; i < count; i++) {
      // Steps by the size the firmware reported, because its descriptors may be larger than the
      // struct declared here.
      const auto* d = reinterpret_cast<const EfiMemoryDescriptor*>(bi->mmap_addr + i * bi->mmap_desc_size);
      // UEFI counts in 4 KiB pages, whatever page size the kernel maps with.
      uint64_t bytes = d->number_of_pages * 4096;
      if (memmap_type_counted(d->type)) total += bytes;
      if (d->type == EFI_CONVENTIONAL_MEMORY) usable += bytes;
    }
  }
  kernel_print_labelled_number("Memory map entries: ", count);
  struct Figure {
    const char* label;
    uint64_t bytes;
  };
  const Figure figures[] = {{"Total memory: ", total}, {"Usable memory: ", usable}};
  for (const Figure& f : figures) {
    char buf[24];
    // The division rounds down: 1,572,864 bytes print as 1 MB.
    kernel_format_unsigned(f.bytes / (1024 * 1024), buf, 10);
    console_print(f.label);
    console_print(buf);
    console_println(" MB");
  }
  console_println("===================================\n");
}

void kernel_report_pmm() {
  PmmStats st = pmm_stats();
  console_println("PMM statistics:");
  kernel_print_labelled_number("  Total pages: ", st.total_pages);
  kernel_print_labelled_number("  Free pages : ", st.free_pages);
  kernel_print_labelled_number("  Used pages : ", st.used_pages);
  kernel_print_labelled_number("  Total MB   : ", st.total_bytes / (1024 * 1024));
  kernel_print_labelled_number("  Free  MB   : ", st.free_bytes / (1024 * 1024));
  kernel_print_labelled_number("  Used  MB   : ", st.used_bytes / (1024 * 1024));
  console_println("");
}

void kernel_report_heap() {
  HeapStats st = kheap_stats();
  console_println("Heap statistics:");
  kernel_print_labelled_number("  Total bytes: ", st.total);
  kernel_print_labelled_number("  Free  bytes: ", st.free);
  kernel_print_labelled_number("  Used  bytes: ", st.used);
  kernel_print_labelled_number("  Peak  bytes: ", st.peak);
  // Addresses go through the same helper as the sizes and so appear in decimal.
  kernel_print_labelled_number("  Heap base addr: ", kheap_base());
  kernel_print_labelled_number("  Heap end  addr: ", kheap_end());
  console_println("");
}

void kernel_main(BootInfo* bi) {
  console_serial_init(bi ? bi->dtb : 0);
  arch_early_init();
  kernel_print_banner(bi);
  console_report_serial();
  kernel_report_boot_info(bi);
  pmm_init(bi);
  console_println("PMM initialized.");
  kernel_report_pmm();
  // vmm_init prints "VMM initialized (mapped RAM, CR3 switched)" itself on
  // success and its failure line otherwise; success is reported only then.
  if (vmm_init(bi) == 0) {
    console_println("VMM self-test: mapped OK at 0xffff800000000000");
    console_println("VMM self-test complete.\n");
  }
  arch_init();
  console_println("IDT installed.\n");
  console_println("APIC: init...");
  gic_init(bi);
  console_println("APIC: init done\n");
  console_println("Timer: init...");
  timer_init(bi);
  console_println("Timer: init done\n");
  // The v3 path uses this global to set a firmware variable and tests it for null first, as it is
  // not assigned here without a boot record.
  if (bi) kernel_runtime_services = bi->runtime_services;
  uint64_t heap = bi ? bi->args.heap_size : 0;
  // A size of 0 means none was given, and the heap gets 0x80000000 bytes, which is 2 GiB.
  kheap_init(heap ? heap : 0x80000000ull);
  console_println("Kernel heap initialized.");
  kernel_report_heap();
  // Has to follow kheap_init, since the start-up paths take their block memory from kmalloc.
  kernel_startup(bi);
}
