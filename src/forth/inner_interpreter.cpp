// The inner interpreter's checked loop and its steps, and the compile
// primitives.
//
// A colon body is a run of 8-byte cells in VM memory: execution tokens, each
// possibly followed by the operand of its runtime word (a literal, a branch
// offset relative to the operand cell, an inline string). execute_colon_word
// runs a body: before each word it pushes the IP (the host address of the next
// cell) on the return stack, and after the handler it takes the next IP back
// from there, so a handler that rewrites the top return cell moves the IP.
// It runs the body in the fast loop (inner_fast_loop.cpp) unless the VM has
// no fast-loop tables or is set to the checked loop; both keep the rules
// below, and the fast loop hands words to the steps here (inner_loop.h).
//
// Rules that hold on the per-word path:
// - Every IP taken from the return stack is checked (a cell-aligned cell of
//   this VM's memory) and every token read from a body is checked as a live
//   header of this VM (vm_xt_is_live) before it is used: a forged IP or token
//   sets the error flag and ends the chain of running words.
// - The return stack is cut back to its height at entry on every way out, so
//   an EXIT inside DO...LOOP or a failing body never leaves loop frames where
//   the caller expects its IP.
// - No allocation, no logging unless something failed or DEBUG is on, and the
//   engine, Stadium, message and preemption hooks cost one test each while off.
#include "drevalcore/rt/rt.h"
#include "vm_fleet.h"
#include "inner_loop.h"
#include "engine/profiler.h"
#include "engine/rolling_window.h"
#include "vm.h"

namespace {

const char* name_of(VM* vm, DictEntry* e) { return e && vm_xt_is_live(vm, e) ? dict_entry_name(e) : "?"; }

// Reports a body cell that is null, not a live header or without a handler.
void report_bad_cell(VM* vm, DictEntry* self, DictEntry* prev, DictEntry* w, const UCell* ip) {
  const UCell* bad = ip - 1;
  const char* colon = name_of(vm, self);
  const char* after = prev ? name_of(vm, prev) : "(start)";
  if (!w)
    log_message(LOG_ERROR, "execute_colon_word: NULL cell in '%s' after '%s' at %p", colon, after,
                static_cast<const void*>(bad));
  else if (!vm_xt_is_live(vm, w))
    log_message(LOG_ERROR, "execute_colon_word: invalid xt %p in '%s' after '%s' at %p", static_cast<void*>(w),
                colon, after, static_cast<const void*>(bad));
  else
    log_message(LOG_ERROR, "execute_colon_word: null func '%s' in '%s' after '%s' at %p", dict_entry_name(w), colon,
                after, static_cast<const void*>(bad));
  static const char* const kDump[] = {"  [ip-3]=%p val=%p", "  [ip-2]=%p val=%p", "  [ip-1]=%p val=%p (BAD)"};
  for (int32_t k = 0; k < 3; k++) {
    const UCell* c = bad - (2 - k);
    uint64_t at = vm_vaddr_of(vm, c);
    if (!vm_range_ok(vm, at, 8)) continue;
    log_message(LOG_ERROR, kDump[k], static_cast<const void*>(c), reinterpret_cast<void*>(*c));
  }
  vm->error = 1;
}

// STATE cell and mirror follow the compile flag.
void set_state(VM* vm, Cell value) {
  vm->state_mirror = value;
  if (vm_range_ok(vm, vm->state_addr, 8)) rt::memcpy(vm->memory + vm->state_addr, &value, 8);
}

}  // namespace

InnerStep inner_step_word(VM* vm, InnerFrame& f, DictEntry* w, bool live, const UCell*& ip, bool stadium_done) {
  VmEngineState& es = vm->engine;
  uint64_t now = vm_engine_now(vm);
  if (live) {
    vm_heat_touch(vm, w, now, !stadium_done);
    if (es.window && w->word_id >= 0 && w->word_id < static_cast<int32_t>(VM_WORD_IDS) &&
        (!es.l8_config || es.l8_config->flag[1]))
      rolling_window_record(es.window, static_cast<uint32_t>(w->word_id));
    if constexpr (ENGINE_PIPELINING) transition_step(vm, f.prev, w);  // compiled out
  }
  if (vm->rsp >= VM_STACK_CELLS - 1) {  // return-stack overflow ends the chain
    vm->error = 1;
    return STEP_LEAVE;
  }
  vm->rs[++vm->rsp] = reinterpret_cast<UCell>(ip);
  vm->w = w;
  if (profiler_active()) profiler_word_count(w);
  if (!live) {
    report_bad_cell(vm, f.self, f.prev, w, ip);
    return STEP_LEAVE;
  }
  if (!vm_acl_gate(vm, w)) return STEP_LEAVE;
  if (!w->handler) {
    report_bad_cell(vm, f.self, f.prev, w, ip);
    return STEP_LEAVE;
  }
  VM_TRACE("ECW: w=%p func=%p '%.*s'", static_cast<void*>(w), reinterpret_cast<void*>(w->handler),
           static_cast<int32_t>(w->name_len), dict_entry_name(w));
  uint64_t frees = vm->frees;
  if (profiler_active()) profiler_word_enter(w);
  w->handler(vm);
  inner_step_after_handler(vm, f, w, frees);
  return inner_step_tail(vm, f, ip);
}

