// The v3 Forth virtual machine: the VM record, its dictionary headers and the
// interface every word set uses.
//
// A VM owns two stacks of 1024 cells, 5 MiB of byte-addressed memory (Forth
// code sees only VM addresses, offsets into it), a dictionary of DictEntry
// headers in the kernel heap (a header's host address is the word's execution
// token, xt), and the state of its interpreters. vm_init builds a VM with every
// word set; vm_interpret runs one line of text in it.
//
// Rules that hold:
// - Forth numbers never become host pointers unchecked. VM addresses go
//   through vm_range_ok / vm_host_ptr / vm_load_cell ...; an xt taken from a
//   Forth value is used only after vm_xt_is_live (an O(1) set of this VM's live
//   headers); the instruction pointer is used only inside this VM's memory.
// - Every failing routine sets the error flag (usually with an ERROR line that
//   starts with the word's name); vm_interpret stops the line, and whoever
//   handed it the line clears the flag.
// - One core, no threads: a VM is touched only by the foreground.
//
// How a word set registers its words
// ----------------------------------
// A word set is one file src/word_source/<room>/<set>_words.cpp with one registrar,
// `void register_<set>_words(VM* vm)`, declared in word_sets.h and called once
// per VM by register_forth79_words in the fixed master order (word_registry.cpp).
// The order fixes every built-in word's stable id (DROP is 0) and which of two
// namesakes is older, so a registrar registers its words in the documented order:
//
//   static void w_dup(VM* vm) {
//     if (vm->dsp < 0) return vm_fail(vm, "DUP: Stack underflow");
//     if (vm->dsp >= VM_STACK_CELLS - 1) return vm_fail(vm, "DUP: Stack overflow");
//     vm->ds[vm->dsp + 1] = vm->ds[vm->dsp];
//     vm->dsp++;
//     VM_TRACE("DUP: Duplicated value");
//   }
//   void register_stack_words(VM* vm) {
//     vm_register_word(vm, "DUP", w_dup);
//     vm_register_immediate(vm, "IF", w_if);  // registers, then vm_make_immediate
//   }
//
// A handler takes the VM; vm->w is its own entry (its data field through
// vm_word_data_field). It checks depth itself (vm->dsp + 1) before popping,
// reports failure with vm_fail (ERROR line + error flag) or vm_set_error
// (silent), and pushes with vm_push (which reports overflow). Runtime words
// with inline operands (LIT, branches, string runtimes) read them with
// vm_ip_operand and step over them with vm_ip_advance. While a colon or DOES>
// body runs (colon_depth > 0) the top return cell is the saved IP, and the
// return-stack words work below it. A word that runs an xt taken from the
// stack (EXECUTE, SEE, >BODY ...) tests it with vm_xt_is_live first and runs
// it with vm_run_entry, which passes the ACL gate.
#pragma once

#include "drevalcore/hal/hal.h"
#include "drevalcore/log/log.h"
#include "drevalcore/rt/types.h"
#include "vm_id.h"
#include "engine/engine_state.h"
#include "engine/heat.h"
#include "engine/stadium.h"
#include "vm_interpret_state.h"
#include "vm_state_stack.h"

struct VM;
struct DictEntry;
struct TransitionMetrics;
struct VmFastState;

typedef void (*WordHandler)(VM* vm);

