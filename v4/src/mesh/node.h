// One v4 node: a 64-bit stack machine in the manner of the F18 processor, with
// 32768 cells of RAM, an optional read-only ROM seen at 0x8000, a data stack of
// 1024 cells (T, S and a ring), a return stack of 32 (R and a ring), eight
// ports and a block of memory-mapped registers.
//
// Callers reset or power a node on (node_power_on, or node_setup_from_map for
// a node configured by the memory map), then step it (node_step) with the
// same NodeHooks record every time. node_load and node_store are the one path
// into a node's memory, for its opcodes and for the host alike.
//
// Rules that hold:
// - Addresses are cell addresses. RAM is 0..0x7FFF, the ROM 0x8000 onward.
// - Every special address (console, I/O block, depth and error registers,
//   hook window) lies inside RAM and shadows the cell beneath it; the order in
//   which node_load and node_store test them is fixed (see node.cpp).
// - Stack pushes and pops never refuse; the step checks depths before every
//   opcode and raises the stack faults instead.
// - A value of NODE_NONE (all ones) in an address field means "unmapped".
// - Node values are only ever used as indexes after a range check; none of
//   them becomes a host pointer.
// - The special addresses change only through the node_set_* calls, reset and
//   power-on, which keep plain_ram_end below every one of them.
#pragma once

#include <stddef.h>
#include <stdint.h>

constexpr uint64_t NODE_NONE = ~0ull;
constexpr uint32_t NODE_RAM_WORDS = 32768;
constexpr uint64_t NODE_ROM_BASE = 0x8000;
constexpr uint32_t NODE_ROM_MAX = 4096;
constexpr uint32_t NODE_DATA_DEPTH_MAX = 1024;
constexpr uint32_t NODE_DATA_RING = 1022;
constexpr uint32_t NODE_RETURN_DEPTH_MAX = 32;
constexpr uint32_t NODE_RETURN_RING = 31;
constexpr uint32_t NODE_CONSOLE_MAX = 4096;
constexpr uint32_t NODE_INPUT_MAX = 4096;
constexpr uint32_t NODE_RAM_CANARY_WORDS = 1639;
constexpr uint32_t NODE_DATA_CANARY_WORDS = 52;
constexpr uint32_t NODE_RETURN_CANARY_WORDS = 2;
constexpr uint64_t NODE_CANARY_FRONT = 0x5AC0FFEED0C0FFEEull;
constexpr uint64_t NODE_CANARY_BACK = 0x0BAD0BADF00DF00Dull;

// The I/O block: 18 registers from the I/O base.
constexpr uint32_t NODE_IO_MULTIPORT = 8;
constexpr uint32_t NODE_IO_LAST_PORT = 9;
constexpr uint32_t NODE_IO_READY_IN = 10;
constexpr uint32_t NODE_IO_READY_OUT = 11;
constexpr uint32_t NODE_IO_WIRE = 12;
constexpr uint32_t NODE_IO_WIRE_A = 13;
constexpr uint32_t NODE_IO_WIRE_B = 14;
constexpr uint32_t NODE_IO_WIRE_DO = 15;
constexpr uint32_t NODE_IO_WIRE_HOW = 16;
constexpr uint32_t NODE_IO_WIRE_HAVE = 17;
constexpr uint32_t NODE_IO_SIZE = 18;
constexpr uint32_t NODE_PORTS = 8;
constexpr uint32_t NODE_NO_PORT = 8;  // (WIRE) when it names no port

// The hook window: 32 opcode counters and the instruction count.
constexpr uint32_t NODE_HOOK_WINDOW_SIZE = 33;
constexpr uint32_t NODE_OPCODES = 32;

enum FaultKind : uint32_t {
  FAULT_ADDRESS = 0,
  FAULT_DATA_OVERFLOW = 1,
  FAULT_DATA_UNDERFLOW = 2,
  FAULT_RETURN_OVERFLOW = 3,
  FAULT_RETURN_UNDERFLOW = 4,
  FAULT_ERROR_RAISED = 5,
};
constexpr uint32_t NODE_FAULT_KINDS = 6;

