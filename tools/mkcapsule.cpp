// mkcapsule: turns the capsule sources into the generated capsule image, a C++
// unit that both build trees compile in.
//
//   mkcapsule --manifest capsules/manifest --root capsules
//             [--file NAME=PATH ...] [--generated NAME=manifest|blockmap ...]
//             --out capsule_generated.cpp
//
// The manifest names the capsules one per line in index order ('#' starts a
// comment line); the index order is part of the image. A capsule's source is
// the file --file names for it, else the file under the root whose path is
// the name with each ':' read as a directory separator. A capsule without a
// source fails the run: leaving it out would shift every later index.
//
// Two documents are written by the tool itself (--generated): "manifest", a
// table of every capsule (index, name, flags, kind, length, XXH64), and
// "blockmap", every block number that a Forth capsule loads into or declares
// as scratch space. Block numbers are checked here: in the v3 space (every
// ".4th" not under "v4:") a block lies in the RAM drive, 2048..3071, and no
// two capsules share one; the v4 capsules ("v4:*.4th") are the node system's
// own space (block N is its block N - 2048, 2049..4095) and are checked
// alike among themselves. A block text above 1024 bytes fails as well. A
// capsule declares scratch blocks with a line "Scratch blocks: N..M" before
// its first header.
//
// Flags come from the name: the top-level "init.4th" is Mama-init (0x41), a
// name beginning "contrib:" a contributor capsule (0xB1), every other 0x31.
// Every capsule gets version 0, hash algorithm 0 (XXH64, seed 0), the same
// hash in its id and hash fields, and an empty signature slot. The directory's
// generator field holds the XXH64 of the whole arena.
//
// The output is written to a temporary file and renamed, so a failed run never
// leaves a half-written unit behind. Exit status 0 on success, 1 on an error.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "drevalcore/capsule/capsule.h"
#include "drevalcore/crypto/xxh64.h"

namespace {

struct Entry {
  std::string name;
  std::string path;
  std::string generated;  // "manifest" or "blockmap" when the tool writes it
  std::vector<uint8_t> payload;
  uint32_t flags = 0;
  uint64_t offset = 0;
  uint64_t hash = 0;
};

[[noreturn]] void die(const std::string& msg) {
  std::fprintf(stderr, "mkcapsule: %s\n", msg.c_str());
  std::exit(1);
}

uint32_t flags_for(const std::string& name) {
  if (name == "init.4th") return FLAG_ACTIVE | FLAG_MAMA_INIT;
  if (name.rfind("contrib:", 0) == 0) return FLAG_ACTIVE | FLAG_PRODUCTION | FLAG_EXPERIMENT | FLAG_CONTRIB;
  return FLAG_ACTIVE | FLAG_PRODUCTION | FLAG_EXPERIMENT;
}

std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

bool read_file(const std::string& path, std::vector<uint8_t>* out) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  out->clear();
  uint8_t buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out->insert(out->end(), buf, buf + n);
  bool ok = !std::ferror(f);
  std::fclose(f);
  return ok;
}

std::vector<std::string> read_manifest(const std::string& path) {
  std::vector<uint8_t> bytes;
  if (!read_file(path, &bytes)) die("cannot read manifest " + path);
  std::vector<std::string> names;
  std::set<std::string> seen;
  std::string line;
  auto take = [&](const std::string& raw) {
    std::string n = trim(raw);
    if (n.empty() || n[0] == '#') return;
    if (n.size() >= CAPSULE_NAME_SIZE) die("name too long: " + n);
    if (!seen.insert(n).second) die("name listed twice: " + n);
    names.push_back(n);
  };
  for (uint8_t c : bytes) {
    if (c == '\n') {
      take(line);
      line.clear();
    } else {
      line.push_back(static_cast<char>(c));
    }
  }
  take(line);
  return names;
}

std::string c_string(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 32 && c < 127 && c != '?') {
      out += static_cast<char>(c);
    } else {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\%03o", c);
      out += esc;
    }
  }
  return out + "\"";
}

std::string hex64(uint64_t v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%016llXull", static_cast<unsigned long long>(v));
  return buf;
}


bool is_forth(const std::string& name) { return name.size() > 4 && name.compare(name.size() - 4, 4, ".4th") == 0; }
bool is_v4(const std::string& name) { return name.rfind("v4:", 0) == 0; }

const char* kind_of(const std::string& name) {
  auto ends = [&](const char* e) {
    size_t n = std::strlen(e);
    return name.size() >= n && name.compare(name.size() - n, n, e) == 0;
  };
  if (ends(".4th")) return "Forth blocks";
  if (ends(".f18")) return "F18 source";
  if (ends(".md")) return "document";
  if (ends(".ttf")) return "TrueType font";
  if (ends(".der")) return "DER certificate";
  return "data";
}

