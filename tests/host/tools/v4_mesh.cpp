// v4-mesh: runs hand-made node images on a mesh of 16 places and 64 wire
// queues, then prints every node: registers, stacks, console output and
// fault state. A test and benchmark tool for the v4 engine on the host.
//
// Usage: v4-mesh [-t TICKS] [-d CODE] IMAGE
//   -t TICKS  run at most this many ticks (default 1000000); the run ends
//             earlier at the first tick that does no work
//   -d CODE   the dead-port code stored into a node blocked on a dead port
//             (default 18; 0 turns the check off)
//
// The image is text: directives and values separated by white space; ';'
// starts a comment that runs to the end of the line. Numbers are hexadecimal
// (an optional "0x", up to 16 digits; a leading '-' negates).
//   .node          begins the next node; nodes take places 0, 1, 2 ... in
//                  order, powered on at this build's I/O block with its
//                  console, depth, error and hook-window registers
//   .ram ADDR      the values that follow are RAM cells from ADDR upward
//   .rom           the values that follow are ROM words from 0x8000 upward
//   .p ADDR        the node starts at ADDR (default: the multiport)
//   .fault ADDR    the node's fault vector (six handler cells from ADDR)
//   .wire A P B Q  wires place A port P to place B port Q once every node
//                  is placed
//   VALUE          the next RAM cell or ROM word
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "mesh/mesh.h"
#include "mesh/node.h"

namespace {

constexpr uint32_t PLACES = 16;
constexpr uint32_t QUEUES = 64;

struct NodeImage {
  std::unique_ptr<NodeState> node{new NodeState()};
  std::vector<uint64_t> rom;
  std::vector<std::pair<uint64_t, int64_t>> ram;  // address, value
  int64_t P = -1;                                  // -1: the multiport
  uint64_t fault_vector = NODE_NONE;
};

struct Wire {
  uint64_t a, p, b, q;
  int line;
};

struct Image {
  std::vector<std::unique_ptr<NodeImage>> nodes;
  std::vector<Wire> wires;
};

bool fail(int line, const std::string& why) {
  fprintf(stderr, "v4-mesh: line %d: %s\n", line, why.c_str());
  return false;
}

bool parse_number(const std::string& tok, int64_t* out) {
  std::string s = tok;
  bool negative = false;
  if (!s.empty() && s[0] == '-') {
    negative = true;
    s = s.substr(1);
  }
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) s = s.substr(2);
  if (s.empty() || s.size() > 16) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (!isxdigit(static_cast<unsigned char>(c))) return false;
    v = v * 16 + static_cast<uint64_t>(isdigit(static_cast<unsigned char>(c)) ? c - '0' : tolower(c) - 'a' + 10);
  }
  *out = static_cast<int64_t>(negative ? 0 - v : v);
  return true;
}