// The 32 opcodes, under the names of the node system's assembler in the
// comments.
enum Opcode : uint32_t {
  OP_RETURN = 0,      // ;
  OP_EX = 1,          // ex
  OP_JUMP = 2,        // jump
  OP_CALL = 3,        // call
  OP_UNEXT = 4,       // unext
  OP_NEXT = 5,        // next
  OP_IF = 6,          // if
  OP_MINUS_IF = 7,    // -if
  OP_FETCH_P = 8,     // @p
  OP_FETCH_PLUS = 9,  // @+
  OP_FETCH_B = 10,    // @b
  OP_FETCH = 11,      // @
  OP_STORE_P = 12,    // !p
  OP_STORE_PLUS = 13, // !+
  OP_STORE_B = 14,    // !b
  OP_STORE = 15,      // !
  OP_PLUS_STAR = 16,  // +*
  OP_TWO_STAR = 17,   // 2*
  OP_TWO_SLASH = 18,  // 2/
  OP_INV = 19,        // inv
  OP_PLUS = 20,       // +
  OP_AND = 21,        // and
  OP_XOR = 22,        // xor
  OP_DROP = 23,       // drop
  OP_DUP = 24,        // dup
  OP_POP = 25,        // pop
  OP_OVER = 26,       // over
  OP_A = 27,          // a
  OP_NOP = 28,        // nop
  OP_PUSH = 29,       // push
  OP_B_STORE = 30,    // b!
  OP_A_STORE = 31,    // a!
};

// An instruction word: six 5-bit slots in the low 32 bits of a cell.
typedef uint32_t InstructionWord;
constexpr uint32_t NODE_SLOTS = 6;
// A step repeats a unext loop at most this many times; the loop then goes on
// in the next step from the same word, so its results are the same while the
// rest of the machine keeps running.
constexpr uint32_t NODE_UNEXT_REPEATS_PER_STEP = 4096;

struct NodeState;

typedef int64_t (*NodeCallHook)(void* user, NodeState* node, int64_t target);
typedef void (*NodeOpcodeHook)(void* user, NodeState* node, uint32_t opcode);

// A trace of executed opcodes that the step keeps itself, for a host that
// wants every opcode in order at less cost than an opcode hook: the step
// stores each opcode at count mod NODE_TRACE_ENTRIES and raises count, and
// when count reaches next_event it calls the hooks' trace event with the
// trace (which sets the next event).
constexpr uint32_t NODE_TRACE_ENTRIES = 4096;
struct NodeTrace {
  uint32_t ring[NODE_TRACE_ENTRIES];
  uint64_t count;       // entries ever stored
  uint64_t next_event;  // the count at which the trace event runs
};
typedef void (*NodeTraceEvent)(NodeTrace* trace);

// Passed to node_step with the node. The resume record lets an instruction
// word that had to wait go on at the slot where it stopped.
struct NodeHooks {
  uint64_t instructions;  // opcodes executed
  NodeCallHook call_hook;  // may be null
  void* call_hook_user;
  NodeOpcodeHook opcode_hook;  // may be null
  void* opcode_hook_user;
  NodeTrace* opcode_trace;  // may be null; then opcode_trace_event is not called
  NodeTraceEvent opcode_trace_event;
  uint32_t resume;
  uint32_t resume_word;
  uint32_t resume_slot;
  uint32_t resume_fault_count;
};

struct NodeDataStack {
  int64_t T;
  int64_t S;
  uint32_t index;
  uint32_t depth;  // 0..1024
  uint64_t canary_front[NODE_DATA_CANARY_WORDS];
  int64_t ring[NODE_DATA_RING];
  uint64_t canary_back[NODE_DATA_CANARY_WORDS];
};

struct NodeReturnStack {
  int64_t R;
  uint32_t index;
  uint32_t depth;  // 0..32
  uint64_t canary_front[NODE_RETURN_CANARY_WORDS];
  int64_t ring[NODE_RETURN_RING];
  uint64_t canary_back[NODE_RETURN_CANARY_WORDS];
};

