// The system word set: ( \ COLD WARM BYE REBOOT SAVE-SYSTEM WORDS VLIST SEE PAGE
// EXECUTE NOP 79-STANDARD QUIT ABORT (ABORT") ABORT".
//
// Comments, restarts of the VM, the reboot into new boot text, listing the
// dictionary and definitions, running an execution token and aborting. All
// output goes to the console through the runtime's printf; only "(" (its WARN)
// and REBOOT's two refusals go through the logger.
//
// Rules that hold:
// - EXECUTE runs only a live entry of this VM, through vm_run_entry, so the
//   ACL gate applies as for every other executed word.
// - COLD and WARM never move HERE: every entry keeps the space it owns.
// - REBOOT either resets the machine or fails: every way back to the REPL
//   (refusal, no runtime services, a failed write, a reset that returned)
//   sets the error flag, so the console answers " ERROR".
// - SEE reads a body only through body_cell_at: a cell that is not a live
//   entry is shown as data and never followed.
// - A compiled ABORT" keeps its text inside the body behind a (BRANCH) that
//   jumps over it, then hands its VM address and length to (ABORT") with LIT.
#include "system_words.h"

#include "forth/body_walk.h"
#include "control_flow_words.h"
#include "drevalcore/startup/kernel.h"
#include "drevalcore/boot/loader.h"
#include "drevalcore/rt/rt.h"
#include "drevalcore/boot/uefi.h"
#include "forth/vm.h"
#include "forth/word_sets.h"

