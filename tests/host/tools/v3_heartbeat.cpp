// v3-heartbeat: the cost of one run of the engine's heartbeat chain
// (vm_heartbeat_tick) on Hera as the v3 start-up leaves her: the fleet's
// tables, her bring-up with the self-test, the RAM drive and the Mama birth
// (a bench tool).
//
//   v3-heartbeat [--ticks N] [--batches B]
//
// Runs B batches of N heartbeats each and prints one line: the dictionary's
// entries, and the median over the batches of the time per heartbeat. Under
// callgrind with --toggle-collect=vm_heartbeat_tick* the collected
// instructions over N x B give the instructions per heartbeat
// (bench/forth_vs_gforth.py runs both).
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "capsule/capsule_birth.h"
#include "drevalcore/block/ramdrive.h"
#include "drevalcore/capsule/capsule.h"
#include "drevalcore/console/console.h"
#include "drevalcore/log/log.h"
#include "fakes/fake_mmio.h"
#include "fixtures/fleet_boot.h"
#include "fixtures/memmap_builder.h"
#include "forth/vm.h"

namespace {

uint64_t now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

VM* started_hera() {
  if (!memtest::kernel_heap_over_low_ram(128ull << 20, 64ull << 20)) return nullptr;
  console_serial_init(0);
  klog_set_level(LOG_ERROR);
  VM* h = fleettest::boot_hera();
  if (!h) return nullptr;
  static std::vector<uint8_t> area(RAMDRIVE_AREA_SIZE), drive(RAMDRIVE_BUFFER_SIZE);
  if (capsule_ramdrive_register(h, area.data(), area.size(), drive.data()) != 0) return nullptr;
  if (capsule_birth_mama(h, capsule_get_directory(), capsule_get_descriptors(), capsule_get_names(),
                         capsule_get_arena()) != 0)
    return nullptr;
  klog_set_level(LOG_ERROR);
  fake::uart_clear();
  return h;
}

}  // namespace

int main(int argc, char** argv) {
  long ticks = 10000, batches = 9;
  for (int i = 1; i < argc; i++) {
    if (std::strcmp(argv[i], "--ticks") == 0 && i + 1 < argc) {
      ticks = std::atol(argv[++i]);
    } else if (std::strcmp(argv[i], "--batches") == 0 && i + 1 < argc) {
      batches = std::atol(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: %s [--ticks N] [--batches B]\n", argv[0]);
      return 2;
    }
  }
  if (ticks < 1 || batches < 1) return 2;
  VM* hera = started_hera();
  if (!hera) {
    std::fprintf(stderr, "v3-heartbeat: Hera's start-up failed\n");
    return 1;
  }
  if (!hera->engine.engine_on) {
    std::fprintf(stderr, "v3-heartbeat: Hera's engine is off\n");
    return 1;
  }
  uint64_t entries = 0;
  for (DictEntry* e = hera->latest; e; e = e->link) entries++;
  std::vector<double> per_tick;
  for (long b = 0; b < batches; b++) {
    uint64_t t0 = now_ns();
    for (long i = 0; i < ticks; i++) vm_heartbeat_tick(hera);
    per_tick.push_back(static_cast<double>(now_ns() - t0) / static_cast<double>(ticks));
  }
  fake::uart_clear();
  std::sort(per_tick.begin(), per_tick.end());
  std::printf("entries %llu heartbeats %ld ns/heartbeat %.1f\n", static_cast<unsigned long long>(entries),
              ticks * batches, per_tick[per_tick.size() / 2]);
  return 0;
}
