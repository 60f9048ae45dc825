// The differential check of the inner interpreter's two loops: the same
// Forth lines run once with colon bodies in the checked loop and once in the
// fast loop, each from the same starting state, and a dump of the VM's whole
// observable state after every line must come out byte for byte the same.
//
// Each run happens in a child process forked from the same parent, so both
// see the same heap, the same Stadium and the same addresses: the dumps can
// hold raw host addresses (saved IPs, tokens) and still compare equal.
//
// The dump after a line: the console output of the line, the flags, both
// stacks, the nesting depths, HERE, W, the engine's word counts and heat
// clock, a hash of the used VM memory, every entry's heat, ACL TTL and allow
// flag, flags and word id, and the Stadium's word-patron counters, reservoir
// and heat sums for the VM's identity.
//
// Test words registered in every VM run here, for paths no Forth word of the
// system reaches yet:
//   T-SWITCH ( f -- )   sets or clears the pending VM-switch request
//   T-PROFILE ( f -- )  turns the profiler's enabled flag on or off
//   T-LOG ( n -- )      sets the log threshold (4 admits DEBUG)
//   T-DENY ( xt -- )    ACL allow 0 for a live entry (TTL 100000, so no policy is asked)
//   T-TTL ( n xt -- )   sets a live entry's ACL TTL
//   T-SEND ( -- r )     kernel-Zedaru message "11 22 +" to the VM itself (r: kh_send's result)
//   T-SEND2 ( -- r )    message "T-SEND 33": delivered, it queues one that waits for the next word
//   T-CLOCK ( n -- )    advances the VM's heat clock (the Stadium's patron decay)
//   T-DEPOSIT ( n -- )  puts heat into the VM's Stadium reservoir (from nowhere)
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "drevalcore/console.h"
#include "drevalcore/log.h"
#include "drevalcore/vm/kernel_zedaru.h"
#include "drevalcore/vm/vm_switch.h"
#include "fakes/fake_mmio.h"
#include "inner_loop.h"
#include "memmap_builder.h"
#include "profiler.h"
#include "stadium.h"
#include "vm.h"

