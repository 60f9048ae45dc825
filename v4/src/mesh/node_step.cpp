// The node's instruction set: six 5-bit opcodes to an instruction word, and
// node_step, which executes at most one instruction word of one node.
//
// Slot n holds its opcode in bits 27 - 5n .. 31 - 5n; a branch in slot n takes
// the low 27 - 5n bits as its address and replaces the same bits of P. Bits 0
// and 1 are a field for the packer that the step ignores.
//
// The step is the mesh's hot path: no allocation, no logging, O(1) checks per
// opcode. A step that must wait (a port read, a port write, a wire operation)
// saves where it stopped in the hooks' resume record and goes on from there
// the next time it runs.
#include "node.h"

namespace {

constexpr uint64_t RAM_END = NODE_RAM_WORDS;

// Stack needs per opcode: data needed, data pushed, return needed, return pushed.
struct StackNeeds {
  uint8_t data_in;
  uint8_t data_push;
  uint8_t return_in;
  uint8_t return_push;
};

constexpr StackNeeds NEEDS[NODE_OPCODES] = {
    {0, 0, 1, 0},  // ;
    {0, 0, 1, 0},  // ex
    {0, 0, 0, 0},  // jump
    {0, 0, 0, 1},  // call
    {0, 0, 1, 0},  // unext
    {0, 0, 1, 0},  // next
    {1, 0, 0, 0},  // if
    {1, 0, 0, 0},  // -if
    {0, 1, 0, 0},  // @p
    {0, 1, 0, 0},  // @+
    {0, 1, 0, 0},  // @b
    {0, 1, 0, 0},  // @
    {1, 0, 0, 0},  // !p
    {1, 0, 0, 0},  // !+
    {1, 0, 0, 0},  // !b
    {1, 0, 0, 0},  // !
    {2, 0, 0, 0},  // +*
    {1, 0, 0, 0},  // 2*
    {1, 0, 0, 0},  // 2/
    {1, 0, 0, 0},  // inv
    {2, 0, 0, 0},  // +
    {2, 0, 0, 0},  // and
    {2, 0, 0, 0},  // xor
    {1, 0, 0, 0},  // drop
    {1, 1, 0, 0},  // dup
    {0, 1, 1, 0},  // pop
    {2, 1, 0, 0},  // over
    {0, 1, 0, 0},  // a
    {0, 0, 0, 0},  // nop
    {1, 0, 0, 1},  // push
    {1, 0, 0, 0},  // b!
    {1, 0, 0, 0},  // a!
};

// The control opcodes end their instruction word whether or not they branch.
constexpr uint32_t ENDS_WORD = (1u << OP_RETURN) | (1u << OP_EX) | (1u << OP_JUMP) | (1u << OP_CALL) |
                               (1u << OP_NEXT) | (1u << OP_IF) | (1u << OP_MINUS_IF);

// The opcodes that can fault or leave the node waiting once their stack check
// has passed: the eight memory opcodes, and call, whose hook may raise an
// error. Only after these (or after any opcode while an opcode hook, which is
// handed the node, is installed) does the step look at the node's wait and
// fault state; the others only move registers and stacks.
constexpr uint32_t MAY_STOP = (0xFFu << OP_FETCH_P) | (1u << OP_CALL);

int64_t wrap_add(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}

void count(NodeState* n, NodeHooks* hooks, uint64_t* counters, uint32_t op) {
  counters[op]++;
  hooks->instructions++;
  if (NodeTrace* t = hooks->opcode_trace) {
    uint64_t c = t->count;
    t->ring[c % NODE_TRACE_ENTRIES] = op;
    t->count = ++c;
    if (c >= t->next_event && hooks->opcode_trace_event) hooks->opcode_trace_event(t);
  }
  if (hooks->opcode_hook) hooks->opcode_hook(hooks->opcode_hook_user, n, op);
}

// A load opcode (8 to 11) from addr: true when it pushed, false when it
// faulted or must wait. Plain RAM needs none of node_load's tests.
bool load_op(NodeState* n, uint64_t addr) {
  if (addr < n->plain_ram_end) {
    node_ds_push(n, n->ram[addr]);
    return true;
  }
  if (!node_readable(n, addr)) {
    node_fault(n, FAULT_ADDRESS, addr);
    return false;
  }
  if (!node_read_can_complete(n, addr)) return false;
  node_ds_push(n, node_load(n, addr));
  return true;
}

// A store opcode (12 to 15) to addr, plain RAM directly as for the loads:
// true when the opcode counts, that is when it stored without a fault or its
// store raised an error (fault 5).
bool store_op(NodeState* n, uint64_t addr, bool* faulted) {
  *faulted = false;
  if (addr < n->plain_ram_end) {
    n->ram[addr] = node_ds_pop(n);
    return true;
  }
  if (!node_storable(addr)) {
    node_fault(n, FAULT_ADDRESS, addr);
    *faulted = true;
    return false;
  }
  int32_t faults = n->fault_count;
  node_store(n, addr, node_ds_pop(n));
  if (n->fault_count == faults) return true;
  *faulted = true;
  return n->fault_kind == FAULT_ERROR_RAISED;
}

void set_resume(NodeHooks* hooks, const NodeState* n, InstructionWord word, uint32_t slot) {
  hooks->resume = 1;
  hooks->resume_word = word;
  hooks->resume_slot = slot;
  hooks->resume_fault_count = static_cast<uint32_t>(n->fault_count);
}

// The stack check of one opcode (see node_check_stacks): true after raising
// a fault.
[[gnu::always_inline]] inline bool check_stacks(NodeState* n, uint32_t op) {
  // Two data cells and one return cell deep, and short of both tops: no
  // opcode can fault, which is the usual case.
  if (n->ds.depth - 2u < NODE_DATA_DEPTH_MAX - 2u && n->rs.depth - 1u < NODE_RETURN_DEPTH_MAX - 1u) return false;
  const StackNeeds& need = NEEDS[op & 31];
  if (n->ds.depth < need.data_in) {
    node_fault(n, FAULT_DATA_UNDERFLOW, 0);
    return true;
  }
  if (n->rs.depth < need.return_in) {
    node_fault(n, FAULT_RETURN_UNDERFLOW, 0);
    return true;
  }
  if (need.data_push && n->ds.depth >= NODE_DATA_DEPTH_MAX) {
    node_fault(n, FAULT_DATA_OVERFLOW, 0);
    return true;
  }
  if (need.return_push && n->rs.depth >= NODE_RETURN_DEPTH_MAX) {
    node_fault(n, FAULT_RETURN_OVERFLOW, 0);
    return true;
  }
  return false;
}

// One opcode of the word in its slot, its stack check passed. Forced inline
// with the check: the step's loop is the mesh's hot path.
// Plain: the step began with no opcode trace and no opcode hook, so counting
// is two increments; call, whose hook may install either, counts the long way.
template <bool Plain>
[[gnu::always_inline]] inline void run_opcode(NodeState* n, NodeHooks* hooks, uint64_t* counters, uint32_t op,
                                             InstructionWord word, uint32_t slot) {
  NodeDataStack& ds = n->ds;
  NodeReturnStack& rs = n->rs;
  bool faulted = false;
  switch (op) {
    case OP_RETURN: n->P = node_rs_pop(n); break;
    case OP_EX: {
      int64_t t = n->P;
      n->P = rs.R;
      rs.R = t;
      break;
    }
    case OP_JUMP: n->P = node_branch_target(n->P, word, slot); break;
    case OP_CALL: {
      int64_t target = node_branch_target(n->P, word, slot);
      node_rs_push(n, n->P);
      if (hooks->call_hook) target = hooks->call_hook(hooks->call_hook_user, n, target);
      n->P = target;
      break;
    }
    case OP_UNEXT:
      if (rs.R != 0)
        rs.R = wrap_add(rs.R, -1);
      else
        node_rs_pop(n);
      break;
    case OP_NEXT:
      if (rs.R != 0) {
        rs.R = wrap_add(rs.R, -1);
        n->P = node_branch_target(n->P, word, slot);
      } else {
        node_rs_pop(n);
      }
      break;
    case OP_IF:
      if (ds.T == 0) n->P = node_branch_target(n->P, word, slot);
      break;
    case OP_MINUS_IF:
      if (ds.T >= 0) n->P = node_branch_target(n->P, word, slot);
      break;
    case OP_FETCH_P: {
      uint64_t p = static_cast<uint64_t>(n->P);
      if (!node_readable(n, p)) {
        node_fault(n, FAULT_ADDRESS, p);
        return;
      }
      if (node_in_io_block(n, p)) {
        // Port-executed code takes its literals from the port; P stays.
        if (!node_read_can_complete(n, p)) return;
        node_ds_push(n, node_load(n, p));
      } else {
        node_ds_push(n, p < RAM_END ? n->ram[p] : static_cast<int64_t>(n->rom[p - NODE_ROM_BASE]));
        n->P = wrap_add(n->P, 1);
      }
      break;
    }
    case OP_FETCH_PLUS:
      if (!load_op(n, n->A)) return;
      n->A++;
      break;
    case OP_FETCH_B:
      if (!load_op(n, n->B)) return;
      break;
    case OP_FETCH:
      if (!load_op(n, n->A)) return;
      break;
    case OP_STORE_P:
      if (!store_op(n, static_cast<uint64_t>(n->P), &faulted)) return;
      if (!faulted) n->P = wrap_add(n->P, 1);  // an error raised has sent P to its handler
      break;
    case OP_STORE_PLUS: {
      uint64_t a = n->A;
      if (!store_op(n, a, &faulted)) return;
      n->A = a + 1;
      break;
    }
    case OP_STORE_B:
      if (!store_op(n, n->B, &faulted)) return;
      break;
    case OP_STORE:
      if (!store_op(n, n->A, &faulted)) return;
      break;
    case OP_PLUS_STAR: {
      int64_t sum = (n->A & 1) ? wrap_add(ds.T, ds.S) : ds.T;
      n->A = (static_cast<uint64_t>(sum & 1) << 63) | (n->A >> 1);
      ds.T = sum >> 1;
      break;
    }
    case OP_TWO_STAR: ds.T = static_cast<int64_t>(static_cast<uint64_t>(ds.T) << 1); break;
    case OP_TWO_SLASH: ds.T >>= 1; break;
    case OP_INV: ds.T = ~ds.T; break;
    case OP_PLUS: {
      int64_t x = node_ds_pop(n);
      ds.T = wrap_add(ds.T, x);
      break;
    }
    case OP_AND: {
      int64_t x = node_ds_pop(n);
      ds.T &= x;
      break;
    }
    case OP_XOR: {
      int64_t x = node_ds_pop(n);
      ds.T ^= x;
      break;
    }
    case OP_DROP: node_ds_pop(n); break;
    case OP_DUP: node_ds_push(n, ds.T); break;
    case OP_POP: node_ds_push(n, node_rs_pop(n)); break;
    case OP_OVER: node_ds_push(n, ds.S); break;
    case OP_A: node_ds_push(n, static_cast<int64_t>(n->A)); break;
    case OP_NOP: break;
    case OP_PUSH: node_rs_push(n, node_ds_pop(n)); break;
    case OP_B_STORE: n->B = static_cast<uint64_t>(node_ds_pop(n)); break;
    case OP_A_STORE: n->A = static_cast<uint64_t>(node_ds_pop(n)); break;
    default: break;
  }
  if (Plain && op != OP_CALL) {
    counters[op]++;
    hooks->instructions++;
  } else {
    count(n, hooks, counters, op);
  }
}

// One opcode with its stack check (see node_exec_opcode).
[[gnu::always_inline]] inline void exec_opcode(NodeState* n, NodeHooks* hooks, uint64_t* counters, uint32_t op,
                                              InstructionWord word, uint32_t slot) {
  if (op > 31 || check_stacks(n, op)) return;
  run_opcode<false>(n, hooks, counters, op, word, slot);
}

}  // namespace