namespace {

constexpr uint64_t SEE_MAX_CELLS = 1000;
constexpr uint32_t REBOOT_MAX_TRIES = 3;
constexpr Cell REBOOT_MAX_TEXT = 511;

constinit uint32_t compliance = 1;
constinit uint32_t system_initialised = 0;

// The "%.*s" precision argument is an int, so the 64-bit lengths held by entries and the parser
// are narrowed here before they reach printf.
int32_t len32(uint64_t n) { return static_cast<int32_t>(n); }

// The compile state lives in three places: compile_flag, state_mirror and the cell at state_addr
// in VM memory. They are written together so C++ code and Forth code agree. Forth sees a true flag
// as -1, all bits set, while compile_flag keeps the value passed in. The memory copy is skipped
// when state_addr does not name a valid cell.
void set_state(VM* vm, uint32_t compiling) {
  vm->compile_flag = compiling;
  Cell value = compiling ? -1 : 0;
  vm->state_mirror = value;
  if (vm_range_ok(vm, vm->state_addr, 8)) rt::memcpy(vm->memory + vm->state_addr, &value, 8);
}

bool is_blank_or_tab(char c) { return c == ' ' || c == '\t'; }

// ---- Comments -------------------------------------------------------------

void w_paren(VM* vm) {
  // Parentheses count only as blank-delimited words, so comments nest: in "( a ( b ) c )" depth
  // goes 1, 2, 1, 0 and the last ")" ends the loop. A ")" attached to other text, as in "b)",
  // closes nothing. Running out of input logs the warning but does not set the error flag here.
  char word[64];
  int32_t depth = 1;
  while (depth > 0) {
    uint64_t n = vm_parse_word(vm, word, sizeof word);
    if (n == 0) {
      log_message(LOG_WARN, "( Unterminated comment");
      return;
    }
    if (n == 1 && word[0] == '(') depth++;
    if (n == 1 && word[0] == ')') depth--;
  }
}

void w_backslash(VM* vm) {
  InputLine& in = vm->input;
  while (in.pos < in.length && in.text[in.pos] != '\n') in.pos++;
  // The line feed is consumed too, so text after it in the same input buffer is interpreted as
  // usual. Without a line feed, pos simply stops at length.
  if (in.pos < in.length) in.pos++;
}

// ---- Restarts ---------------------------------------------------------------

void w_cold(VM* vm) {
  rt::printf("FORTH-79 Cold Start\n");
  vm_reset(vm, true);
  rt::printf("System initialized.\n");
}

void w_warm(VM* vm) {
  rt::printf("FORTH-79 Warm Start\n");
  vm_reset(vm, false);
  rt::printf("System restarted.\n");
}

void w_bye(VM* vm) {
  rt::printf("Goodbye!\n");
  // This only raises the flag and returns; stacks and dictionary stay as they are.
  vm->halt = 1;
}

// ---- REBOOT -----------------------------------------------------------------

uint32_t read_reboot_tries(EfiRuntimeServices* rs) {
  // Any failed read, including a variable that does not exist yet, counts as no tries so far. The
  // size passed in is the buffer's capacity, so a stored value larger than four bytes also fails
  // and gives 0.
  uint32_t tries = 0;
  uint32_t attributes = 0;
  EfiUintn size = sizeof tries;
  if (efi_error(rs->get_variable(u"QuillmothRebootTries", &BOOT_VARS_GUID, &attributes, &size, &tries))) return 0;
  return tries;
}

void w_reboot(VM* vm) {
  if (vm->compile_flag) return vm_fail(vm, "REBOOT: interpretation semantics only");
  if (vm->dsp < 1) return vm_set_error(vm);
  // From here on both operands are consumed, even if a later check refuses the reboot; the two
  // tests above leave the stack alone. The length is on top, the address below it.
  Cell n = vm->ds[vm->dsp--];
  Cell a = vm->ds[vm->dsp--];
  if (n <= 0 || n > REBOOT_MAX_TEXT) return vm_fail(vm, "REBOOT: arg length out of range");
  if (a < 0 || !vm_range_ok(vm, static_cast<uint64_t>(a), static_cast<uint64_t>(n))) return vm_set_error(vm);
  EfiRuntimeServices* rs = kernel_runtime_services;
  if (!rs || !rs->get_variable || !rs->set_variable || !rs->reset_system) {
    rt::printf("REBOOT: runtime services unavailable\n");
    return vm_set_error(vm);
  }
  uint32_t tries = read_reboot_tries(rs);
  // Stored counts of 0, 1 and 2 let a reboot go ahead and become 1, 2 and 3. A call that finds 3
  // is refused, and clearing both variables makes the next call start again from 0.
  if (tries >= REBOOT_MAX_TRIES) {
    // A SetVariable call with size 0 deletes the variable.
    rs->set_variable(u"QuillmothBootArgs", &BOOT_VARS_GUID, BOOT_VARS_ATTRIBUTES, 0, nullptr);
    rs->set_variable(u"QuillmothRebootTries", &BOOT_VARS_GUID, BOOT_VARS_ATTRIBUTES, 0, nullptr);
    rt::printf("REBOOT: max tries reached \xE2\x80\x94 dropping to REPL\n");
    return vm_set_error(vm);
  }
  const uint8_t* text = vm->memory + a;
  // The text is written before the count is raised, so a failed write returns without using up a
  // try.
  if (efi_error(rs->set_variable(u"QuillmothBootArgs", &BOOT_VARS_GUID, BOOT_VARS_ATTRIBUTES,
                                 static_cast<EfiUintn>(n), text))) {
    rt::printf("REBOOT: NVRAM write failed \xE2\x80\x94 dropping to REPL\n");
    return vm_set_error(vm);
  }
  tries++;
  rs->set_variable(u"QuillmothRebootTries", &BOOT_VARS_GUID, BOOT_VARS_ATTRIBUTES, sizeof tries, &tries);
  rs->reset_system(EFI_RESET_COLD, EFI_SUCCESS, 0, nullptr);
  rt::printf("REBOOT: ResetSystem returned unexpectedly\n");
  vm_set_error(vm);
}

// ---- SAVE-SYSTEM --------------------------------------------------------------

void w_save_system(VM* vm) {
  rt::Stream* f = rt::fopen("forth_system.img", "wb");
  if (!f) {
    rt::printf("Error: Cannot create system image file\n");
    return vm_set_error(vm);
  }
  // The image is the 8-byte value of HERE followed by memory bytes 0 to HERE - 1; with HERE at
  // 4096 the file is 4104 bytes long. The first fwrite counts one item, the second counts bytes,
  // hence the different success tests.
  uint64_t here = vm->here;
  bool ok = rt::fwrite(&here, sizeof here, 1, f) == 1;
  if (!ok) rt::printf("Error: Failed to save system state\n");
  if (ok && rt::fwrite(vm->memory, 1, here, f) != here) {
    rt::printf("Error: Failed to save memory image\n");
    ok = false;
  }
  rt::fclose(f);
  if (!ok) return vm_set_error(vm);
  rt::printf("System image saved successfully\n");
}

// ---- Listings -----------------------------------------------------------------

void w_words(VM* vm) {
  rt::printf("Words in current vocabulary:\n");
  int32_t count = 0;
  // The link chain runs from the newest entry to the oldest, so a redefined name appears once for
  // each of its entries.
  for (DictEntry* e = vm->latest; e; e = e->link) {
    rt::printf("%.*s ", len32(e->name_len), dict_entry_name(e));
    if (++count % 8 == 0) rt::printf("\n");
  }
  // Closes a partly filled row only: 10 words break after the eighth and again here, while 16
  // words have already ended their row.
  if (count % 8 != 0) rt::printf("\n");
  rt::printf("Total: %d words\n", count);
}

void w_vlist(VM* vm) {
  rt::printf("Complete vocabulary listing:\n");
  rt::printf("Name                 Address    Flags\n");
  rt::printf("-------------------- ---------- -----\n");
  int32_t count = 0;
  for (DictEntry* e = vm->latest; e; e = e->link) {
    rt::printf("%-20.*s", len32(e->name_len), dict_entry_name(e));
    // The address is the entry's own pointer, the same number that ['] yields as an execution
    // token, not an offset into VM memory.
    rt::printf(" %p %02lX\n", static_cast<void*>(e), static_cast<uint32_t>(e->flags & 0xFF));
    count++;
  }
  rt::printf("Total: %d words\n", count);
}

// One body cell of SEE's listing; false when the listing ends there.
bool see_cell(VM* vm, const BodyCell& c) {
  if (c.kind == BODY_OUTSIDE) {
    rt::printf("\n  <invalid address>\n");
    return false;
  }
  if (c.kind == BODY_NULL) {
    rt::printf("\n  <null entry>\n");
    return false;
  }
  if (c.kind == BODY_DATA) {
    rt::printf("  <data %lld>", c.value);
    return true;
  }
  DictEntry* e = c.entry;
  if (e->name_len == 0 || e->name_len > 32) {
    rt::printf("\n  <invalid name_len=%d>\n", static_cast<int32_t>(e->name_len));
    return false;
  }
  rt::printf("  %.*s", len32(e->name_len), dict_entry_name(e));
  // The listing stops at the first EXIT cell, wherever it stands in the body.
  if (e->handler == rt_exit) {
    rt::printf("\n");
    return false;
  }
  // This test must come before the operand is read below: an operand kind with zero bytes means
  // there is nothing valid to show.
  if (c.operand != BODY_OPERAND_NONE && c.operand_bytes == 0) {
    rt::printf("\n  <invalid address>\n");
    return false;
  }
  const uint8_t* op = vm->memory + c.operand_addr;
  if (c.operand == BODY_OPERAND_CELL) {
    Cell v;
    rt::memcpy(&v, op, 8);
    if (e->handler == rt_branch || e->handler == rt_zero_branch || e->handler == rt_qdo || e->handler == rt_loop ||
        e->handler == rt_plus_loop)
      rt::printf(" (offset=%lld)", v);
    else
      rt::printf(" %lld", v);
  } else if (c.operand == BODY_OPERAND_STRING) {
    // The operand is a counted string: its first byte is the length and the text follows.
    rt::printf(" \"%.*s\"", static_cast<int32_t>(op[0]), reinterpret_cast<const char*>(op + 1));
  }
  return true;
}

void w_see(VM* vm) {
  char name[32];
  uint64_t n = vm_parse_word(vm, name, sizeof name);
  if (n == 0) {
    rt::printf("SEE: word name required\n");
    return vm_set_error(vm);
  }
  DictEntry* e = vm_find_word(vm, name, n);
  if (!e) {
    rt::printf("SEE: '%.*s' not found\n", len32(n), name);
    return vm_set_error(vm);
  }
  rt::printf(": %.*s\n", len32(e->name_len), dict_entry_name(e));
  Cell data = *vm_word_data_field(e);
  // Only a colon word's data field is the VM address of a body. For every other handler the field
  // is shown as a plain number and not followed.
  if (e->handler != execute_colon_word) {
    rt::printf("  <primitive with data: %lld>\n;\n", data);
    return;
  }
  uint64_t body = static_cast<uint64_t>(data);
  if (!vm_range_ok(vm, body, 8)) {
    rt::printf("  <invalid body address>\n;\n");
    return;
  }
  BodyRuntimes rt_handlers;
  body_runtimes_find(vm, &rt_handlers);
  bool open = true;
  uint64_t a = body;
  // The cap ends the walk even if no EXIT or bad cell turns up, for instance in a long run of data
  // cells. Each pass handles one cell with its operand, and c.next steps over both.
  for (uint64_t i = 0; i < SEE_MAX_CELLS && open; i++) {
    BodyCell c;
    body_cell_at(vm, &rt_handlers, a, &c);
    open = see_cell(vm, c);
    a = c.next;
  }
  // Still open means the cap was hit; in every other case see_cell has already ended the line.
  if (open) rt::printf("\n");
  rt::printf(";\n");
}

// ANSI sequences: clear the screen, then move the cursor to the top left.
void w_page(VM*) { rt::printf("\033[2J\033[H"); }

// ---- Execution ------------------------------------------------------------------

void w_execute(VM* vm) {
  if (vm->dsp < 0) return vm_set_error(vm);
  // The token is only looked at here and popped after the checks, so a refused one stays on the
  // stack. The dictionary test comes first because reading e->handler is valid only for a real
  // entry. The pop precedes the run so that the word finds its own operands on top.
  auto* e = reinterpret_cast<DictEntry*>(static_cast<UCell>(vm->ds[vm->dsp]));
  if (!vm_dictionary_contains(vm, e) || !e->handler) return vm_set_error(vm);
  vm->dsp--;
  vm_run_entry(vm, e);
}

void w_nop(VM*) {}

void w_79_standard(VM* vm) {
  if (compliance) {
    rt::printf("FORTH-79 Standard compliance: ACTIVE\n");
    rt::printf("System conforms to FORTH-79 specification\n");
    vm_push(vm, -1);
  } else {
    rt::printf("FORTH-79 Standard compliance: INACTIVE\n");
    rt::printf("System may have extensions or modifications\n");
    vm_push(vm, 0);
  }
}

// ---- QUIT and ABORT -------------------------------------------------------------

void w_quit(VM* vm) {
  // QUIT is registered as immediate, so inside a definition it runs at once and fails here instead
  // of being compiled.
  if (vm->compile_flag) return vm_set_error(vm);
  // Unlike ABORT, QUIT keeps the data stack and does not raise abort_flag.
  vm->rsp = -1;
  set_state(vm, 0);
  vm->error = 0;
}

// An abort ends with error at 0 and abort_flag at 1, which keeps it distinct from a word that
// failed. vm_reset has emptied both stacks by then, so callers must have taken their operands and
// printed their text first.
void abort_vm(VM* vm) {
  vm_reset(vm, false);
  vm->error = 0;
  vm->abort_flag = 1;
}

void w_abort(VM* vm) { abort_vm(vm); }

void w_paren_abort_quote(VM* vm) {
  if (vm->dsp < 2) return vm_set_error(vm);
  Cell n = vm->ds[vm->dsp--];
  Cell a = vm->ds[vm->dsp--];
  Cell f = vm->ds[vm->dsp--];
  // All three operands are gone by now, and a zero flag returns before the address and length are
  // examined.
  if (f == 0) return;
  if (a < 0 || n < 0 || !vm_range_ok(vm, static_cast<uint64_t>(a), static_cast<uint64_t>(n))) return vm_set_error(vm);
  rt::printf("%.*s\n", static_cast<int32_t>(n), reinterpret_cast<const char*>(vm->memory + a));
  abort_vm(vm);
}

// Lays "(BRANCH) over the text, the text, LIT address, LIT length, (ABORT")";
// an empty text is just "LIT 0, LIT 0, (ABORT")".
void compile_abort_quote(VM* vm, const char* text, uint64_t len) {
  uint64_t at = 0;
  if (len > 0) {
    // The text is padded to whole cells so that the code after it stays aligned: 5 bytes take 8, 8
    // take 8 and 9 take 16.
    uint64_t padded = (len + 7) & ~7ull;
    vm_compile_call(vm, rt_branch);
    if (vm->error) return;
    // The distance is counted from the operand cell itself: 8 for that cell plus the padded text.
    // A 5-byte text gives 16.
    Cell skip = static_cast<Cell>(8 + padded);
    uint8_t* op = vm_allot(vm, 8);
    if (!op) return;
    rt::memcpy(op, &skip, 8);
    // HERE must be read between the two allotments: after the operand, before the text, so that it
    // is the text's first byte.
    at = vm->here;
    uint8_t* dst = vm_allot(vm, padded);
    if (!dst) return;
    rt::memset(dst, 0, padded);
    rt::memcpy(dst, text, len);
  }
  vm_compile_literal(vm, static_cast<Cell>(at));
  if (vm->error) return;
  vm_compile_literal(vm, static_cast<Cell>(len));
  if (vm->error) return;
  vm_compile_call(vm, w_paren_abort_quote);
}

void w_abort_quote(VM* vm) {
  InputLine& in = vm->input;
  uint64_t start = in.pos;
  while (start < in.length && is_blank_or_tab(in.text[start])) start++;
  uint64_t end = start;
  while (end < in.length && in.text[end] != '"') end++;
  if (end >= in.length) return vm_set_error(vm);
  // The input moves past the quote before the state or the flag is looked at, so the message is
  // never interpreted as words, even when the flag is zero. With no closing quote, the return
  // above leaves pos unmoved.
  in.pos = end + 1;
  const char* text = in.text + start;
  uint64_t len = end - start;
  if (vm->compile_flag) return compile_abort_quote(vm, text, len);
  if (vm->dsp < 0) return vm_set_error(vm);
  Cell f = vm->ds[vm->dsp--];
  if (f == 0) return;
  rt::printf("%.*s\n", len32(len), text);
  abort_vm(vm);
}

}  // namespace