// ---- Sizes and limits -------------------------------------------------------
constexpr uint64_t VM_MEMORY_SIZE = 0x500000;  // 5 MiB of VM memory
constexpr uint64_t VM_DICT_LIMIT = 0x200000;   // HERE stays below this
constexpr uint64_t VM_BLOCK_WINDOW = 0x4FF000; // four 1 KiB block slots up to the end
constexpr uint32_t VM_BLOCK_SIZE = 1024;
constexpr int32_t VM_MEMORY_BLOCKS = 5120;
constexpr int32_t VM_STACK_CELLS = 1024;
constexpr uint32_t VM_MAX_NAME = 31;           // longest word name
constexpr uint64_t VM_INPUT_MAX = 1024;        // characters of an input line
constexpr uint32_t VM_WORD_IDS = 1024;         // stable word ids 0..1023
constexpr uint64_t VM_TIB_SIZE = 1025;
constexpr uint64_t VM_WORD_BUFFER_SIZE = 64;
constexpr uint64_t VM_HOLD_SIZE = 64;
constexpr int32_t VM_CF_DEPTH = 64;            // control-flow stack and site tables
constexpr int32_t VM_MAX_CALL_DEPTH = 2048;    // nested handler calls on the native stack
constexpr int32_t VM_MAX_INTERPRET_DEPTH = 64; // nested vm_interpret calls in one VM

// ---- Dictionary headers -----------------------------------------------------
enum DictEntryFlags : uint64_t {
  DICT_HEAT_FROZEN = 0x04,
  DICT_HEAT_PINNED = 0x08,
  DICT_COLON = 0x10,      // finished colon definition
  DICT_SMUDGED = 0x20,    // being compiled; never found by name
  DICT_HIDDEN = 0x40,     // never found by name
  DICT_IMMEDIATE = 0x80,
};

// A header in the kernel heap. The name (its bytes, a NUL, zero bytes up to a
// multiple of 8) follows the record directly, then one data-field cell; use
// dict_entry_name and vm_word_data_field to reach them.
struct DictEntry {
  DictEntry* link;            // next older entry, null at the oldest
  WordHandler handler;        // what executing the word calls
  uint64_t flags;             // DictEntryFlags
  uint8_t name_len;           // 1..31
  uint8_t inner_op;           // InnerOp: how the fast inner loop runs it (set with the handler)
  uint8_t data_offset;        // bytes from the header to its data-field cell
  int64_t execution_heat;     // +1 per execution and per interpreter hit
  uint8_t entry_marker;       // 1
  uint32_t acl_ttl;           // executions left before the next policy check
  uint8_t acl_allow;          // 0 denies execution
  uint8_t acl_mode;
  uint8_t acl_pinned;         // a pinned word cannot be shadowed
  int32_t word_id;            // 0..1023, -1 when none
  uint16_t temperature_q8;
  uint32_t patron_seen;       // fast inner loop: its Stadium touch is a no-op in this generation
  uint64_t last_exec_ns;      // host time of the last execution
  uint64_t last_touch_ns;
  uint64_t heat_clock_stamp;  // the VM's heat clock at the last touch
  uint32_t mass_bytes;
  uint32_t avg_latency_ns;
  uint8_t state_byte;
  uint8_t class_byte;
  uint16_t class_value;
  uint32_t acl_seen;          // fast inner loop: the ACL gate is its plain case in this generation
  TransitionMetrics* transitions;  // null when its allocation failed
  uint64_t seq;               // creation order within the VM: newer is larger
  uint64_t here_at_create;    // HERE when the entry was made (FORGET's floor)
};
static_assert(sizeof(DictEntry) % 8 == 0, "the name starts cell-aligned");
static_assert(sizeof(DictEntry) == 128, "inner_op sits in padding: the header size is unchanged");

inline char* dict_entry_name(DictEntry* e) { return reinterpret_cast<char*>(e + 1); }
inline const char* dict_entry_name(const DictEntry* e) { return reinterpret_cast<const char*>(e + 1); }
// Bytes of the name area: the name, at least one NUL, padding to 8.
constexpr uint64_t dict_name_area(uint64_t len) { return (len + 8) & ~7ull; }
// Host address of the entry's data-field cell; null for null.
inline Cell* vm_word_data_field(DictEntry* e) {
  return e ? reinterpret_cast<Cell*>(dict_entry_name(e) + dict_name_area(e->name_len)) : nullptr;
}
// Size of a header with its name area and data cell.
inline uint64_t dict_entry_size(uint64_t len) { return sizeof(DictEntry) + dict_name_area(len) + 8; }
static_assert(sizeof(DictEntry) + dict_name_area(VM_MAX_NAME) <= 255, "data_offset fits a byte");

