// Test support for the v4 host engine: a V4Host over arrays of its own, a
// stand-in ROM that lays a small hand-made system down and jumps into it,
// and that system, which serves Hera's port 1 the way the engine needs:
//
// - it sleeps on wire operation 8 until a message waits on port 1;
// - it takes the message, echoes its text back as printed output (type 2)
//   and answers completed (type 3, 1);
// - its fault handlers answer ended in an error (type 3, 2);
// - the cell MODE chooses other endings for the next message: MODE_KEY reads
//   a key in the wait range first (kept in GOT), MODE_STOP faults, MODE_SILENT
//   goes back to sleep without answering, MODE_REQUEST makes kernel request
//   RAM[REQ] with RAM[ARG] pushed first, keeping the top result in RES.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "blk_fixture.h"
#include "host/v4_host.h"
#include "v4_boot_fixture.h"

namespace v4test {

namespace sys {
constexpr int64_t ENTRY = 0x100;
constexpr int64_t VEC = 0x300;
constexpr int64_t ERR = 0x310;   // where every fault handler goes
constexpr int64_t WAIT_START = 0x200;
constexpr int64_t WAIT_END = 0x210;
constexpr int64_t GOT_KEY = 0x220;
constexpr int64_t HDR = 0x400;
constexpr int64_t TXT = 0x408;
constexpr int64_t ECHO = 0x510;     // header of the printed echo
constexpr int64_t ENDED = 0x518;    // header of the completion
constexpr int64_t OK_CELL = 0x520;  // 1
constexpr int64_t ERR_CELL = 0x521;  // 2
constexpr int64_t MODE = 0x530;
constexpr int64_t GOT = 0x531;
constexpr int64_t REQ = 0x532;
constexpr int64_t ARG = 0x533;
constexpr int64_t RES = 0x534;
constexpr int64_t MODE_KEY = 1, MODE_STOP = 2, MODE_SILENT = 3, MODE_REQUEST = 4;
}  // namespace sys

// The code of the test system, each piece at its address.
inline std::vector<Code> test_system() {
  using namespace sys;
  auto fetch = [](Code& c, int64_t addr) { c.word(ops({OP_FETCH_P, OP_B_STORE, OP_FETCH_B})).lit(addr); };
  auto put = [](Code& c, int64_t header, int64_t text) {
    c.store(IO_WIRE_A, header).store(IO_WIRE_B, text).store(IO_WIRE_DO, WIRE_PUT);
  };
  std::vector<Code> out;

  Code main(ENTRY);
  main.store(IO_WIRE, 1);
  int64_t loop = main.here();
  // Acknowledge (WIRE-HAVE); sleep unless a message already waits.
  main.word(branch({OP_FETCH_P, OP_B_STORE, OP_FETCH_B}, OP_IF, 0)).lit(IO_WIRE_HAVE);
  size_t to_sleep = main.cells.size() - 2;
  main.word(ops({OP_DROP}));
  size_t to_handle = main.cells.size();
  main.word(0);
  main.cells[to_sleep] = branch({OP_FETCH_P, OP_B_STORE, OP_FETCH_B}, OP_IF, static_cast<uint32_t>(main.here()));
  main.word(ops({OP_DROP})).store(IO_WIRE_DO, WIRE_SLEEP).jump(loop);
  main.cells[to_handle] = branch({}, OP_JUMP, static_cast<uint32_t>(main.here()));
  // Take it and echo its text.
  main.store(IO_WIRE_A, HDR).store(IO_WIRE_DO, WIRE_LOOK);
  main.store(IO_WIRE_B, TXT).store(IO_WIRE_DO, WIRE_TAKE);
  main.word(ops({OP_FETCH_P, OP_B_STORE, OP_FETCH_B, OP_FETCH_P, OP_B_STORE, OP_STORE_B}))
      .lit(HDR + MESSAGE_LENGTH)
      .lit(ECHO + MESSAGE_LENGTH);
  put(main, ECHO, TXT);
  // The mode: 0 answers at once.
  std::vector<std::pair<int64_t, size_t>> modes;
  for (int64_t m : {MODE_KEY, MODE_STOP, MODE_SILENT, MODE_REQUEST}) {
    fetch(main, MODE);
    main.word(ops({OP_FETCH_P, OP_XOR})).lit(m);
    modes.push_back({m, main.cells.size()});
    main.word(0);  // if -> the mode's code
    main.word(ops({OP_DROP}));
  }
  int64_t reply = main.here();
  put(main, ENDED, OK_CELL);
  main.jump(loop);
  for (auto& [m, at] : modes) {
    main.cells[at] = branch({}, OP_IF, static_cast<uint32_t>(main.here()));
    main.word(ops({OP_DROP}));
    if (m == MODE_KEY) main.jump(WAIT_START);
    if (m == MODE_STOP) main.word(ops({OP_RETURN}));  // an empty return stack
    if (m == MODE_SILENT) main.jump(loop);
    if (m == MODE_REQUEST) {
      fetch(main, ARG);
      fetch(main, REQ);
      main.word(ops({OP_FETCH_P, OP_B_STORE, OP_STORE_B})).lit(IO);  // the request into port 0
      main.word(ops({OP_FETCH_P, OP_B_STORE, OP_STORE_B})).lit(RES);
      main.jump(reply);
    }
  }
  out.push_back(main);

  // The key prompt: in the wait range, reading the console until a key comes.
  Code key(WAIT_START);
  key.word(branch({OP_FETCH_P, OP_B_STORE, OP_FETCH_B}, OP_MINUS_IF, static_cast<uint32_t>(GOT_KEY))).lit(
      static_cast<int64_t>(V4_HOST_MAP.console_rx));
  key.word(branch({OP_DROP}, OP_JUMP, static_cast<uint32_t>(WAIT_START)));
  out.push_back(key);
  Code got(GOT_KEY);
  got.word(ops({OP_FETCH_P, OP_B_STORE, OP_STORE_B})).lit(GOT).jump(reply);
  out.push_back(got);

  Code vec(VEC);
  for (int64_t k = 0; k < 6; k++) vec.jump(ERR);
  out.push_back(vec);
  Code err(ERR);
  err.store(IO_WIRE, 1);
  put(err, ENDED, ERR_CELL);
  err.jump(loop);
  out.push_back(err);

  Code data(ECHO);
  for (int64_t c : {1, 10, 2, 16, 0, 0, 0, 0, 1, 10, 3, 16, 0, 0, 4, 0, 1, 2}) data.lit(c);
  out.push_back(data);
  return out;
}

// A ROM that lays the test system and its image record down and jumps into
// it; it reads none of the fed sources.
inline std::vector<uint64_t> loader_rom() {
  const HostMap& map = V4_HOST_MAP;
  Code rom = rom_code();
  for (const Code& c : test_system()) rom.lay_down(c);
  rom.store(map.img, sys::ENTRY).store(map.img + 1, sys::VEC);
  rom.store(map.img + 2, sys::WAIT_START).store(map.img + 3, sys::WAIT_END);
  rom.jump(sys::ENTRY);
  return rom.words();
}

// Capsules of a whole test system: the sixteen sources and the seven Forth
// capsules, each one block.
inline TestCapsules test_capsules() {
  TestCapsules c = system_sources();
  const char* forth[] = {"v4:forth79.4th", "v4:torvelinos.4th", "v4:centre.4th", "v4:hera.4th",
                         "v4:physics.4th", "v4:init.4th", "v4:ACL.4th"};
  for (uint32_t i = 0; i < 7; i++)
    c.add(forth[i], "\\ " + std::string(forth[i]) + "\nBlock " + std::to_string(2049 + i) + "\n: W" +
                        std::to_string(i) + " ;\n");
  return c;
}

inline std::vector<int32_t>& keys() {
  static std::vector<int32_t> k;
  return k;
}
inline int32_t next_key() {
  if (keys().empty()) return -1;
  int32_t k = keys().front();
  keys().erase(keys().begin());
  return k;
}
inline std::vector<uint32_t>& kernel_words_run() {
  static std::vector<uint32_t> w;
  return w;
}

// A V4Host over heap arrays, with the test ROM and capsules, printing into
// printed().
struct TestHost {
  std::unique_ptr<V4Host> host = std::make_unique<V4Host>();
  std::vector<Place> places = std::vector<Place>(V4_PLACES);
  std::vector<WireQueue> queues = std::vector<WireQueue>(V4_QUEUES);
  std::vector<RegistryEntry> entries = std::vector<RegistryEntry>(V4_PLACES);
  std::vector<NodeBlocks> blocks = std::vector<NodeBlocks>(V4_PLACES);
  std::vector<PortDevice> devices = std::vector<PortDevice>(V4_PLACES);
  std::unique_ptr<NodeState> system = make_node();
  std::unique_ptr<NodeState> hera = make_node();
  HostMap map = V4_HOST_MAP;
  std::vector<uint64_t> rom = loader_rom();
  TestCapsules caps = test_capsules();
  std::vector<std::string> capsule_names = {"v4:torvelinos.4th", "v4:centre.4th", "v4:hera.4th", "v4:physics.4th"};
  std::vector<const char*> capsule_list;
  std::vector<NodeState*> born, freed;
  std::vector<uint32_t> died;
  std::vector<std::pair<uint32_t, int64_t>> parities;
  static constexpr const char* KERNEL_WORDS[] = {"BYE", "MINT-VORN"};

