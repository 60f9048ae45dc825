// Test support for the Forth VM: a kernel heap over low host memory (headers
// come from kmalloc), a host table whose VM memory comes from the host C
// library, and a Forth session that runs lines in a fresh VM and reports what
// the console showed, the data stack and the error flag.
//
// Words of sets that are not built yet are supplied as small test words, but
// only when the VM has no word of that name: once the real set lands, the
// sessions run against it unchanged.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "drevalcore/console.h"
#include "drevalcore/kheap.h"
#include "drevalcore/log.h"
#include "drevalcore/pmm.h"
#include "drevalcore/rt.h"
#include "fakes/fake_arch_extra.h"
#include "fakes/fake_mmio.h"
#include "memmap_builder.h"
#include "vm.h"

namespace vmtest {

// ---- Heap and host --------------------------------------------------------------
inline void ensure_kernel_heap() {
  static bool ready = memtest::kernel_heap_over_low_ram(128ull << 20, 64ull << 20);
  ASSERT_TRUE(ready) << "kernel heap for the VM tests";
}

struct HostLog {
  int panics = 0;
  std::string last_panic;
  uint64_t now = 1000;
};
inline HostLog& host_log() {
  static HostLog log;
  return log;
}

inline HalOps* test_host() {
  static HalOps ops = [] {
    HalOps o{};
    o.alloc = [](uint64_t size, uint64_t align) -> void* {
      uint64_t a = align < 16 ? 16 : align;
      void* p = std::aligned_alloc(a, (size + a - 1) / a * a);
      if (p) std::memset(p, 0, size);
      return p;
    };
    o.free = [](void* p) { std::free(p); };
    o.ticks = []() -> uint64_t { return host_log().now += 10; };
    o.panic = [](const char* msg) {
      host_log().panics++;
      host_log().last_panic = msg ? msg : "";
    };
    return o;
  }();
  return &ops;
}

// ---- Console output -------------------------------------------------------------
// The console text with colours, line tags, log prefixes and CRs removed.
inline std::string normalise(const std::string& raw) {
  static const std::regex esc("\x1b\\[[0-9;]*[A-Za-z]");
  static const std::regex log_prefix("\\[ROZAZ\\]\\[[A-Z ]{5}\\] \\[VURUDID: [0-9]+\\] ");
  std::string s = std::regex_replace(raw, esc, "");
  s = std::regex_replace(s, log_prefix, "");
  std::string out;
  for (char c : s)
    if (c != '\r') out += c;
  return out;
}

// ---- Stand-ins for words of sets not built yet ------------------------------------
namespace shim {
inline bool need(VM* vm, int n) {
  if (vm->dsp + 1 >= n) return true;
  vm_fail(vm, "shim: Stack underflow");
  return false;
}
inline void dup(VM* vm) { if (need(vm, 1)) vm_push(vm, vm->ds[vm->dsp]); }
inline void drop(VM* vm) { if (need(vm, 1)) vm->dsp--; }
inline void swap(VM* vm) { if (need(vm, 2)) std::swap(vm->ds[vm->dsp], vm->ds[vm->dsp - 1]); }
inline void over(VM* vm) { if (need(vm, 2)) vm_push(vm, vm->ds[vm->dsp - 1]); }
inline void plus(VM* vm) { if (need(vm, 2)) { vm->ds[vm->dsp - 1] += vm->ds[vm->dsp]; vm->dsp--; } }
inline void minus(VM* vm) { if (need(vm, 2)) { vm->ds[vm->dsp - 1] -= vm->ds[vm->dsp]; vm->dsp--; } }
inline void times(VM* vm) { if (need(vm, 2)) { vm->ds[vm->dsp - 1] *= vm->ds[vm->dsp]; vm->dsp--; } }
inline void one_plus(VM* vm) { if (need(vm, 1)) vm->ds[vm->dsp]++; }
inline void equals(VM* vm) {
  if (need(vm, 2)) { vm->ds[vm->dsp - 1] = vm->ds[vm->dsp - 1] == vm->ds[vm->dsp] ? -1 : 0; vm->dsp--; }
}
inline void dot(VM* vm) { if (need(vm, 1)) rt::printf("%lld ", vm->ds[vm->dsp--]); }
inline void cr(VM*) { rt::printf("\n"); }
inline void fetch(VM* vm) { if (need(vm, 1)) vm->ds[vm->dsp] = vm_load_cell(vm, static_cast<uint64_t>(vm->ds[vm->dsp])); }
inline void store(VM* vm) {
  if (!need(vm, 2)) return;
  vm_store_cell(vm, static_cast<uint64_t>(vm->ds[vm->dsp]), vm->ds[vm->dsp - 1]);
  vm->dsp -= 2;
}
inline void comma(VM* vm) {
  if (!need(vm, 1)) return;
  vm_align(vm);
  uint64_t at = vm->here;
  if (vm_allot(vm, 8)) vm_store_cell(vm, at, vm->ds[vm->dsp]);
  vm->dsp--;
}
inline void base(VM* vm) { vm_push(vm, static_cast<Cell>(vm->base_addr)); }
inline void here(VM* vm) { vm_push(vm, static_cast<Cell>(vm->here)); }
inline void tick(VM* vm) {
  char name[128];
  uint64_t n = vm_parse_word(vm, name, sizeof name);
  DictEntry* e = n ? vm_find_word(vm, name, n) : nullptr;
  if (!e) return vm_fail(vm, "': word '%.*s' not found", static_cast<int>(n), name);
  vm_push(vm, static_cast<Cell>(reinterpret_cast<UCell>(e)));
}
inline void to_r(VM* vm) {
  if (!need(vm, 1)) return;
  Cell x = vm->ds[vm->dsp--];
  if (vm->colon_depth > 0 && vm->rsp >= 0) {
    UCell ip = vm->rs[vm->rsp];
    vm->rs[vm->rsp] = static_cast<UCell>(x);
    vm_rpush(vm, ip);
  } else {
    vm_rpush(vm, static_cast<UCell>(x));
  }
}
inline void r_from(VM* vm) {
  if (vm->colon_depth > 0) {
    if (vm->rsp < 1) return vm_fail(vm, "R>: RSP underflow");
    UCell ip = vm->rs[vm->rsp];
    vm_push(vm, static_cast<Cell>(vm->rs[vm->rsp - 1]));
    vm->rs[--vm->rsp] = ip;
  } else {
    if (vm->rsp < 0) return vm_fail(vm, "R>: RSP underflow");
    vm_push(vm, static_cast<Cell>(vm->rs[vm->rsp--]));
  }
}
inline void add_missing(VM* vm) {
  struct W {
    const char* name;
    WordHandler h;
  };
  static const W words[] = {
      {"DUP", dup},   {"DROP", drop},   {"SWAP", swap}, {"OVER", over}, {"+", plus},   {"-", minus},
      {"*", times},   {"1+", one_plus}, {"=", equals},  {".", dot},     {"CR", cr},    {"@", fetch},
      {"!", store},   {",", comma},     {"HERE", here}, {"BASE", base}, {"'", tick},    {">R", to_r},  {"R>", r_from},
  };
  for (const W& w : words)
    if (!vm_find_word(vm, w.name, std::strlen(w.name))) vm_register_word(vm, w.name, w.h);
}
}  // namespace shim

// ---- Sessions ---------------------------------------------------------------------
struct Result {
  std::string output;         // normalised console text
  std::vector<Cell> stack;    // bottom first
  bool error = false;         // error flag after the last line
};

class Session {
 public:
  Session() : vm_(new VM) {
    ensure_kernel_heap();
    console_serial_init(0);
    klog_set_level(LOG_WARN);
    EXPECT_EQ(vm_init(vm_.get(), test_host()), 0);
    vm_.get()->error = 0;
    vm_mark_bootstrap_complete(vm_.get());
    shim::add_missing(vm_.get());
    vm_.get()->error = 0;
    fake::uart_clear();
  }
  ~Session() { vm_destroy(vm_.get()); }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  VM* vm() { return vm_.get(); }