namespace loopdiff {

using Script = std::vector<std::string>;

inline void appendf(std::string& s, const char* fmt, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  if (n > 0) s.append(buf, static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf - 1);
}

inline HalOps* host() {
  static HalOps ops = [] {
    HalOps o{};
    o.alloc = [](uint64_t size, uint64_t align) -> void* {
      uint64_t a = align < 16 ? 16 : align;
      void* p = std::aligned_alloc(a, (size + a - 1) / a * a);
      if (p) std::memset(p, 0, size);
      return p;
    };
    o.free = [](void* p) { std::free(p); };
    o.ticks = []() -> uint64_t {
      static uint64_t now = 1000;
      return now += 10;
    };
    o.panic = [](const char*) {};
    return o;
  }();
  return &ops;
}

// ---- Test words -------------------------------------------------------------------
inline bool pop(VM* vm, Cell* out) {
  if (vm->dsp < 0) {
    vm_fail(vm, "T: Stack underflow");
    return false;
  }
  *out = vm->ds[vm->dsp--];
  return true;
}
inline DictEntry* pop_live(VM* vm) {
  Cell x;
  if (!pop(vm, &x)) return nullptr;
  auto* e = reinterpret_cast<DictEntry*>(static_cast<UCell>(x));
  if (vm_xt_is_live(vm, e)) return e;
  vm_fail(vm, "T: no live entry");
  return nullptr;
}

inline void register_test_words(VM* vm) {
  vm_register_word(vm, "T-SWITCH", [](VM* v) {
    Cell f;
    if (pop(v, &f)) vm_switch_pending = f ? 1 : 0;
  });
  vm_register_word(vm, "T-PROFILE", [](VM* v) {
    Cell f;
    if (pop(v, &f)) profiler_enabled = f ? 1 : 0;
  });
  vm_register_word(vm, "T-LOG", [](VM* v) {
    Cell n;
    if (pop(v, &n)) klog_set_level(static_cast<LogLevel>(n < 0 ? 0 : n > 4 ? 4 : n));
  });
  vm_register_word(vm, "T-DENY", [](VM* v) {
    if (DictEntry* e = pop_live(v)) {
      e->acl_allow = 0;
      e->acl_ttl = 100000;
    }
  });
  vm_register_word(vm, "T-TTL", [](VM* v) {
    DictEntry* e = pop_live(v);
    Cell n;
    if (e && pop(v, &n)) e->acl_ttl = static_cast<uint32_t>(n);
  });
  vm_register_word(vm, "T-SEND", [](VM* v) {
    static const char text[] = "11 22 +";
    vm_push(v, kh_send(v->identity, v->identity, 1, 0, text, sizeof text - 1));
  });
  vm_register_word(vm, "T-SEND2", [](VM* v) {
    static const char text[] = "T-SEND 33";
    vm_push(v, kh_send(v->identity, v->identity, 1, 0, text, sizeof text - 1));
  });
  vm_register_word(vm, "T-CLOCK", [](VM* v) {
    Cell n;
    if (pop(v, &n)) v->engine.heat_clock += static_cast<uint64_t>(n);
  });
  vm_register_word(vm, "T-DEPOSIT", [](VM* v) {
    Cell n;
    if (pop(v, &n)) stadium_reservoir_deposit(v->identity, static_cast<uint64_t>(n));
  });
}

// ---- The dump -----------------------------------------------------------------------
inline uint64_t fnv(const uint8_t* p, uint64_t n) {
  uint64_t h = 1469598103934665603ull;
  for (uint64_t i = 0; i < n; i++) h = (h ^ p[i]) * 1099511628211ull;
  return h;
}

inline std::string escaped(const std::string& raw) {
  std::string out;
  for (unsigned char c : raw) {
    if (c == '\n')
      out += "\\n";
    else if (c < 32 || c >= 127)
      appendf(out, "\\x%02x", c);
    else
      out += static_cast<char>(c);
  }
  return out;
}

inline const char* live_name(VM* vm, DictEntry* e) {
  return e && vm_xt_is_live(vm, e) ? dict_entry_name(e) : "-";
}

inline std::string dump_state(VM* vm, const std::string& line, const std::string& out) {
  std::string d;
  appendf(d, "line: %s\nout: %s\n", escaped(line).c_str(), escaped(out).c_str());
  appendf(d, "flags: error=%u abort=%u exit=%u compile=%u halt=%u\n", vm->error, vm->abort_flag, vm->exit_flag,
          vm->compile_flag, vm->halt);
  appendf(d, "ds[%d]:", vm->dsp + 1);
  for (int32_t i = 0; i <= vm->dsp && i < VM_STACK_CELLS; i++) appendf(d, " %lld", static_cast<long long>(vm->ds[i]));
  appendf(d, "\nrs[%d]:", vm->rsp + 1);
  for (int32_t i = 0; i <= vm->rsp && i < VM_STACK_CELLS; i++)
    appendf(d, " %llx", static_cast<unsigned long long>(vm->rs[i]));
  appendf(d, "\ndepths: colon=%d call=%d interpret=%d\n", vm->colon_depth, vm->call_depth, vm->interpret_depth);
  appendf(d, "here=%llu latest=%s w=%s\n", static_cast<unsigned long long>(vm->here), live_name(vm, vm->latest),
          live_name(vm, vm->w));
  const VmEngineState& es = vm->engine;
  appendf(d, "engine: executed=%llu since_tick=%u clock=%llu\n", static_cast<unsigned long long>(es.words_executed),
          es.words_since_tick, static_cast<unsigned long long>(es.heat_clock));
  uint64_t used = vm->here + 16384 < VM_MEMORY_SIZE ? vm->here + 16384 : VM_MEMORY_SIZE;
  appendf(d, "memory: %016llx\n", static_cast<unsigned long long>(fnv(vm->memory, used)));
  // Each entry: name, heat, ACL TTL and allow, flags, word id, and the heat
  // of its Stadium word patron (-1 without one).
  d += "entries:";
  int64_t slot = stadium_slot_of(vm->identity);
  for (DictEntry* e = vm->latest; e; e = e->link) {
    int64_t cell = slot >= 0 && e->word_id >= 0 ? stadium_word_cell(static_cast<uint64_t>(slot), static_cast<uint32_t>(e->word_id)) : -1;
    long long patron = cell >= 0 ? static_cast<long long>(stadium_cells()[cell].heat) : -1;
    appendf(d, " %s:%lld:%u:%u:%llx:%d:%lld", dict_entry_name(e), static_cast<long long>(e->execution_heat), e->acl_ttl,
            e->acl_allow, static_cast<unsigned long long>(e->flags), e->word_id, patron);
  }
  uint64_t promotions = 0, evictions = 0;
  stadium_word_counters(vm->identity, &promotions, &evictions);
  appendf(d, "\npatrons: promotions=%llu evictions=%llu reservoir=%llu heat=%llu resident=%llu conserved=%d\n",
          static_cast<unsigned long long>(promotions), static_cast<unsigned long long>(evictions),
          static_cast<unsigned long long>(stadium_reservoir(vm->identity)),
          static_cast<unsigned long long>(stadium_word_heat_sum(vm->identity)),
          static_cast<unsigned long long>(stadium_resident_sum(vm->identity)), stadium_conserved(vm->identity));
  return d;
}

// What the fast loop did in one run: entries, and words it handed to the
// checked step (both 0 with the checked loop).
struct LoopStats {
  uint64_t runs = 0;
  uint64_t checked_steps = 0;
  uint64_t words = 0;
};

// The kernel heap, and (patrons) the Stadium with Hera's slot, patron zero,
// the word rows and the kernel-Zedaru tables. Once per process.
inline bool setup(bool patrons) {
  static bool heap = memtest::kernel_heap_over_low_ram(256ull << 20, 192ull << 20);
  if (!heap) return false;
  console_serial_init(0);
  klog_set_level(LOG_WARN);
  if (patrons && !stadium_words_active()) {
    if (stadium_init_boot() != 0 || session_table_init() != 0 || stadium_seat_hera() != 0) return false;
    stadium_words_init();
    if (kh_channels_init() != 0 || kh_queues_init() != 0) return false;
  }
  return !patrons || stadium_words_active();
}

// Runs every script in a fresh VM (identity Hera) and returns the dumps, one
// block per script and one dump per line.
// prepare (when given) runs on each VM before its first line.
inline std::string run_scripts(const std::vector<Script>& scripts, bool checked, bool patrons, LoopStats* stats,
                               const std::function<void(VM*)>& prepare = nullptr) {
  std::string all;
  if (!setup(patrons)) return "setup failed\n";
  for (size_t n = 0; n < scripts.size(); n++) {
    VM* vm = static_cast<VM*>(std::calloc(1, sizeof(VM)));
    if (vm_init(vm, host()) != 0) {
      all += "vm_init failed\n";
      std::free(vm);
      continue;
    }
    vm->error = 0;
    vm->identity = vm_id_mama();
    vm->checked_loop = checked ? 1 : 0;
    register_test_words(vm);
    vm_mark_bootstrap_complete(vm);
    if (prepare) prepare(vm);
    fake::uart_clear();
    appendf(all, "=== script %zu\n", n);
    if (std::getenv("LOOPDIFF_TRACE")) std::fprintf(stderr, "script %zu (%s)\n", n, checked ? "checked" : "fast");
    for (const std::string& line : scripts[n]) {
      if (std::getenv("LOOPDIFF_TRACE")) std::fprintf(stderr, "  %s\n", line.c_str());
      vm->error = 0;
      vm->abort_flag = 0;
      vm_interpret(vm, line.c_str());
      std::string out = fake::uart_output();
      fake::uart_clear();
      all += dump_state(vm, line, out);
      vm_switch_pending = 0;  // a line that failed may have left it set
    }
    // Hooks a script turned on are off again for the next one.
    vm_switch_pending = 0;
    profiler_enabled = 0;
    klog_set_level(LOG_WARN);
    if (stats && vm->fast) {
      stats->runs += vm->fast->runs;
      stats->checked_steps += vm->fast->checked_steps;
    }
    if (stats) stats->words += vm->engine.words_executed;
    vm_destroy(vm);
    std::free(vm);
    fake::uart_clear();
  }
  return all;
}

// A child process forked from this one that runs body and sends back what
// it returned.
struct Child {
  pid_t pid = -1;
  int fd = -1;
};

inline Child start_child(const std::function<std::string()>& body) {
  int fd[2];
  if (pipe(fd) != 0) return {};
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) {
    close(fd[0]);
    close(fd[1]);
    return {};
  }
  if (pid == 0) {
    close(fd[0]);
    std::string out = body();
    const char* p = out.data();
    size_t left = out.size();
    while (left > 0) {
      ssize_t k = write(fd[1], p, left);
      if (k <= 0) _exit(3);
      p += k;
      left -= static_cast<size_t>(k);
    }
    close(fd[1]);
    _exit(0);
  }
  close(fd[1]);
  return {pid, fd[0]};
}

