// The parser and the outer interpreter.
//
// vm_interpret takes one line: it copies it into the VM's input line, splits
// it into blank-delimited words and hands each to vm_interpret_word, which
// looks it up (search order first, then the global index), compiles or
// executes it, or converts it as a number. A line stops at the first word that
// sets the error or abort flag; neither flag is cleared here. Nested calls
// (a word that interprets text, a delivered message) save and restore the
// VM's input line around themselves.
//
// Also here: the ACL gate both interpreters run before a word executes, and
// the guard that refuses a VM whose bootstrap is not complete.
#include "drevalcore/rt/rt.h"
#include "engine/engine_state.h"
#include "engine/profiler.h"
#include "vm.h"

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Letters of either case map to 10 to 35, so f and F are both 15. Other characters give 99, which
// vm_parse_number rejects by its test against the radix.
int32_t digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  return 99;
}

// Counts one interpreted word; every 256th runs the VM's heartbeat.
void count_word(VM* vm) {
  VmEngineState& es = vm->engine;
  // With external_tick set, the interpreter neither counts words nor runs a heartbeat here.
  if (es.external_tick) return;
  if (++es.words_since_tick > 255) {
    vm_heartbeat_tick(vm);
    es.words_since_tick = 0;
  }
}

void handle_number(VM* vm, const char* word, uint64_t len) {
  char text[65];
  Cell value = 0;
  bool number = false;
  // The strict test leaves room for the NUL, so a word of 65 or more characters is not tried as a
  // number and goes straight to the unknown-word report.
  if (len < sizeof text) {
    rt::memcpy(text, word, len);
    text[len] = 0;
    number = vm_parse_number(vm, text, &value) == 1;
  }
  if (!number) {
    vm_fail(vm, "UNKNOWN WORD: '%.*s'", static_cast<int32_t>(len), word);
    return;
  }
  VM_TRACE("NUMBER: '%.*s' = %lld", static_cast<int32_t>(len), word, value);
  if (vm->compile_flag)
    vm_compile_literal(vm, value);
  else
    vm_push(vm, value);
}

}  // namespace

bool vm_bootstrap_guard(VM* vm, const char* caller) {
  if (!vm) return false;
  if (vm->bootstrap_complete) return true;
  vm->error = 1;
  log_message(LOG_ERROR, "[vm] interpreter disabled (caller=%s)", caller ? caller : "unknown");
  HalOps* h = vm_host(vm);
  if (h && h->panic) h->panic("interpreter invoked before bootstrap completion");
  return false;
}

// Returns the length of the next word, or 0 at the end of the line. A word longer than size - 1 is
// split: the rest stays at in.pos and comes back from the next call. A handler that calls this
// takes words from the line being interpreted, because the position is shared.
uint64_t vm_parse_word(VM* vm, char* buf, uint64_t size) {
  if (!vm || !buf || size == 0) return 0;
  buf[0] = 0;
  if (!vm->bootstrap_complete && !vm_bootstrap_guard(vm, "vm_parse_word")) return 0;
  InputLine& in = vm->input;
  // Keeps both scans inside text, whatever length was left in the record.
  if (in.length > VM_INPUT_MAX) in.length = VM_INPUT_MAX;
  while (in.pos < in.length && is_blank(in.text[in.pos])) in.pos++;
  uint64_t n = 0;
  while (in.pos < in.length && !is_blank(in.text[in.pos]) && n < size - 1) buf[n++] = in.text[in.pos++];
  buf[n] = 0;
  return n;
}

// Reads an optional sign and then digits in the current base, returning 1 on success. In base 16,
// -1F accumulates 1, then 1 * 16 + 15 = 31, and gives -31. On failure it returns 0 and leaves out
// untouched.
int32_t vm_parse_number(VM* vm, const char* text, Cell* out) {
  if (!vm || !text || !text[0]) return 0;
  if (!vm->bootstrap_complete && !vm_bootstrap_guard(vm, "vm_parse_number")) return 0;
  int64_t radix = vm_current_base(vm);
  const char* p = text;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  // A sign without digits is no number.
  if (!*p) return 0;
  UCell value = 0;
  for (; *p; p++) {
    int32_t d = digit_value(*p);
    // A base of zero or less also ends here, since no digit value is below it.
    if (d >= radix) return 0;
    // Unsigned arithmetic makes a value that is too large wrap instead of overflowing a signed
    // type, and the negation below relies on the same.
    value = value * static_cast<UCell>(radix) + static_cast<UCell>(d);
  }
  if (negative) value = 0 - value;
  if (out) *out = static_cast<Cell>(value);
  return 1;
}

