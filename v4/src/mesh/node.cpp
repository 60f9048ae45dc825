// Node state, memory map, stacks and faults of one v4 node.
//
// A load tests, in this order: CONSOLE-STATUS, CONSOLE-RX, the I/O block,
// DSTACK-DEPTH, RSTACK-DEPTH, the hook window, then RAM and ROM. A store tests
// CONSOLE-TX, the I/O block, DSTACK-DEPTH, RSTACK-DEPTH, the hook window, then
// RAM, where a non-zero store into NODE-ERROR raises fault 5 after the cell is
// written. An unmapped register (NODE_NONE) never matches.
//
// node_load of an address nothing answers gives 0 and node_store there does
// nothing: the opcodes test their addresses first and fault, the host's reads
// and writes simply miss.
#include "node.h"

namespace {

constexpr uint64_t RAM_END = NODE_RAM_WORDS;

void fill(uint64_t* p, uint32_t n, uint64_t v) {
  for (uint32_t i = 0; i < n; i++) p[i] = v;
}

// Drops any port or wire transfer in progress. io_base is not touched, so callers set it
// themselves.
void clear_io_state(NodeState* n) {
  n->port_write_pending = 0;
  n->port_write_value = 0;
  n->port_write_port = 0;
  n->port_read_pending = 0;
  n->port_read_port = 0;
  n->delivered = 0;
  n->delivered_word = 0;
  n->delivered_port = 0;
  n->last_port = 0;
  n->ready_in = 0;
  n->ready_out = 0;
  n->wire = 0;
  n->wire_a = 0;
  n->wire_b = 0;
  n->wire_op_pending = 0;
  n->wire_ops_used = 0;
  n->wire_do = 0;
  n->wire_how = 0;
  n->wire_have = 0;
  n->wire_have_read = 0;
}

// The register offset of addr inside a block of size cells at base, or size
// when addr is outside it (also when the base is negative: no block).
uint64_t block_offset(uint64_t addr, int64_t base, uint64_t size) {
  // One unsigned comparison covers both ends: an address below the base wraps to a huge offset.
  // With base 29929, address 29937 gives 8, while 29928 wraps and gives size.
  if (base < 0) return size;
  uint64_t off = addr - static_cast<uint64_t>(base);
  return off < size ? off : size;
}

// Recomputes where the plain RAM ends (NodeState::plain_ram_end): the lowest
// special address of either path that lies in RAM.
void note_plain_ram(NodeState* n) {
  uint64_t end = RAM_END;
  auto below = [&](uint64_t addr) {
    if (addr < end) end = addr;
  };
  // Unmapped registers hold NODE_NONE, which is above RAM_END and so never lowers the limit. With
  // V4_HOST_MAP fully applied the lowest special address is the hook window, so plain RAM ends at
  // 29216.
  below(n->console_out_addr);
  below(n->key_addr);
  below(n->key_ready_addr);
  if (n->io_base >= 0) below(static_cast<uint64_t>(n->io_base));
  below(n->dstack_depth_addr);
  below(n->rstack_depth_addr);
  below(n->error_addr);
  if (static_cast<int64_t>(n->hook_window_base) >= 0) below(n->hook_window_base);
  n->plain_ram_end = end;
}

// Reads the RAM cell itself, bypassing the registers that shadow it, so it has no side effects.
// Map addresses are signed, and a negative one reads as 0.
int64_t ram_at(const NodeState* n, int64_t addr) {
  return (addr >= 0 && static_cast<uint64_t>(addr) < RAM_END) ? n->ram[addr] : 0;
}

void ram_put(NodeState* n, int64_t addr, int64_t v) {
  if (addr >= 0 && static_cast<uint64_t>(addr) < RAM_END) n->ram[addr] = v;
}

// Loading can change state: a port read consumes the delivered word, and reading WIRE-HAVE leaves
// a mark in wire_have_read.
int64_t io_load(NodeState* n, uint32_t reg) {
  switch (reg) {
    case NODE_IO_LAST_PORT: return n->last_port;
    case NODE_IO_READY_IN: return n->ready_in;
    case NODE_IO_READY_OUT: return n->ready_out;
    case NODE_IO_WIRE: return n->wire;
    case NODE_IO_WIRE_A: return n->wire_a;
    case NODE_IO_WIRE_B: return n->wire_b;
    case NODE_IO_WIRE_DO: return n->wire_do;
    case NODE_IO_WIRE_HOW: return static_cast<int64_t>(n->wire_how);
    case NODE_IO_WIRE_HAVE: n->wire_have_read = 1; return n->wire_have;
    default: break;
  }
  // Ports 0..7 and the multiport.
  if (!n->delivered) return 0;
  // Only a multiport read records the port, since a read of a named port already knows where its
  // word came from.
  if (reg == NODE_IO_MULTIPORT) n->last_port = n->delivered_port;
  n->delivered = 0;
  return static_cast<int64_t>(n->delivered_word);
}

void io_store(NodeState* n, uint32_t reg, uint64_t addr, int64_t v) {
  // A port store only records the word as pending; node_clear_port_write or node_wake_with_error
  // ends that state. There is room for one word, so a second store would replace the first.
  if (reg < NODE_PORTS) {
    n->port_write_pending = 1;
    n->port_write_value = v;
    n->port_write_port = reg;
    return;
  }
  switch (reg) {
    case NODE_IO_WIRE: n->wire = (v >= 0 && v < NODE_PORTS) ? static_cast<uint32_t>(v) : NODE_NO_PORT; return;
    case NODE_IO_WIRE_A: n->wire_a = v; return;
    case NODE_IO_WIRE_B: n->wire_b = v; return;
    // Storing here requests the wire operation, so WIRE-A and WIRE-B have to be stored first. The
    // request stays pending until node_answer_wire_op puts the result in WIRE-HOW.
    case NODE_IO_WIRE_DO:
      n->wire_do = v;
      n->wire_op_pending = 1;
      n->wire_ops_used = 1;
      return;
    // Reaches here for the multiport, LAST-PORT, both ready registers, WIRE-HOW and WIRE-HAVE.
    default: node_fault(n, FAULT_ADDRESS, addr); return;  // a read-only register
  }
}

}  // namespace