// One block a Forth capsule uses: loaded from a header, or declared scratch.
struct BlockUse {
  int64_t number;
  std::string capsule;
  bool scratch;
};

// The headers of a payload by the loader's rule: "Block " and a digit at the
// start of a line; and "Scratch blocks: N..M" lines before the first header.
// Fails on a block text above 1024 bytes.
std::vector<BlockUse> block_uses(const Entry& e) {
  std::vector<BlockUse> uses;
  const std::vector<uint8_t>& p = e.payload;
  size_t at = 0, block_start = 0;
  bool open = false, seen_header = false;
  int64_t open_number = 0;
  auto close = [&](size_t end) {
    if (open && end - block_start > 1024)
      die(e.name + ": block " + std::to_string(open_number) + " holds " + std::to_string(end - block_start) +
          " bytes, above 1024");
  };
  while (at < p.size()) {
    size_t nl = at;
    while (nl < p.size() && p[nl] != '\n') nl++;
    std::string line(p.begin() + static_cast<long>(at), p.begin() + static_cast<long>(nl));
    if (line.size() >= 7 && line.compare(0, 6, "Block ") == 0 && line[6] >= '0' && line[6] <= '9') {
      close(at);
      int64_t n = 0;
      for (size_t i = 6; i < line.size() && line[i] >= '0' && line[i] <= '9' && n < 100000000; i++)
        n = n * 10 + (line[i] - '0');
      uses.push_back({n, e.name, false});
      open = seen_header = true;
      open_number = n;
      block_start = nl < p.size() ? nl + 1 : nl;
    } else if (!seen_header && line.rfind("Scratch blocks: ", 0) == 0) {
      long long lo = 0, hi = 0;
      if (std::sscanf(line.c_str() + 16, "%lld..%lld", &lo, &hi) != 2 || lo > hi || hi - lo > 1024)
        die(e.name + ": cannot read \"" + line + "\"");
      for (long long n = lo; n <= hi; n++) uses.push_back({n, e.name, true});
    }
    at = nl + 1;
  }
  close(p.size());
  return uses;
}

// Checks the block numbers of both spaces; returns every use, ordered.
std::vector<BlockUse> check_blocks(const std::vector<Entry>& entries, std::vector<BlockUse>* v4_uses) {
  std::vector<BlockUse> v3;
  std::map<int64_t, std::string> owner[2];
  for (const Entry& e : entries) {
    if (!is_forth(e.name) || !e.generated.empty()) continue;
    int space = is_v4(e.name) ? 1 : 0;
    for (const BlockUse& u : block_uses(e)) {
      int64_t lo = space ? 2049 : 2048, hi = space ? 4095 : 3071;
      if (u.number < lo || u.number > hi)
        die(e.name + ": block " + std::to_string(u.number) + " lies outside " + std::to_string(lo) + ".." +
            std::to_string(hi));
      auto [it, fresh] = owner[space].emplace(u.number, e.name);
      if (!fresh)
        die("block " + std::to_string(u.number) + " is used by both " + it->second + " and " + e.name);
      (space ? *v4_uses : v3).push_back(u);
    }
  }
  auto by_number = [](const BlockUse& a, const BlockUse& b) { return a.number < b.number; };
  std::sort(v3.begin(), v3.end(), by_number);
  std::sort(v4_uses->begin(), v4_uses->end(), by_number);
  return v3;
}

// Consecutive uses of one capsule of one kind, written as ranges.
void map_rows(std::string* out, const std::vector<BlockUse>& uses) {
  for (size_t i = 0; i < uses.size();) {
    size_t j = i;
    while (j + 1 < uses.size() && uses[j + 1].number == uses[j].number + 1 && uses[j + 1].capsule == uses[i].capsule &&
           uses[j + 1].scratch == uses[i].scratch)
      j++;
    std::string range = std::to_string(uses[i].number);
    if (j > i) range += ".." + std::to_string(uses[j].number);
    *out += "| " + range + " | " + uses[i].capsule + " | " + (uses[i].scratch ? "scratch" : "loaded") + " |\n";
    i = j + 1;
  }
}

