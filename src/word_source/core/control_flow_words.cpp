// The control-flow word set: the IMMEDIATE compiling words IF ELSE THEN BEGIN
// WHILE REPEAT AGAIN UNTIL ?DO DO LOOP +LOOP LEAVE CASE OF ENDOF ENDCASE, and
// the registration of the whole set with its run-time words.
//
// The compiling words lay run-time words and operand cells into the body being
// compiled and keep forward references on the VM's control-flow stack (64
// entries of a kind and a dictionary offset). LEAVE and ENDOF sites wait in
// their own tables of 64 until the enclosing LOOP or ENDCASE resolves them;
// each DO and CASE pushes a mark (tables of 64 as well) telling which sites
// are its own. Every table is bounded: a push beyond it fails with the error
// flag and nothing is written past it. A new ':' empties all of them.
//
// Layouts (one cell each): IF x THEN = (0BRANCH) o x; BEGIN x UNTIL =
// x (0BRANCH) back; BEGIN x WHILE y REPEAT = x (0BRANCH) o y (BRANCH) back;
// DO x LOOP = (DO) x (LOOP) back; ?DO x LOOP = (?DO) q x (LOOP) back; LEAVE =
// (LEAVE) (BRANCH) s; CASE a OF x ENDOF z ENDCASE = a OVER = (0BRANCH) o DROP
// x (BRANCH) e z DROP. Offsets are relative to their own operand cell.
#include "control_flow_words.h"

#include "forth/vm.h"
#include "forth/word_sets.h"