// ---- Node state ---------------------------------------------------------

void node_reset(NodeState* n) {
  n->P = 0;
  n->A = 0;
  n->B = 0;
  for (uint32_t i = 0; i < NODE_RAM_WORDS; i++) n->ram[i] = 0;
  fill(n->ram_canary_front, NODE_RAM_CANARY_WORDS, NODE_CANARY_FRONT);
  fill(n->ram_canary_back, NODE_RAM_CANARY_WORDS, NODE_CANARY_BACK);
  node_ds_reset(n);
  node_rs_reset(n);
  n->rom = nullptr;
  n->rom_length = 0;
  node_set_console_out(n, NODE_NONE);
  node_set_key(n, NODE_NONE, NODE_NONE);
  // NODE_NONE leaves the node without handlers, and the call also clears the fault record and the
  // stopped flag.
  node_set_fault_vector(n, NODE_NONE);
  node_set_depth_addresses(n, NODE_NONE, NODE_NONE);
  node_set_hook_window(n, NODE_NONE, nullptr, nullptr);
  node_set_error_address(n, NODE_NONE);
  n->io_base = -1;
  clear_io_state(n);
  // Needed again at the end: io_base is assigned directly, and the setters above computed the
  // limit while its former value was still in place.
  note_plain_ram(n);
}

void node_power_on(NodeState* n, int64_t io_base) {
  node_reset(n);
  n->io_base = io_base;
  clear_io_state(n);
  note_plain_ram(n);
  // The node starts by executing whatever arrives on any port.
  n->P = static_cast<int64_t>(static_cast<uint64_t>(io_base) + NODE_IO_MULTIPORT);
}