  // Runs each line as the REPL would hand it over; the error and abort flags
  // are cleared between lines, and the last line's flag is reported.
  Result run(const std::vector<std::string>& lines) {
    fake::uart_clear();
    Result r;
    for (const std::string& line : lines) {
      vm_->error = 0;
      vm_->abort_flag = 0;
      vm_interpret(vm_.get(), line.c_str());
      r.error = vm_->error != 0;
    }
    r.output = normalise(fake::uart_output());
    for (int32_t i = 0; i <= vm_->dsp; i++) r.stack.push_back(vm_->ds[i]);
    vm_->error = 0;
    return r;
  }
  Result run(const std::string& line) { return run(std::vector<std::string>{line}); }

  DictEntry* find(const char* name) { return vm_find_word(vm_.get(), name, std::strlen(name)); }
  void clear_stacks() {
    vm_->dsp = -1;
    vm_->rsp = -1;
  }

 private:
  std::unique_ptr<VM> vm_;
};

// One row of a session table.
struct Case {
  std::vector<std::string> lines;
  std::string output;         // expected text contained in the output ("" = no check)
  std::vector<Cell> stack;
  bool error;
};

inline void run_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    Session s;
    Result r = s.run(c.lines);
    std::string where = c.lines.empty() ? "" : c.lines.back();
    EXPECT_EQ(r.error, c.error) << where << "\n" << r.output;
    EXPECT_EQ(r.stack, c.stack) << where << "\n" << r.output;
    if (!c.output.empty()) {
      EXPECT_NE(r.output.find(c.output), std::string::npos) << where << "\n" << r.output;
    }
  }
}

}  // namespace vmtest