bool parse_image(const char* path, Image* img) {
  std::ifstream in(path);
  if (!in) {
    fprintf(stderr, "v4-mesh: cannot read %s: %s\n", path, strerror(errno));
    return false;
  }
  enum { NONE, RAM, ROM } target = NONE;
  uint64_t next_ram = 0;
  std::string text;
  int line = 0;
  while (std::getline(in, text)) {
    line++;
    size_t semi = text.find(';');
    if (semi != std::string::npos) text.resize(semi);
    std::istringstream words(text);
    std::vector<std::string> toks;
    for (std::string t; words >> t;) toks.push_back(t);
    for (size_t i = 0; i < toks.size(); i++) {
      const std::string& t = toks[i];
      auto args = [&](size_t n, int64_t* out) {
        if (i + n >= toks.size()) return fail(line, t + " needs " + std::to_string(n) + " number(s)");
        for (size_t k = 0; k < n; k++)
          if (!parse_number(toks[i + 1 + k], &out[k])) return fail(line, "not a number: " + toks[i + 1 + k]);
        i += n;
        return true;
      };
      NodeImage* node = img->nodes.empty() ? nullptr : img->nodes.back().get();
      if (t[0] == '.' && t != ".node" && t != ".wire" && !node) return fail(line, t + " before any .node");
      int64_t v[4];
      if (t == ".node") {
        if (img->nodes.size() == PLACES) return fail(line, "more than 16 nodes");
        img->nodes.push_back(std::make_unique<NodeImage>());
        target = NONE;
      } else if (t == ".ram") {
        if (!args(1, v)) return false;
        if (v[0] < 0 || v[0] >= static_cast<int64_t>(NODE_RAM_WORDS)) return fail(line, "RAM address out of range");
        target = RAM;
        next_ram = static_cast<uint64_t>(v[0]);
      } else if (t == ".rom") {
        target = ROM;
      } else if (t == ".p") {
        if (!args(1, v)) return false;
        node->P = v[0];
      } else if (t == ".fault") {
        if (!args(1, v)) return false;
        node->fault_vector = static_cast<uint64_t>(v[0]);
      } else if (t == ".wire") {
        if (!args(4, v)) return false;
        img->wires.push_back({static_cast<uint64_t>(v[0]), static_cast<uint64_t>(v[1]), static_cast<uint64_t>(v[2]),
                              static_cast<uint64_t>(v[3]), line});
      } else if (t[0] == '.') {
        return fail(line, "unknown directive " + t);
      } else {
        int64_t value;
        if (!parse_number(t, &value)) return fail(line, "not a number: " + t);
        if (target == NONE) return fail(line, "a value outside .ram or .rom");
        if (target == RAM) {
          if (next_ram >= NODE_RAM_WORDS) return fail(line, "RAM is full");
          node->ram.push_back({next_ram++, value});
        } else {
          if (node->rom.size() == NODE_ROM_MAX) return fail(line, "more than 4096 ROM words");
          node->rom.push_back(static_cast<uint64_t>(value));
        }
      }
    }
  }
  if (img->nodes.empty()) {
    fprintf(stderr, "v4-mesh: %s holds no .node\n", path);
    return false;
  }
  return true;
}

const char* fault_name(uint32_t kind) {
  static const char* const names[] = {"address fault",   "data overflow",    "data underflow",
                                      "return overflow", "return underflow", "error raised"};
  return kind < NODE_FAULT_KINDS ? names[kind] : "unknown fault";
}

std::string escaped(const uint8_t* bytes, uint32_t n) {
  std::string s;
  char buf[8];
  for (uint32_t i = 0; i < n; i++) {
    uint8_t c = bytes[i];
    if (c == '\n') s += "\\n";
    else if (c == '\r') s += "\\r";
    else if (c == '\t') s += "\\t";
    else if (c == '"' || c == '\\') (s += '\\') += static_cast<char>(c);
    else if (c >= 0x20 && c < 0x7F) s += static_cast<char>(c);
    else {
      snprintf(buf, sizeof buf, "\\x%02x", c);
      s += buf;
    }
  }
  return s;
}