std::vector<uint8_t> block_map(const std::vector<BlockUse>& v3, const std::vector<BlockUse>& v4) {
  std::string s =
      "# Block map\n\n"
      "Generated by the build from the capsule sources; do not edit. Every block\n"
      "number that a Forth capsule loads into (a \"Block N\" header) or declares as\n"
      "scratch space. The build fails when two capsules share a block of one space\n"
      "or a block lies outside its space.\n\n"
      "## v3 (kernel LBNs)\n\n"
      "LBNs 0..2047 are the RAM blocks, free for the user; 2048..3071 the kernel RAM\n"
      "drive, where every v3 capsule's blocks lie; from 3072 on the attached disks,\n"
      "where the loader writes no capsule block. The Mama capsule's blocks are\n"
      "cleared after it ran.\n\n"
      "| Blocks | Capsule | Use |\n|---|---|---|\n";
  map_rows(&s, v3);
  s += "\n## v4 (the node system's blocks)\n\n"
       "Block N of a v4 capsule is the node system's block N - 2048; a boot runs\n"
       "either system, so the two spaces never meet.\n\n"
       "| Blocks | Capsule | Use |\n|---|---|---|\n";
  map_rows(&s, v4);
  return std::vector<uint8_t>(s.begin(), s.end());
}

std::vector<uint8_t> manifest_doc(const std::vector<Entry>& entries) {
  std::string s =
      "# Capsule manifest (generated)\n\n"
      "Generated by the build from capsules/manifest; do not edit. One row per\n"
      "capsule in index order, as the capsule words address them (CAPSULE@,\n"
      "CAPSULE-RUN, CAPSULE-BIRTH). Flags: 0x31 active, production and\n"
      "experiment; 0x41 the Mama-init capsule; 0xB1 a contributor capsule.\n\n"
      "| Index | Name | Flags | Kind | Length | XXH64 |\n|---|---|---|---|---|---|\n";
  for (size_t i = 0; i < entries.size(); i++) {
    const Entry& e = entries[i];
    char flags[8];
    std::snprintf(flags, sizeof flags, "0x%02X", e.flags);
    s += "| " + std::to_string(i) + " | " + e.name + " | " + flags + " | " + kind_of(e.name) + " | ";
    if (e.generated == "manifest") {
      s += "this document | - |\n";
    } else {
      char hash[24];
      std::snprintf(hash, sizeof hash, "%016llx", static_cast<unsigned long long>(e.hash));
      s += std::to_string(e.payload.size()) + " | " + hash + " |\n";
    }
  }
  s += "\n" + std::to_string(entries.size()) + " capsules.\n";
  return std::vector<uint8_t>(s.begin(), s.end());
}

void write_unit(const std::string& out_path, const std::vector<Entry>& entries, size_t listed,
                const std::vector<uint8_t>& arena) {
  std::string tmp = out_path + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "wb");
  if (!f) die("cannot write " + tmp);
  const size_t count = entries.size();
  const size_t slots = count ? count : 1;  // C++ has no empty arrays
  const size_t arena_bytes = arena.empty() ? 1 : arena.size();

  std::fprintf(f,
               "// Generated by tools/mkcapsule from capsules/manifest; do not edit.\n"
               "// %zu capsules, the %zu that the manifest names, in its order.\n"
               "#include \"drevalcore/capsule/capsule.h\"\n\nnamespace {\n\n",
               count, listed);
  std::fprintf(f, "constexpr uint32_t COUNT = %zu;\nconstexpr uint64_t ARENA_SIZE = %zu;\n\n", count,
               arena.size());

  std::fprintf(f, "alignas(16) constinit const uint8_t capsule_arena[%zu] = {", arena_bytes);
  if (arena.empty()) std::fputs("0", f);
  for (size_t i = 0; i < arena.size(); i++) {
    if (i % 24 == 0) std::fputs("\n", f);
    std::fprintf(f, "%u,", arena[i]);
  }
  std::fputs("\n};\n\n", f);

  std::fprintf(f, "constinit const CapsuleDescriptor descriptors[%zu] = {\n", slots);
  for (const Entry& e : entries) {
    std::fprintf(f, "    {CAPS, 0, CAPSULE_HASH_XXH64, {0, 0}, %s, %s, %zu, %zu, 0x%02X, {}},  // %s\n",
                 hex64(e.hash).c_str(), hex64(e.hash).c_str(), static_cast<size_t>(e.offset), e.payload.size(),
                 e.flags, e.name.c_str());
  }
  if (count == 0) std::fputs("    {},\n", f);
  std::fputs("};\n\n", f);

  std::fprintf(f, "constinit const CapsuleName names[%zu] = {\n", slots);
  for (const Entry& e : entries) std::fprintf(f, "    {%s},\n", c_string(e.name).c_str());
  if (count == 0) std::fputs("    {},\n", f);
  std::fputs("};\n\n", f);

  std::fprintf(f, "constinit const CapsuleSignature signatures[%zu] = {};\n\n", slots);
  std::fprintf(f,
               "constinit const CapsuleDirectory directory = {CAPD, capsule_arena, ARENA_SIZE, COUNT, 256, "
               "COUNT, 0, %s};\n\n",
               hex64(xxh64(arena.data(), arena.size(), 0)).c_str());
  std::fputs("}  // namespace\n\n", f);
  std::fputs(
      "int32_t capsule_get_count() { return static_cast<int32_t>(COUNT); }\n"
      "const CapsuleDirectory* capsule_get_directory() { return &directory; }\n"
      "const CapsuleDescriptor* capsule_get_descriptors() { return descriptors; }\n"
      "const CapsuleName* capsule_get_names() { return names; }\n"
      "const CapsuleSignature* capsule_get_signatures() { return signatures; }\n"
      "const uint8_t* capsule_get_arena() { return capsule_arena; }\n",
      f);
  bool ok = std::fflush(f) == 0 && !std::ferror(f);
  ok = (std::fclose(f) == 0) && ok;
  if (!ok) die("error writing " + tmp);
  if (std::rename(tmp.c_str(), out_path.c_str()) != 0) die("cannot rename " + tmp + " to " + out_path);
}

}  // namespace