uint32_t node_slot_opcode(InstructionWord word, uint32_t slot) {
  return slot < NODE_SLOTS ? (word >> (27 - 5 * slot)) & 31 : 0;
}

uint32_t node_slot_address_mask(uint32_t slot) { return slot < NODE_SLOTS ? (1u << (27 - 5 * slot)) - 1 : 0; }

int64_t node_branch_target(int64_t P, InstructionWord word, uint32_t slot) {
  uint64_t mask = node_slot_address_mask(slot);
  return static_cast<int64_t>((static_cast<uint64_t>(P) & ~mask) | (word & mask));
}

InstructionWord node_pack_word(const uint32_t opcodes[NODE_SLOTS], uint32_t field) {
  if (field > 3) return ~0u;
  InstructionWord w = field;
  for (uint32_t s = 0; s < NODE_SLOTS; s++) {
    if (opcodes[s] > 31) return ~0u;
    w |= opcodes[s] << (27 - 5 * s);
  }
  return w;
}

uint32_t node_slot_address(InstructionWord word, uint32_t slot) { return word & node_slot_address_mask(slot); }
uint32_t node_word_field(InstructionWord word) { return word & 3; }
int32_t node_field_valid(uint32_t field) { return field < 4 ? 1 : 0; }

int32_t node_check_stacks(NodeState* n, uint32_t op) { return check_stacks(n, op) ? 1 : 0; }