void print_node(uint32_t place, const Place& pl) {
  const NodeState* n = pl.node;
  printf("place %u: P=0x%" PRIx64 " A=0x%" PRIx64 " B=0x%" PRIx64 " instructions=%" PRIu64 "%s\n", place,
         static_cast<uint64_t>(n->P), n->A, n->B, n->hooks.instructions, pl.asleep ? " asleep" : "");
  printf("  data stack depth=%u:", n->ds.depth);
  for (uint32_t k = n->ds.depth; k-- > 0;) printf(" %" PRId64, node_ds_peek(n, k));
  printf("\n  return stack depth=%u:", n->rs.depth);
  for (uint32_t k = n->rs.depth; k-- > 0;) printf(" %" PRId64, node_rs_peek(n, k));
  printf("\n  wire=%u how=%" PRIu64 " have=0x%x ready-in=0x%x ready-out=0x%x", n->wire, n->wire_how, n->wire_have,
         n->ready_in, n->ready_out);
  if (n->port_write_pending) printf(" writing port %u", n->port_write_port);
  if (n->port_read_pending) printf(" reading port %d", n->port_read_port);
  if (n->wire_op_pending) printf(" wire op %" PRId64 " pending", n->wire_do);
  if (n->fault_count == 0)
    printf("\n  fault: none");
  else
    printf("\n  fault: %s at 0x%" PRIx64 ", faults=%d", fault_name(n->fault_kind), n->fault_address, n->fault_count);
  printf(", %s\n", n->stopped ? "stopped" : "running");
  printf("place %u console: \"%s\"", place, escaped(n->console_out, n->console_out_length).c_str());
  if (n->console_out_overflow) printf(" (%d bytes dropped)", n->console_out_overflow);
  printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t ticks = 1000000;
  uint64_t dead_code = 18;
  const char* path = nullptr;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if ((a == "-t" || a == "-d") && i + 1 < argc) {
      char* end = nullptr;
      uint64_t v = strtoull(argv[++i], &end, 0);
      if (*end != '\0') {
        fprintf(stderr, "v4-mesh: not a number: %s\n", argv[i]);
        return 2;
      }
      (a == "-t" ? ticks : dead_code) = v;
    } else if (!path && a[0] != '-') {
      path = argv[i];
    } else {
      fprintf(stderr, "usage: v4-mesh [-t TICKS] [-d CODE] IMAGE\n");
      return 2;
    }
  }
  if (!path) {
    fprintf(stderr, "usage: v4-mesh [-t TICKS] [-d CODE] IMAGE\n");
    return 2;
  }
  Image img;
  if (!parse_image(path, &img)) return 1;

  static Place places[PLACES];
  static WireQueue queues[QUEUES];
  Mesh mesh{};
  mesh_init(&mesh, places, PLACES);
  mesh_init_queues(&mesh, queues, QUEUES);
  mesh_set_dead_port_error(&mesh, dead_code);
  const HostMap& map = V4_HOST_MAP;
  for (auto& ni : img.nodes) {
    NodeState* n = ni->node.get();
    mesh_place_node(&mesh, n, map.port);
    node_set_console_out(n, static_cast<uint64_t>(map.console_tx));
    node_set_key(n, static_cast<uint64_t>(map.console_rx), static_cast<uint64_t>(map.console_status));
    node_set_depth_addresses(n, static_cast<uint64_t>(map.dstack_depth), static_cast<uint64_t>(map.rstack_depth));
    node_set_error_address(n, static_cast<uint64_t>(map.node_error));
    node_set_hook_window(n, static_cast<uint64_t>(map.heat_op), n->opcode_counters, &n->hooks);
    node_set_fault_vector(n, ni->fault_vector);
    if (ni->fault_vector != NODE_NONE && n->fault_vector == NODE_NONE)
      fprintf(stderr, "v4-mesh: fault vector 0x%" PRIx64 " leaves no room for six handlers; none set\n",
              ni->fault_vector);
    if (!ni->rom.empty()) node_load_rom(n, ni->rom.data(), static_cast<uint32_t>(ni->rom.size()));
    for (auto& cell : ni->ram) n->ram[cell.first] = cell.second;
    if (ni->P != -1) n->P = ni->P;
  }
  for (const Wire& w : img.wires) {
    auto num = [](uint64_t v) { return v > 0xFFFFFFFFull ? ~0u : static_cast<uint32_t>(v); };
    if (!mesh_wire(&mesh, num(w.a), num(w.p), num(w.b), num(w.q))) {
      fail(w.line, "this wire cannot be made (no such node or port, or the same port twice)");
      return 1;
    }
  }

  uint64_t ran = 0, work = 0;
  bool idle = false;
  while (ran < ticks) {
    uint32_t done = mesh_tick(&mesh);
    ran++;
    work += done;
    if (done == 0) {
      idle = true;
      break;
    }
  }
  printf("v4-mesh: %" PRIu64 " ticks, work %" PRIu64 ", %s\n", ran, work, idle ? "nothing more can move" : "tick limit");
  for (uint32_t p = 0; p < PLACES; p++)
    if (places[p].node) print_node(p, places[p]);
  return 0;
}
