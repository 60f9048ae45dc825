// The defining word set: : ; CREATE VARIABLE CONSTANT IMMEDIATE STATE [ ]
// FORGET FENCE COMPILE [COMPILE] LIT LITERAL does_rt DOES>.
//
// Names are read from the input line into a 32-byte buffer (at most 31
// characters). What a created word keeps in its data field:
//   :         the VM address of its body        (handler execute_colon_word)
//   CREATE    HERE after alignment              (create_runtime)
//   VARIABLE  a zeroed cell allotted before it  (variable_runtime)
//   CONSTANT  the value                         (constant_runtime)
//   DOES> child  a block [body address][copy of the child's data] (dodoes)
// FORGET frees the newest words down to a named one above the fence; HERE goes
// back to where that word's space began but never below the fence, so the
// terminal input and WORD buffer (allotted below it) are never handed out.
#include "defining_words.h"

#include "drevalcore/rt/rt.h"
#include "engine/profiler.h"
#include "forth/vm.h"
#include "forth/word_sets.h"

namespace {

constexpr uint64_t NAME_BUF = 32;

void set_state(VM* vm, Cell value, uint32_t compiling) {
  vm->compile_flag = compiling;
  vm->state_mirror = value;
  if (vm_range_ok(vm, vm->state_addr, 8)) rt::memcpy(vm->memory + vm->state_addr, &value, 8);
}

int32_t len32(uint64_t n) { return static_cast<int32_t>(n); }

void w_colon(VM* vm) {
  if (vm->compile_flag) {
    vm_fail(vm, "Nested ':' inside a definition is not allowed");
    return;
  }
  char name[NAME_BUF];
  uint64_t n = vm_parse_word(vm, name, sizeof name);
  if (n == 0) {
    vm_set_error(vm);
    return;
  }
  vm_enter_compile_mode(vm, name, n);
  VM_TRACE(": Started definition of '%.*s'", len32(n), name);
}

void w_semicolon(VM* vm) {
  if (!vm->compile_flag) {
    vm_set_error(vm);
    return;
  }
  vm_exit_compile_mode(vm);
}

void w_create(VM* vm) {
  char name[NAME_BUF];
  uint64_t n = vm_parse_word(vm, name, sizeof name);
  if (n == 0) {
    vm_set_error(vm);
    return;
  }
  DictEntry* e = vm_create_word(vm, name, n, create_runtime);
  if (!e) return;
  vm_align(vm);
  *vm_word_data_field(e) = static_cast<Cell>(vm->here);
  VM_TRACE("CREATE: '%.*s' DFA=%lld (HERE=%lld)", len32(n), name, static_cast<Cell>(vm->here),
           static_cast<Cell>(vm->here));
}

void w_variable(VM* vm) {
  char name[NAME_BUF];
  uint64_t n = vm_parse_word(vm, name, sizeof name);
  if (n == 0) {
    vm_set_error(vm);
    return;
  }
  vm_align(vm);
  uint64_t at = vm->here;
  uint8_t* cell = vm_allot(vm, 8);
  if (!cell) return;
  rt::memset(cell, 0, 8);
  DictEntry* e = vm_create_word(vm, name, n, variable_runtime);
  if (!e) return;
  *vm_word_data_field(e) = static_cast<Cell>(at);
  VM_TRACE("VARIABLE: '%.*s' at VM addr %lld", len32(n), name, static_cast<Cell>(at));
}

void w_constant(VM* vm) {
  if (vm->dsp < 0) {
    vm_set_error(vm);
    return;
  }
  Cell x = vm->ds[vm->dsp--];
  char name[NAME_BUF];
  uint64_t n = vm_parse_word(vm, name, sizeof name);
  if (n == 0) {
    vm_set_error(vm);
    return;
  }
  DictEntry* e = vm_create_word(vm, name, n, constant_runtime);
  if (!e) return;
  *vm_word_data_field(e) = x;
  VM_TRACE("CONSTANT: '%.*s' = %lld", len32(n), name, x);
}

void w_immediate(VM* vm) {
  DictEntry* e = vm->latest;
  if (!e) {
    vm_set_error(vm);
    return;
  }
  e->flags |= DICT_IMMEDIATE;
  heat_refresh_state_bits(e);
  VM_TRACE("IMMEDIATE: marked '%.*s' immediate", len32(e->name_len), dict_entry_name(e));
}

void w_state(VM* vm) { vm_push(vm, static_cast<Cell>(vm->state_addr)); }

void w_left_bracket(VM* vm) {
  set_state(vm, 0, 0);
  VM_TRACE("[: interpret mode");
}

void w_right_bracket(VM* vm) {
  set_state(vm, -1, 1);
  VM_TRACE("]: compile mode");
}

// Words whose data field holds the VM address of space they own.
bool owns_space(const DictEntry* e) {
  return e->handler == execute_colon_word || e->handler == create_runtime || e->handler == variable_runtime ||
         e->handler == dodoes;
}

void w_forget(VM* vm) {
  char name[NAME_BUF];
  uint64_t n = vm_parse_word(vm, name, sizeof name);
  if (n == 0) {
    vm_set_error(vm);
    return;
  }
  rt::lock_acquire(&vm->dict_lock);
  DictEntry* target = vm->latest;
  for (; target; target = target->link)
    if (!(target->flags & DICT_HIDDEN) && target->name_len == n && rt::memcmp(dict_entry_name(target), name, n) == 0)
      break;
  bool allowed = target != nullptr;
  for (DictEntry* e = vm->latest; allowed && e; e = e->link) {
    if (e == vm->fence_latest) allowed = false;  // the fence entry itself is protected
    if (e == target) break;
  }
  rt::lock_release(&vm->dict_lock);
  if (!allowed) {
    vm_set_error(vm);
    return;
  }

  // HERE goes back to where the target's space began: the allotment before a
  // VARIABLE's header, otherwise HERE when the header was made. Never below
  // the fence, never up.
  uint64_t floor = target->here_at_create;
  uint64_t d = static_cast<uint64_t>(*vm_word_data_field(target));
  if (owns_space(target) && d < floor) floor = d;
  if (floor < vm->fence_here) floor = vm->fence_here;
  if (floor > vm->here) floor = vm->here;

  vm_dictionary_free_down_to(vm, target);
  vm->here = floor;
  VM_TRACE("FORGET: forgot '%.*s'; HERE=%lld (fence HERE=%lld)", len32(n), name, static_cast<Cell>(vm->here),
           static_cast<Cell>(vm->fence_here));
}

void w_fence(VM* vm) {
  rt::lock_acquire(&vm->dict_lock);
  vm->fence_latest = vm->latest;
  vm->fence_here = vm->here;
  rt::lock_release(&vm->dict_lock);
  VM_TRACE("FENCE: raised to HERE=%lld", static_cast<Cell>(vm->here));
}

void w_compile(VM* vm) {
  char name[NAME_BUF];
  uint64_t n = vm_parse_word(vm, name, sizeof name);
  DictEntry* e = n ? vm_find_word(vm, name, n) : nullptr;
  if (!e) {
    vm_set_error(vm);
    return;
  }
  if (vm->compile_flag) vm_compile_word(vm, e);
  VM_TRACE("COMPILE: compiled '%.*s'", len32(n), name);
}

void w_lit(VM* vm) {
  uint8_t* p = vm_ip_operand(vm, 8);
  if (!p) {
    vm_set_error(vm);
    return;
  }
  Cell x;
  rt::memcpy(&x, p, 8);
  vm_push(vm, x);
  vm_ip_advance(vm, 8);
  VM_TRACE("LIT: pushed %lld", x);
}

void w_literal(VM* vm) {
  if (vm->dsp < 0) {
    vm_set_error(vm);
    return;
  }
  Cell x = vm->ds[vm->dsp--];
  vm_compile_literal(vm, x);
  VM_TRACE("LITERAL: compiled %lld", x);
}

void w_does(VM* vm) {
  if (!vm->compile_flag) {
    vm_fail(vm, "DOES>: compile-only");
    return;
  }
  vm_compile_call(vm, does_rt);
  if (vm->error) {
    vm_fail(vm, "DOES>: could not compile does_rt");
    return;
  }
  DictEntry* exit = vm_find_word(vm, "EXIT", 4);
  if (!exit) {
    vm_fail(vm, "DOES>: EXIT not found");
    return;
  }
  vm_compile_word(vm, exit);
}

}  // namespace