int32_t node_setup_from_map(NodeState* n, NodeHooks* hooks, uint64_t* counters, const HostMap* map) {
  // The map is tested before anything is written, so a mismatch leaves node, hooks and counters as
  // they were.
  if (map->cell_bits != 64 || map->ram_words != NODE_RAM_WORDS || map->data_ring != NODE_DATA_RING ||
      map->return_ring != NODE_RETURN_RING)
    return 0;
  // Power-on has to come first, because its reset unmaps every register that the calls below map.
  node_power_on(n, map->port);
  *hooks = NodeHooks{};
  for (uint32_t i = 0; i < NODE_OPCODES; i++) counters[i] = 0;
  node_set_console_out(n, static_cast<uint64_t>(map->console_tx));
  node_set_key(n, static_cast<uint64_t>(map->console_rx), static_cast<uint64_t>(map->console_status));
  node_set_depth_addresses(n, static_cast<uint64_t>(map->dstack_depth), static_cast<uint64_t>(map->rstack_depth));
  node_set_error_address(n, static_cast<uint64_t>(map->node_error));
  node_set_hook_window(n, static_cast<uint64_t>(map->heat_op), counters, hooks);
  // A map whose image record has not been read holds -1 here, which becomes NODE_NONE; until a
  // vector is set, a fault then stops the node.
  node_set_fault_vector(n, static_cast<uint64_t>(map->fault_vector));
  return 1;
}

// Testing v before v + 5 matters: NODE_NONE + 5 wraps to 4 and would pass alone. The highest
// vector accepted is 32762.
void node_set_fault_vector(NodeState* n, uint64_t v) {
  // The six handlers at v..v+5 must all be RAM cells.
  n->fault_vector = (v < RAM_END && v + 5 < RAM_END) ? v : NODE_NONE;
  n->fault_address = 0;
  n->fault_kind = 0;
  n->fault_count = 0;
  n->stopped = 0;
}

// Also discards the output collected so far and its overflow count, so read the output before
// remapping.
void node_set_console_out(NodeState* n, uint64_t addr) {
  n->console_out_addr = addr;
  n->console_out_length = 0;
  n->console_out_overflow = 0;
  note_plain_ram(n);
}

// Any unread input is lost here, so feed input after the addresses are set.
void node_set_key(NodeState* n, uint64_t key_addr, uint64_t key_ready_addr) {
  n->key_addr = key_addr;
  n->key_ready_addr = key_ready_addr;
  n->input_length = 0;
  n->input_position = 0;
  note_plain_ram(n);
}

void node_set_depth_addresses(NodeState* n, uint64_t data_addr, uint64_t return_addr) {
  n->dstack_depth_addr = data_addr;
  n->rstack_depth_addr = return_addr;
  note_plain_ram(n);
}

void node_set_error_address(NodeState* n, uint64_t addr) {
  n->error_addr = addr;
  note_plain_ram(n);
}

void node_set_hook_window(NodeState* n, uint64_t base, uint64_t* counters, NodeHooks* hooks) {
  // Without both counters and hooks the window stays unmapped; node_load relies on this when it
  // follows the two pointers without testing them.
  n->hook_window_base = (counters && hooks) ? base : NODE_NONE;
  n->hook_window_counters = counters;
  n->hook_window_hooks = hooks;
  note_plain_ram(n);
}

void node_load_rom(NodeState* n, const uint64_t* words, uint32_t count) {
  // The words are not copied, so they must outlive their use by the node. A null pointer or a
  // count above NODE_ROM_MAX removes the ROM instead of loading part of it.
  if (words && count <= NODE_ROM_MAX) {
    n->rom = words;
    n->rom_length = count;
  } else {
    n->rom = nullptr;
    n->rom_length = 0;
  }
}

uint32_t node_feed_input(NodeState* n, const uint8_t* bytes, uint32_t count) {
  uint32_t unread = n->input_length - n->input_position;
  // Moving forward through the buffer is correct for overlapping ranges, since each byte moves to
  // the same or a lower index. With 4000 bytes unread and 200 offered, 96 are taken and the caller
  // keeps the rest.
  for (uint32_t i = 0; i < unread; i++) n->input[i] = n->input[n->input_position + i];
  n->input_position = 0;
  n->input_length = unread;
  uint32_t taken = 0;
  while (taken < count && n->input_length < NODE_INPUT_MAX) n->input[n->input_length++] = bytes[taken++];
  return taken;
}

void node_deliver(NodeState* n, uint32_t port, uint64_t word) {
  // The word stays here until io_load takes it. Clearing port_read_pending ends the wait that
  // node_read_can_complete began.
  n->delivered = 1;
  n->delivered_word = word;
  n->delivered_port = port;
  n->port_read_pending = 0;
}