// What the child sent; "child failed" is appended when it did not exit normally.
inline std::string finish_child(Child c) {
  if (c.pid < 0) return "\nchild failed (fork)\n";
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t k = read(c.fd, buf, sizeof buf);
    if (k <= 0) break;
    out.append(buf, static_cast<size_t>(k));
  }
  close(c.fd);
  int status = 0;
  waitpid(c.pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) out += "\nchild failed\n";
  return out;
}

// Runs both bodies in children forked from the same state of this process
// (both are forked before anything comes back), so they start alike.
inline void run_pair(const std::function<std::string()>& a, const std::function<std::string()>& b,
                     std::string* out_a, std::string* out_b) {
  Child ca = start_child(a);
  Child cb = start_child(b);
  *out_a = finish_child(ca);
  *out_b = finish_child(cb);
}

// ---- Random programs ----------------------------------------------------------------
// Definitions W0..Wn of random bodies that only call older words (or D, a
// DEFER word, retargeted between lines), then lines running them. Loops have
// literal bounds and touch the return stack only through balanced >R R>, so
// every program ends, whatever errors it runs into.
class ProgramGen {
 public:
  // next gives the generator's choices (a random source, or a fuzzer's bytes).
  explicit ProgramGen(std::function<uint32_t()> next) : next_(std::move(next)) {}