void create_runtime(VM* vm) {
  DictEntry* w = vm->w;
  uint64_t d = w ? static_cast<uint64_t>(*vm_word_data_field(w)) : VM_MEMORY_SIZE;
  if (!vm_range_ok(vm, d, 8)) {
    vm_set_error(vm);
    return;
  }
  vm_push(vm, static_cast<Cell>(d));
  VM_TRACE("CREATE runtime: pushed DFA %lld for %.*s", static_cast<Cell>(d), len32(w->name_len), dict_entry_name(w));
}

namespace {
// Pushes the running word's data-field cell: a VARIABLE's address, a CONSTANT's value.
void push_data_field(VM* vm, const char* what) {
  DictEntry* w = vm->w;
  if (!w) {
    vm_set_error(vm);
    return;
  }
  Cell d = *vm_word_data_field(w);
  vm_push(vm, d);
  VM_TRACE("%s runtime: pushed %lld for %.*s", what, d, len32(w->name_len), dict_entry_name(w));
}
}  // namespace

void variable_runtime(VM* vm) { push_data_field(vm, "VARIABLE"); }

void constant_runtime(VM* vm) { push_data_field(vm, "CONSTANT"); }

// Run time laid by DOES>: the IP is the EXIT cell that follows it; the cells
// after that EXIT are the DOES> body. LATEST, the child just created, gets a
// block [body address][copy of its data] and DODOES as handler.
void does_rt(VM* vm) {
  DictEntry* child = vm->latest;
  if (!child) {
    vm_fail(vm, "DOES>: no child to patch");
    return;
  }
  uint8_t* exit_cell = vm_ip_operand(vm, 8);
  if (!exit_cell) {
    vm_set_error(vm);
    return;
  }
  uint64_t body = vm_vaddr_of(vm, exit_cell) + 8;
  Cell* df = vm_word_data_field(child);
  uint64_t d = static_cast<uint64_t>(*df);
  uint64_t size = d < vm->here ? vm->here - d : 0;
  vm_align(vm);
  if (vm->error) return;
  uint64_t block = vm->here;
  uint8_t* head = vm_allot(vm, 8);
  if (!head) return;
  rt::memcpy(head, &body, 8);
  if (size) {
    uint8_t* copy = vm_allot(vm, size);
    if (!copy) return;
    if (vm_range_ok(vm, d, size))
      rt::memmove(copy, vm->memory + d, size);
    else
      rt::memset(copy, 0, size);
  }
  *df = static_cast<Cell>(block);
  vm_entry_set_handler(child, dodoes);
  vm->handler_changes++;
  heat_refresh_state_bits(child);
}