void vm_interpret(VM* vm, const char* text) {
  if (!vm || !text) return;
  if (!vm_bootstrap_guard(vm, "vm_interpret")) return;
  if (vm->interpret_depth >= VM_MAX_INTERPRET_DEPTH) {
    vm_fail(vm, "vm_interpret: nesting too deep (%d)", vm->interpret_depth);
    return;
  }
  // Must be read before vm_interpret_enter records this call. Only a nested call has an outer line
  // to put back.
  bool nested = vm_interpret_nesting() > 0;
  VM* previous = vm_interpret_enter(vm);
  InputLine saved;
  if (nested) {
    saved.length = vm->input.length > VM_INPUT_MAX ? VM_INPUT_MAX : vm->input.length;
    saved.pos = vm->input.pos;
    rt::memcpy(saved.text, vm->input.text, saved.length);
    saved.text[saved.length] = 0;
  }
  vm->interpret_depth++;

  // Text beyond VM_INPUT_MAX characters is cut off; the array has one more byte for the NUL.
  uint64_t n = 0;
  while (n < VM_INPUT_MAX && text[n]) n++;
  rt::memcpy(vm->input.text, text, n);
  vm->input.text[n] = 0;
  vm->input.length = n;
  vm->input.pos = 0;

  char word[64];
  // The flags are tested before each word, so a line handed over with either one already set runs
  // nothing.
  while (!vm->error && !vm->abort_flag) {
    uint64_t len = vm_parse_word(vm, word, sizeof word);
    if (len == 0) break;
    vm_interpret_word(vm, word, len);
    count_word(vm);
  }
  // A definition that failed is not left open to swallow the lines after it.
  if (vm->error && vm->compile_flag) vm_abandon_definition(vm);

  vm->interpret_depth--;
  if (nested) {
    // The extra byte restores the terminating NUL too. With the saved position back, the outer
    // loop goes on right after the word that caused the nesting.
    rt::memcpy(vm->input.text, saved.text, saved.length + 1);
    vm->input.length = saved.length;
    vm->input.pos = saved.pos;
  }
  vm_interpret_leave(previous);
}

void vm_interpret_word(VM* vm, const char* word, uint64_t len) {
  if (!vm || !word || len == 0) return;
  if (!vm->bootstrap_complete && !vm_bootstrap_guard(vm, "vm_interpret_word")) return;
  VM_TRACE("INTERPRET: '%.*s' (mode=%s)", static_cast<int32_t>(len), word,
           vm->compile_flag ? "COMPILE" : "INTERPRET");

  DictEntry* so_hit = vocab_find_word(vm, word, len);
  // The global entry is looked up even after a search-order hit, because it shares the heat touch
  // and its immediate flag counts below.
  DictEntry* global = vm_find_word(vm, word, len);
  DictEntry* found = so_hit ? so_hit : global;
  if (!found) {
    handle_number(vm, word, len);
    return;
  }

  uint64_t now = vm_engine_now(vm);
  rt::lock_acquire(&vm->dict_lock);
  vm_heat_touch(vm, found, now);
  if (global && global != found) {
    vm_heat_touch(vm, global, now);
    // Only the namesake's temperature is stepped here. The entry that runs gets its step after its
    // handler returns, and a compiled word gets none.
    if (vm->engine.engine_on) heat_update_temperature(global, global->execution_heat, now);
  }
  rt::lock_release(&vm->dict_lock);

  // Either entry's flag is enough: a plain search-order hit still executes in compile mode when
  // its global namesake is immediate.
  bool immediate = (found->flags & DICT_IMMEDIATE) || (global && (global->flags & DICT_IMMEDIATE));
  if (vm->compile_flag && !immediate) {
    VM_TRACE("COMPILE: '%.*s'", static_cast<int32_t>(len), word);
    vm_compile_word(vm, found);
    return;
  }

  VM_TRACE("EXECUTE: '%.*s'", static_cast<int32_t>(len), word);
  vm->w = found;
  if (profiler_active()) profiler_word_count(found);
  if (!vm_acl_gate(vm, found)) return;
  if (!found->handler) {
    vm_fail(vm, "NULL func for '%.*s'", static_cast<int32_t>(len), word);
    vm->w = nullptr;
    return;
  }
  if (vm->call_depth >= VM_MAX_CALL_DEPTH) {
    vm_fail(vm, "%.*s: nesting too deep", static_cast<int32_t>(len), word);
    vm->w = nullptr;
    return;
  }
  // An unchanged count after the handler proves that no header was freed, which spares the
  // live-set probe. If it moved, found may be gone and must be probed before it is read.
  uint64_t frees = vm->frees;
  if (profiler_active()) profiler_word_enter(found);
  found->handler(vm);
  // The handler may have forgotten its own entry.
  if (vm->frees == frees || vm_xt_is_live(vm, found)) {
    if (vm->engine.engine_on) heat_update_temperature(found, found->execution_heat, vm_host_time(vm));
    if (profiler_active()) profiler_word_exit(found);
  }
  vm->engine.words_executed++;
  vm->w = nullptr;
}

