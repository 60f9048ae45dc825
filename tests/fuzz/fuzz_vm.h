// Shared pieces of the fuzz targets that run Forth in a v3 VM: a HAL over the
// host's allocator, the kernel heap over low host memory, the VM state checks
// every input must leave true, and what lets an input reach every word:
//
// - a mutator that inserts the names of the VM's own words and edge numbers
//   (VM memory's and the dictionary's limits, cell extremes) at word
//   boundaries, beside libFuzzer's byte mutations;
// - a step budget: a line runs at most a given number of words, then the
//   break ends it as the break key would (through the inner interpreter's
//   switch gate), so loops without end are fuzzed like any other line;
// - key waits answered: every wait loop's yield feeds the serial line one
//   more line of input, BYE or q, which end a nested console and the screen
//   editor;
// - only the words that restart or leave the machine are kept out (BYE, COLD,
//   REBOOT), as whole words of a line.
#pragma once

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "drevalcore/console/console.h"
#include "drevalcore/console/console_break.h"
#include "drevalcore/log/log.h"
#include "fakes/fake_mmio.h"
#include "fixtures/memmap_builder.h"
#include "forth/vm.h"
#include "forth/vm_fleet.h"

extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t max_size);

namespace fuzzvm {

inline void check_used(bool used) {
  if (!used) abort();  // a block freed twice
}

// Blocks of VM memory size and up are kept for the next VM: mapping them
// afresh for every input cost more than running it. A kept block is zeroed
// again before it is handed out, as every block is.
struct BigBlock {
  void* p;
  uint64_t size;
  uint64_t align;
  bool used;
};
inline std::vector<BigBlock>& big_blocks() {
  static auto* blocks = new std::vector<BigBlock>;  // never destroyed: still reachable at the leak check
  return *blocks;
}
constexpr uint64_t BIG_BLOCK = 1ull << 20;

inline HalOps* host() {
  static HalOps ops = [] {
    HalOps o{};
    o.alloc = [](uint64_t size, uint64_t align) -> void* {
      uint64_t a = align < 16 ? 16 : align;
      if (size >= BIG_BLOCK) {
        for (BigBlock& b : big_blocks()) {
          if (!b.used && b.size == size && b.align == a) {
            b.used = true;
            memset(b.p, 0, size);
            return b.p;
          }
        }
      }
      void* p = aligned_alloc(a, (size + a - 1) / a * a);
      if (p) memset(p, 0, size);
      if (p && size >= BIG_BLOCK) big_blocks().push_back(BigBlock{p, size, a, true});
      return p;
    };
    o.free = [](void* p) {
      for (BigBlock& b : big_blocks()) {
        if (b.p == p) {
          check_used(b.used);
          b.used = false;
          return;
        }
      }
      free(p);
    };
    o.ticks = []() -> uint64_t { return 0; };
    o.panic = [](const char*) {};
    return o;
  }();
  return &ops;
}

// The console, the log threshold, the kernel heap and the key feed; false
// when the heap cannot be made.
inline bool setup_kernel() {
  console_serial_init(0);
  klog_set_level(LOG_ERROR);
  // A nested console (CONNECT and the like) ends at BYE in its VM, the
  // screen editor at q; a key wait takes what it needs of the same lines.
  fake::set_relax_hook([] {
    static uint32_t n = 0;
    fake::uart_feed(n++ % 2 ? "q\n" : "BYE\n");
  });
  return memtest::kernel_heap_over_low_ram(256ull << 20, 192ull << 20);
}

inline bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// True when text holds one of words as a whole word.
template <size_t N>
bool holds_word(const std::string& text, const char* const (&words)[N]) {
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && blank(text[i])) i++;
    size_t start = i;
    while (i < text.size() && !blank(text[i])) i++;
    for (const char* w : words)
      if (i - start == strlen(w) && text.compare(start, i - start, w) == 0) return true;
  }
  return false;
}

// The words that restart or leave the machine, as whole words of the text.
inline bool excluded(const std::string& text) {
  static const char* const words[] = {"BYE", "COLD", "REBOOT"};
  return holds_word(text, words);
}

inline void check(bool ok) {
  if (!ok) abort();
}

// ---- The step budget ----------------------------------------------------------
struct Budget {
  uint64_t start;
  uint64_t words;
  uint64_t last;     // words executed at the last check
  uint64_t stalled;  // checks in a row without a word: a word's own long loop
};
inline Budget& budget() {
  static Budget b{0, 0, 0, 0};
  return b;
}

// Runs at every word while a budgeted line runs (and every so often in a
// word's own long loop): the input check stays due until the line has run
// its words, then the break ends it.
inline void budget_check(VM* vm) {
  Budget& b = budget();
  uint64_t now = vm->engine.words_executed;
  b.stalled = now == b.last ? b.stalled + 1 : 0;
  b.last = now;
  if (now - b.start >= b.words || b.stalled >= 16)
    vm_gate_raise(VM_GATE_BREAK);
  else
    vm_gate_raise(VM_GATE_INPUT);
}

// From here on vm runs at most `words` more words before the break; the
// budget's words are those of vm (words other VMs run are not counted).
// The line runs as a console line does (a nested console's lines keep the
// budget's break).
inline void budget_begin(VM* vm, uint64_t words) {
  vm_fleet_hooks.input = budget_check;
  budget() = Budget{vm->engine.words_executed, words, vm->engine.words_executed, 0};
  console_break_begin();
  vm_gate_raise(VM_GATE_INPUT);
}
inline void budget_end() { console_break_end(0); }