// Handler of a DOES> child: pushes the address of its data copy and runs the
// DOES> body in a loop of its own, the IP on top of the return stack.
void dodoes(VM* vm) {
  DictEntry* self = vm->w;
  if (!self) {
    vm_fail(vm, "DODOES: no current entry");
    return;
  }
  uint64_t a = static_cast<uint64_t>(*vm_word_data_field(self));
  if (!vm_range_ok(vm, a, 8) || (a & 7) != 0) {
    vm_fail(vm, "DODOES: invalid PFA address %zu", a);
    return;
  }
  uint64_t body;
  rt::memcpy(&body, vm->memory + a, 8);
  VM_TRACE("DODOES: body_vaddr=%zu (loaded from PFA[0] at %zu)", body, a);
  if (!vm_range_ok(vm, body, 8) || (body & 7) != 0) {
    vm_fail(vm, "DODOES: invalid body_vaddr %zu", body);
    return;
  }
  if (vm->call_depth >= VM_MAX_CALL_DEPTH) {
    vm_fail(vm, "DODOES: nesting too deep");
    return;
  }
  vm_push(vm, static_cast<Cell>(a + 8));
  if (vm->error) return;
  const int32_t depth = vm->rsp;
  if (depth + 1 >= VM_STACK_CELLS) {
    vm_set_error(vm);
    return;
  }
  vm->rs[++vm->rsp] = reinterpret_cast<UCell>(vm->memory + body);
  vm->colon_depth++;
  vm->call_depth++;

  while (!vm->error && !vm->abort_flag && !vm->exit_flag && vm->rsp > depth) {
    UCell ip = vm->rs[vm->rsp];
    if (!vm_ip_ok(vm, ip)) {
      vm_fail(vm, "DODOES: bad IP %p", reinterpret_cast<void*>(ip));
      break;
    }
    vm->rs[vm->rsp] = ip + 8;
    DictEntry* w = *reinterpret_cast<DictEntry* const*>(ip);
    if (!vm_xt_is_live(vm, w) || !w->handler) {
      vm_set_error(vm);
      break;
    }
    vm->w = w;
    w->execution_heat++;
    if (!vm_acl_gate(vm, w)) break;
    uint64_t frees = vm->frees;
    if (profiler_active()) {
      profiler_word_count(w);
      profiler_word_enter(w);
    }
    w->handler(vm);
    if (vm->frees == frees || vm_xt_is_live(vm, w)) {
      if (profiler_active()) profiler_word_exit(w);
      if (vm->engine.engine_on) heat_update_temperature(w, w->execution_heat, vm_host_time(vm));
    }
  }

  if (vm->exit_flag) {
    vm->rsp = depth;
    vm->exit_flag = 0;
  } else if (vm->error) {
    if (vm->rsp > depth) vm->rsp = depth;
  } else if (!vm->abort_flag && vm->rsp < depth) {
    vm->rsp = depth;
  }
  vm->colon_depth--;
  vm->call_depth--;
}

void register_defining_words(VM* vm) {
  vm_register_immediate(vm, ":", w_colon);
  vm_register_immediate(vm, ";", w_semicolon);
  vm_register_word(vm, "CREATE", w_create);
  vm_register_word(vm, "VARIABLE", w_variable);
  vm_register_word(vm, "CONSTANT", w_constant);
  vm_register_immediate(vm, "IMMEDIATE", w_immediate);
  vm_register_word(vm, "STATE", w_state);
  vm_register_immediate(vm, "[", w_left_bracket);
  vm_register_immediate(vm, "]", w_right_bracket);
  vm_register_word(vm, "FORGET", w_forget);
  vm_register_word(vm, "FENCE", w_fence);
  vm_register_immediate(vm, "COMPILE", w_compile);
  vm_register_immediate(vm, "[COMPILE]", w_compile);
  vm_register_inline(vm, "LIT", w_lit, INNER_LIT);
  vm_register_immediate(vm, "LITERAL", w_literal);
  vm_register_word(vm, "does_rt", does_rt);
  vm_register_immediate(vm, "DOES>", w_does);
}
