// Dictionary parity: the hash, the record and its report.
//
// The body walk reads a body only through body_cell_at, so an operand (a
// literal, a branch offset, an inline string) or a data cell is never taken for
// an execution token. Literals and branch offsets are hashed as cells, inline
// strings as their length byte and text; data cells add nothing. The walk ends
// after EXIT, at a zero cell, after 1024 cells or at the end of VM memory.
#include "parity.h"

#include "forth/body_walk.h"
#include "drevalcore/console/console.h"
#include "drevalcore/rt/rt.h"
#include "forth/vm.h"
#include "word_source/core/control_flow_words.h"

namespace {

// The newest entries, collected before hashing them oldest first.
constinit DictEntry* collected[PARITY_MAX_ENTRIES] = {};

}  // namespace

uint64_t parity_fnv1a_byte(uint8_t b, uint64_t h) { return (h ^ b) * PARITY_FNV_PRIME; }

uint64_t parity_fnv1a(const void* bytes, uint64_t n, uint64_t h) {
  const auto* p = static_cast<const uint8_t*>(bytes);
  for (uint64_t i = 0; i < n; i++) h = parity_fnv1a_byte(p[i], h);
  return h;
}

uint64_t parity_fnv1a_u32(uint32_t v, uint64_t h) {
  for (int32_t i = 0; i < 4; i++) h = parity_fnv1a_byte(static_cast<uint8_t>(v >> (8 * i)), h);
  return h;
}

uint64_t parity_fnv1a_u64(uint64_t v, uint64_t h) {
  for (int32_t i = 0; i < 8; i++) h = parity_fnv1a_byte(static_cast<uint8_t>(v >> (8 * i)), h);
  return h;
}

uint32_t parity_word_count(VM* vm) {
  uint32_t n = 0;
  for (DictEntry* e = vm ? vm->latest : nullptr; e && n < PARITY_MAX_ENTRIES; e = e->link) n++;
  return n;
}

uint64_t parity_body_hash(VM* vm, DictEntry* e, uint64_t h) {
  if (!vm || !e || !(e->flags & DICT_COLON)) return h;
  uint64_t body = static_cast<uint64_t>(*vm_word_data_field(e));
  if (body == 0 || body >= VM_MEMORY_SIZE) return h;
  BodyRuntimes rt;
  body_runtimes_find(vm, &rt);
  uint64_t end = body + PARITY_MAX_BODY_CELLS * 8ull;
  if (end > VM_MEMORY_SIZE) end = VM_MEMORY_SIZE;
  for (uint64_t a = body; a + 8 <= end;) {
    BodyCell c;
    body_cell_at(vm, &rt, a, &c);
    if (c.kind == BODY_OUTSIDE || c.kind == BODY_NULL) break;
    if (c.kind == BODY_ENTRY) {
      h = parity_fnv1a_u32(static_cast<uint32_t>(c.entry->word_id), h);
      if (c.entry->handler == rt_exit) break;
      if (c.operand_bytes != 0 && c.next <= end) {
        const uint8_t* op = vm->memory + c.operand_addr;
        if (c.operand == BODY_OPERAND_CELL) {
          uint64_t v;
          rt::memcpy(&v, op, 8);
          h = parity_fnv1a_u64(v, h);
        } else {
          h = parity_fnv1a(op, 1ull + op[0], h);
        }
      } else if (c.operand != BODY_OPERAND_NONE) {
        break;  // the operand does not fit inside the walk
      }
    }
    a = c.next;
  }
  return h;
}

uint64_t parity_dictionary_hash(VM* vm) {
  if (!vm) return 0;
  uint32_t n = 0;
  for (DictEntry* e = vm->latest; e && n < PARITY_MAX_ENTRIES; e = e->link) collected[n++] = e;
  uint64_t h = PARITY_FNV_OFFSET;
  while (n > 0) {
    DictEntry* e = collected[--n];
    h = parity_fnv1a_byte(static_cast<uint8_t>(e->flags), h);
    h = parity_fnv1a_byte(e->name_len, h);
    h = parity_fnv1a(dict_entry_name(e), e->name_len, h);
    h = parity_fnv1a_byte(e->entry_marker, h);
    h = parity_fnv1a_u32(static_cast<uint32_t>(e->word_id), h);
    if (e->flags & DICT_COLON) h = parity_body_hash(vm, e, h);
  }
  return h;
}

void parity_collect(VM* vm, ParityRecord* out) {
  if (!out) return;
  *out = ParityRecord{};
  if (!vm) {
    out->code = PARITY_CODE_NO_VM;
    return;
  }
  out->word_count = parity_word_count(vm);
  out->here = static_cast<uint32_t>(vm->here);
  out->latest_id = vm->latest ? static_cast<uint32_t>(vm->latest->word_id) : 0;
  out->hash = parity_dictionary_hash(vm);
}

void parity_puts(const char* s) { console_print(s); }

void parity_print_dec(uint32_t v) {
  char buf[12];
  rt::snprintf(buf, sizeof buf, "%u", v);
  console_print(buf);
}

void parity_print_hex(uint64_t v) {
  char buf[20];
  rt::snprintf(buf, sizeof buf, "0x%016llx", v);
  console_print(buf);
}

void parity_newline() { console_print("\n"); }

void parity_report(const ParityRecord* r) {
  if (!r) return;
  parity_puts("PARITY:M7.1a word_count=");
  parity_print_dec(r->word_count);
  parity_puts(" here=");
  parity_print_hex(r->here);
  parity_puts(" latest_id=");
  parity_print_dec(r->latest_id);
  parity_puts(" hash=");
  parity_print_hex(r->hash);
  parity_newline();
  if (r->tests != 0) {
    const struct {
      const char* label;
      uint32_t value;
    } totals[] = {{"PARITY:M7.1b tests=", r->tests}, {" pass=", r->pass}, {" fail=", r->fail},
                  {" skip=", r->skip},            {" err=", r->err}};
    for (const auto& t : totals) {
      parity_puts(t.label);
      parity_print_dec(t.value);
    }
    parity_newline();
  }
  if (r->code != 0 || r->fail != 0 || r->err != 0) {
    parity_puts("PARITY:FAIL code=");
    parity_print_dec(r->code);
    parity_newline();
  } else {
    parity_puts("PARITY:OK");
    parity_newline();
  }
}