// ---- How the fast inner loop runs a word -------------------------------------
// Every header carries an InnerOp, set together with its handler. INNER_CALL
// runs the handler exactly as the checked loop does. Every other op names a
// handler of which the fast loop has its own copy of the success path, taken
// only when that handler could not fail there (stack depths, addresses and
// operands checked first); otherwise the real handler runs. vm_create_word
// gives the runtimes it knows their op (colon, DEFER, CREATE, VARIABLE,
// CONSTANT and the control-flow runtimes); a word set marks its primitives
// with vm_register_inline. An op only ever describes its own entry's handler:
// whatever changes a handler goes through vm_entry_set_handler, and when the
// entry existed already, also counts vm->handler_changes.
#define INNER_OP_LIST(X)                                                                         \
  X(CALL) X(TRAP) X(COLON) X(DEFER) X(CONSTANT) X(VARIABLE) X(CREATE)                              \
  X(LIT) X(BRANCH) X(ZBRANCH) X(DO) X(QDO) X(LOOP) X(PLOOP) X(LEAVE) X(UNLOOP) X(I) X(J) X(EXIT)   \
  X(TO_R) X(R_FROM) X(R_FETCH)                                                                     \
  X(DROP) X(DUP) X(QDUP) X(SWAP) X(OVER) X(ROT) X(MROT)                                            \
  X(ADD) X(SUB) X(MUL) X(ONE_PLUS) X(ONE_MINUS) X(TWO_PLUS) X(TWO_MINUS) X(TWO_STAR) X(TWO_SLASH)  \
  X(ABS) X(NEGATE) X(MIN) X(MAX)                                                                   \
  X(AND) X(OR) X(XOR) X(ZERO_EQ) X(INVERT) X(ZERO_LT) X(ZERO_GT) X(ZERO_NE)                        \
  X(EQ) X(NE) X(LT) X(GT) X(GE) X(LE) X(ULT) X(UGT) X(TRUE) X(FALSE)                               \
  X(FETCH) X(STORE) X(C_FETCH) X(C_STORE) X(PLUS_STORE) X(CELLS)
// INNER_CALL: the handler runs; INNER_TRAP: the shadow's "not validated"
// marker, never a live header; every other op a primitive or runtime above.
enum InnerOp : uint8_t {
#define INNER_OP_ENUM(name) INNER_##name,
  INNER_OP_LIST(INNER_OP_ENUM)
#undef INNER_OP_ENUM
  INNER_OP_COUNT
};

// The op vm_create_word gives an entry with this handler.
InnerOp inner_op_for(WordHandler handler);
inline void vm_entry_set_handler(DictEntry* e, WordHandler handler) {
  e->handler = handler;
  e->inner_op = inner_op_for(handler);
}

// ---- VM parts ---------------------------------------------------------------
struct WordIdTable {
  DictEntry* by_id[VM_WORD_IDS];
  int32_t free_ids[VM_WORD_IDS];  // stack of released ids
  uint32_t free_count;
  uint32_t next_id;               // next never-used id
};

// Open-addressed set of this VM's live headers (linear probing, at most half
// full), so that any value can be tested as an xt in O(1).
struct XtSet {
  DictEntry** slots;
  uint64_t mask;   // capacity - 1, capacity a power of two
  uint64_t count;
};

struct InputLine {
  char text[VM_INPUT_MAX + 1];
  uint64_t length;
  uint64_t pos;
};

// The Forth-visible terminal input: TIB, >IN and SPAN in VM memory, allotted by
// vm_init below the fence so that FORGET never hands them out.
struct TerminalInput {
  uint8_t* tib;
  uint64_t tib_size;
  Cell* in_cell;
  Cell* span_cell;
  uint64_t tib_addr;   // VM addresses of the three
  uint64_t in_addr;
  uint64_t span_addr;
};

