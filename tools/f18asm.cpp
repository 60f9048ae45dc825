// f18asm: the node tool chain's build step (the notation: tools/f18asm/asm.h).
//
//   f18asm map --bits 64|32 --out FILE
//       writes the node system's memory map as source text: the map record of
//       v4/src/mesh/node.h, the registers of the I/O block and the shared ROM
//       entries, so that the map has one truth.
//   f18asm rom --map MAP --host SRC... --mesh SRC... --out FILE.cpp
//       assembles the host ROM (MAP and the host sources) and the mesh ROM
//       (MAP and the mesh sources) in ROM mode, checks them, and writes the
//       C++ unit that defines the images declared in v4/src/rom/rom_image.h.
//
// The checks, any of which fails the build: both texts assemble; each ROM has
// its entry table at the ROM base, one jump in slot 0 per entry to an address
// inside the ROM; entries 0..5 and every word of the mesh ROM are the same
// words at the same addresses in the host ROM; the host ROM's table of
// built-in names is the cross-assembler's; the limits the ROM source states
// are the cross-assembler's. Output is written to a temporary file and
// renamed. Exit status 0 on success, 1 on an error.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "f18asm/asm.h"
#include "mesh/node.h"
#include "rom/rom_image.h"

namespace {

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "f18asm: %s\n", why.c_str());
  std::exit(1);
}

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) die("cannot read " + path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

void write_file(const std::string& path, const std::string& text) {
  std::string tmp = path + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "wb");
  if (!f) die("cannot write " + tmp);
  bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  ok = std::fclose(f) == 0 && ok;
  if (!ok || std::rename(tmp.c_str(), path.c_str()) != 0) die("cannot write " + path);
}

// ---- The map ------------------------------------------------------------

std::string map_source(uint32_t bits) {
  HostMap m = V4_HOST_MAP;
  m.cell_bits = bits;
  std::string s;
  char line[160];
  auto c = [&](const char* name, int64_t v, const char* what) {
    std::snprintf(line, sizeof line, "constant %-18s %7" PRId64 "   \\ %s\n", name, v, what);
    s += line;
  };
  s += "\\ The node's memory map for " + std::to_string(bits) +
       "-bit cells, as constants (addresses are cell addresses).\n"
       "\\ Generated from the engine's map record at build time: do not edit.\n\n";
  c("CELL-BITS", m.cell_bits, "bits in a cell");
  c("RAM-WORDS", m.ram_words, "cells of RAM");
  c("DATA-RING", m.data_ring, "data stack cells below T and S");
  c("RETURN-RING", m.return_ring, "return stack cells below R");
  c("(PORT)", m.port, "the I/O block: ports 0..7 from here");
  c("CONSOLE-TX", m.console_tx, "a store prints its low byte");
  c("CONSOLE-RX", m.console_rx, "a load takes an input byte, -1 none");
  c("CONSOLE-STATUS", m.console_status, "a load: -1 when input waits, else 0");
  c("DSTACK-DEPTH", m.dstack_depth, "a load: data depth; a store empties it");
  c("RSTACK-DEPTH", m.rstack_depth, "a load: return depth; a store empties it");
  c("NODE-ERROR", m.node_error, "a non-zero store raises fault 5");
  c("HEAT-OP", m.heat_op, "the hook window: 32 opcode counters");
  c("ANTICLOCK", m.heat_op + NODE_OPCODES, "the hook window's instruction count");
  c("(ME)", m.me, "");
  c("DP", m.dp, "the dictionary pointer, a character address");
  c("(LATEST)", m.latest, "the newest word");
  c("(BOOT)", m.boot, "two cells: DP and (LATEST) at sealing");
  c("(FENCE)", m.fence, "");
  c("(NEXT-ID)", m.next_id, "");
  c("(BOOT-ID)", m.boot_id, "");
  c("(WORD-DEFINED)", m.word_defined, "");
  c("(WORD-FORGOTTEN)", m.word_forgotten, "");
  c("(HOT)", m.hot, "the hot list");
  c("CONTEXT", m.context, "");
  c("(TOKENS)", m.tokens, "");
  c("DICT-W", m.dict_w, "the dictionary area ...");
  c("DICT-END", m.dict_end, "... up to here");
  c("(RUNX)", m.runx, "two-cell call site of INTERPRET");
  c("(EXEC)", m.exec, "two-cell call site of EXECUTE");
  c("(ACL-CALLX)", m.acl_callx, "");
  c("(ACL-BUSY)", m.acl_busy, "");
  c("(BLOCKS)", m.block_buffers, "the block buffers");
  c("(IMG)", m.img, "the image record: entry, fault vector, wait start, wait end");
  c("(FAILED)", m.failed, "the ROM's error code");
  c("(ERRLINE)", m.errline, "the ROM's error line");
  s += "\n\\ Registers of the I/O block.\n";
  c("(MULTIPORT)", m.port + NODE_IO_MULTIPORT, "a word from any port");
  c("(LAST-PORT)", m.port + NODE_IO_LAST_PORT, "the port of the last multiport word");
  c("(READY-IN)", m.port + NODE_IO_READY_IN, "");
  c("(READY-OUT)", m.port + NODE_IO_READY_OUT, "");
  c("(WIRE)", m.port + NODE_IO_WIRE, "the port the wire operations act on");
  c("(WIRE-A)", m.port + NODE_IO_WIRE_A, "");
  c("(WIRE-B)", m.port + NODE_IO_WIRE_B, "");
  c("(WIRE-DO)", m.port + NODE_IO_WIRE_DO, "a store asks a wire operation");
  c("(WIRE-HOW)", m.port + NODE_IO_WIRE_HOW, "its answer");
  c("(WIRE-HAVE)", m.port + NODE_IO_WIRE_HAVE, "bit k: port k's in-queue holds a message");
  s += "\n\\ The shared ROM entries, the same in every node's ROM.\n";
  const char* shared[V4_ROM_SHARED_ENTRIES] = {"UM*", "UM/MOD", "D+", "DNEGATE", "Q.*", "Q./"};
  for (uint32_t i = 0; i < V4_ROM_SHARED_ENTRIES; i++) {
    std::snprintf(line, sizeof line, "code %-22s $%X\n", shared[i], f18::ASM_ROM_BASE + i);
    s += line;
  }
  return s;
}