struct NodeState {
  int64_t P;
  uint64_t A;
  uint64_t B;
  NodeDataStack ds;
  NodeReturnStack rs;
  uint64_t ram_canary_front[NODE_RAM_CANARY_WORDS];
  int64_t ram[NODE_RAM_WORDS];
  uint64_t ram_canary_back[NODE_RAM_CANARY_WORDS];
  const uint64_t* rom;  // not owned; null for none
  uint32_t rom_length;
  uint64_t console_out_addr;  // CONSOLE-TX
  uint32_t console_out_length;
  int32_t console_out_overflow;
  uint8_t console_out[NODE_CONSOLE_MAX];
  uint64_t key_addr;        // CONSOLE-RX
  uint64_t key_ready_addr;  // CONSOLE-STATUS
  uint32_t input_length;
  uint32_t input_position;
  uint8_t input[NODE_INPUT_MAX];
  uint64_t fault_vector;
  uint64_t fault_address;  // or, for an error raised, the error code
  uint32_t fault_kind;
  int32_t fault_count;
  int32_t stopped;
  int64_t io_base;  // (PORT); -1 none
  uint32_t port_write_pending;
  int64_t port_write_value;
  uint32_t port_write_port;
  uint32_t port_read_pending;
  int32_t port_read_port;  // 0..7, or 8 for any port
  uint32_t delivered;
  uint64_t delivered_word;
  uint32_t delivered_port;
  uint32_t last_port;  // register 9
  uint32_t ready_in;   // register 10
  uint32_t ready_out;  // register 11
  uint32_t wire;       // register 12, (WIRE)
  int64_t wire_a;      // register 13
  int64_t wire_b;      // register 14
  uint32_t wire_op_pending;
  uint32_t wire_ops_used;
  int64_t wire_do;    // register 15
  uint64_t wire_how;  // register 16
  uint32_t wire_have;  // register 17
  uint32_t wire_have_read;
  uint64_t dstack_depth_addr;
  uint64_t rstack_depth_addr;
  uint64_t error_addr;  // NODE-ERROR
  uint64_t hook_window_base;  // HEAT-OP
  uint64_t* hook_window_counters;
  NodeHooks* hook_window_hooks;
  // RAM below this holds no special address: the memory opcodes load and
  // store it directly. Kept by the setters of the addresses; 0 (a zeroed
  // node) sends every access the long way.
  uint64_t plain_ram_end;
  NodeHooks hooks;  // the node's own, used in the mesh
  uint64_t opcode_counters[NODE_OPCODES];
};

// The memory map the nodes are configured by. Addresses are cell addresses.
struct HostMap {
  uint32_t cell_bits;
  uint32_t ram_words;
  uint32_t data_ring;
  uint32_t return_ring;
  int64_t entry;
  int64_t fault_vector;
  int64_t port;  // (PORT): the I/O block
  int64_t wait_start;
  int64_t wait_end;
  int64_t console_tx;
  int64_t console_rx;
  int64_t console_status;
  int64_t dstack_depth;
  int64_t rstack_depth;
  int64_t node_error;
  int64_t heat_op;  // the hook window
  int64_t me;
  int64_t dp;      // holds the dictionary pointer, a character address
  int64_t latest;  // holds the newest word
  int64_t boot;    // two cells: DP and (LATEST) at sealing
  int64_t fence;
  int64_t next_id;
  int64_t boot_id;
  int64_t word_defined;
  int64_t word_forgotten;
  int64_t hot;
  int64_t context;
  int64_t tokens;
  int64_t dict_w;    // start of the dictionary area
  int64_t dict_end;  // end of the dictionary area
  int64_t runx;
  int64_t exec;
  int64_t acl_callx;
  int64_t acl_busy;
  int64_t block_buffers;
  int64_t img;  // the image record: four cells
  int64_t failed;
  int64_t errline;
};
static_assert(sizeof(HostMap) == 288, "the memory map record is 288 bytes");