void inner_step_after_handler(VM* vm, InnerFrame& f, DictEntry* w, uint64_t frees) {
  VmEngineState& es = vm->engine;
  if (vm->frees == frees || vm_xt_is_live(vm, w)) {
    if (es.engine_on) heat_update_temperature(w, w->execution_heat, vm_host_time(vm));
    if (profiler_active()) profiler_word_exit(w);
  } else {
    w = nullptr;  // the word forgot itself
  }
  es.words_executed++;
  vm->w = f.self;
  if (w) f.prev = w;
}

InnerStep inner_step_tail(VM* vm, InnerFrame& f, const UCell*& ip) {
  VmEngineState& es = vm->engine;
  if (!es.external_tick && ++es.words_since_tick > 255) {
    vm_heartbeat_tick(vm);
    es.words_since_tick = 0;
  }
  return inner_step_rest(vm, f, ip);
}

InnerStep inner_step_rest(VM* vm, InnerFrame& f, const UCell*& ip) {
  if (vm_interpret_is_outermost()) {
    if (kh_queued_total != 0 && vm_fleet_hooks.deliver) {
      vm_fleet_hook_calls++;
      vm_fleet_hooks.deliver(vm);
    }
    if ((vm_switch_pending & VM_GATE_SWITCH) != 0 && vm_fleet_hooks.preempt && vm_interpret_is_outermost()) {
      vm_fleet_hook_calls++;
      vm_fleet_hooks.preempt(vm);
    }
  }
  // A break ends the line at any nesting: a line that loads text ends too.
  if ((vm_switch_pending & VM_GATE_INPUT_BITS) != 0) vm_gate_input_step(vm);
  if (vm->error || vm->abort_flag) return STEP_LEAVE;
  if (vm->exit_flag) {
    vm->exit_flag = 0;
    if (vm->rsp >= 0) vm->rsp--;  // the IP pushed for EXIT's own cell
    return STEP_LEAVE;
  }
  if (vm->rsp < 0) {
    vm->error = 1;
    return STEP_LEAVE;
  }
  UCell next = vm->rs[vm->rsp--];
  if (!vm_ip_ok(vm, next)) {
    vm_fail(vm, "execute_colon_word: bad IP %p in '%s'", reinterpret_cast<void*>(next), name_of(vm, f.self));
    return STEP_LEAVE;
  }
  ip = reinterpret_cast<const UCell*>(next);
  return STEP_NEXT;
}

void inner_frame_leave(VM* vm, const InnerFrame& f) {
  if (vm->rsp > f.rsp_at_entry) vm->rsp = f.rsp_at_entry;
  vm->colon_depth--;
  vm->call_depth--;
}

void execute_colon_word(VM* vm) {
  if (!vm || !vm->w) return;
  if (!vm->bootstrap_complete && !vm_bootstrap_guard(vm, "execute_colon_word")) return;
  DictEntry* self = vm->w;
  uint64_t body = static_cast<uint64_t>(*vm_word_data_field(self));
  if (!vm_range_ok(vm, body, 8) || (body & 7) != 0) {
    vm_fail(vm, "execute_colon_word: bad body address for '%.*s'", static_cast<int32_t>(self->name_len),
            dict_entry_name(self));
    return;
  }
  if (vm->call_depth >= VM_MAX_CALL_DEPTH) {
    vm_fail(vm, "execute_colon_word: nesting too deep in '%.*s'", static_cast<int32_t>(self->name_len),
            dict_entry_name(self));
    return;
  }
  if (vm->fast && !vm->checked_loop) {
    inner_fast_run(vm, self, body);
    return;
  }
  // The checked loop.
  const UCell* ip = reinterpret_cast<const UCell*>(vm->memory + body);
  InnerFrame f{self, nullptr, nullptr, 0, vm->rsp, 0, 0};
  vm->colon_depth++;
  vm->call_depth++;
  for (;;) {
    auto* w = reinterpret_cast<DictEntry*>(*ip++);
    if (inner_step_word(vm, f, w, vm_xt_is_live(vm, w), ip) != STEP_NEXT) break;
  }
  inner_frame_leave(vm, f);
}