  Script program() {
    Script s;
    s.push_back("VARIABLE V 7 CONSTANT K CREATE BUF 64 ALLOT DEFER D");
    int words = 2 + pick(6);
    for (int i = 0; i < words; i++) {
      defined_ = i;
      std::string def = "HERE CONSTANT B" + std::to_string(i) + " : W" + std::to_string(i) + " ";
      if (pick(8) == 0) def += "R> DROP ";
      def += body(0, 0, 6 + pick(10));
      s.push_back(def + " ;");
    }
    defined_ = words;
    int lines = 3 + pick(6);
    for (int i = 0; i < lines; i++) s.push_back(main_line());
    return s;
  }

 private:
  int pick(int n) { return n <= 1 ? 0 : static_cast<int>(next_() % static_cast<uint32_t>(n)); }
  std::string word(int below) { return "W" + std::to_string(pick(below > 0 ? below : 1)); }
  std::string lit() {
    static const char* const kLits[] = {"0", "1", "2", "3", "-1", "5", "10", "100", "-7", "255", "65536"};
    return kLits[pick(11)];
  }

  std::string simple() {
    static const char* const kOps[] = {
        "DUP",   "DROP",  "SWAP", "OVER", "ROT",  "-ROT",   "?DUP",    "+",     "-",      "*",     "1+",
        "1-",    "2+",    "2-",   "2*",   "2/",   "ABS",    "NEGATE",  "MIN",   "MAX",    "AND",   "OR",
        "XOR",   "NOT",   "INVERT", "0=", "0<",   "0>",     "0<>",     "=",     "<>",     "<",     ">",
        ">=",    "<=",    "U<",   "U>",   "TRUE", "FALSE",  "CELLS",   "DEPTH", "V @",    "V !",   "V +!",
        "BUF C@", "BUF 5 + C!", "K",  "V",    "BUF",  "/",      "MOD",     ".",     "2DUP",   "J",
        "I",     "V 3 + @", "BUF 1+ !", "V 1+ +!", "5242879 C@", "R@", "(BRANCH)", "(0BRANCH)", "(LOOP)",
        "(+LOOP)", "(DO)", "(?DO)", "(LEAVE)", "UNLOOP", "T-SEND DROP", "T-SEND2 DROP"};
    int n = static_cast<int>(sizeof kOps / sizeof kOps[0]);
    return pick(3) == 0 ? lit() : kOps[pick(n)];
  }

