// v3-forth: a fresh v3 Forth VM with every word set built so far, serving
// standard input as the console REPL would serve typed lines (a test tool).
//
//   v3-forth [--plain] [--patrons] [--checked] [--engine-off] [--arm N] [--stats] < session.fs
//
// Each input line is shown after the prompt as the line editor would echo it,
// interpreted, and answered with " ok" or " ERROR" (both flags are then
// cleared). Everything the console prints, log lines included, goes to
// standard output. When standard output is not a terminal, or with --plain,
// the line tag and the colours are left out. --patrons
// sets up the Stadium first (Hera's quota, patron zero, the word rows), so
// every executed word is a word patron of the VM, which runs as Hera.
// --checked runs colon bodies in the checked inner loop only. --engine-off
// stops the VM's adaptive engine (no heat clock, stamps or temperatures; heat
// still counts), for comparing the per-word cost with and without it. --arm N
// holds the learner's flags at those of arm N (0..63) for the whole run: the
// learner's heartbeat step is left out, so the engine's per-word cost can be
// measured for one set of features (arm 24: the window and decay on). --stats
// prints "words executed: N" at the end (the VM's executed-word count).
// Ctrl-C (SIGINT) while a line runs is the break key: the line ends with
// " ERROR"; at the prompt it does nothing.
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>

#include "drevalcore/boot/boot_info.h"
#include "drevalcore/console/console.h"
#include "drevalcore/console/console_break.h"
#include "forth/vm_fleet.h"
#include "drevalcore/mm/kheap.h"
#include "drevalcore/log/log.h"
#include "drevalcore/mm/pmm.h"
#include "drevalcore/boot/uefi.h"
#include "fakes/fake_arch_extra.h"
#include "fakes/fake_mmio.h"
#include "fixtures/memmap_builder.h"
#include "engine/l8_learner.h"
#include "engine/stadium.h"
#include "forth/vm.h"

namespace {

constexpr uint64_t RAM_SIZE = 128ull << 20;
constexpr uint64_t HEAP_SIZE = 64ull << 20;
constexpr const char* PROMPT = "\x1b[38;2;85;255;255mok> \x1b[39m";

bool kernel_heap() { return memtest::kernel_heap_over_low_ram(RAM_SIZE, HEAP_SIZE); }

HalOps* host_ops() {
  static HalOps ops{};
  ops.alloc = [](uint64_t size, uint64_t align) -> void* {
    uint64_t a = align < 16 ? 16 : align;
    void* q = std::aligned_alloc(a, (size + a - 1) / a * a);
    if (q) std::memset(q, 0, size);
    return q;
  };
  ops.free = [](void* q) { std::free(q); };
  ops.ticks = []() -> uint64_t {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
  };
  ops.panic = [](const char* msg) {
    std::fprintf(stderr, "\n[Drevalcore HAL] PANIC: %s\nSystem halted.\n", msg ? msg : "unknown");
    std::exit(2);
  };
  return &ops;
}

// Copies what the console printed to standard output.
void flush_console(bool plain) {
  std::string& out = fake::uart_output();
  std::string text;
  for (size_t i = 0; i < out.size(); i++) {
    if (plain && out[i] == '\x1b') {  // ESC [ parameters final-letter
      size_t j = i + 1;
      if (j < out.size() && out[j] == '[') {
        j++;
        while (j < out.size() && !((out[j] >= 'A' && out[j] <= 'Z') || (out[j] >= 'a' && out[j] <= 'z'))) j++;
        i = j;
        continue;
      }
    }
    if (plain && out[i] == '\r') continue;
    text += out[i];
  }
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  fake::uart_clear();
}

}  // namespace

int main(int argc, char** argv) {
  bool plain = !isatty(STDOUT_FILENO), patrons = false, checked = false, stats = false, engine_off = false;
  int32_t arm = -1;
  for (int i = 1; i < argc; i++) {
    if (std::strcmp(argv[i], "--plain") == 0) {
      plain = true;
    } else if (std::strcmp(argv[i], "--patrons") == 0) {
      patrons = true;
    } else if (std::strcmp(argv[i], "--checked") == 0) {
      checked = true;
    } else if (std::strcmp(argv[i], "--engine-off") == 0) {
      engine_off = true;
    } else if (std::strcmp(argv[i], "--arm") == 0 && i + 1 < argc && std::atoi(argv[i + 1]) >= 0 &&
               std::atoi(argv[i + 1]) < 64) {
      arm = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--stats") == 0) {
      stats = true;
    } else {
      std::fprintf(stderr, "usage: %s [--plain] [--patrons] [--checked] [--engine-off] [--arm N] [--stats] < input\n",
                   argv[0]);
      return 2;
    }
  }
  if (!kernel_heap()) {
    std::fprintf(stderr, "v3-forth: cannot set up the kernel heap at 0x%llx\n",
                 static_cast<unsigned long long>(memtest::RAM_BASE));
    return 1;
  }
  console_serial_init(0);
  if (!plain) console_set_tag_name("Hera");
  klog_set_level(LOG_WARN);
  if (patrons) {
    if (stadium_init_boot() != 0 || session_table_init() != 0 || stadium_seat_hera() != 0) {
      flush_console(plain);
      std::fprintf(stderr, "v3-forth: no Stadium\n");
      return 1;
    }
    stadium_words_init();
    stadium_blocks_init();
  }

  std::unique_ptr<VM> vm(new VM);
  if (vm_init(vm.get(), host_ops()) != 0) {
    flush_console(plain);
    std::fprintf(stderr, "v3-forth: VM init failed\n");
    return 1;
  }
  vm->error = 0;
  vm->identity = vm_id_mama();
  vm->checked_loop = checked ? 1 : 0;
  if (engine_off) vm->engine.engine_on = 0;
  // The held arm: its flags set, and the learner's state away from the
  // heartbeat until the end.
  L8State* held = nullptr;
  if (arm >= 0 && vm->engine.learner && vm->engine.l8_config) {
    l8_force_arm(vm->engine.learner, vm->engine.l8_config, static_cast<uint32_t>(arm) * 2);
    held = vm->engine.learner;
    vm->engine.learner = nullptr;
  }
  vm_mark_bootstrap_complete(vm.get());
  fake::uart_clear();

  // The break key, as a keyboard interrupt raises it (SA_RESTART: a read at
  // the prompt goes on).
  struct sigaction sa {};
  sa.sa_handler = [](int) { vm_gate_raise(VM_GATE_BREAK); };
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);

  std::string line;
  while (!vm->halt) {
    console_print(PROMPT);
    if (!std::getline(std::cin, line)) break;
    // The line editor takes no control characters and at most 1024 characters.
    std::string typed;
    for (char c : line)
      if (static_cast<unsigned char>(c) >= 32 && typed.size() < VM_INPUT_MAX) typed += c;
    line = typed;
    console_print(line.c_str());
    console_print("\n");
    if (line.empty()) {
      console_print(" ok\n");
    } else {
      uint32_t armed = console_break_begin();
      vm_interpret(vm.get(), line.c_str());
      console_break_end(armed);
      vm->abort_flag = 0;
      vm_recover_after_error(vm.get());
      console_print(vm->error ? " ERROR\n" : " ok\n");
      vm->error = 0;
    }
    flush_console(plain);
  }
  console_print("\n");
  flush_console(plain);
  if (stats) std::printf("words executed: %llu\n", static_cast<unsigned long long>(vm->engine.words_executed));
  if (held) vm->engine.learner = held;
  vm_destroy(vm.get());
  return 0;
}