// First-character index of one vocabulary's chain, newest first per bucket.
struct VocabIndex {
  DictEntry** buckets[256];
  uint64_t counts[256];
  DictEntry* built_for;
  uint32_t valid;
};

struct SearchOrder {
  uint32_t initialised;
  DictEntry* forth;
  DictEntry* context;
  DictEntry* current;
  uint64_t context_cell;   // VM addresses of the cells mirroring CONTEXT and CURRENT
  uint64_t current_cell;
  VocabIndex context_index;
  VocabIndex forth_index;
};

struct CfEntry {
  uint64_t offset;
  int32_t kind;
};

// Compile-time control-flow state.
struct CfStack {
  CfEntry entries[VM_CF_DEPTH];
  int32_t cf_top;
  int32_t cf_mode_seen;
  uint64_t leave_sites[VM_CF_DEPTH];
  int32_t leave_sp;
  int32_t leave_marks[VM_CF_DEPTH];
  int32_t leave_mark_sp;
  uint64_t endof_sites[VM_CF_DEPTH];
  int32_t endof_sp;
  int32_t endof_marks[VM_CF_DEPTH];
  int32_t endof_mark_sp;
};

// The VM's view of blocks: four 1 KiB slots at the top of its memory.
struct BlockWindow {
  int32_t block[4];
  uint8_t* buffer[4];
  uint8_t dirty[4];
  int32_t next_victim;
  uint64_t generation_seen;
};

struct VmNativeStack {
  uint8_t* base;
  uint8_t* guard;
  uint8_t* top;
};

// Printed log lines on their way to the disk log (vm_log_buffer.h): packed
// records back to back, and the records dropped since the last send.
struct VmLogStaging {
  uint8_t bytes[900];
  uint16_t used;    // 0..900
  uint32_t unsent;  // records dropped since the last successful send
};

// The logger threshold a VM other than Hera chose for the lines logged while
// it is interpreted (LOG-LEVEL!); it can only add lines to the kernel's
// threshold, never hide any.
struct VmLogThreshold {
  uint8_t own;      // 1 once the VM set one
  int32_t level;    // 0..4
};

// ---- The VM record ----------------------------------------------------------
struct VM {
  Cell ds[VM_STACK_CELLS];    // data stack
  UCell rs[VM_STACK_CELLS];   // return stack: saved IPs (host addresses) and loop frames
  int32_t dsp;                // top data cell, -1 when empty
  int32_t rsp;                // top return cell, -1 when empty
  uint32_t exit_flag;         // set by EXIT, consumed by the body that runs
  uint32_t abort_flag;        // stops vm_interpret; cleared by the REPL
  int32_t colon_depth;        // nesting of running colon and DOES> bodies
  uint8_t acl_bypass;
  uint8_t superuser_session;
  uint8_t identity_keys_installed;
  uint8_t identity_seed[32];
  uint8_t identity_pubkey[32];
  uint8_t root_key_loaded;    // root_pubkey holds the superuser's public key
  uint8_t root_pubkey[32];    // the key user certificates are checked against
  alignas(4) uint8_t identity_cert[40];  // a user VM's checked IdentityCert
  HalOps* host;               // null means the HAL's table
  uint8_t* memory;            // host address of the 5 MiB VM memory
  uint64_t here;
  DictEntry* latest;
  WordIdTable word_ids;
  DictEntry* fence_latest;
  uint64_t fence_here;
  int32_t dict_lock;
  InputLine input;
  uint32_t compile_flag;
  DictEntry* compiling_entry;
  uint32_t bootstrap_complete;
  char compiling_name[32];
  Cell state_mirror;
  DictEntry* w;               // entry whose handler runs
  uint32_t error;
  uint32_t halt;
  Cell cached_base;
  TerminalInput tib;
  uint64_t scr_addr;
  uint64_t state_addr;
  uint64_t base_addr;
  uint64_t hold_addr;
  uint32_t hold_count;
  SearchOrder search;
  CfStack cf;
  BlockWindow blocks;
  VmEngineState engine;
  VmNativeStack native_stack;
  void* saved_context;
  VM* return_to;
  int32_t interpret_depth;
  VmLogStaging log_staging;
  VmLogThreshold log_threshold;
  VmId identity;
  // Kept by the core for the checks above.
  uint64_t word_buffer_addr;  // the 64-byte WORD buffer, allotted at init
  XtSet xts;
  uint64_t entry_seq;         // creation counter behind DictEntry::seq
  uint64_t frees;             // headers freed so far; lets callers notice FORGET
  int32_t call_depth;         // nested handler calls now on the native stack
  VmStateStack state_stack;   // interpreter state saved around nested runs
  VmFastState* fast;          // the fast inner loop's tables; null: the checked loop only
  uint8_t checked_loop;       // non-zero: colon bodies always run in the checked loop
  uint64_t handler_changes;   // handlers of existing entries changed so far (DOES>)
};