namespace {

enum CfKind : int32_t {
  CF_BEGIN = 0,
  CF_IF = 1,
  CF_ELSE = 2,
  CF_FORWARD = 3,  // WHILE, ?DO
  CF_DO = 4,
  CF_CASE = 5,
  CF_OF = 6,
};

constexpr int32_t CF_MODE_UNSEEN = -999;

// The offset the next laid cell gets: HERE rounded up to a cell.
uint64_t next_cell(const VM* vm) { return (vm->here + 7) & ~7ull; }

void cf_sync_mode(VM* vm) {
  CfStack& cf = vm->cf;
  int32_t mode = static_cast<int32_t>(vm->compile_flag);
  if (cf.cf_mode_seen == CF_MODE_UNSEEN) {
    cf.cf_mode_seen = mode;
  } else if (mode != cf.cf_mode_seen) {
    cf.cf_top = -1;
    cf.cf_mode_seen = mode;
    VM_TRACE("CF: reset (mode transition)");
  }
}

bool cf_push(VM* vm, int32_t kind, uint64_t offset) {
  CfStack& cf = vm->cf;
  if (cf.cf_top + 1 > VM_CF_DEPTH - 1) {
    log_message(LOG_ERROR, "CF: overflow");
    vm_set_error(vm);
    return false;
  }
  cf.entries[++cf.cf_top] = CfEntry{offset, kind};
  return true;
}

bool cf_peek(VM* vm, CfEntry* out) {
  if (vm->cf.cf_top < 0) return false;
  *out = vm->cf.entries[vm->cf.cf_top];
  return true;
}

bool cf_pop(VM* vm, CfEntry* out) {
  if (vm->cf.cf_top < 0) {
    log_message(LOG_ERROR, "CF: underflow");
    return false;
  }
  *out = vm->cf.entries[vm->cf.cf_top--];
  return true;
}

bool cf_contains(const VM* vm, int32_t kind) {
  for (int32_t i = vm->cf.cf_top; i >= 0; i--)
    if (vm->cf.entries[i].kind == kind) return true;
  return false;
}

// Lays a value in a new cell; its dictionary offset, or -1 after a failure.
int64_t emit_cell(VM* vm, Cell value) {
  if (!vm->compile_flag) {
    vm_push(vm, value);
    return -1;
  }
  vm_align(vm);
  uint64_t at = vm->here;
  uint8_t* p = vm->error ? nullptr : vm_allot(vm, 8);
  if (!p) {
    vm_fail(vm, "emit_cell: out of space");
    return -1;
  }
  vm_store_cell(vm, at, value);
  return static_cast<int64_t>(at);
}

// Common start of every compiling word.
bool compiling(VM* vm, const char* who) {
  cf_sync_mode(vm);
  if (!vm->compile_flag) {
    vm_fail(vm, "%s: compile-only", who);
    return false;
  }
  return true;
}

bool lay(VM* vm, WordHandler runtime) {
  vm_compile_call(vm, runtime);
  return !vm->error;
}

bool lay_entry(VM* vm, DictEntry* e) {
  vm_compile_word(vm, e);
  return !vm->error;
}

// Lays a runtime word and a zero operand; the operand's offset or -1.
int64_t lay_forward(VM* vm, WordHandler runtime) {
  if (!lay(vm, runtime)) return -1;
  return emit_cell(vm, 0);
}

// Lays a runtime word and the back offset to target.
bool lay_back(VM* vm, WordHandler runtime, uint64_t target) {
  if (!lay(vm, runtime)) return false;
  uint64_t at = next_cell(vm);
  return emit_cell(vm, static_cast<Cell>(target - at)) >= 0;
}

// Points a forward operand at the next cell to be laid; returns the offset.
Cell resolve(VM* vm, uint64_t operand_at) {
  Cell off = static_cast<Cell>(next_cell(vm) - operand_at);
  vm_store_cell(vm, operand_at, off);
  return off;
}

bool push_mark(VM* vm, int32_t* marks, int32_t* mark_sp, int32_t value, const char* overflow) {
  if (*mark_sp + 1 >= VM_CF_DEPTH) {
    vm_fail(vm, "%s", overflow);
    return false;
  }
  marks[++*mark_sp] = value;
  return true;
}

void w_if(VM* vm) {
  if (!compiling(vm, "IF")) return;
  int64_t o = lay_forward(vm, rt_zero_branch);
  if (o < 0 || !cf_push(vm, CF_IF, static_cast<uint64_t>(o))) return;
  VM_TRACE("IF: placeholder @ %zu", static_cast<uint64_t>(o));
}

void w_else(VM* vm) {
  if (!compiling(vm, "ELSE")) return;
  CfEntry top;
  if (!cf_peek(vm, &top) || top.kind != CF_IF) return vm_fail(vm, "ELSE: missing IF");
  cf_pop(vm, &top);
  int64_t o = lay_forward(vm, rt_branch);
  if (o < 0) return;
  Cell off = resolve(vm, top.offset);
  if (!cf_push(vm, CF_ELSE, static_cast<uint64_t>(o))) return;
  VM_TRACE("ELSE: patched IF @ %zu -> +%lld; new lit @ %zu", top.offset, off, static_cast<uint64_t>(o));
}

void w_then(VM* vm) {
  if (!compiling(vm, "THEN")) return;
  CfEntry top;
  if (!cf_pop(vm, &top) || (top.kind != CF_IF && top.kind != CF_ELSE)) return vm_fail(vm, "THEN: unmatched");
  Cell off = resolve(vm, top.offset);
  VM_TRACE("THEN: patched lit @ %zu -> +%lld", top.offset, off);
}

void w_begin(VM* vm) {
  if (!compiling(vm, "BEGIN")) return;
  uint64_t at = next_cell(vm);
  if (!cf_push(vm, CF_BEGIN, at)) return;
  VM_TRACE("BEGIN: mark @ %zu", at);
}

void w_while(VM* vm) {
  if (!compiling(vm, "WHILE")) return;
  CfEntry top;
  if (!cf_peek(vm, &top) || top.kind != CF_BEGIN) return vm_fail(vm, "WHILE: needs BEGIN");
  int64_t o = lay_forward(vm, rt_zero_branch);
  if (o < 0 || !cf_push(vm, CF_FORWARD, static_cast<uint64_t>(o))) return;
  VM_TRACE("WHILE: placeholder @ %zu", static_cast<uint64_t>(o));
}

void w_repeat(VM* vm) {
  if (!compiling(vm, "REPEAT")) return;
  CfEntry wh, begin;
  if (!cf_pop(vm, &wh) || wh.kind != CF_FORWARD) return vm_fail(vm, "REPEAT: missing WHILE");
  if (!cf_pop(vm, &begin) || begin.kind != CF_BEGIN) return vm_fail(vm, "REPEAT: missing BEGIN");
  uint64_t at = next_cell(vm) + 8;  // the back operand follows (BRANCH)
  if (!lay_back(vm, rt_branch, begin.offset)) return;
  Cell off = resolve(vm, wh.offset);
  VM_TRACE("REPEAT: WHILE @ %zu -> +%lld; back=%lld to %zu", wh.offset, off,
           static_cast<Cell>(begin.offset - at), begin.offset);
}

void close_begin(VM* vm, const char* who, WordHandler runtime) {
  CfEntry begin;
  if (!cf_pop(vm, &begin) || begin.kind != CF_BEGIN) return vm_fail(vm, "%s: missing BEGIN", who);
  uint64_t at = next_cell(vm) + 8;
  if (!lay_back(vm, runtime, begin.offset)) return;
  VM_TRACE("%s: back -> %zu (%lld bytes)", who, begin.offset, static_cast<Cell>(begin.offset - at));
}

void w_again(VM* vm) {
  if (compiling(vm, "AGAIN")) close_begin(vm, "AGAIN", rt_branch);
}

void w_until(VM* vm) {
  if (compiling(vm, "UNTIL")) close_begin(vm, "UNTIL", rt_zero_branch);
}

void w_qdo(VM* vm) {
  if (!compiling(vm, "?DO")) return;
  int64_t q = lay_forward(vm, rt_qdo);
  if (q < 0) return;
  if (!cf_push(vm, CF_DO, next_cell(vm)) || !cf_push(vm, CF_FORWARD, static_cast<uint64_t>(q))) return;
  CfStack& cf = vm->cf;
  if (!push_mark(vm, cf.leave_marks, &cf.leave_mark_sp, cf.leave_sp, "?DO: loop nesting overflow")) return;
  VM_TRACE("?DO: fwd lit @ %zu; back mark=%d", static_cast<uint64_t>(q), cf.leave_mark_sp);
}

void w_do(VM* vm) {
  if (!compiling(vm, "DO")) return;
  if (!lay(vm, rt_do)) return;
  uint64_t at = next_cell(vm);
  if (!cf_push(vm, CF_DO, at)) return;
  CfStack& cf = vm->cf;
  if (!push_mark(vm, cf.leave_marks, &cf.leave_mark_sp, cf.leave_sp, "DO: loop nesting overflow")) return;
  VM_TRACE("DO: mark @ %zu; leave_mark=%d", at, cf.leave_mark_sp);
}

void close_loop(VM* vm, const char* who, WordHandler runtime) {
  if (!compiling(vm, who)) return;
  CfEntry top, qdo{0, -1};
  if (cf_peek(vm, &top) && top.kind == CF_FORWARD) cf_pop(vm, &qdo);
  CfEntry loop;
  if (!cf_pop(vm, &loop) || loop.kind != CF_DO) return vm_fail(vm, "%s: missing DO", who);
  uint64_t at = next_cell(vm) + 8;
  if (!lay_back(vm, runtime, loop.offset)) return;
  VM_TRACE("%s: back -> %zu (%lld bytes)", who, loop.offset, static_cast<Cell>(loop.offset - at));
  if (qdo.kind == CF_FORWARD) {
    Cell off = resolve(vm, qdo.offset);
    VM_TRACE("%s: patched ?DO @ %zu -> +%lld", who, qdo.offset, off);
  }
  CfStack& cf = vm->cf;
  if (cf.leave_mark_sp < 0) return vm_fail(vm, "%s: LEAVE mark underflow", who);
  int32_t m = cf.leave_marks[cf.leave_mark_sp--];
  for (int32_t i = cf.leave_sp; i > m && i >= 0; i--) {
    Cell off = resolve(vm, cf.leave_sites[i]);
    VM_TRACE("LEAVE: patched @ %zu -> +%lld", cf.leave_sites[i], off);
  }
  cf.leave_sp = m;
}

void w_loop(VM* vm) { close_loop(vm, "LOOP", rt_loop); }

void w_plus_loop(VM* vm) { close_loop(vm, "+LOOP", rt_plus_loop); }

void w_leave(VM* vm) {
  if (!compiling(vm, "LEAVE")) return;
  CfStack& cf = vm->cf;
  if (!cf_contains(vm, CF_DO) || cf.leave_mark_sp < 0) return vm_fail(vm, "LEAVE: needs DO");
  if (!lay(vm, rt_leave)) return;
  int64_t s = lay_forward(vm, rt_branch);
  if (s < 0) return;
  if (cf.leave_sp + 1 >= VM_CF_DEPTH) return vm_fail(vm, "LEAVE: too many sites");
  cf.leave_sites[++cf.leave_sp] = static_cast<uint64_t>(s);
  VM_TRACE("LEAVE: site lit @ %zu (leave_sp=%d)", static_cast<uint64_t>(s), cf.leave_sp);
}

void w_case(VM* vm) {
  if (!compiling(vm, "CASE")) return;
  if (!cf_push(vm, CF_CASE, 0)) return;
  CfStack& cf = vm->cf;
  if (!push_mark(vm, cf.endof_marks, &cf.endof_mark_sp, cf.endof_sp, "CASE: nesting overflow")) return;
  VM_TRACE("CASE: mark (endof_mark=%d)", cf.endof_mark_sp);
}

void w_of(VM* vm) {
  if (!compiling(vm, "OF")) return;
  if (!cf_contains(vm, CF_CASE)) return vm_fail(vm, "OF: needs CASE");
  DictEntry* over = vm_find_word(vm, "OVER", 4);
  DictEntry* eq = vm_find_word(vm, "=", 1);
  DictEntry* drop = vm_find_word(vm, "DROP", 4);
  if (!over || !eq || !drop) return vm_fail(vm, "OF: missing OVER, =, or DROP");
  if (!lay_entry(vm, over) || !lay_entry(vm, eq)) return;
  int64_t o = lay_forward(vm, rt_zero_branch);
  if (o < 0 || !lay_entry(vm, drop)) return;
  if (!cf_push(vm, CF_OF, static_cast<uint64_t>(o))) return;
  VM_TRACE("OF: branch placeholder @ %zu", static_cast<uint64_t>(o));
}

void w_endof(VM* vm) {
  if (!compiling(vm, "ENDOF")) return;
  CfEntry of;
  if (!cf_pop(vm, &of) || of.kind != CF_OF) return vm_fail(vm, "ENDOF: missing OF");
  int64_t e = lay_forward(vm, rt_branch);
  if (e < 0) return;
  Cell off = resolve(vm, of.offset);
  CfStack& cf = vm->cf;
  if (cf.endof_sp + 1 >= VM_CF_DEPTH) return vm_fail(vm, "ENDOF: too many clauses");
  cf.endof_sites[++cf.endof_sp] = static_cast<uint64_t>(e);
  VM_TRACE("ENDOF: patched OF @ %zu -> +%lld; endcase branch @ %zu", of.offset, off, static_cast<uint64_t>(e));
}

void w_endcase(VM* vm) {
  if (!compiling(vm, "ENDCASE")) return;
  CfEntry c;
  if (!cf_pop(vm, &c) || c.kind != CF_CASE) return vm_fail(vm, "ENDCASE: missing CASE");
  DictEntry* drop = vm_find_word(vm, "DROP", 4);
  if (!drop) return vm_fail(vm, "ENDCASE: missing DROP");
  if (!lay_entry(vm, drop)) return;
  CfStack& cf = vm->cf;
  if (cf.endof_mark_sp < 0) return vm_fail(vm, "ENDCASE: mark underflow");
  int32_t m = cf.endof_marks[cf.endof_mark_sp--];
  for (int32_t i = cf.endof_sp; i > m && i >= 0; i--) {
    Cell off = resolve(vm, cf.endof_sites[i]);
    VM_TRACE("ENDCASE: patched ENDOF @ %zu -> +%lld", cf.endof_sites[i], off);
  }
  cf.endof_sp = m;
  VM_TRACE("ENDCASE: complete");
}

}  // namespace