int32_t node_wake_with_error(NodeState* n, uint64_t code) {
  // A zero code is refused because storing 0 into NODE-ERROR raises nothing, and a node without a
  // fault vector would be stopped by the fault, not woken.
  if (code == 0 || n->error_addr == NODE_NONE || n->fault_vector == NODE_NONE || n->stopped) return 0;
  if (n->port_write_pending) {
    n->port_write_pending = 0;
  } else if (n->port_read_pending && n->port_read_port != static_cast<int32_t>(NODE_IO_MULTIPORT) &&
             !n->delivered) {
    n->port_read_pending = 0;
  } else {
    return 0;
  }
  // Storing through node_store both leaves the code in the cell for the handler and raises the
  // fault that sends P to the handler.
  node_store(n, n->error_addr, static_cast<int64_t>(code));
  return 1;
}

void node_clear_port_write(NodeState* n) { n->port_write_pending = 0; }
int32_t node_wire_op_is_pending(const NodeState* n) { return n->wire_op_pending ? 1 : 0; }

void node_answer_wire_op(NodeState* n, uint64_t answer) {
  n->wire_how = answer;
  n->wire_op_pending = 0;
}


// ---- Memory -------------------------------------------------------------

int32_t node_read_can_complete(NodeState* n, uint64_t addr) {
  uint64_t reg = block_offset(addr, n->io_base, NODE_IO_SIZE);
  if (reg > NODE_IO_MULTIPORT) return 1;  // not a port: every other register completes at once
  // The multiport accepts a word from any port, a named port only its own. Ask this before
  // node_load, which returns 0 for a port without a word and cannot tell that from a delivered 0.
  if (n->delivered && (reg == NODE_IO_MULTIPORT || reg == n->delivered_port)) return 1;
  n->port_read_pending = 1;
  n->port_read_port = static_cast<int32_t>(reg);
  return 0;
}

int64_t node_load(NodeState* n, uint64_t addr) {
  // Unmapped registers hold NODE_NONE themselves, so without this test an address of all ones
  // would match them.
  if (addr != NODE_NONE) {
    if (addr == n->key_ready_addr) return n->input_position < n->input_length ? -1 : 0;
    if (addr == n->key_addr) {
      // Input bytes are 0..255, so -1 is distinct from every one of them.
      if (n->input_position >= n->input_length) return -1;
      int64_t b = n->input[n->input_position++];
      // Rewinding an emptied buffer makes its whole capacity available again; node_waiting_for_key
      // still sees equal positions.
      if (n->input_position == n->input_length) n->input_position = n->input_length = 0;
      return b;
    }
    uint64_t reg = block_offset(addr, n->io_base, NODE_IO_SIZE);
    if (reg < NODE_IO_SIZE) return io_load(n, static_cast<uint32_t>(reg));
    if (addr == n->dstack_depth_addr) return n->ds.depth;
    if (addr == n->rstack_depth_addr) return n->rs.depth;
    // An unmapped base turns into -1 in the cast, which block_offset treats as no block. With the
    // base at 29216, cells 29216..29247 are the opcode counters and 29248 is the instruction
    // count.
    uint64_t hw = block_offset(addr, static_cast<int64_t>(n->hook_window_base), NODE_HOOK_WINDOW_SIZE);
    if (hw < NODE_OPCODES) return static_cast<int64_t>(n->hook_window_counters[hw]);
    if (hw == NODE_OPCODES) return static_cast<int64_t>(n->hook_window_hooks->instructions);
  }
  if (addr < RAM_END) return n->ram[addr];
  // RAM addresses have returned already, so the subtraction cannot wrap. Without a ROM the length
  // is 0 and nothing matches.
  if (addr - NODE_ROM_BASE < n->rom_length) return static_cast<int64_t>(n->rom[addr - NODE_ROM_BASE]);
  return 0;
}