int main(int argc, char** argv) {
  std::string manifest, root, out;
  std::map<std::string, std::string> files, generated;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (i + 1 >= argc) die("missing value after " + a);
    std::string v = argv[++i];
    if (a == "--manifest") {
      manifest = v;
    } else if (a == "--root") {
      root = v;
    } else if (a == "--out") {
      out = v;
    } else if (a == "--file") {
      size_t eq = v.find('=');
      if (eq == std::string::npos || eq == 0) die("--file wants NAME=PATH, got " + v);
      files[v.substr(0, eq)] = v.substr(eq + 1);
    } else if (a == "--generated") {
      size_t eq = v.find('=');
      std::string what = eq == std::string::npos ? "" : v.substr(eq + 1);
      if (eq == 0 || (what != "manifest" && what != "blockmap"))
        die("--generated wants NAME=manifest or NAME=blockmap, got " + v);
      generated[v.substr(0, eq)] = what;
    } else {
      die("unknown option " + a);
    }
  }
  if (manifest.empty() || root.empty() || out.empty()) die("usage: mkcapsule --manifest M --root DIR [--file NAME=PATH] --out FILE");

  std::vector<std::string> names = read_manifest(manifest);
  for (const auto* table : {&files, &generated})
    for (const auto& kv : *table) {
      bool listed = false;
      for (const std::string& n : names) listed = listed || n == kv.first;
      if (!listed) die("--file or --generated names a capsule the manifest does not list: " + kv.first);
    }

  // Every source first; a missing one fails the run before anything is written.
  std::vector<Entry> entries;
  std::vector<std::string> missing;
  for (const std::string& n : names) {
    Entry e;
    e.name = n;
    e.flags = flags_for(n);
    auto g = generated.find(n);
    auto it = files.find(n);
    if (g != generated.end()) {
      e.generated = g->second;
    } else {
      if (it != files.end()) {
        e.path = it->second;
      } else {
        std::string rel = n;
        for (char& c : rel) c = (c == ':') ? '/' : c;
        e.path = root + "/" + rel;
      }
      if (!read_file(e.path, &e.payload)) missing.push_back(n + " (" + e.path + ")");
    }
    entries.push_back(std::move(e));
  }
  if (!missing.empty()) {
    std::string list;
    for (const std::string& m : missing) list += "\n  " + m;
    die(std::to_string(missing.size()) + " capsule(s) of the manifest have no source:" + list);
  }

  std::vector<BlockUse> v4_uses;
  std::vector<BlockUse> v3_uses = check_blocks(entries, &v4_uses);
  for (Entry& e : entries) {
    if (e.generated == "blockmap") e.payload = block_map(v3_uses, v4_uses);
    if (e.generated.empty() || e.generated == "blockmap") e.hash = xxh64(e.payload.data(), e.payload.size(), 0);
  }
  for (Entry& e : entries)
    if (e.generated == "manifest") {
      e.payload = manifest_doc(entries);
      e.hash = xxh64(e.payload.data(), e.payload.size(), 0);
    }

  std::vector<uint8_t> arena;
  for (Entry& e : entries) {
    e.offset = arena.size();
    arena.insert(arena.end(), e.payload.begin(), e.payload.end());
  }

  write_unit(out, entries, names.size(), arena);
  std::printf("mkcapsule: %zu capsules in the image, arena %zu bytes, %zu v3 and %zu v4 blocks\n", entries.size(),
              arena.size(), v3_uses.size(), v4_uses.size());
  return 0;
}
