// The v4 dump. Numbers are signed decimal; the node's memory is read only
// through range-checked RAM reads, so a damaged dictionary prints oddly but
// never reaches outside the node.
#include "host/dump.h"

#include "drevalcore/rt/rt.h"
#include "host/v4_host.h"

namespace {

// Indexed by fault kind, so the order must follow the numbering of the kinds.
constexpr const char* FAULT_NAMES[NODE_FAULT_KINDS] = {
    "address fault", "data overflow", "data underflow", "return overflow", "return underflow", "error raised",
};
constexpr uint32_t NAME_MAX = 31;

int64_t ram(const NodeState* n, int64_t addr) {
  return (addr >= 0 && addr < static_cast<int64_t>(NODE_RAM_WORDS)) ? n->ram[addr] : 0;
}

}  // namespace

const char* v4_fault_name(uint32_t kind) { return kind < NODE_FAULT_KINDS ? FAULT_NAMES[kind] : "unknown fault"; }

void v4_dump_print(V4DumpWriter w, void* user, const char* text) {
  if (w && text) w(user, text, static_cast<uint32_t>(rt::strlen(text)));
}

// Digits are written backwards from the end of the buffer. The longest result, a sign, 19 digits
// and the NUL, takes 21 of the 24 bytes.
void v4_dump_print_number(V4DumpWriter w, void* user, int64_t v) {
  char digits[24];
  uint32_t i = sizeof digits;
  digits[--i] = 0;
  // Negating as unsigned keeps the lowest int64_t valid, since its magnitude does not fit in a
  // signed value.
  uint64_t m = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  do {
    digits[--i] = static_cast<char>('0' + m % 10);
    m /= 10;
  } while (m);
  if (v < 0) digits[--i] = '-';
  v4_dump_print(w, user, digits + i);
}

// Names are packed four bytes to a cell, lowest byte first, with the count as byte 0. Byte 5 is
// therefore in the second cell, shifted down by 8.
uint8_t v4_name_byte(const NodeState* n, int64_t name_address, uint32_t i) {
  int64_t cell = name_address + static_cast<int64_t>(i / 4);
  if (cell < 0 || cell >= static_cast<int64_t>(NODE_RAM_WORDS)) return 0;
  return static_cast<uint8_t>(static_cast<uint64_t>(n->ram[cell]) >> (8 * (i % 4)));
}

int64_t v4_word_containing(const NodeState* n, const HostMap* map, int64_t address) {
  if (map->latest < 1 || map->latest > 32767) return 0;
  int64_t xt = n->ram[map->latest];
  // The cell below each xt links to the next older word. The range check keeps that index between
  // 4 and 32766, and the step limit ends a damaged chain that loops.
  for (uint32_t k = 0; k < NODE_RAM_WORDS && xt >= 5 && xt <= 32767; k++) {
    // With xts 900, 600 and 300, address 700 passes over 900 and gives 600. An address beyond the
    // newest word's end still gives that newest word.
    if (xt <= address) return xt;
    xt = n->ram[xt - 1];
  }
  return 0;
}

void v4_dump_return_address(V4DumpWriter w, void* user, const NodeState* n, const HostMap* map, int64_t address) {
  v4_dump_print_number(w, user, address);
  if (address >= static_cast<int64_t>(NODE_ROM_BASE)) {
    v4_dump_print(w, user, " in ROM");
    return;
  }
  int64_t xt = address < 0 ? 0 : v4_word_containing(n, map, address);
  if (xt == 0) {
    v4_dump_print(w, user, " below every word");
    return;
  }
  // The cell two below the xt holds the name's address; a negative one, or one above the xt, is
  // taken as no name.
  int64_t name = ram(n, xt - 2);
  if (name < 0 || name > xt) {
    v4_dump_print(w, user, " in a word with no name");
    return;
  }
  v4_dump_print(w, user, " in ");
  uint32_t count = v4_name_byte(n, name, 0);
  // A damaged count byte of 200 prints 31 characters instead of running on through memory.
  if (count > NAME_MAX) count = NAME_MAX;
  for (uint32_t i = 1; i <= count; i++) {
    char c = static_cast<char>(v4_name_byte(n, name, i));
    w(user, &c, 1);
  }
}

// The writer must not be null: v4_dump_print tolerates that, but names and the console line are
// passed to it directly.
void v4_dump(const NodeState* n, const HostMap* map, const char* line, uint32_t line_length, V4DumpWriter w,
             void* user) {
  v4_dump_print(w, user, "V4 DUMP: ");
  // The fault kind is reported only once a fault has been counted, and the address only for an
  // address fault.
  if (n->fault_count != 0) {
    v4_dump_print(w, user, v4_fault_name(n->fault_kind));
    if (n->fault_kind == FAULT_ADDRESS) {
      v4_dump_print(w, user, " at ");
      v4_dump_print_number(w, user, static_cast<int64_t>(n->fault_address));
    }
  } else {
    v4_dump_print(w, user, "no fault");
  }
  v4_dump_print(w, user, " faults=");
  v4_dump_print_number(w, user, n->fault_count);
  v4_dump_print(w, user, n->stopped ? " stopped\n" : " running\n");

  v4_dump_print(w, user, "V4 DUMP: P=");
  v4_dump_print_number(w, user, n->P);
  v4_dump_print(w, user, " A=");
  v4_dump_print_number(w, user, static_cast<int64_t>(n->A));
  v4_dump_print(w, user, " B=");
  v4_dump_print_number(w, user, static_cast<int64_t>(n->B));
  v4_dump_print(w, user, "\n");

  v4_dump_print(w, user, "V4 DUMP: data stack depth=");
  v4_dump_print_number(w, user, n->ds.depth);
  v4_dump_print(w, user, ":");
  for (uint32_t k = 0; k < n->ds.depth; k++) {
    v4_dump_print(w, user, " ");
    v4_dump_print_number(w, user, node_ds_peek(n, k));
  }
  v4_dump_print(w, user, "\n");

  v4_dump_print(w, user, "V4 DUMP: return stack depth=");
  v4_dump_print_number(w, user, n->rs.depth);
  v4_dump_print(w, user, ", R first:\n");
  // Each cell is looked up as if it were a return address, so a plain number kept on this stack is
  // also printed with whichever word it happens to fall in.
  for (uint32_t k = 0; k < n->rs.depth; k++) {
    v4_dump_print(w, user, "V4 DUMP:   ");
    v4_dump_return_address(w, user, n, map, node_rs_peek(n, k));
    v4_dump_print(w, user, "\n");
  }

  if (line && line_length != 0) {
    v4_dump_print(w, user, "V4 DUMP: line: ");
    w(user, line, line_length);
    v4_dump_print(w, user, "\n");
  }
}

void v4_dump_host(const V4Host* h, const char* line, uint32_t line_length, V4DumpWriter w, void* user) {
  for (uint32_t p = 0; p < h->mesh.place_count && p < V4_PLACES; p++) {
    const NodeState* node = mesh_node_at(&h->mesh, p);
    bool hera = p == h->hera_place;
    // Hera is dumped whether she runs or not; other nodes only when stopped.
    if (!node || (!hera && !node->stopped)) continue;
    char head[48];
    rt::snprintf(head, sizeof head, "V4 DUMP: the node at place %02u%s", p, hera ? " (Hera)\n" : "\n");
    v4_dump_print(w, user, head);
    // The console line was Hera's, so other nodes get a null line and v4_dump leaves that part
    // out.
    v4_dump(node, h->map, hera ? line : nullptr, hera ? line_length : 0, w, user);
  }
}