void register_control_words(VM* vm) {
  vm_register_word(vm, "(BRANCH)", rt_branch);
  vm_register_word(vm, "(0BRANCH)", rt_zero_branch);
  vm_register_word(vm, "(?DO)", rt_qdo);
  vm_register_word(vm, "(DO)", rt_do);
  vm_register_word(vm, "(LOOP)", rt_loop);
  vm_register_word(vm, "(+LOOP)", rt_plus_loop);
  vm_register_word(vm, "(LEAVE)", rt_leave);
  vm_register_immediate(vm, "IF", w_if);
  vm_register_immediate(vm, "ELSE", w_else);
  vm_register_immediate(vm, "THEN", w_then);
  vm_register_immediate(vm, "BEGIN", w_begin);
  vm_register_immediate(vm, "WHILE", w_while);
  vm_register_immediate(vm, "REPEAT", w_repeat);
  vm_register_immediate(vm, "AGAIN", w_again);
  vm_register_immediate(vm, "UNTIL", w_until);
  vm_register_immediate(vm, "?DO", w_qdo);
  vm_register_immediate(vm, "DO", w_do);
  vm_register_immediate(vm, "LOOP", w_loop);
  vm_register_immediate(vm, "+LOOP", w_plus_loop);
  vm_register_immediate(vm, "LEAVE", w_leave);
  vm_register_word(vm, "I", rt_i);
  vm_register_word(vm, "J", rt_j);
  vm_register_word(vm, "UNLOOP", rt_unloop);
  vm_register_word(vm, "EXIT", rt_exit);
  vm_register_immediate(vm, "CASE", w_case);
  vm_register_immediate(vm, "OF", w_of);
  vm_register_immediate(vm, "ENDOF", w_endof);
  vm_register_immediate(vm, "ENDCASE", w_endcase);
}
