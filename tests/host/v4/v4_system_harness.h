// A small stand-in for the v4 bring-up, for the node system's own tests: the
// 16 fed sources are assembled with the cross-assembler into a system node's
// RAM, the system runs to its first sleep, its RAM is serialised into the
// nucleus and Hera takes the nucleus in from port 0 at place 0 of a mesh.
// Lines then go to Hera as type-1 messages on port 1; her type-2 output is
// collected until her type-3 end.
//
// Port 0 serves what the node system's own words need: the block requests
// over an in-memory block store (the kernel's RAM LBNs 0..3071), the tell
// requests, the fabric requests through the engine's registry (births place
// a fresh node with no ROM), the capsule requests over a table of texts, and
// the kernel words. Everything else is refused with error 12, as the kernel
// does.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "f18asm/asm.h"
#include "mesh/mesh.h"
#include "mesh/message.h"
#include "mesh/node.h"
#include "mesh/nucleus.h"
#include "mesh/registry.h"

namespace v4sys {

// The fed sources after the map, in feeding order.
inline const char* const SYSTEM_SOURCES[] = {"core", "input", "dict", "codegen", "compile", "quit", "forth",
                                              "numout", "words", "system", "qmath", "blocks", "log",
                                              "acl", "end"};

inline std::string read_text(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The map source the host feeds first: "v4:sys:map-64.f18" as the build
// generated it from the engine's map record.
inline const std::string& map_source() {
  static const std::string text = read_text(DREVALCORE_V4_MAP_64);
  return text;
}

// The host ROM fed the sources as the engine's ROM boot feeds them (each
// followed by a newline and FS, EOT at the end, the ROM started at its entry
// 18), on a node of its own: the RAM it leaves when it jumps into the
// system, or why it did not. A stand-in for the engine's ROM boot, to hold
// the sources to the ROM.
struct RomRun {
  std::string why;  // empty when the ROM started the system
  std::vector<int64_t> ram;
  uint64_t steps = 0;
  int64_t entry = -1;
};
inline RomRun rom_assemble(const uint64_t* rom, uint32_t words, const std::vector<std::string>& sources) {
  RomRun r;
  auto node = std::make_unique<NodeState>();
  NodeHooks hooks{};
  uint64_t counters[NODE_OPCODES]{};
  HostMap m = V4_HOST_MAP;
  if (!node_setup_from_map(node.get(), &hooks, counters, &m)) {
    r.why = "map refused";
    return r;
  }
  node_load_rom(node.get(), rom, words);
  node->P = static_cast<int64_t>(NODE_ROM_BASE) + 18;
  std::string feed;
  for (const std::string& src : sources) feed += src + "\n" + static_cast<char>(28);
  feed += static_cast<char>(4);
  size_t pos = 0;
  while (node->P >= static_cast<int64_t>(NODE_ROM_BASE)) {
    if (node->input_position == node->input_length && pos < feed.size())
      pos += node_feed_input(node.get(), reinterpret_cast<const uint8_t*>(feed.data()) + pos,
                             static_cast<uint32_t>(std::min<size_t>(feed.size() - pos, NODE_INPUT_MAX)));
    node_step(node.get(), &hooks, counters);
    r.steps++;
    if (node->stopped || r.steps > 400'000'000) {
      r.why = "the ROM did not assemble the system";
      return r;
    }
    if (r.steps % 1024 == 0 && node->ram[m.failed]) {
      r.why = "ROM error " + std::to_string(node->ram[m.failed]) + " at line " + std::to_string(node->ram[m.errline]);
      return r;
    }
  }
  r.ram.assign(node->ram, node->ram + NODE_RAM_WORDS);
  r.entry = node->P;
  return r;
}

// The fed sources after the map, read from a folder.
inline std::vector<std::string> read_sources(const std::string& dir) {
  std::vector<std::string> v;
  for (const char* n : SYSTEM_SOURCES) v.push_back(read_text(dir + "/" + n + ".f18"));
  return v;
}

// The result codes of a line, as the host's console line path has them.
enum LineResult : int32_t {
  LINE_QUIT = 0,
  LINE_DONE = 1,
  LINE_ERROR = 2,
  LINE_TOO_LONG = -1,
  LINE_STOPPED = -2,
  LINE_WANTS_KEY = -3,
  LINE_NO_ANSWER = -4,
  LINE_REFUSED = -5,
};

struct Answer {
  int32_t result = LINE_STOPPED;
  std::string out;
};

constexpr uint32_t PLACES = 8;
constexpr uint32_t QUEUES = 32;
constexpr int64_t HERA_ID = 10;
constexpr int64_t BLOCK_LBNS = 3072;  // RAM LBNs and the kernel RAM drive

class System {
 public:
  // Assembles and boots; ok() tells whether Hera waits for her first line,
  // why() what went wrong.
  explicit System(const std::string& map_source, const std::vector<std::string>& sources) {
    std::vector<std::string> all{map_source};
    all.insert(all.end(), sources.begin(), sources.end());
    feed_ = f18::asm_feed(all);
    asm_ = f18::asm_system(feed_);
    if (asm_.error) {
      why_ = "assembly error " + std::to_string(asm_.error) + " (" + f18::asm_error_text(asm_.error) +
             ") at line " + std::to_string(asm_.line) + where(all, asm_.line);
      return;
    }
    boot();
  }

  bool ok() const { return why_.empty(); }
  const std::string& why() const { return why_; }
  const f18::AsmResult& assembly() const { return asm_; }
  NodeState* sys() { return sys_.get(); }
  NodeState* hera() { return nodes_[0].get(); }
  const HostMap& map() const { return map_; }
  Mesh& mesh() { return mesh_; }
  uint64_t steps() const { return steps_; }
  size_t nucleus_words() const { return nucleus_.size(); }

  // Keys fed while Hera waits at her key prompt; none left: the line ends -3.
  std::string keys;
  // Capsule texts that CAPSULE-OPEN finds, by name.
  std::map<std::string, std::string> capsules;
  // Requests -19 and -20 as they came (xt or address), and kernel words run.
  std::vector<int64_t> defined, forgotten, kernel_words;
  // The block store: LBN -> 1024 bytes.
  std::map<int64_t, std::array<uint8_t, 1024>> blocks;
  uint64_t block_reads = 0, block_writes = 0;

  Answer line(const std::string& text, int64_t to = HERA_ID) { return line_at(0, text, to); }

  Answer line_at(uint32_t place, const std::string& text, int64_t to) {
    Answer a;
    if (text.size() > MESSAGE_TEXT_MAX) {
      a.result = LINE_TOO_LONG;
      return a;
    }
    MessageBuffer m{};
    if (!mesh_message_build(&m, static_cast<uint64_t>(to), MESSAGE_HOST_ID, MESSAGE_TEXT,
                            reinterpret_cast<const uint8_t*>(text.data()), static_cast<uint32_t>(text.size()))) {
      a.result = LINE_TOO_LONG;
      return a;
    }
    if (mesh_host_send(&mesh_, place, 1, m.cells, m.cells + MESSAGE_HEADER_CELLS) != MESH_DONE) {
      a.result = LINE_REFUSED;
      return a;
    }
    return run(place, a);
  }

  // Goes on with a line that ended -3 (it waits for a key): the same text,
  // no new message.
  Answer resume(uint32_t place = 0) {
    Answer a;
    return run(place, a);
  }

 private:
  Answer run(uint32_t place, Answer& a) {
    NodeState* n = mesh_node_at(&mesh_, place);
    for (uint64_t t = 0; t < tick_limit; t++) {
      if (on_tick) on_tick(n);
      uint32_t work = mesh_tick(&mesh_);
      steps_++;
      int32_t ended = drain(place, &a.out);
      if (ended >= 0) {
        a.result = ended;
        return a;
      }
      if (n->stopped) return a;
      if (node_waiting_for_key(n, &map_)) {
        if (keys.empty()) {
          a.result = LINE_WANTS_KEY;
          return a;
        }
        uint8_t k = static_cast<uint8_t>(keys[0]);
        keys.erase(0, 1);
        node_feed_input(n, &k, 1);
        continue;
      }
      if (work == 0 && !has_work()) {
        a.result = node_wire_op_is_pending(n) && n->wire_do == WIRE_SLEEP ? LINE_NO_ANSWER : LINE_STOPPED;
        return a;
      }
    }
    return a;
  }

 public:
  // Some node can run: awake, not stopped, not waiting on a port or the
  // fabric (a step that faulted did no counted work but the node goes on).
  bool has_work() {
    for (uint32_t p = 0; p < PLACES; p++) {
      NodeState* n = mesh_node_at(&mesh_, p);
      if (!n || places_[p].asleep || n->stopped || n->port_write_pending || node_wire_op_is_pending(n)) continue;
      if (n->port_read_pending && !n->delivered) continue;
      return true;
    }
    return false;
  }

  // Cells and bytes of Hera's RAM, by cell and by byte address.
  int64_t cell(uint64_t addr) { return node_load(hera(), addr); }
  uint32_t depth() { return hera()->ds.depth; }
  std::vector<int64_t> stack() {
    std::vector<int64_t> s;
    for (uint32_t k = hera()->ds.depth; k > 0; k--) s.push_back(node_ds_peek(hera(), k - 1));
    return s;
  }

  // What the bring-up tells Hera before anything else: who she is, where
  // the host is, and the kernel words. 1 when every line completed.
  bool bring_up() {
    if (line("10 (ME) !  1 (CONSOLE) !  1 1 ROUTE", 0).result != LINE_DONE) return false;
    if (line("1 KERNEL-WORD BYE").result != LINE_DONE) return false;
    return line("2 KERNEL-WORD MINT-VORN").result == LINE_DONE;
  }

  // Loads a capsule's text into Hera as the bring-up does: its blocks
  // written, then its load line. The result of that line (1 when there are
  // no blocks).
  Answer load(const std::string& text) {
    int64_t lowest = write_capsule(text);
    Answer a;
    if (lowest < 0) return a;
    if (lowest == 0) {
      a.result = LINE_DONE;
      return a;
    }
    return line(std::to_string(lowest) + " LOAD");
  }

  // The bring-up of Hera up to the POST: the first lines, the capsules
  // loaded before the POST and the seal. "" when every step completed, else
  // what failed.
  std::string bring_up_to_post(const std::string& dir) {
    if (!bring_up()) return "the first lines";
    for (const char* c : {"forth79", "torvelinos", "centre", "hera", "physics", "init", "ACL"})
      capsules[std::string("v4:") + c + ".4th"] = read_text(dir + "/" + c + ".4th");
    for (const char* c : {"forth79", "torvelinos", "centre", "hera", "physics"}) {
      Answer a = load(capsules[std::string("v4:") + c + ".4th"]);
      if (a.result != LINE_DONE) return std::string(c) + ": " + a.out;
    }
    seal_and_hook();
    return "";
  }

  // The bring-up of Hera from the ROUTE line to init.4th, with the capsules
  // read from a folder (capsules/v4): "" when every step completed, else
  // what failed.
  std::string full_bring_up(const std::string& dir) {
    std::string why = bring_up_to_post(dir);
    if (!why.empty()) return why;
    node_ds_reset(hera());
    Answer c = line("COLD");
    if (c.result != LINE_DONE && c.result != LINE_QUIT) return "COLD";
    Answer i = load(capsules["v4:init.4th"]);
    if (i.result != LINE_DONE) return "init: " + i.out;
    return "";
  }

  uint64_t tick_limit = 50'000'000;
  // Called before every tick of a line with the node the line went to.
  void (*on_tick)(NodeState* node) = nullptr;

 private:
  std::string feed_;
  f18::AsmResult asm_;
  std::string why_;
  HostMap map_ = V4_HOST_MAP;
  std::unique_ptr<NodeState> sys_ = std::make_unique<NodeState>();
  NodeHooks sys_hooks_{};
  uint64_t sys_counters_[NODE_OPCODES]{};
  std::vector<uint64_t> nucleus_;
  size_t feed_pos_ = 0;
  uint64_t steps_ = 0;
  Mesh mesh_{};
  std::vector<Place> places_ = std::vector<Place>(PLACES);
  std::vector<WireQueue> queues_ = std::vector<WireQueue>(QUEUES);
  std::vector<RegistryEntry> entries_ = std::vector<RegistryEntry>(PLACES);
  Registry reg_{};
  std::array<std::unique_ptr<NodeState>, PLACES> nodes_;
  std::array<NodeHooks, PLACES> hook_window_hooks_{};
  std::array<std::array<uint64_t, NODE_OPCODES>, PLACES> hook_counters_{};
  PortDevice host_port_{nullptr, nullptr, nullptr};
  struct Port0 {
    PortDevice dev;
    System* sys;
    uint32_t place;
  };
  std::array<Port0, PLACES> port0_{};
  // Block buffers per place.
  struct Blocks {
    int64_t held[4] = {0, 0, 0, 0};
    bool changed[4] = {false, false, false, false};
    uint32_t victim = 0;
    int32_t current = -1;
  };
  std::array<Blocks, PLACES> bufs_{};
  // Capsule requests per place.
  struct Opened {
    size_t cell = 0;  // 0: no nucleus open; else next word + 1
    std::vector<std::string> lines;
  };
  std::array<Opened, PLACES> opened_{};
  // Per place: the words' starts and the calls counted per word.
  std::array<std::set<int64_t>, PLACES> starts_;
  std::array<std::map<int64_t, uint64_t>, PLACES> heat_;

  static std::string where(const std::vector<std::string>& all, uint32_t line) {
    uint32_t first = 0;
    for (size_t i = 0; i < all.size(); i++) {
      uint32_t lines = 1;
      for (char c : all[i]) lines += c == '\n';
      if (line < first + lines)
        return " (source " + std::to_string(i) + " line " + std::to_string(line - first + 1) + ")";
      first += lines;
    }
    return "";
  }

  void boot() {
    // The ROM has laid the system into RAM and jumps to its entry.
    NodeState* s = sys_.get();
    if (!node_setup_from_map(s, &sys_hooks_, sys_counters_, &map_)) {
      why_ = "map refused";
      return;
    }
    for (uint32_t a = 0; a < NODE_RAM_WORDS; a++) s->ram[a] = asm_.mem[a];
    if (!node_read_image_record(s, &map_)) {
      why_ = "no image record";
      return;
    }
    s->P = map_.entry;
    node_set_fault_vector(s, static_cast<uint64_t>(map_.fault_vector));
    // To its first sleep, alone: no port may be written, no message comes.
    for (uint64_t i = 0;; i++) {
      if (i > 20'000'000 || s->stopped || s->port_write_pending || s->port_read_pending) {
        why_ = "the system node did not come to its sleep";
        return;
      }
      if (node_wire_op_is_pending(s)) {
        if (s->wire_do == WIRE_SLEEP) break;
        node_answer_wire_op(s, MESH_NO_ONE);
        continue;
      }
      node_step(s, &sys_hooks_, sys_counters_);
      steps_++;
    }
    for (uint64_t a : {map_.rstack_depth, map_.dstack_depth, map_.rstack_depth + 2, map_.rstack_depth + 3,
                       map_.node_error, map_.console_tx}) {
      if (s->ram[a] != 0) {
        why_ = "the system leaves cell " + std::to_string(a) + " non-zero";
        return;
      }
    }
    v4_nucleus_serialize(
        s, static_cast<uint64_t>(map_.entry),
        [](void* u, uint64_t w) { static_cast<System*>(u)->nucleus_.push_back(w); }, this);
    mesh_init(&mesh_, places_.data(), PLACES);
    mesh_init_queues(&mesh_, queues_.data(), QUEUES);
    mesh_set_dead_port_error(&mesh_, 18);
    mesh_registry_init(&reg_, &mesh_, entries_.data(), PLACES, 0);
    reg_.user = reinterpret_cast<uint64_t>(this);
    reg_.birth = [](uint64_t u) { return reinterpret_cast<System*>(u)->birth(); };
    reg_.death = [](uint64_t u, uint32_t place, NodeState*) { reinterpret_cast<System*>(u)->nodes_[place].reset(); };
    reg_.capsule_open = [](uint64_t u, uint32_t place, const uint8_t* name, uint32_t n) {
      return reinterpret_cast<System*>(u)->capsule_open(place, std::string(reinterpret_cast<const char*>(name), n));
    };
    reg_.capsule_cell = [](uint64_t u, uint32_t place, uint64_t* cell) {
      return reinterpret_cast<System*>(u)->capsule_cell(place, cell);
    };
    reg_.capsule_line = [](uint64_t u, uint32_t place, uint8_t* buffer) {
      return reinterpret_cast<System*>(u)->capsule_line(place, buffer);
    };
    int32_t at = place_node(true);
    if (at != 0) {
      why_ = "Hera is not at place 0";
      return;
    }
    NodeState* h = hera();
    mesh_attach_host_port(&mesh_, 0, 1, &host_port_);
    for (uint64_t t = 0;; t++) {
      if (t > 20'000'000 || h->stopped) {
        why_ = "Hera did not take in the nucleus";
        return;
      }
      if (node_wire_op_is_pending(h) && h->wire_do == WIRE_SLEEP && feed_pos_ == nucleus_.size()) break;
      mesh_tick(&mesh_);
      steps_++;
    }
    mesh_registry_add(&reg_, HERA_ID, 0, 0);
  }

  // A node placed and attached as the kernel does it: its registers from the
  // map, port 0 the kernel (and, for Hera, the nucleus feed).
  int32_t place_node(bool hera) {
    auto node = std::make_unique<NodeState>();
    int32_t at = mesh_place_node(&mesh_, node.get(), map_.port);
    if (at < 0) return -1;
    uint32_t p = static_cast<uint32_t>(at);
    NodeState* n = node.get();
    nodes_[p] = std::move(node);
    node_set_depth_addresses(n, static_cast<uint64_t>(map_.dstack_depth), static_cast<uint64_t>(map_.rstack_depth));
    node_set_error_address(n, static_cast<uint64_t>(map_.node_error));
    node_set_fault_vector(n, static_cast<uint64_t>(map_.fault_vector));
    hook_window_hooks_[p] = NodeHooks{};
    hook_counters_[p].fill(0);
    node_set_hook_window(n, static_cast<uint64_t>(map_.heat_op), hook_counters_[p].data(), &n->hooks);
    node_set_console_out(n, static_cast<uint64_t>(map_.console_tx));
    node_set_key(n, static_cast<uint64_t>(map_.console_rx), static_cast<uint64_t>(map_.console_status));
    bufs_[p] = Blocks{};
    opened_[p] = Opened{};
    port0_[p].sys = this;
    port0_[p].place = p;
    port0_[p].dev.device = &port0_[p].dev;
    port0_[p].dev.write = [](PortDevice* d, uint64_t w) {
      Port0* me = reinterpret_cast<Port0*>(d);
      me->sys->request(me->place, static_cast<int64_t>(w));
      return 1;
    };
    port0_[p].dev.read = nullptr;
    if (hera) {
      port0_[p].dev.read = [](PortDevice* d, uint64_t* w) {
        System* s = reinterpret_cast<Port0*>(d)->sys;
        if (s->feed_pos_ >= s->nucleus_.size()) return 0;
        *w = s->nucleus_[s->feed_pos_++];
        return 1;
      };
    }
    mesh_attach_device(&mesh_, p, 0, &port0_[p].dev);
    return at;
  }

  int32_t birth() { return place_node(false); }

  // The physics requests with no physics behind them, as the host answers
  // them without it: the reading requests push zeros. (XT-HEAT) and
  // ENTROPY@ answer the calls the call hook counted.
  void physics_request(uint32_t place, NodeState* n, int64_t r) {
    struct Shape {
      uint32_t in, out;
    };
    static const Shape shapes[] = {{2, 0}, {2, 0}, {2, 1}, {3, 0}, {2, 1}, {2, 2}, {2, 2}, {2, 1},
                                   {0, 0}, {0, 1}, {0, 2}, {0, 2}, {0, 2}, {0, 1}, {1, 1}, {2, 0},
                                   {0, 0}, {0, 1}, {1, 2}, {1, 1}, {0, 2}, {1, 0}};
    const Shape sh = shapes[REQ_PHYSICS_FIRST - r];
    if (n->ds.depth < sh.in) return refuse(n);
    int64_t arg = sh.in ? node_ds_pop(n) : 0;
    for (uint32_t i = 1; i < sh.in; i++) node_ds_pop(n);
    if (r == -40 || r == -35) {
      auto it = heat_[place].find(arg);
      if (it == heat_[place].end() && r == -35) return refuse(n);
      node_ds_push(n, it == heat_[place].end() ? 0 : static_cast<int64_t>(it->second));
      return;
    }
    for (uint32_t i = 0; i < sh.out; i++) node_ds_push(n, 0);
  }

  // The host's call hook, for its access part and its counting: a call from
  // compiled code or EXECUTE of a word whose TTL is out goes to (ACL-CALLX).
  static int64_t call_hook(void* user, NodeState* n, int64_t target) {
    Port0* me = static_cast<Port0*>(user);
    System* s = me->sys;
    const HostMap& m = s->map_;
    int64_t p = n->P;
    bool dict = p >= m.dict_w && p < m.dict_end, exec = p == m.exec + 1, runx = p == m.runx + 1;
    if (!dict && !exec && !runx) return target;
    if (!s->starts_[me->place].count(target)) return target;
    int64_t id = n->ram[target - 4];
    if (id < 0 || id > 1023) return target;
    s->heat_[me->place][target]++;
    if (runx) return target;
    int64_t callx = n->ram[m.acl_callx];
    if (n->ram[m.acl_busy] != 0 || callx <= 0 || callx >= NODE_RAM_WORDS || target <= 3) return target;
    int64_t f = n->ram[target - 3];
    if (((f >> 16) & 0xFFFF) != 0 && !(f & 32)) {
      n->ram[target - 3] = f - 65536;
      return target;
    }
    if (n->ds.depth >= NODE_DATA_DEPTH_MAX) return target;
    node_ds_push(n, target);
    return callx;
  }

 public:
  // What the bring-up does after the capsules: the dictionary sealed, the
  // words' starts taken from the FORTH chain, the hook cells pointed at
  // (TELL-DEFINED) and (TELL-FORGOTTEN), the call hook installed.
  void seal_and_hook() {
    NodeState* h = hera();
    node_seal(h, &map_);
    starts_[0].clear();
    heat_[0].clear();
    int64_t defined_xt = 0, forgotten_xt = 0;
    for (int64_t v = h->ram[map_.latest], k = 0; v >= 5 && v < NODE_RAM_WORDS && k < 32768; k++) {
      starts_[0].insert(v);
      int64_t na = h->ram[v - 2];
      std::string name;
      if (na > 0 && na < NODE_RAM_WORDS) {
        uint32_t cnt = static_cast<uint32_t>(h->ram[na] & 31);
        for (uint32_t i = 1; i <= cnt; i++) name.push_back(static_cast<char>(h->ram[na + i / 4] >> (8 * (i % 4))));
      }
      if (name == "(TELL-DEFINED)" && !defined_xt) defined_xt = v;
      if (name == "(TELL-FORGOTTEN)" && !forgotten_xt) forgotten_xt = v;
      v = h->ram[v - 1];
    }
    if (defined_xt && forgotten_xt) {
      h->ram[map_.word_defined] = defined_xt;
      h->ram[map_.word_forgotten] = forgotten_xt;
    }
    h->hooks.call_hook = call_hook;
    h->hooks.call_hook_user = &port0_[0];
  }

  // Heat the call hook counted for a word of Hera's.
  uint64_t heat(int64_t xt) { return heat_[0].count(xt) ? heat_[0][xt] : 0; }

 private:

  void refuse(NodeState* n) { node_store(n, static_cast<uint64_t>(map_.node_error), REQ_REFUSED_ERROR); }

  void request(uint32_t place, int64_t r) {
    NodeState* n = mesh_node_at(&mesh_, place);
    if (!n) return;
    if (r <= -1 && r >= -5) return block_request(place, n, r);
    if (r == REQ_TELL_DEFINED) {
      int64_t xt = node_ds_pop(n);
      defined.push_back(xt);
      if (xt > 4 && xt < NODE_RAM_WORDS) starts_[place].insert(xt), heat_[place].erase(xt);
      return;
    }
    if (r == REQ_TELL_FORGOTTEN) {
      int64_t at = node_ds_pop(n);
      forgotten.push_back(at);
      auto& st = starts_[place];
      st.erase(st.lower_bound(at < 5 ? 5 : at), st.end());
      return;
    }
    if (r <= REQ_PHYSICS_FIRST && r >= REQ_PHYSICS_LAST) return physics_request(place, n, r);
    if (r > 0 && place == 0 && r <= 2) {
      kernel_words.push_back(r);
      return;
    }
    if (mesh_fabric_request(&reg_, place, r)) return;
    refuse(n);
  }

  static void put_block(NodeState* n, int64_t area, const std::array<uint8_t, 1024>& b) {
    for (uint32_t j = 0; j < 256; j++) {
      uint64_t c = 0;
      for (uint32_t k = 0; k < 4; k++) c |= static_cast<uint64_t>(b[4 * j + k]) << (8 * k);
      n->ram[area + j] = static_cast<int64_t>(c);
    }
  }

  void write_back(uint32_t place, NodeState* n, int i) {
    Blocks& B = bufs_[place];
    std::array<uint8_t, 1024> b{};
    int64_t area = map_.block_buffers + 256 * i;
    for (uint32_t j = 0; j < 256; j++)
      for (uint32_t k = 0; k < 4; k++) b[4 * j + k] = static_cast<uint8_t>(n->ram[area + j] >> (8 * k));
    blocks[B.held[i]] = b;
    block_writes++;
    B.changed[i] = false;
  }

  void block_request(uint32_t place, NodeState* n, int64_t r) {
    Blocks& B = bufs_[place];
    if (r == -5) {
      B = Blocks{};
      return;
    }
    if (r == -3) {
      if (B.current >= 0 && B.held[B.current]) B.changed[B.current] = true;
      node_ds_push(n, 0);
      return;
    }
    if (r == -4) {
      for (int i = 0; i < 4; i++)
        if (B.held[i] && B.changed[i]) write_back(place, n, i);
      node_ds_push(n, 0);
      return;
    }
    if (n->ds.depth == 0) {
      node_ds_push(n, 0);
      node_ds_push(n, 2);
      return;
    }
    int64_t lbn = node_ds_pop(n);
    if (lbn <= 0 || lbn >= BLOCK_LBNS) {
      node_ds_push(n, 0);
      node_ds_push(n, 3);
      return;
    }
    int use = -1;
    for (int i = 0; i < 4; i++)
      if (B.held[i] == lbn) use = i;
    if (use < 0) {
      for (int i = 0; i < 4 && use < 0; i++)
        if (!B.held[i]) use = i;
      for (uint32_t k = 0; k < 4 && use < 0; k++) {
        uint32_t i = (B.victim + k) % 4;
        if (!B.changed[i]) use = static_cast<int>(i);
      }
      if (use < 0) {
        use = static_cast<int>(B.victim);
        write_back(place, n, use);
      }
      B.victim = (static_cast<uint32_t>(use) + 1) % 4;
      std::array<uint8_t, 1024> b{};
      if (r == -1) {
        auto it = blocks.find(lbn);
        if (it != blocks.end()) b = it->second;
        block_reads++;
      }
      put_block(n, map_.block_buffers + 256 * use, b);
      B.held[use] = lbn;
      B.changed[use] = false;
    }
    B.current = use;
    node_ds_push(n, map_.block_buffers + 256 * use);
    node_ds_push(n, 0);
  }

  // The capsule requests: "v4:nucleus-64.f18" opens the nucleus; any other
  // name in the table is written into blocks from its "Block N" headers and
  // opened as its load line.
  int32_t capsule_open(uint32_t place, const std::string& name) {
    Opened& o = opened_[place];
    o = Opened{};
    if (name == "v4:nucleus-64.f18") {
      o.cell = 1;
      return 1;
    }
    auto it = capsules.find(name);
    if (it == capsules.end()) return 0;
    int64_t lowest = write_capsule(it->second);
    if (lowest < 0) return 0;
    if (lowest > 0) o.lines.push_back(std::to_string(lowest) + " LOAD");
    return 1;
  }

  int32_t capsule_cell(uint32_t place, uint64_t* cell) {
    Opened& o = opened_[place];
    if (o.cell == 0 || o.cell > nucleus_.size()) return 0;
    *cell = nucleus_[o.cell - 1];
    o.cell++;
    return 1;
  }

  int32_t capsule_line(uint32_t place, uint8_t* buffer) {
    Opened& o = opened_[place];
    if (o.cell != 0 || o.lines.empty()) return -1;
    std::string l = o.lines.front();
    o.lines.erase(o.lines.begin());
    std::memcpy(buffer, l.data(), l.size());
    return static_cast<int32_t>(l.size());
  }

 public:
  // Writes a capsule's "Block N" blocks (N - 2048 in the block store), 16
  // rows of 64 characters; the lowest block written, 0 for none, -1 for a
  // text that does not fit.
  int64_t write_capsule(const std::string& text) {
    int64_t lowest = 0, cur = -1;
    uint32_t row = 0;
    size_t i = 0;
    while (i < text.size()) {
      size_t e = text.find('\n', i);
      if (e == std::string::npos) e = text.size();
      std::string l = text.substr(i, e - i);
      if (!l.empty() && l.back() == '\r') l.pop_back();
      i = e + 1;
      if (l.rfind("Block ", 0) == 0 && l.size() > 6 && l[6] >= '0' && l[6] <= '9') {
        int64_t n = std::stoll(l.substr(6));
        if (n < 2048) return -1;
        cur = n - 2048;
        blocks[cur].fill(' ');
        row = 0;
        if (lowest == 0 || cur < lowest) lowest = cur;
        continue;
      }
      if (cur < 0) continue;
      if (l.size() > 64 || row == 16) return -1;
      std::memcpy(blocks[cur].data() + 64 * row, l.data(), l.size());
      row++;
    }
    return lowest;
  }

 private:
  // Takes every message on the host out-queue of the place: type 2 text is
  // appended, a type 3 gives its result; -1 while none came.
  int32_t drain(uint32_t place, std::string* out) {
    int32_t ended = -1;
    for (;;) {
      uint64_t h[MESSAGE_HEADER_CELLS];
      uint64_t t[256];
      if (mesh_host_receive(&mesh_, place, 1, h, t, 256) != MESH_DONE) break;
      if (h[MESSAGE_TYPE] == MESSAGE_PRINTED) {
        for (uint64_t k = 0; k < h[MESSAGE_LENGTH]; k++) out->push_back(static_cast<char>(t[k / 4] >> (8 * (k % 4))));
      } else if (h[MESSAGE_TYPE] == MESSAGE_ENDED) {
        ended = static_cast<int32_t>(t[0]);
      }
    }
    return ended;
  }
};

}  // namespace v4sys