// Reached from the inline gate when the TTL is 0 or the entry is denied. A denied entry with a TTL
// of 2 is refused twice while the TTL counts down; the third attempt finds 0 and runs the policy
// again.
bool vm_acl_gate_slow(VM* vm, DictEntry* e) {
  if (vm->acl_bypass) return true;
  uint64_t frees = vm->frees;
  if (e->acl_ttl != 0)
    e->acl_ttl--;
  else
    acl_recheck(vm, e);
  // The policy word can free e, so this test must come before acl_allow is read.
  if (vm->frees != frees && !vm_xt_is_live(vm, e)) {
    vm_fail(vm, "ACL: word forgotten by its policy check");
    return false;
  }
  if (!e->acl_allow) {
    log_message(LOG_WARN, "ACL: denied '%.*s'", static_cast<int32_t>(e->name_len), dict_entry_name(e));
    vm->dsp = -1;
    vm->rsp = -1;
    vm->error = 1;
    return false;
  }
  return true;
}

// Runs the word ACL-RECHECK with the entry's xt on the data stack; the decision is read afterwards
// from the entry's own fields. Without such a word the entry is allowed with the largest TTL.
void acl_recheck(VM* vm, DictEntry* e) {
  if (!vm || !e) return;
  DictEntry* policy = vm_find_word(vm, "ACL-RECHECK", 11);
  if (!policy || !policy->handler) {
    e->acl_allow = 1;
    e->acl_ttl = 0xFFFFFFFFu;
    return;
  }
  uint8_t bypass = vm->acl_bypass;
  DictEntry* w = vm->w;
  uint64_t frees = vm->frees;
  // The policy's own words run with the gate bypassed. Otherwise one with a TTL of 0 would call
  // acl_recheck again from inside the policy. The previous value is put back afterwards, so nested
  // use keeps an outer bypass.
  vm->acl_bypass = 1;
  vm_push(vm, static_cast<Cell>(reinterpret_cast<UCell>(e)));
  vm->w = policy;
  policy->handler(vm);
  vm->w = w;
  vm->acl_bypass = bypass;
  if (vm->frees != frees && !vm_xt_is_live(vm, e)) return;
  // A policy run that ends in an error counts as a denial. The TTL of 0 makes the next execution
  // ask again, and the caller sets the error flag anew when it refuses the word.
  if (vm->error) {
    vm->error = 0;
    e->acl_allow = 0;
    e->acl_ttl = 0;
    log_message(LOG_WARN, "ACL: policy check failed for '%.*s'", static_cast<int32_t>(e->name_len),
                dict_entry_name(e));
  }
}

// True means that the handler ran, not that it succeeded: callers still have to look at the error
// flag.
bool vm_run_entry(VM* vm, DictEntry* e) {
  if (!vm_acl_gate(vm, e)) return false;
  if (!e->handler) {
    vm_fail(vm, "NULL func for '%.*s'", static_cast<int32_t>(e->name_len), dict_entry_name(e));
    return false;
  }
  if (vm->call_depth >= VM_MAX_CALL_DEPTH) {
    vm_fail(vm, "%.*s: nesting too deep", static_cast<int32_t>(e->name_len), dict_entry_name(e));
    return false;
  }
  // The calling handler may still need vm->w for its own data field, so it is restored after the
  // nested run.
  DictEntry* saved = vm->w;
  vm->call_depth++;
  vm->w = e;
  e->handler(vm);
  vm->w = saved;
  vm->call_depth--;
  return true;
}