  TestHost() {
    printed().clear();
    keys().clear();
    kernel_words_run().clear();
    V4Host* h = host.get();
    h->places = places.data();
    h->place_count = V4_PLACES;
    h->queues = queues.data();
    h->pool_size = V4_QUEUES;
    h->registry_entries = entries.data();
    h->blocks = blocks.data();
    h->system_node = system.get();
    h->hera = hera.get();
    h->port_devices = devices.data();
    h->alloc_node = [](uint64_t user) {
      TestHost* t = reinterpret_cast<TestHost*>(user);
      NodeState* n = new NodeState();
      t->born.push_back(n);
      return n;
    };
    h->free_node = [](uint64_t user, NodeState* n) {
      reinterpret_cast<TestHost*>(user)->freed.push_back(n);
      delete n;
    };
    h->on_death = [](uint64_t user, uint32_t place) { reinterpret_cast<TestHost*>(user)->died.push_back(place); };
    h->on_parity = [](uint64_t user, uint32_t place, int64_t id, NodeState*) {
      reinterpret_cast<TestHost*>(user)->parities.push_back({place, id});
    };
    h->write = capture_write;
    h->key = next_key;
    h->kernel_words = KERNEL_WORDS;
    h->kernel_word_count = 2;
    h->kernel_word = [](NodeState*, uint32_t n) { kernel_words_run().push_back(n); };
    for (auto& n : capsule_names) capsule_list.push_back(n.c_str());
    h->host_capsules = capsule_list.data();
    h->host_capsule_count = static_cast<uint32_t>(capsule_list.size());
    h->map = &map;
    h->user = reinterpret_cast<uint64_t>(this);
    h->host_rom = rom.data();
    h->host_rom_words = static_cast<uint32_t>(rom.size());
    h->mesh_rom = rom.data();
    h->mesh_rom_words = 19;
    h->capsules = caps.build();
  }
  ~TestHost() {
    for (uint32_t p = 1; p < V4_PLACES; p++)
      if (NodeState* n = mesh_node_at(&host->mesh, p); n && n != hera.get()) delete mesh_remove_node(&host->mesh, p);
    v4_set_current_host(nullptr);
  }
  V4Host* operator->() { return host.get(); }
  V4Host* get() { return host.get(); }
  int32_t line(const std::string& text, int64_t id = V4_HERA_ID) {
    return v4_console_line(host.get(), id, text.data(), static_cast<uint32_t>(text.size()));
  }
  // Hera placed and asleep with the nucleus taken in, and told who she is.
  bool up_to_identity() {
    return v4_bring_up_system(get()) && v4_bring_up_mesh(get()) && v4_bring_up_identity(get());
  }
};

}  // namespace v4test