// ---- The ROMs -----------------------------------------------------------

struct Rom {
  f18::AsmResult r;
  std::vector<uint64_t> words;
};

Rom assemble(const std::string& what, const std::vector<std::string>& paths) {
  std::vector<std::string> sources;
  for (const auto& p : paths) sources.push_back(read_file(p));
  Rom rom;
  rom.r = f18::asm_rom(f18::asm_feed(sources));
  if (rom.r.error) {
    // Name the source and line the way the engine does.
    uint32_t first = 0;
    size_t which = 0;
    for (size_t i = 0; i < sources.size(); i++) {
      uint32_t lines = 1;
      for (char ch : sources[i]) lines += ch == '\n';
      if (first + lines > rom.r.line) {
        which = i;
        break;
      }
      first += lines;
      which = i;
    }
    die(what + ": " + paths[which] + " line " + std::to_string(rom.r.line - first + 1) + ": " +
        f18::asm_error_text(rom.r.error));
  }
  if (rom.r.lowest != f18::ASM_ROM_BASE) die(what + ": nothing laid at the ROM base");
  for (uint32_t a = f18::ASM_ROM_BASE; a <= rom.r.highest; a++)
    rom.words.push_back(static_cast<uint64_t>(rom.r.mem[a]));
  if (rom.words.size() > NODE_ROM_MAX) die(what + ": longer than a ROM may be");
  return rom;
}

void check_table(const std::string& what, const Rom& rom, uint32_t entries) {
  for (uint32_t i = 0; i < entries; i++) {
    uint64_t w = rom.words.size() > i ? rom.words[i] : 0;
    uint64_t target = w & ((1u << 27) - 1);
    bool jump = (w >> 27) == 2 && w < (1ull << 32);
    bool inside = target >= f18::ASM_ROM_BASE + entries && target < f18::ASM_ROM_BASE + rom.words.size();
    if (!jump || !inside) die(what + ": entry " + std::to_string(i) + " is not one jump into the ROM");
  }
}

int64_t symbol(const Rom& rom, const std::string& name, uint32_t kind) {
  auto it = rom.r.symbols.find(name);
  if (it == rom.r.symbols.end() || it->second.kind != kind) die("the host ROM does not define " + name);
  return it->second.value;
}

// The ROM's limits must be the cross-assembler's.
void check_limits(const Rom& rom) {
  struct Limit {
    const char* name;
    int64_t value;
  };
  const Limit limits[] = {
      {"name-max", f18::ASM_NAME_MAX},      {"string-max", f18::ASM_STRING_MAX},
      {"labels-max", f18::ASM_LABELS_MAX},  {"refs-max", f18::ASM_REFS_MAX},
      {"for-max", f18::ASM_FOR_MAX},        {"macro-depth", f18::ASM_MACRO_DEPTH},
      {"bracket-max", f18::ASM_BRACKET_MAX}, {"image-end", f18::ASM_IMAGE_END},
      {"tables", f18::ASM_TABLES},          {"tables-end", f18::ASM_TABLES_END},
      {"pool", f18::ASM_POOL_BASE},
  };
  for (const Limit& l : limits)
    if (symbol(rom, l.name, f18::K_CONST) != l.value)
      die(std::string("the host ROM's ") + l.name + " is not the cross-assembler's");
}