// Both stacks become empty and the VM returns to interpreting. The dictionary is not touched, so
// definitions survive COLD, WARM and ABORT alike.
void vm_reset(VM* vm, bool) {
  if (!vm) return;
  vm->dsp = -1;
  vm->rsp = -1;
  vm->error = 0;
  set_state(vm, 0);
  system_initialised = 1;
}

void register_system_words(VM* vm) {
  // The comment words are immediate so that they skip their text inside a definition too; ABORT"
  // is immediate because it must take its message from the input while compiling.
  vm_register_immediate(vm, "(", w_paren);
  vm_register_immediate(vm, "\\", w_backslash);
  vm_register_word(vm, "COLD", w_cold);
  vm_register_word(vm, "WARM", w_warm);
  vm_register_word(vm, "BYE", w_bye);
  vm_register_word(vm, "REBOOT", w_reboot);
  vm_register_word(vm, "SAVE-SYSTEM", w_save_system);
  vm_register_word(vm, "WORDS", w_words);
  vm_register_word(vm, "VLIST", w_vlist);
  vm_register_word(vm, "SEE", w_see);
  vm_register_word(vm, "PAGE", w_page);
  vm_register_word(vm, "EXECUTE", w_execute);
  vm_register_word(vm, "NOP", w_nop);
  vm_register_word(vm, "79-STANDARD", w_79_standard);
  vm_register_immediate(vm, "QUIT", w_quit);
  vm_register_word(vm, "ABORT", w_abort);
  vm_register_word(vm, "(ABORT\")", w_paren_abort_quote);
  vm_register_immediate(vm, "ABORT\"", w_abort_quote);
}