// ---- Logging helpers ----------------------------------------------------------
inline bool vm_trace_on() { return klog_get_level() >= LOG_DEBUG; }
// A DEBUG trace line, formatted only when DEBUG lines are printed.
#define VM_TRACE(...)                                              \
  do {                                                             \
    if (vm_trace_on()) log_message(LOG_DEBUG, __VA_ARGS__);        \
  } while (0)

inline void vm_set_error(VM* vm) { vm->error = 1; }
// Logs one ERROR line and sets the error flag.
void vm_fail(VM* vm, const char* fmt, ...);

// ---- Record, memory and host (vm_memory.cpp) ----------------------------------
int32_t vm_init(VM* vm, HalOps* host);
void vm_init_default(VM* vm);
void vm_destroy(VM* vm);
HalOps* vm_host(VM* vm);
void* vm_host_alloc(VM* vm, uint64_t size, uint64_t align);
void* vm_host_calloc(VM* vm, uint64_t n, uint64_t size);
void vm_host_free(VM* vm, void* p);
uint64_t vm_host_time(VM* vm);

inline bool vm_range_ok(const VM* vm, uint64_t addr, uint64_t len) {
  return vm && vm->memory && len <= VM_MEMORY_SIZE && addr <= VM_MEMORY_SIZE - len;
}
uint8_t* vm_host_ptr(VM* vm, uint64_t addr);
// The VM address of a host pointer inside the memory; VM_MEMORY_SIZE outside.
uint64_t vm_vaddr_of(const VM* vm, const void* p);
Cell vm_load_cell(VM* vm, uint64_t addr);
void vm_store_cell(VM* vm, uint64_t addr, Cell value);
uint8_t vm_load_u8(VM* vm, uint64_t addr);
void vm_store_u8(VM* vm, uint64_t addr, uint8_t value);
Cell vm_current_base(VM* vm);
void vm_set_base(VM* vm, Cell radix);
uint8_t* vm_allot(VM* vm, uint64_t n);
void vm_align(VM* vm);
void vm_bootstrap_scr(VM* vm);
int32_t vm_install_identity_keys(VM* vm, const uint8_t* seed, const uint8_t* pubkey);
void vm_mark_bootstrap_complete(VM* vm);
uint8_t* vm_get_block_addr(VM* vm, int32_t block);
int32_t vm_addr_to_block(VM* vm, const void* p);
void io_init(VM* vm);
int32_t io_write_block(VM* vm, int32_t block, const uint8_t* data);

// The counting allocator for headers, transition blocks and index buckets.
void* vm_obj_alloc(uint64_t n);
void* vm_obj_calloc(uint64_t n, uint64_t size);
void* vm_obj_realloc(void* old, uint64_t n);
void vm_obj_free(void* p);
struct VmObjStats {
  uint64_t allocations;
  uint64_t frees;
};
void vm_obj_stats(VmObjStats* out);

uint32_t load_u32(const uint32_t* p);
void store_u32(uint32_t* p, uint32_t value);