void vm_compile_word(VM* vm, DictEntry* e) {
  if (!vm || !vm->compile_flag) return;
  if (!e) {
    vm_fail(vm, "vm_compile_word: NULL entry");
    return;
  }
  vm_align(vm);
  uint8_t* cell = vm_allot(vm, 8);
  if (!cell) {
    vm_fail(vm, "vm_compile_word: vm_allot failed");
    return;
  }
  UCell xt = reinterpret_cast<UCell>(e);
  rt::memcpy(cell, &xt, 8);
}

void vm_compile_literal(VM* vm, Cell value) {
  if (!vm) return;
  if (!vm->compile_flag) {
    vm_push(vm, value);
    return;
  }
  DictEntry* lit = vm_find_word(vm, "LIT", 3);
  if (!lit) {
    vm_fail(vm, "LIT not found");
    return;
  }
  vm_compile_word(vm, lit);
  if (vm->error) return;
  vm_align(vm);
  uint8_t* cell = vm_allot(vm, 8);
  if (!cell) {
    vm_fail(vm, "vm_compile_literal: vm_allot failed");
    return;
  }
  rt::memcpy(cell, &value, 8);
}

void vm_compile_call(VM* vm, WordHandler handler) {
  if (!vm) return;
  if (!vm->compile_flag) {
    vm_fail(vm, "vm_compile_call: not in compile mode");
    return;
  }
  DictEntry* e = vm_find_word_by_handler(vm, handler);
  if (!e) {
    vm_fail(vm, "vm_compile_call: entry not found");
    return;
  }
  vm_compile_word(vm, e);
}

void vm_compile_exit(VM* vm) {
  if (!vm || !vm->compile_flag) return;
  DictEntry* exit = vm_find_word(vm, "EXIT", 4);
  if (!exit) {
    vm_fail(vm, "EXIT not found");
    return;
  }
  vm_compile_word(vm, exit);
}

void vm_enter_compile_mode(VM* vm, const char* name, uint64_t len) {
  if (!vm || !name) return;
  vm->compile_flag = 1;
  set_state(vm, -1);
  // A definition starts with an empty control-flow state: structures left open
  // by an earlier, unbalanced definition must not be resolved into this one.
  CfStack& cf = vm->cf;
  cf.cf_top = cf.leave_sp = cf.leave_mark_sp = cf.endof_sp = cf.endof_mark_sp = -1;

  uint64_t n = len > VM_MAX_NAME ? VM_MAX_NAME : len;
  rt::memcpy(vm->compiling_name, name, n);
  vm->compiling_name[n] = 0;

  DictEntry* e = vm_create_word(vm, name, len, execute_colon_word);
  vm->compiling_entry = e;
  if (!e) {
    vm_fail(vm, ": vm_create_word failed for '%.*s'", static_cast<int32_t>(len), name);
    return;
  }
  e->flags |= DICT_SMUDGED;
  heat_refresh_state_bits(e);
  vm_align(vm);
  *vm_word_data_field(e) = static_cast<Cell>(vm->here);
  VM_TRACE(": started '%s' at HERE=%zu", vm->compiling_name, vm->here);
}

void vm_exit_compile_mode(VM* vm) {
  if (!vm) return;
  DictEntry* e = vm->compiling_entry;
  if (!e) {
    vm_fail(vm, "vm_exit_compile_mode: no compiling word (unbalanced ';'?)");
    return;
  }
  DictEntry* exit = vm_find_word(vm, "EXIT", 4);
  if (!exit)
    vm_fail(vm, "EXIT not found");
  else
    vm_compile_word(vm, exit);

  e->flags = (e->flags & ~static_cast<uint64_t>(DICT_SMUDGED)) | DICT_COLON;
  hotwords_cache_remove_name(vm->engine.hotwords, dict_entry_name(e), e->name_len);
  if (vm->superuser_session) {
    e->acl_ttl = 0xFFFFFFFFu;
    e->acl_allow = 1;
  }
  uint64_t body = static_cast<uint64_t>(*vm_word_data_field(e));
  uint64_t mass = dict_entry_size(e->name_len) + (vm->here >= body ? vm->here - body : 0);
  heat_set_mass(e, mass > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(mass));
  heat_refresh_state_bits(e);

  vm->compile_flag = 0;
  set_state(vm, 0);
  vm->compiling_entry = nullptr;
  VM_TRACE("; end definition");
}

void vm_abandon_definition(VM* vm) {
  if (!vm || !vm->compile_flag) return;
  DictEntry* e = vm->compiling_entry;
  vm->compile_flag = 0;
  set_state(vm, 0);
  vm->compiling_entry = nullptr;
  // The half-made colon word goes, and HERE returns to where it started.
  if (e && e == vm->latest && (e->flags & DICT_SMUDGED) && vm_xt_is_live(vm, e)) {
    uint64_t here = e->here_at_create;
    vm_dictionary_free_down_to(vm, e);
    if (here >= vm->fence_here && here <= vm->here) vm->here = here;
  }
}

void vm_word_count_execution(DictEntry* e) {
  if (e) e->execution_heat++;
}