// The host ROM's table of built-in names: per name its kind, its value and its
// counted string; a kind of -1 ends it.
void check_builtins(const Rom& rom) {
  uint64_t a = static_cast<uint64_t>(symbol(rom, "builtins", f18::K_WORD));
  auto at = [&](uint64_t addr) -> uint64_t {
    if (addr < f18::ASM_ROM_BASE || addr - f18::ASM_ROM_BASE >= rom.words.size())
      die("the host ROM's table of built-in names runs out of the ROM");
    return rom.words[addr - f18::ASM_ROM_BASE];
  };
  for (uint32_t i = 0;; i++) {
    int64_t kind = static_cast<int64_t>(at(a));
    if (kind == -1) {
      if (i != f18::asm_builtin_count) die("the host ROM has fewer built-in names than the cross-assembler");
      return;
    }
    uint64_t value = at(a + 1);
    uint64_t first = at(a + 2);
    uint32_t n = first & 255;
    std::string name;
    for (uint32_t j = 1; j <= n; j++) name.push_back(static_cast<char>((at(a + 2 + j / 4) >> (8 * (j % 4))) & 255));
    if (i >= f18::asm_builtin_count) die("the host ROM has more built-in names than the cross-assembler");
    const f18::AsmBuiltin& b = f18::asm_builtins[i];
    if (name != b.name || static_cast<uint64_t>(kind) != b.kind || (b.kind == f18::K_OP && value != b.value))
      die("the host ROM's built-in name " + std::to_string(i) + " (" + name + ") is not the cross-assembler's (" +
          b.name + ")");
    a += 2 + (n + 1 + 3) / 4;
  }
}

std::string array(const char* name, const std::vector<uint64_t>& words) {
  std::string s = "const uint64_t " + std::string(name) + "[] = {\n";
  char buf[32];
  for (size_t i = 0; i < words.size(); i++) {
    std::snprintf(buf, sizeof buf, "%s0x%016" PRIx64 "ull,", i % 4 ? " " : "    ", words[i]);
    s += buf;
    if (i % 4 == 3 || i + 1 == words.size()) s += "\n";
  }
  return s + "};\n";
}

int rom_main(const std::string& map, const std::vector<std::string>& host, const std::vector<std::string>& mesh,
             const std::string& out) {
  std::vector<std::string> hp{map}, mp{map};
  hp.insert(hp.end(), host.begin(), host.end());
  mp.insert(mp.end(), mesh.begin(), mesh.end());
  Rom h = assemble("host ROM", hp);
  Rom m = assemble("mesh ROM", mp);
  check_table("host ROM", h, V4_ROM_ENTRY_COUNT);
  check_table("mesh ROM", m, V4_ROM_SHARED_ENTRIES);
  for (uint32_t a = f18::ASM_ROM_BASE; a <= m.r.highest; a++) {
    if (!m.r.written[a]) continue;
    if (a > h.r.highest || m.r.mem[a] != h.r.mem[a]) {
      char buf[96];
      std::snprintf(buf, sizeof buf, "the mesh ROM's word at 0x%X is not the host ROM's", a);
      die(buf);
    }
  }
  check_limits(h);
  check_builtins(h);
  std::string s =
      "// The two ROM images, generated by tools/f18asm from capsules/v4/rom/*.f18\n"
      "// at build time: do not edit.\n"
      "#include \"rom/rom_image.h\"\n\n";
  s += array("v4_host_rom", h.words);
  s += "const uint32_t v4_host_rom_words = " + std::to_string(h.words.size()) + ";\n\n";
  s += array("v4_mesh_rom", m.words);
  s += "const uint32_t v4_mesh_rom_words = " + std::to_string(m.words.size()) + ";\n";
  write_file(out, s);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) die("usage: f18asm map --bits N --out FILE | f18asm rom --map MAP --host SRC... --mesh SRC... --out FILE");
  std::string cmd = argv[1];
  std::string out, map;
  uint32_t bits = 64;
  std::vector<std::string> host, mesh;
  std::vector<std::string>* list = nullptr;
  for (int i = 2; i < argc; i++) {
    std::string a = argv[i];
    if ((a == "--out" || a == "--bits" || a == "--map") && i + 1 < argc) {
      std::string v = argv[++i];
      if (a == "--out") out = v;
      if (a == "--map") map = v;
      if (a == "--bits") bits = static_cast<uint32_t>(std::strtoul(v.c_str(), nullptr, 10));
      list = nullptr;
    } else if (a == "--host") {
      list = &host;
    } else if (a == "--mesh") {
      list = &mesh;
    } else if (list) {
      list->push_back(a);
    } else {
      die("unexpected argument " + a);
    }
  }
  if (out.empty()) die("--out is missing");
  if (cmd == "map") {
    if (bits != 64 && bits != 32) die("--bits must be 64 or 32");
    write_file(out, map_source(bits));
    return 0;
  }
  if (cmd == "rom") {
    if (map.empty() || host.empty() || mesh.empty()) die("rom needs --map, --host and --mesh");
    return rom_main(map, host, mesh, out);
  }
  die("unknown command " + cmd);
}