  std::string body(int depth, int loops, int len) {
    std::string b;
    for (int i = 0; i < len; i++) {
      int k = pick(depth > 2 ? 6 : 14);
      std::string t;
      if (k < 4) {
        t = simple();
      } else if (k == 4) {
        t = defined_ > 0 ? word(defined_) : simple();
      } else if (k == 5) {
        t = pick(4) == 0 ? "D" : (loops > 0 ? (loops > 1 ? (pick(2) ? "I" : "J") : "I") : simple());
      } else if (k == 6) {
        t = "IF " + body(depth + 1, loops, 1 + pick(4)) + (pick(2) ? " ELSE " + body(depth + 1, loops, 1 + pick(3)) : "") +
            " THEN";
      } else if (k == 7 && loops < 2) {
        int limit = pick(5), start = pick(3);
        if (pick(3) == 0) {
          static const char* const kSteps[] = {"1", "2", "-1", "-2"};
          t = std::to_string(limit) + " " + std::to_string(start) + " DO " + body(depth + 1, loops + 1, 1 + pick(4)) +
              " " + kSteps[pick(4)] + " +LOOP";
        } else {
          t = std::to_string(limit) + " " + std::to_string(start) + (pick(4) ? " DO " : " ?DO ") +
              body(depth + 1, loops + 1, 1 + pick(4)) + " LOOP";
        }
      } else if (k == 8 && loops > 0) {
        static const char* const kOut[] = {"IF LEAVE THEN", "IF UNLOOP EXIT THEN", "LEAVE"};
        t = kOut[pick(3)];
      } else if (k == 9) {
        t = pick(3) ? "IF EXIT THEN" : "EXIT";
      } else if (k == 10) {
        t = ">R " + simple() + " R@ DROP R>";
      } else if (k == 11) {
        t = pick(2) ? "3 BEGIN 1- DUP 0= UNTIL DROP" : "2 BEGIN DUP WHILE 1- REPEAT DROP";
      } else if (k == 12 && defined_ > 0) {
        t = "['] " + word(defined_) + " EXECUTE";
      } else {
        t = pick(2) ? ".\" x\"" : "CASE 1 OF 11 ENDOF 2 OF 22 ENDOF ENDCASE";
      }
      b += (b.empty() ? "" : " ") + t;
    }
    return b;
  }

  std::string main_line() {
    std::string l;
    for (int i = pick(4); i > 0; i--) l += lit() + " ";
    switch (pick(13)) {
      case 10:
        return l + "1 T-CLOCK " + word(defined_) + " 3 T-CLOCK " + word(defined_) + " .S";
      case 11: {
        int k = pick(defined_);
        defined_ = k;
        std::string b = body(0, 0, 4 + pick(8));
        defined_ = k + 1;
        return "FORGET W" + std::to_string(k) + " HERE CONSTANT B" + std::to_string(k) + " : W" + std::to_string(k) +
               " " + b + " ; W" + std::to_string(k) + " .S";
      }
      case 12:
        return l + "-1 SP! " + word(defined_) + " .S";
      case 0:
        return l + "' " + word(defined_) + " IS D D .S";
      case 1: {
        static const char* const kPatch[] = {"' DUP", "' 1+", "' DROP", "' EXIT", "99"};
        int w = pick(defined_);
        // Only the first cell, always a token: a patched operand could turn a
        // loop bound into an address-sized count.
        return l + kPatch[pick(5)] + " B" + std::to_string(w) + " ! W" + std::to_string(w) + " .S";
      }
      case 2:
        return l + "1 T-SWITCH " + word(defined_) + " 0 T-SWITCH .S";
      case 3:
        return l + "' " + word(defined_) + " T-DENY " + word(defined_) + " .S";
      default:
        for (int i = 1 + pick(3); i > 0; i--) l += word(defined_) + " ";
        return l + ".S";
    }
  }

  std::function<uint32_t()> next_;
  int defined_ = 0;
};

// Where two dumps first differ: the script and line, and the text around
// the first differing character in both; empty when they are the same.
inline std::string first_difference(const std::string& a, const std::string& b) {
  if (a == b) return "";
  size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i]) i++;
  auto header = [&](const char* tag) {
    size_t at = a.rfind(tag, i);
    return at == std::string::npos ? std::string() : a.substr(at, a.find('\n', at) - at);
  };
  auto around = [&](const std::string& s) {
    size_t from = i > 200 ? i - 200 : 0;
    return s.substr(from, 400);
  };
  return header("=== script") + "\n" + header("line: ") + "\nchecked: ..." + around(a) + "...\nfast:    ..." +
         around(b) + "...";
}

}  // namespace loopdiff