// ---- Dictionary (dictionary.cpp) ------------------------------------------------
DictEntry* vm_create_word(VM* vm, const char* name, uint64_t len, WordHandler handler);
DictEntry* vm_find_word(VM* vm, const char* name, uint64_t len);
DictEntry* vm_find_word_by_handler(VM* vm, WordHandler handler);
bool vm_dictionary_contains(VM* vm, const void* p);
void vm_dictionary_track_entry(VM* vm, DictEntry* e);
int32_t vm_dictionary_alloc_id(VM* vm);
void vm_dictionary_untrack_entry(VM* vm, DictEntry* e);
DictEntry* vm_dictionary_entry_by_id(VM* vm, int32_t id);
// Frees every entry from LATEST down to and including last (newest first) and
// brings the lookup indexes and the search order back to valid state.
void vm_dictionary_free_down_to(VM* vm, DictEntry* last);
void vm_make_immediate(VM* vm);
void vm_smudge_word(VM* vm);
void vm_hide_latest(VM* vm);
void vm_pin_execution_heat(VM* vm);
void vm_unpin_execution_heat(VM* vm);

inline uint64_t vm_xt_hash(const void* p) {
  return (reinterpret_cast<uint64_t>(p) >> 4) * 0x9E3779B97F4A7C15ull;
}
// true when p is the header of a live entry of this VM.
inline bool vm_xt_is_live(const VM* vm, const void* p) {
  if (!p || !vm->xts.slots) return false;
  uint64_t i = (vm_xt_hash(p) >> 20) & vm->xts.mask;
  for (;;) {
    const DictEntry* s = vm->xts.slots[i];
    if (s == p) return true;
    if (!s) return false;
    i = (i + 1) & vm->xts.mask;
  }
}

// ---- Stacks, TIB, registration (vm_stacks.cpp, word_registry.cpp) --------------
void vm_push(VM* vm, Cell value);
// After a line that failed: a stack left full (an overflow) is of no use to
// the next line, which could not push a cell; both stacks are emptied then,
// as a denied word empties them. Any other stack is kept.
void vm_recover_after_error(VM* vm);
Cell vm_pop(VM* vm);
void vm_rpush(VM* vm, UCell value);
UCell vm_rpop(VM* vm);
int32_t vm_tib_ensure(VM* vm);
uint8_t* vm_tib_buffer(VM* vm);
Cell* vm_tib_in_cell(VM* vm);
Cell* vm_tib_span_cell(VM* vm);
void vm_tib_load(VM* vm, const char* text, uint64_t len);
uint64_t vm_tib_get(VM* vm, uint64_t* span);
void vm_register_word(VM* vm, const char* name, WordHandler handler);
// vm_register_word, then vm_make_immediate on the new entry (only when it was made).
void vm_register_immediate(VM* vm, const char* name, WordHandler handler);
// vm_register_word, then the new entry (only when it was made) is marked with
// the fast loop's own copy of that handler.
void vm_register_inline(VM* vm, const char* name, WordHandler handler, InnerOp op);
void register_forth79_words(VM* vm);