void node_exec_opcode(NodeState* n, NodeHooks* hooks, uint64_t* counters, uint32_t op, InstructionWord word,
                      uint32_t slot) {
  exec_opcode(n, hooks, counters, op, word, slot);
}

namespace {

// A word that starts "2/ unext", "2* unext" or "+* unext": a shift or
// multiply loop, the node system's commonest.
constexpr uint32_t LOOP_OPS = (1u << OP_TWO_SLASH) | (1u << OP_TWO_STAR) | (1u << OP_PLUS_STAR);
bool shift_loop(InstructionWord word) {
  return ((LOOP_OPS >> ((word >> 27) & 31)) & 1) && ((word >> 22) & 31) == OP_UNEXT;
}

// The passes of a shift loop's first two slots that one step makes, all at
// once, as the opcode-by-opcode loop would make them: the first opcode and
// unext each pass, until unext finds R at 0 (and pops it) or the step's
// repeats run out (the word resumes at slot 0). Taken only where no stack
// check can fail: the loop keeps both depths, so the check at its start
// holds for every pass. The passes made; *resumed when the repeats ran out.
uint32_t run_shift_loop(NodeState* n, uint64_t* counters, NodeHooks* hooks, InstructionWord word, uint32_t repeats,
                        bool* resumed) {
  const uint32_t op = (word >> 27) & 31;
  const uint64_t budget = NODE_UNEXT_REPEATS_PER_STEP - repeats;
  const uint64_t r = static_cast<uint64_t>(n->rs.R);
  *resumed = r >= budget;
  const uint64_t passes = *resumed ? budget : r + 1;
  NodeDataStack& ds = n->ds;
  if (op == OP_TWO_SLASH) {
    ds.T = passes >= 63 ? ds.T >> 63 : ds.T >> passes;
  } else if (op == OP_TWO_STAR) {
    ds.T = passes >= 64 ? 0 : static_cast<int64_t>(static_cast<uint64_t>(ds.T) << passes);
  } else {
    for (uint64_t i = 0; i < passes; i++) {
      int64_t sum = (n->A & 1) ? wrap_add(ds.T, ds.S) : ds.T;
      n->A = (static_cast<uint64_t>(sum & 1) << 63) | (n->A >> 1);
      ds.T = sum >> 1;
    }
  }
  if (*resumed) {
    n->rs.R = static_cast<int64_t>(r - budget);
  } else {
    node_rs_pop(n);
  }
  counters[op] += passes;
  counters[OP_UNEXT] += passes;
  hooks->instructions += 2 * passes;
  return static_cast<uint32_t>(passes);
}

// The opcodes of one instruction word from its slot (see node_step).
template <bool Plain>
[[gnu::always_inline]] inline uint32_t run_word(NodeState* n, NodeHooks* hooks, uint64_t* counters,
                                                InstructionWord word, uint32_t slot, uint32_t watched_ops) {
  uint32_t executed = 0;
  uint32_t repeats = 0;
  if (Plain && slot == 0 && shift_loop(word) && n->ds.depth - 2u < NODE_DATA_DEPTH_MAX - 2u &&
      n->rs.depth - 1u < NODE_RETURN_DEPTH_MAX - 1u) {
    bool resumed = false;
    uint32_t passes = run_shift_loop(n, counters, hooks, word, 0, &resumed);
    executed = 2 * passes;
    if (resumed) {
      set_resume(hooks, n, word, 0);
      return executed;
    }
    repeats = passes - 1;
    slot = 2;
  }
  for (uint32_t s = slot; s < NODE_SLOTS;) {
    uint32_t op = (word >> (27 - 5 * s)) & 31;
    bool repeat = op == OP_UNEXT && n->rs.R != 0;
    // A stack fault stops the word before the opcode runs; it does not count.
    if (check_stacks(n, op)) return executed;
    int32_t faults = n->fault_count;
    run_opcode<Plain>(n, hooks, counters, op, word, s);
    if ((watched_ops >> op) & 1) {
      if (n->port_read_pending) {
        set_resume(hooks, n, word, s);  // the same opcode runs again when the word arrives
        return executed;
      }
      if (n->fault_count != faults) return executed + (n->fault_kind == FAULT_ERROR_RAISED ? 1 : 0);
      if (n->port_write_pending || n->wire_op_pending) {
        // The opcode counts; the word goes on after it once the fabric answers.
        if (s + 1 < NODE_SLOTS) set_resume(hooks, n, word, s + 1);
        return executed + 1;
      }
    }
    executed++;
    s++;
    if (repeat) {
      if (++repeats >= NODE_UNEXT_REPEATS_PER_STEP) {
        set_resume(hooks, n, word, 0);  // the loop goes on at slot 0 next step
        return executed;
      }
      s = 0;
      continue;
    }
    if ((ENDS_WORD >> op) & 1) break;
  }
  return executed;
}

}  // namespace

