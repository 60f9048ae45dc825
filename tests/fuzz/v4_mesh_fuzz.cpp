// libFuzzer harness for the v4 engine: nodes full of random instruction
// words, random stacks and registers, random wiring and random messages on a
// small mesh whose port-0 devices serve the fabric requests. After the run
// every node, queue and list must still be well formed; a broken rule traps.
//
// Build it by hand and run it, e.g.
//   clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -DDREVALCORE_HOST=1 \
//     -Iinclude -Iv4/src tests/fuzz/v4_mesh_fuzz.cpp v4/src/mesh/node.cpp v4/src/mesh/node_step.cpp \
//     v4/src/mesh/mesh.cpp v4/src/mesh/wire_queue.cpp v4/src/mesh/mesh_tick.cpp v4/src/mesh/message.cpp \
//     v4/src/mesh/nucleus.cpp v4/src/mesh/registry.cpp -o v4_mesh_fuzz
//   ./v4_mesh_fuzz -max_total_time=60
#include <stdint.h>
#include <stdlib.h>

#include "mesh/mesh.h"
#include "mesh/message.h"
#include "mesh/node.h"
#include "mesh/nucleus.h"
#include "mesh/registry.h"

namespace {

constexpr uint32_t PLACES = 6;
constexpr uint32_t QUEUES = 12;
constexpr uint32_t NODES = 6;  // up to four placed at the start, the rest for births

struct Bytes {
  const uint8_t* p;
  size_t n;
  uint8_t u8() {
    if (n == 0) return 0;
    n--;
    return *p++;
  }
  uint32_t u16() { return u8() | (uint32_t(u8()) << 8); }
  uint64_t u64() {
    uint64_t v = 0;
    for (int i = 0; i < 8; i++) v |= uint64_t(u8()) << (8 * i);
    return v;
  }
  // An address that often lands in or near the I/O block and the registers.
  uint64_t addr() {
    switch (u8() % 6) {
      case 0: return uint64_t(V4_HOST_MAP.port) + u8() % 20;
      case 5: return uint64_t(V4_HOST_MAP.port);  // port 0: the kernel
      case 1: return 32740 + u8() % 28;
      case 2: return 0x8000 + u8();
      case 3: return u64();
      default: return u16() & 0x7FFF;
    }
  }
};

Place places[PLACES];
WireQueue queues[QUEUES];
NodeState nodes[NODES];
bool in_use[NODES];
PortDevice kernels[PLACES];
PortDevice host_device;
RegistryEntry entries[PLACES];
Mesh mesh;
Registry reg;
Bytes input;

[[noreturn]] void broken() { __builtin_trap(); }

void check(bool ok) {
  if (!ok) broken();
}

// Maps the registers as the kernel does; every fault handler at the vector
// jumps back to 0, so that a faulting program starts over.
void map_registers(NodeState* n, uint64_t vector) {
  const HostMap& m = V4_HOST_MAP;
  for (uint64_t k = 0; k < NODE_FAULT_KINDS; k++)
    if (vector + k < NODE_RAM_WORDS) n->ram[vector + k] = NUCLEUS_JUMP;
  node_set_console_out(n, uint64_t(m.console_tx));
  node_set_key(n, uint64_t(m.console_rx), uint64_t(m.console_status));
  node_set_depth_addresses(n, uint64_t(m.dstack_depth), uint64_t(m.rstack_depth));
  node_set_error_address(n, uint64_t(m.node_error));
  node_set_hook_window(n, uint64_t(m.heat_op), n->opcode_counters, &n->hooks);
  node_set_fault_vector(n, vector);
}

int32_t kernel_write(PortDevice* d, uint64_t word) {
  uint32_t place = uint32_t(d - kernels);
  NodeState* n = mesh_node_at(&mesh, place);
  if (!n) return 1;
  if (!mesh_fabric_request(&reg, place, int64_t(word)) && n->error_addr != NODE_NONE)
    node_store(n, n->error_addr, REQ_REFUSED_ERROR);
  return 1;
}

int32_t kernel_read(PortDevice*, uint64_t* word) {
  if (input.u8() % 4 != 0) return 0;
  *word = input.u64();
  return 1;
}

int32_t birth(uint64_t) {
  for (uint32_t i = 0; i < NODES; i++) {
    if (in_use[i]) continue;
    int32_t place = mesh_place_node(&mesh, &nodes[i], V4_HOST_MAP.port);
    if (place < 0) return -1;
    in_use[i] = true;
    map_registers(&nodes[i], 0x7000);
    mesh_attach_device(&mesh, uint32_t(place), 0, &kernels[place]);
    return place;
  }
  return -1;
}

void death(uint64_t, uint32_t, NodeState* node) {
  check(node >= nodes && node < nodes + NODES);
  in_use[node - nodes] = false;
}

int32_t capsule_open(uint64_t, uint32_t, const uint8_t*, uint32_t length) {
  check(length >= 1 && length <= CAPSULE_NAME_MAX);
  return input.u8() & 1;
}

int32_t capsule_cell(uint64_t, uint32_t, uint64_t* cell) {
  *cell = input.u64();
  return input.u8() & 1;
}

int32_t capsule_line(uint64_t, uint32_t, uint8_t* buffer) {
  for (uint32_t i = 0; i < CAPSULE_LINE_MAX; i++) buffer[i] = input.u8();
  return int32_t(int8_t(input.u8()));
}

// Small numbers for places, ports, operations and request numbers.
int64_t small() { return int64_t(input.u8() % 24) - 20; }

void write_program(NodeState* n) {
  const int64_t io = V4_HOST_MAP.port;
  uint32_t a = 0;
  auto put = [&](int64_t v) {
    if (a < 200) n->ram[a++] = v;
  };
  auto word = [&](uint32_t s0, uint32_t s1, uint32_t s2, uint32_t s3) {
    const uint32_t ops[NODE_SLOTS] = {s0, s1, s2, s3, OP_NOP, OP_NOP};
    put(node_pack_word(ops, 0));
  };
  for (uint32_t pieces = input.u8() % 24; pieces > 0; pieces--) {
    switch (input.u8() % 8) {
      case 0: put(int64_t(input.u64() & 0xFFFFFFFF)); break;  // any word
      case 1: {  // six random opcodes
        uint32_t ops[NODE_SLOTS];
        for (uint32_t& o : ops) o = input.u8() & 31;
        put(node_pack_word(ops, 0));
        break;
      }
      case 2:  // a store into a register of the I/O block
        word(OP_FETCH_P, OP_B_STORE, OP_FETCH_P, OP_STORE_B);
        put(io + input.u8() % NODE_IO_SIZE);
        put(small());
        break;
      case 3:  // a load from one
        word(OP_FETCH_P, OP_B_STORE, OP_FETCH_B, OP_NOP);
        put(io + input.u8() % NODE_IO_SIZE);
        break;
      case 4:  // arguments, then a request into port 0
        word(OP_FETCH_P, OP_FETCH_P, OP_FETCH_P, OP_FETCH_P);
        for (int i = 0; i < 4; i++) put((input.u8() & 3) ? input.u8() % 9 : int64_t(input.u64()));
        word(OP_FETCH_P, OP_B_STORE, OP_FETCH_P, OP_STORE_B);
        put(io);
        put(-6 - int64_t(input.u8() % 14));
        break;
      case 5: {  // a wire operation
        const uint32_t regs[4] = {NODE_IO_WIRE, NODE_IO_WIRE_A, NODE_IO_WIRE_B, NODE_IO_WIRE_DO};
        for (uint32_t reg : regs) {
          word(OP_FETCH_P, OP_B_STORE, OP_FETCH_P, OP_STORE_B);
          put(io + reg);
          put(reg == NODE_IO_WIRE      ? input.u8() % 9
              : reg == NODE_IO_WIRE_DO ? input.u8() % 12
              : (input.u8() & 1)       ? input.u8() % 9
                                       : int64_t(input.u16() & 0x7FFF));
        }
        break;
      }
      case 6:  // a word to another port
        word(OP_FETCH_P, OP_B_STORE, OP_FETCH_P, OP_STORE_B);
        put(io + input.u8() % 9);
        put(int64_t(input.u64()));
        break;
      default: put(NUCLEUS_JUMP); break;  // jump back to 0
    }
  }
}

void parity(uint64_t, uint32_t place, int64_t, NodeState* node) { check(mesh_node_at(&mesh, place) == node); }

void check_queue(WireQueue* q) {
  check(q->used <= WIRE_QUEUE_CELLS && q->mark <= q->used && q->head < WIRE_QUEUE_CELLS);
  // The queue holds whole messages back to back (walked with the mark, which
  // is put back after).
  uint32_t mark = q->mark;
  q->mark = 0;
  while (q->mark < q->used) {
    uint32_t n = mesh_queue_marked_cells(q);
    check(n >= MESSAGE_HEADER_CELLS);
    q->mark += n;
  }
  check(q->mark == q->used);
  q->mark = mark;
}

void check_mesh() {
  uint32_t free_links = 0;
  for (uint32_t link = mesh.free_head; link != 0; link = queues[link - 1].head) {
    check(link <= QUEUES && ++free_links <= QUEUES);
  }
  check(free_links == mesh.free_count);
  uint32_t held = 0;
  for (uint32_t p = 0; p < PLACES; p++) {
    const Place& pl = places[p];
    for (uint32_t k = 0; k < NODE_PORTS; k++) {
      const PlacePort& port = pl.ports[k];
      if (port.in_queue) held++, check_queue(port.in_queue);
      if (port.out_queue) held++, check_queue(port.out_queue);
      if (port.kind == PORT_WIRED) {
        check(pl.node && port.peer_place < PLACES && port.peer_port < NODE_PORTS);
        const PlacePort& back = places[port.peer_place].ports[port.peer_port];
        check(back.kind == PORT_WIRED && back.peer_place == p && back.peer_port == k);
        check(back.in_queue == port.out_queue && back.out_queue == port.in_queue);
      }
    }
    if (!pl.node) continue;
    const NodeState* n = pl.node;
    check(n->ds.depth <= NODE_DATA_DEPTH_MAX && n->rs.depth <= NODE_RETURN_DEPTH_MAX);
    check(n->ds.index < NODE_DATA_RING && n->rs.index < NODE_RETURN_RING);
    check(n->wire <= NODE_NO_PORT && n->port_write_port < NODE_PORTS);
    check(n->port_read_port >= 0 && n->port_read_port <= int32_t(NODE_IO_MULTIPORT));
    check(n->console_out_length <= NODE_CONSOLE_MAX && n->input_position <= n->input_length);
    check(node_canaries_intact(n));
  }
  // Wired queues are counted from both ends, host-port queues once.
  uint32_t wired_once = 0;
  for (uint32_t p = 0; p < PLACES; p++)
    for (uint32_t k = 0; k < NODE_PORTS; k++)
      if (places[p].ports[k].kind == PORT_WIRED && places[p].ports[k].in_queue) wired_once++;
  check(held - wired_once + mesh.free_count == QUEUES);
  // The run list is the places that hold a node, in order.
  uint32_t last = 0, listed = 0, placed = 0;
  for (uint32_t link = mesh.run_head; link != 0; link = places[link - 1].run_next) {
    check(link <= PLACES && (listed == 0 || link - 1 > last) && places[link - 1].node);
    last = link - 1;
    listed++;
  }
  for (uint32_t p = 0; p < PLACES; p++) placed += places[p].node ? 1 : 0;
  check(listed == placed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  input = Bytes{data, size};
  mesh_init(&mesh, places, PLACES);
  mesh_init_queues(&mesh, queues, QUEUES);
  mesh_set_dead_port_error(&mesh, (input.u8() & 1) ? 18 : 0);
  mesh_registry_init(&reg, &mesh, entries, PLACES, 0);
  reg.birth = birth;
  reg.death = death;
  reg.capsule_open = capsule_open;
  reg.capsule_cell = capsule_cell;
  reg.capsule_line = capsule_line;
  reg.parity = parity;
  for (uint32_t i = 0; i < PLACES; i++) {
    kernels[i] = PortDevice{kernel_write, kernel_read, &kernels[i]};
  }
  host_device = PortDevice{nullptr, nullptr, &host_device};
  for (bool& u : in_use) u = false;

  uint32_t count = 1 + input.u8() % 4;
  for (uint32_t i = 0; i < count; i++) {
    NodeState* n = &nodes[i];
    int32_t place = mesh_place_node(&mesh, n, V4_HOST_MAP.port);
    check(place == int32_t(i));
    in_use[i] = true;
    map_registers(n, (input.u8() & 3) ? 0x7000 : input.u64());
    mesh_attach_device(&mesh, i, 0, &kernels[i]);
    mesh_registry_add(&reg, 10 + i, i, i == 0 ? 0 : 10 + input.u8() % i);
    // Node code from 0: random words mixed with short pieces that reach the
    // fabric (register stores and loads, requests into port 0, wire
    // operations), so that random inputs get past the first fault.
    write_program(n);
    for (uint32_t k = input.u8() % 8; k > 0; k--) n->ram[input.u16() & 0x7FFF] = int64_t(input.u64());
    if (input.u8() & 3) n->P = (input.u8() & 7) ? 0 : int64_t(input.u16() % 64);
    n->A = input.addr();
    n->B = input.addr();
    // Small numbers are places, ports and request numbers.
    for (uint32_t k = input.u8() % 6; k > 0; k--) {
      uint8_t kind = input.u8() % 3;
      node_ds_push(n, kind == 0 ? int64_t(input.u64()) : kind == 1 ? -int64_t(input.u8() % 24) : input.u8() % 10);
    }
    for (uint32_t k = input.u8() % 4; k > 0; k--) node_rs_push(n, (input.u8() & 1) ? int64_t(input.u64()) : input.u8());
    if (input.u8() % 8 == 0) {
      uint8_t text[16];
      for (uint8_t& b : text) b = input.u8();
      node_feed_input(n, text, input.u8() % 17);
    }
  }
  for (uint32_t k = input.u8() % 6; k > 0; k--)
    mesh_wire(&mesh, input.u8() % (PLACES + 1), input.u8() % 9, input.u8() % (PLACES + 1), input.u8() % 9);
  mesh_attach_host_port(&mesh, 0, 7, &host_device);

  uint32_t ticks = 16 + input.u8();
  for (uint32_t t = 0; t < ticks; t++) {
    uint8_t what = input.u8();
    if (what % 4 == 0) {
      uint64_t header[MESSAGE_HEADER_CELLS];
      for (uint64_t& c : header) c = input.u8();
      header[MESSAGE_LENGTH] = (input.u8() & 1) ? input.u16() % 1100 : input.u64();
      static uint64_t text[MESSAGE_CELLS_MAX];
      for (uint32_t i = 0; i < 8; i++) text[i] = input.u64();
      mesh_host_send(&mesh, 0, 7, header, text);
    } else if (what % 4 == 1) {
      uint64_t header[MESSAGE_HEADER_CELLS];
      static uint64_t text[MESSAGE_CELLS_MAX];
      mesh_host_receive(&mesh, 0, 7, header, text, input.u8() % 2 ? MESSAGE_CELLS_MAX : input.u8());
    } else if (what % 16 == 2) {
      mesh_sleep(&mesh, input.u8() % PLACES);
    } else if (what % 16 == 3) {
      mesh_wake(&mesh, input.u8() % PLACES);
    }
    mesh_tick(&mesh);
    check_mesh();
  }
  // The nucleus of whatever a node holds now is well formed.
  if (NodeState* n = mesh_node_at(&mesh, 0)) {
    struct Count {
      uint32_t words = 0;
    } c;
    uint32_t made = v4_nucleus_serialize(n, input.u64(), [](void* u, uint64_t) { static_cast<Count*>(u)->words++; }, &c);
    check(made == c.words && made >= 1);
  }
  return 0;
}