// ---- Outer interpreter (outer_interpreter.cpp) ----------------------------------
void vm_interpret(VM* vm, const char* text);
void vm_interpret_word(VM* vm, const char* word, uint64_t len);
uint64_t vm_parse_word(VM* vm, char* buf, uint64_t size);
int32_t vm_parse_number(VM* vm, const char* text, Cell* out);
// false (after setting the error flag and calling the host's panic) when the
// VM's bootstrap is not complete.
bool vm_bootstrap_guard(VM* vm, const char* caller);
void acl_recheck(VM* vm, DictEntry* e);
bool vm_acl_gate_slow(VM* vm, DictEntry* e);
// The ACL gate run before every executed word: true when it may run.
inline bool vm_acl_gate(VM* vm, DictEntry* e) {
  if (vm->acl_bypass) return true;
  if (e->acl_ttl != 0 && e->acl_allow) {
    e->acl_ttl--;
    return true;
  }
  return vm_acl_gate_slow(vm, e);
}
// One execution-heat touch of an entry: +1 and the Stadium step (unless
// stadium is false: the fast inner loop made it already); while the engine
// runs also the lazy decay and the time and heat-clock stamps. now is the
// host time (read only while the engine runs).
inline void vm_heat_touch(VM* vm, DictEntry* e, uint64_t now, bool stadium = true) {
  VmEngineState& es = vm->engine;
  if (es.engine_on) {
    uint64_t elapsed = es.heat_clock - e->heat_clock_stamp;
    if (elapsed) heat_decay(e, elapsed, vm);
    e->heat_clock_stamp = es.heat_clock;
    e->last_exec_ns = now;
    e->last_touch_ns = now;
  }
  e->execution_heat++;
  if (stadium && stadium_words_active())
    stadium_word_touch(vm->identity, static_cast<uint32_t>(e->word_id), es.heat_clock);
}
// Host time for the engine's stamps: 0 without reading the clock while the
// engine is off.
inline uint64_t vm_engine_now(VM* vm) { return vm->engine.engine_on ? vm_host_time(vm) : 0; }
// Runs an entry as the interpreters do: ACL gate, W := entry, handler. Used by
// the DEFER runtime and available to EXECUTE. false when it was denied or has
// no handler (error flag set).
bool vm_run_entry(VM* vm, DictEntry* e);


// ---- Inner interpreter and compilation (inner_interpreter.cpp) -----------------
void execute_colon_word(VM* vm);
void vm_compile_word(VM* vm, DictEntry* e);
void vm_compile_literal(VM* vm, Cell value);
void vm_compile_call(VM* vm, WordHandler handler);
void vm_compile_exit(VM* vm);
void vm_enter_compile_mode(VM* vm, const char* name, uint64_t len);
void vm_exit_compile_mode(VM* vm);
// Leaves compile mode after an error: the unfinished colon word is freed and
// HERE returns to where it started, so the next line is interpreted again.
void vm_abandon_definition(VM* vm);
void vm_word_count_execution(DictEntry* e);

// Host address of n operand bytes at the running body's IP (the top return
// cell), or null when no body runs or the bytes are not inside VM memory.
inline uint8_t* vm_ip_operand(VM* vm, uint64_t n) {
  if (!vm || vm->colon_depth <= 0 || vm->rsp < 0 || !vm->memory || n > VM_MEMORY_SIZE) return nullptr;
  UCell off = vm->rs[vm->rsp] - reinterpret_cast<UCell>(vm->memory);
  if ((off & 7) != 0 || off > VM_MEMORY_SIZE - n) return nullptr;
  return vm->memory + off;
}
inline void vm_ip_advance(VM* vm, int64_t n) { vm->rs[vm->rsp] += static_cast<UCell>(n); }
// true when p may serve as an instruction pointer: a cell-aligned cell inside
// this VM's memory.
inline bool vm_ip_ok(const VM* vm, UCell p) {
  UCell off = p - reinterpret_cast<UCell>(vm->memory);
  return vm->memory && off <= VM_MEMORY_SIZE - 8 && (off & 7) == 0;
}

// ---- Search order (search_order.cpp) --------------------------------------------
void vocab_init(VM* vm);
void vocab_sync_cells(VM* vm);
DictEntry* vocab_find(VM* vm, const char* name, uint64_t len);
DictEntry* vocab_find_word(VM* vm, const char* name, uint64_t len);
void vocab_index_build(DictEntry* first, VocabIndex* index);
void vocab_index_free(VocabIndex* index);
void vocab_runtime(VM* vm);
void vm_create_vocabulary(VM* vm, const char* name);
void vm_bootstrap_root_vocabulary(VM* vm, const char* name);
// After headers were freed: CONTEXT, CURRENT and FORTH off freed entries,
// both indexes rebuilt on next use.
void vocab_after_free(VM* vm);