void node_store(NodeState* n, uint64_t addr, int64_t v) {
  if (addr == NODE_NONE) return;
  if (addr == n->console_out_addr) {
    // Once the buffer is full, further bytes are dropped but counted, so the host can tell that
    // output was lost.
    if (n->console_out_length < NODE_CONSOLE_MAX)
      n->console_out[n->console_out_length++] = static_cast<uint8_t>(v);
    else
      n->console_out_overflow++;
    return;
  }
  uint64_t reg = block_offset(addr, n->io_base, NODE_IO_SIZE);
  if (reg < NODE_IO_SIZE) {
    io_store(n, static_cast<uint32_t>(reg), addr, v);
    return;
  }
  // The stored value is ignored: any store to a depth register empties that stack.
  if (addr == n->dstack_depth_addr) {
    node_ds_clear(n);
    return;
  }
  if (addr == n->rstack_depth_addr) {
    node_rs_clear(n);
    return;
  }
  // The counters are read-only to the node; a store is swallowed here so that it does not reach
  // the RAM cell beneath.
  if (block_offset(addr, static_cast<int64_t>(n->hook_window_base), NODE_HOOK_WINDOW_SIZE) <
      NODE_HOOK_WINDOW_SIZE)
    return;
  if (addr >= RAM_END) return;
  n->ram[addr] = v;
  // The cell is written first so that the handler finds the code there. Storing 0 resets the cell
  // without a fault.
  if (addr == n->error_addr && v != 0) node_fault(n, FAULT_ERROR_RAISED, static_cast<uint64_t>(v));
}

// ---- Stacks -------------------------------------------------------------

void node_ds_reset(NodeState* n) {
  NodeDataStack& s = n->ds;
  s.T = s.S = 0;
  s.index = s.depth = 0;
  for (uint32_t i = 0; i < NODE_DATA_RING; i++) s.ring[i] = 0;
  fill(s.canary_front, NODE_DATA_CANARY_WORDS, NODE_CANARY_FRONT);
  fill(s.canary_back, NODE_DATA_CANARY_WORDS, NODE_CANARY_BACK);
}

void node_rs_reset(NodeState* n) {
  NodeReturnStack& s = n->rs;
  s.R = 0;
  s.index = s.depth = 0;
  for (uint32_t i = 0; i < NODE_RETURN_RING; i++) s.ring[i] = 0;
  fill(s.canary_front, NODE_RETURN_CANARY_WORDS, NODE_CANARY_FRONT);
  fill(s.canary_back, NODE_RETURN_CANARY_WORDS, NODE_CANARY_BACK);
}

// Only the depth changes. T, S and the ring keep their values, so node_ds_peek still shows what
// was there before.
void node_ds_clear(NodeState* n) { n->ds.depth = 0; }
void node_rs_clear(NodeState* n) { n->rs.depth = 0; }
int64_t node_T(const NodeState* n) { return n->ds.T; }
int64_t node_S(const NodeState* n) { return n->ds.S; }
int64_t node_R(const NodeState* n) { return n->rs.R; }

int64_t node_ds_peek(const NodeState* n, uint32_t k) {
  if (k == 0) return n->ds.T;
  if (k == 1) return n->ds.S;
  // Cell k (k >= 2) was pushed into the ring k - 1 places below the index.
  uint32_t back = (k - 1) % NODE_DATA_RING;
  // Adding the ring size keeps the unsigned subtraction from wrapping. With index 0 and k = 2,
  // back is 1 and the cell is ring[1021].
  return n->ds.ring[(n->ds.index + NODE_DATA_RING - back) % NODE_DATA_RING];
}

int64_t node_rs_peek(const NodeState* n, uint32_t k) {
  if (k == 0) return n->rs.R;
  // Only R lies outside this ring, so cell 1 is already one place below the index, where the data
  // stack has its cell 2.
  uint32_t back = k % NODE_RETURN_RING;
  return n->rs.ring[(n->rs.index + NODE_RETURN_RING - back) % NODE_RETURN_RING];
}

// ---- Faults -------------------------------------------------------------

void node_fault(NodeState* n, uint32_t kind, uint64_t address) {
  n->fault_kind = kind;
  n->fault_address = address;
  n->fault_count++;
  node_rs_clear(n);
  if (kind != FAULT_ERROR_RAISED) node_ds_clear(n);  // a raised error keeps the word's data
  // The kind selects the handler: with the vector at 100, a raised error (5) continues at 105.
  // Without a vector the node stops until node_set_fault_vector clears the flag.
  if (n->fault_vector == NODE_NONE)
    n->stopped = 1;
  else
    n->P = static_cast<int64_t>(n->fault_vector + kind);
}

// ---- Host services on node memory ---------------------------------------

