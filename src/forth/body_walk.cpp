// Colon-body walking for SEE and the parity hash. Reads VM memory only through
// the range checks and entries only after vm_xt_is_live.
#include "body_walk.h"

#include "drevalcore/rt/rt.h"
#include "word_source/core/control_flow_words.h"
#include "word_source/core/inline_string.h"

namespace {

// The handler of the oldest entry of that name: the built-in one.
WordHandler builtin_handler(VM* vm, const char* name) {
  uint64_t len = rt::strlen(name);
  WordHandler h = nullptr;
  // The list runs from newest to oldest and the loop does not stop at a match, so the last one
  // assigned is the oldest.
  for (DictEntry* e = vm->latest; e; e = e->link)
    if (e->name_len == len && rt::memcmp(dict_entry_name(e), name, len) == 0) h = e->handler;
  return h;
}

}  // namespace

void body_runtimes_find(VM* vm, BodyRuntimes* out) {
  *out = BodyRuntimes{};
  if (!vm) return;
  out->lit = builtin_handler(vm, "LIT");
  out->do_string = builtin_handler(vm, "(do-string)");
  out->s_quote = builtin_handler(vm, "(s\")");
}

BodyOperand body_operand_of(const BodyRuntimes* rt, const DictEntry* e) {
  WordHandler h = e ? e->handler : nullptr;
  // Must come before the comparisons: a runtime that was not found has a null handler in rt, which
  // a null h would match.
  if (!h) return BODY_OPERAND_NONE;
  if (h == rt_branch || h == rt_zero_branch || h == rt_qdo || h == rt_loop || h == rt_plus_loop) return BODY_OPERAND_CELL;
  if (rt && h == rt->lit) return BODY_OPERAND_CELL;
  if (rt && (h == rt->do_string || h == rt->s_quote)) return BODY_OPERAND_STRING;
  return BODY_OPERAND_NONE;
}

void body_cell_at(VM* vm, const BodyRuntimes* rt, uint64_t addr, BodyCell* out) {
  *out = BodyCell{};
  // The default ends a walk: a read at VM_MEMORY_SIZE fails the range check and reports
  // BODY_OUTSIDE.
  out->next = VM_MEMORY_SIZE;
  if (!vm_range_ok(vm, addr, 8)) return;  // BODY_OUTSIDE
  Cell v;
  rt::memcpy(&v, vm->memory + addr, 8);
  out->value = v;
  out->next = addr + 8;
  // Only a cast so far; the pointer must not be followed until vm_xt_is_live has accepted it.
  auto* e = reinterpret_cast<DictEntry*>(static_cast<UCell>(v));
  if (v == 0) {
    out->kind = BODY_NULL;
    return;
  }
  if (!vm_xt_is_live(vm, e)) {
    out->kind = BODY_DATA;
    return;
  }
  out->kind = BODY_ENTRY;
  out->entry = e;
  out->operand = body_operand_of(rt, e);
  out->operand_addr = addr + 8;
  uint64_t bytes = 0;
  if (out->operand == BODY_OPERAND_CELL) {
    bytes = 8;
  } else if (out->operand == BODY_OPERAND_STRING && vm_range_ok(vm, addr + 8, 1)) {
    // The length byte was range-checked just above, before this read; if it lies outside, bytes
    // stays 0 and the operand counts as not fitting.
    bytes = inline_string_size(vm->memory[addr + 8]);
  }
  if (out->operand == BODY_OPERAND_NONE) return;
  if (bytes == 0 || !vm_range_ok(vm, addr + 8, bytes)) {
    out->operand_bytes = 0;
    out->next = VM_MEMORY_SIZE;  // the operand runs out of memory: nothing follows
    return;
  }
  out->operand_bytes = bytes;
  // For LIT at address 4096 the operand is at 4104 and the next cell at 4112.
  out->next = addr + 8 + bytes;
}
