// Walking a colon body cell by cell without following anything that is not an
// entry: the common ground of SEE and the dictionary parity hash.
//
// A body cell is the execution token of a live entry of the VM, possibly
// followed by an operand of its runtime word, or something else: a zero cell,
// data the body carries (the text of a compiled ABORT"), or garbage. Only a
// cell that vm_xt_is_live accepts is ever read as an entry. Operands:
//   one cell   LIT (a literal), (BRANCH) (0BRANCH) (?DO) (LOOP) (+LOOP)
//              (a byte offset relative to the operand cell)
//   a string   (do-string) and (s") (an InlineString: length byte, text,
//              zero padding to a multiple of 8)
// The runtimes are recognised by their handlers, those of the built-in words,
// so a later word of the same name does not change how old bodies are read.
//
// Usage:
//   BodyRuntimes rt;
//   body_runtimes_find(vm, &rt);
//   for (uint64_t a = body; ; a = c.next) { BodyCell c; body_cell_at(vm, &rt, a, &c); ... }
#pragma once

#include "vm.h"

enum BodyOperand : uint32_t {
  BODY_OPERAND_NONE = 0,
  BODY_OPERAND_CELL = 1,
  BODY_OPERAND_STRING = 2,
};

enum BodyCellKind : uint32_t {
  BODY_OUTSIDE = 0,  // the cell does not lie inside VM memory
  BODY_NULL = 1,     // a zero cell
  BODY_ENTRY = 2,    // the token of a live entry
  BODY_DATA = 3,     // anything else
};

// Handlers of the built-in runtimes whose operands are not found by an
// exported handler (LIT and the string runtimes); null when absent.
struct BodyRuntimes {
  WordHandler lit;
  WordHandler do_string;
  WordHandler s_quote;
};

struct BodyCell {
  BodyCellKind kind;
  Cell value;              // the cell's contents (0 for BODY_OUTSIDE)
  DictEntry* entry;        // BODY_ENTRY: the entry
  BodyOperand operand;     // BODY_ENTRY: what follows it
  uint64_t operand_addr;   // VM address of the operand
  uint64_t operand_bytes;  // bytes of the operand; 0 when none or it does not fit
  uint64_t next;           // VM address of the next cell (VM_MEMORY_SIZE past the end)
};

void body_runtimes_find(VM* vm, BodyRuntimes* out);
BodyOperand body_operand_of(const BodyRuntimes* rt, const DictEntry* e);
// Reads the cell at VM address addr.
void body_cell_at(VM* vm, const BodyRuntimes* rt, uint64_t addr, BodyCell* out);