// Interprets one line as the console would (flags cleared before it, a full
// stack emptied after a failure), ended by the break after `words` words.
inline void run_line(VM* vm, const std::string& line, uint64_t words = 5000) {
  vm->error = 0;
  vm->abort_flag = 0;
  budget_begin(vm, words);
  vm_interpret(vm, line.c_str());
  budget_end();
  vm_recover_after_error(vm);
  vm->abort_flag = 0;
}

// Each line of text (split at LF) through run_line; check after each. A line
// runs at most `words` words, all lines together at most `total`.
template <typename Check>
void run_lines(VM* vm, const std::string& text, Check each, uint64_t words = 5000, uint64_t total = 40000) {
  size_t start = 0;
  uint64_t first = vm->engine.words_executed;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    uint64_t used = vm->engine.words_executed - first;
    uint64_t left = used < total ? total - used : 0;
    run_line(vm, text.substr(start, end - start), left < words ? left : words);
    each();
    start = end + 1;
  }
}

// ---- The words in reach --------------------------------------------------------
// The names of every entry of vm (duplicates once), the excluded ones left out.
inline std::vector<std::string> word_names(VM* vm) {
  std::vector<std::string> names;
  for (DictEntry* e = vm->latest; e; e = e->link) {
    std::string n(dict_entry_name(e), e->name_len);
    if (excluded(n)) continue;
    bool seen = false;
    for (const std::string& m : names) seen = seen || m == n;
    if (!seen) names.push_back(n);
  }
  return names;
}

inline std::vector<std::string>& dictionary() {
  static std::vector<std::string> words;
  return words;
}

inline const std::vector<std::string>& edge_numbers() {
  static const std::vector<std::string> n = [] {
    std::vector<std::string> v = {"0", "1", "-1", "2", "7", "8", "31", "32", "63", "64", "127", "128", "255",
                                  "256", "1023", "1024", "1025", "4096", "65535", "65536", "4294967295",
                                  "4294967296", "9223372036854775807", "-9223372036854775808"};
    for (uint64_t edge : {VM_MEMORY_SIZE, VM_DICT_LIMIT, VM_BLOCK_WINDOW}) {
      for (int64_t d : {-9, -8, -1, 0, 1, 8}) v.push_back(std::to_string(static_cast<int64_t>(edge) + d));
    }
    return v;
  }();
  return n;
}

// One mutation of a Forth text: libFuzzer's own, or a word or an edge number
// put in at a word boundary, or a word in place of one.
inline size_t mutate_forth(uint8_t* data, size_t size, size_t max_size, unsigned seed,
                           const std::vector<std::string>& extra = {}) {
  std::minstd_rand rng(seed);
  const std::vector<std::string>& words = dictionary();
  uint32_t op = rng() % 8;
  if (op < 2 || words.empty()) return LLVMFuzzerMutate(data, size, max_size);
  std::string text(reinterpret_cast<const char*>(data), size);
  std::string piece;
  if (op == 6) piece = edge_numbers()[rng() % edge_numbers().size()];
  else if (op == 7 && !extra.empty()) piece = extra[rng() % extra.size()];
  else piece = words[rng() % words.size()];
  size_t at = size ? rng() % (size + 1) : 0;
  while (at < text.size() && !blank(text[at])) at++;
  if (op == 5 && at < text.size()) {
    // Replace the word after this boundary.
    size_t from = at;
    while (from < text.size() && blank(text[from])) from++;
    size_t to = from;
    while (to < text.size() && !blank(text[to])) to++;
    text.replace(from, to - from, piece);
  } else {
    text.insert(at, " " + piece + " ");
  }
  if (text.size() > max_size) return LLVMFuzzerMutate(data, size, max_size);
  memcpy(data, text.data(), text.size());
  return text.size();
}

// ---- Fresh VMs ---------------------------------------------------------------------
// A bootstrapped VM on the host allocator, or null.
inline VM* fresh_vm() {
  VM* vm = static_cast<VM*>(calloc(1, sizeof(VM)));
  if (vm_init(vm, host()) != 0) {
    free(vm);
    return nullptr;
  }
  vm->error = 0;
  vm_mark_bootstrap_complete(vm);
  return vm;
}

// Stacks, nesting counters and HERE in range.
inline void check_vm_state(const VM* vm) {
  check(vm->dsp >= -1 && vm->dsp < VM_STACK_CELLS);
  check(vm->rsp >= -1 && vm->rsp < VM_STACK_CELLS);
  check(vm->colon_depth == 0 && vm->call_depth == 0 && vm->interpret_depth == 0);
  check(vm->here >= vm->fence_here && vm->here <= VM_MEMORY_SIZE);
}

// The VM's stacks still work (a number may have been defined as a word, so
// no line is interpreted for this).
inline void check_plain_line(VM* vm) {
  vm->error = 0;
  vm->abort_flag = 0;
  vm->compile_flag = 0;
  vm->dsp = -1;
  vm_push(vm, 40);
  vm_push(vm, 2);
  check(vm->dsp == 1 && vm_pop(vm) == 2 && vm_pop(vm) == 40 && !vm->error);
}

inline void drop_vm(VM* vm) {
  vm_destroy(vm);
  free(vm);
}

// Learns the dictionary from a fresh VM once.
inline void learn_fresh_vm_words() {
  if (!dictionary().empty()) return;
  if (VM* vm = fresh_vm()) {
    dictionary() = word_names(vm);
    drop_vm(vm);
  }
}

}  // namespace fuzzvm