int32_t node_read_image_record(const NodeState* n, HostMap* map) {
  int64_t img = map->img;
  if (img < 0 || img + 3 >= static_cast<int64_t>(RAM_END)) return 0;
  int64_t entry = n->ram[img];
  int64_t vector = n->ram[img + 1];
  int64_t wait_start = n->ram[img + 2];
  int64_t wait_end = n->ram[img + 3];
  const int64_t last = static_cast<int64_t>(RAM_END) - 1;
  // Zero is refused, so RAM that was only reset does not pass as an image record.
  if (entry < 1 || entry > last || vector < 1 || vector > last) return 0;
  // The wait range excludes its end, matching the test in node_waiting_for_key, and must hold at
  // least one address.
  if (!(0 < wait_start && wait_start < wait_end && wait_end <= last)) return 0;
  // The map changes only after every check has passed. The node itself does not use the new vector
  // until node_set_fault_vector is called with it.
  map->entry = entry;
  map->fault_vector = vector;
  map->wait_start = wait_start;
  map->wait_end = wait_end;
  return 1;
}


namespace {

// (x + 3) / 4 with C's truncation, computed without overflow at the top.
int64_t cells_of_chars(int64_t x) { return x > INT64_MAX - 3 ? INT64_MAX / 4 + 1 : (x + 3) / 4; }

}  // namespace

void node_seal(NodeState* n, const HostMap* map) {
  // DP counts characters, four to a cell, so the fence is rounded up to a whole cell: DP 32768
  // gives 8192 and 32769 gives 8193.
  int64_t dp = ram_at(n, map->dp);
  ram_put(n, map->boot, dp);
  ram_put(n, map->boot + 1, ram_at(n, map->latest));
  ram_put(n, map->fence, cells_of_chars(dp));
  ram_put(n, map->boot_id, ram_at(n, map->next_id));
}

uint64_t node_fnv_words(uint64_t hash, const uint64_t* words, uint64_t count) {
  for (uint64_t i = 0; i < count; i++) {
    uint64_t w = words[i];
    // Taking the bytes by shifting makes the hash independent of the host's byte order. A count of
    // 0 returns the hash unchanged, so calls can be chained.
    for (int b = 0; b < 8; b++) {
      hash ^= (w >> (8 * b)) & 0xFF;
      hash *= NODE_FNV_PRIME;
    }
  }
  return hash;
}

uint64_t node_dict_hash(const NodeState* n, const HostMap* map) {
  int64_t cells = cells_of_chars(ram_at(n, map->dp));
  // The node can store any value in DP, so the count is clamped to RAM before it is used as a
  // length.
  if (cells < 0) cells = 0;
  if (cells > static_cast<int64_t>(RAM_END)) cells = RAM_END;
  uint64_t h = node_fnv_words(NODE_FNV_OFFSET, reinterpret_cast<const uint64_t*>(n->ram), static_cast<uint64_t>(cells));
  // The newest word is hashed as well, so dictionaries with equal cells but a different (LATEST)
  // get different input to the hash.
  uint64_t latest = static_cast<uint64_t>(ram_at(n, map->latest));
  return node_fnv_words(h, &latest, 1);
}

int32_t node_canaries_intact(const NodeState* n) {
  // The guard words surround RAM and both rings and are written only by the resets. A changed one
  // means that something wrote past the end of the array beside it.
  auto all = [](const uint64_t* p, uint32_t count, uint64_t v) {
    for (uint32_t i = 0; i < count; i++)
      if (p[i] != v) return false;
    return true;
  };
  return all(n->ram_canary_front, NODE_RAM_CANARY_WORDS, NODE_CANARY_FRONT) &&
                 all(n->ram_canary_back, NODE_RAM_CANARY_WORDS, NODE_CANARY_BACK) &&
                 all(n->ds.canary_front, NODE_DATA_CANARY_WORDS, NODE_CANARY_FRONT) &&
                 all(n->ds.canary_back, NODE_DATA_CANARY_WORDS, NODE_CANARY_BACK) &&
                 all(n->rs.canary_front, NODE_RETURN_CANARY_WORDS, NODE_CANARY_FRONT) &&
                 all(n->rs.canary_back, NODE_RETURN_CANARY_WORDS, NODE_CANARY_BACK)
             ? 1
             : 0;
}