// This build's memory map.
constexpr HostMap V4_HOST_MAP = {
    .cell_bits = 64,
    .ram_words = 32768,
    .data_ring = 1022,
    .return_ring = 31,
    .entry = -1,  // the rest of the image record is read from the node
    .fault_vector = -1,
    .port = 29929,
    .wait_start = -1,
    .wait_end = -1,
    .console_tx = 32764,
    .console_rx = 32762,
    .console_status = 32761,
    .dstack_depth = 32753,
    .rstack_depth = 32752,
    .node_error = 32766,
    .heat_op = 29216,
    .me = 30056,
    .dp = 32757,
    .latest = 32756,
    .boot = 31107,
    .fence = 32742,
    .next_id = 31103,
    .boot_id = 31104,
    .word_defined = 30058,
    .word_forgotten = 30057,
    .hot = 31149,
    .context = 32704,
    .tokens = 31105,
    .dict_w = 8192,
    .dict_end = 29216,
    .runx = 29954,
    .exec = 30047,
    .acl_callx = 29956,
    .acl_busy = 29925,
    .block_buffers = 30069,
    .img = 29950,
    .failed = 29593,
    .errline = 29594,
};

// ---- Node state ---------------------------------------------------------
void node_reset(NodeState* node);
void node_power_on(NodeState* node, int64_t io_base);
// 1, or 0 (nothing touched) for a map of another cell, RAM or ring size.
int32_t node_setup_from_map(NodeState* node, NodeHooks* hooks, uint64_t* counters, const HostMap* map);

// Kept only when v and v + 5 are RAM addresses, else none; clears the fault
// state and the stopped flag either way.
void node_set_fault_vector(NodeState* node, uint64_t v);
void node_set_console_out(NodeState* node, uint64_t addr);
void node_set_key(NodeState* node, uint64_t key_addr, uint64_t key_ready_addr);
void node_set_depth_addresses(NodeState* node, uint64_t data_addr, uint64_t return_addr);
void node_set_error_address(NodeState* node, uint64_t addr);
void node_set_hook_window(NodeState* node, uint64_t base, uint64_t* counters, NodeHooks* hooks);
void node_load_rom(NodeState* node, const uint64_t* words, uint32_t count);
// Compacts the unread input, then appends; returns the bytes taken.
uint32_t node_feed_input(NodeState* node, const uint8_t* bytes, uint32_t n);
void node_deliver(NodeState* node, uint32_t port, uint64_t word);
// Cancels a pending port write (or a pending read of one port) and raises the
// code through NODE-ERROR; 1 when it woke the node.
int32_t node_wake_with_error(NodeState* node, uint64_t code);

// Small accessors used by the fabric.
void node_clear_port_write(NodeState* node);
int32_t node_wire_op_is_pending(const NodeState* node);
void node_answer_wire_op(NodeState* node, uint64_t answer);
// Set by the mesh every tick: inline.
inline void node_set_wire_have(NodeState* node, uint32_t bits) { node->wire_have = bits; }
inline void node_set_ready_bits(NodeState* node, uint32_t ready_in, uint32_t ready_out) {
  node->ready_in = ready_in;
  node->ready_out = ready_out;
}

// ---- Memory -------------------------------------------------------------
// Inline: the step asks these for every fetch and memory opcode.
inline int32_t node_readable(const NodeState* n, uint64_t addr) {
  return (addr < NODE_RAM_WORDS || addr - NODE_ROM_BASE < n->rom_length) ? 1 : 0;
}
inline int32_t node_storable(uint64_t addr) { return addr < NODE_RAM_WORDS ? 1 : 0; }
// 1 when addr lies in the node's I/O block.
inline int32_t node_in_io_block(const NodeState* n, uint64_t addr) {
  return (n->io_base >= 0 && addr - static_cast<uint64_t>(n->io_base) < NODE_IO_SIZE) ? 1 : 0;
}
// Whether a load of addr can complete now; for a port that has no word yet it
// leaves the node waiting in a port read of that port and answers 0.
int32_t node_read_can_complete(NodeState* node, uint64_t addr);
int64_t node_load(NodeState* node, uint64_t addr);
void node_store(NodeState* node, uint64_t addr, int64_t value);