uint32_t node_step(NodeState* n, NodeHooks* hooks, uint64_t* counters) {
  if (n->stopped || n->port_write_pending || n->port_read_pending || n->wire_op_pending) return 0;
  // A fault that came in while the word was suspended (a wake-up with an
  // error, say) has moved P: the suspended word is forgotten.
  if (hooks->resume && hooks->resume_fault_count != static_cast<uint32_t>(n->fault_count)) hooks->resume = 0;

  InstructionWord word;
  uint32_t slot;
  if (hooks->resume) {
    hooks->resume = 0;
    word = hooks->resume_word;
    slot = hooks->resume_slot;
  } else {
    uint64_t p = static_cast<uint64_t>(n->P);
    if (p < RAM_END && !node_in_io_block(n, p)) {
      word = static_cast<InstructionWord>(n->ram[p]);
      n->P = wrap_add(n->P, 1);
    } else if (!node_readable(n, p)) {
      node_fault(n, FAULT_ADDRESS, p);
      return 0;
    } else if (node_in_io_block(n, p)) {
      if (!node_read_can_complete(n, p)) return 0;
      word = static_cast<InstructionWord>(node_load(n, p));
    } else {
      word = static_cast<InstructionWord>(n->rom[p - NODE_ROM_BASE]);
      n->P = wrap_add(n->P, 1);
    }
    slot = 0;
  }

  // The opcodes after which the wait and fault state is looked at. An opcode
  // hook installed or removed during the step can only be the work of a hook
  // (call's, which ends the word, or the opcode hook itself), so the choice
  // made here holds for the step.
  const uint32_t watched_ops = hooks->opcode_hook ? ~0u : MAY_STOP;
  return (hooks->opcode_hook || hooks->opcode_trace) ? run_word<false>(n, hooks, counters, word, slot, watched_ops)
                                                      : run_word<true>(n, hooks, counters, word, slot, watched_ops);
}
