// libFuzzer harness for Hera: the lines of each input run at the console of a
// Hera booted as the start-up boots her (the fleet's tables, the Stadium,
// kernel-Zedaru, her capsule words with births, VM control and the Stadium
// words), each line under a step budget. The mutator puts in the names of
// every word Hera has. Between inputs Hera goes back to her state after the
// boot: the words an input defined are forgotten, every VM born meanwhile is
// ended and her stacks and flags are cleared. Her stacks, nesting counters
// and HERE must stay in range, and her stacks must still work.
#include "drevalcore/vm/context/parity.h"
#include "drevalcore/vm/fleet/switch_signal.h"
#include "drevalcore/vm/fleet/vm_registry.h"
#include "drevalcore/vm/zedaru/kernel_zedaru.h"
#include "drevalcore/vm/zedaru/kernel_zedaru_channels.h"
#include "engine/stadium.h"
#include "fakes/fake_mmio.h"
#include "fixtures/fleet_boot.h"
#include "fuzz_vm.h"
#include "hera/hera_boot.h"

namespace {

struct Booted {
  VM* hera;
  DictEntry* latest;
  uint64_t here;
};

Booted boot() {
  Booted b{nullptr, nullptr, 0};
  if (!fuzzvm::setup_kernel()) return b;
  b.hera = fleettest::boot_hera();
  if (!b.hera) return b;
  b.latest = b.hera->latest;
  b.here = b.hera->here;
  fuzzvm::dictionary() = fuzzvm::word_names(b.hera);
  return b;
}

// Hera as the boot left her.
void restore(const Booted& b) {
  VM* h = b.hera;
  capsule_vm_kill_all_nonmama();
  if (h->latest != b.latest) {
    DictEntry* oldest_new = h->latest;
    while (oldest_new && oldest_new->link != b.latest) oldest_new = oldest_new->link;
    if (oldest_new) vm_dictionary_free_down_to(h, oldest_new);
  }
  if (h->here > b.here) h->here = b.here;
  h->fence_here = b.here;
  h->fence_latest = b.latest;
  h->dsp = -1;
  h->rsp = -1;
  h->error = 0;
  h->abort_flag = 0;
  h->halt = 0;
  if (h->compile_flag) vm_abandon_definition(h);
  h->compile_flag = 0;
}

}  // namespace

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t max_size, unsigned seed) {
  return fuzzvm::mutate_forth(data, size, max_size, seed);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Booted booted = boot();
  if (!booted.hera || size > 2048) return 0;
  std::string text(reinterpret_cast<const char*>(data), size);
  if (text.find('\0') != std::string::npos || fuzzvm::excluded(text)) return 0;
  VM* hera = booted.hera;
  fuzzvm::run_lines(hera, text, [&] { fuzzvm::check_vm_state(hera); });
  fuzzvm::check_plain_line(hera);
  restore(booted);
  fake::uart_clear();
  return 0;
}