// ---- Stacks -------------------------------------------------------------
// Inline: the step pushes and pops for most opcodes.
inline void node_ds_push(NodeState* n, int64_t x) {
  NodeDataStack& s = n->ds;
  s.ring[s.index] = s.S;
  s.S = s.T;
  s.T = x;
  s.index = s.index + 1 == NODE_DATA_RING ? 0 : s.index + 1;
  if (s.depth < NODE_DATA_DEPTH_MAX) s.depth++;
}

inline int64_t node_ds_pop(NodeState* n) {
  NodeDataStack& s = n->ds;
  int64_t r = s.T;
  s.T = s.S;
  s.index = s.index == 0 ? NODE_DATA_RING - 1 : s.index - 1;
  s.S = s.ring[s.index];
  if (s.depth > 0) s.depth--;
  return r;
}

inline void node_rs_push(NodeState* n, int64_t x) {
  NodeReturnStack& s = n->rs;
  s.ring[s.index] = s.R;
  s.R = x;
  s.index = s.index + 1 == NODE_RETURN_RING ? 0 : s.index + 1;
  if (s.depth < NODE_RETURN_DEPTH_MAX) s.depth++;
}

inline int64_t node_rs_pop(NodeState* n) {
  NodeReturnStack& s = n->rs;
  int64_t r = s.R;
  s.index = s.index == 0 ? NODE_RETURN_RING - 1 : s.index - 1;
  s.R = s.ring[s.index];
  if (s.depth > 0) s.depth--;
  return r;
}
void node_ds_reset(NodeState* node);
void node_rs_reset(NodeState* node);
void node_ds_clear(NodeState* node);
void node_rs_clear(NodeState* node);
int64_t node_T(const NodeState* node);
int64_t node_S(const NodeState* node);
int64_t node_R(const NodeState* node);
// The k-th cell from the top (0 is T, 1 is S); the value there whatever the
// depth.
int64_t node_ds_peek(const NodeState* node, uint32_t k);
// The k-th cell from the top of the return stack (0 is R).
int64_t node_rs_peek(const NodeState* node, uint32_t k);

// ---- Faults -------------------------------------------------------------
void node_fault(NodeState* node, uint32_t kind, uint64_t address);

// ---- Host services on node memory ---------------------------------------
int32_t node_read_image_record(const NodeState* node, HostMap* map);
// Whether the node waits at its key prompt with no input left; asked by the
// console every tick, so inline.
inline int32_t node_waiting_for_key(const NodeState* n, const HostMap* map) {
  return (n->input_position == n->input_length && map->wait_start <= n->P && n->P < map->wait_end) ? 1 : 0;
}
void node_seal(NodeState* node, const HostMap* map);
uint64_t node_dict_hash(const NodeState* node, const HostMap* map);
int32_t node_canaries_intact(const NodeState* node);

// FNV-1a 64 over the eight bytes of each word, least significant byte first,
// continuing from hash.
constexpr uint64_t NODE_FNV_OFFSET = 0xcbf29ce484222325ull;
constexpr uint64_t NODE_FNV_PRIME = 0x100000001b3ull;
uint64_t node_fnv_words(uint64_t hash, const uint64_t* words, uint64_t count);

// ---- Instruction set (node_step.cpp) -----------------------------------
uint32_t node_step(NodeState* node, NodeHooks* hooks, uint64_t* counters);
void node_exec_opcode(NodeState* node, NodeHooks* hooks, uint64_t* counters, uint32_t opcode,
                      InstructionWord word, uint32_t slot);
// 1 after raising a stack fault, 0 when the opcode may run.
int32_t node_check_stacks(NodeState* node, uint32_t opcode);
uint32_t node_slot_opcode(InstructionWord word, uint32_t slot);
uint32_t node_slot_address_mask(uint32_t slot);
int64_t node_branch_target(int64_t P, InstructionWord word, uint32_t slot);
// All ones when an opcode is above 31 or the field above 3.
InstructionWord node_pack_word(const uint32_t opcodes[NODE_SLOTS], uint32_t field);
uint32_t node_slot_address(InstructionWord word, uint32_t slot);
uint32_t node_word_field(InstructionWord word);
int32_t node_field_valid(uint32_t field);
