// Test support for the v4 ROM boot and the host engine: a capsule image built
// in memory from (name, text) pairs with real hashes, a capture of what the
// engine prints, and hand-packed node code laid down in a ROM or in RAM.
#pragma once

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "drevalcore/capsule.h"
#include "drevalcore/xxh64.h"
#include "rom/boot_host.h"
#include "v4_fixture.h"

namespace v4test {

// A capsule image of the given capsules, in order, all active production
// capsules with empty signature slots unless a test fills one.
struct TestCapsules {
  std::vector<std::pair<std::string, std::string>> items;
  std::vector<uint8_t> arena;
  std::vector<CapsuleDescriptor> descs;
  std::vector<CapsuleName> names;
  std::vector<CapsuleSignature> sigs;
  CapsuleDirectory dir{};
  V4CapsuleImage image{};

  TestCapsules& add(const std::string& name, const std::string& text) {
    items.emplace_back(name, text);
    return *this;
  }
  TestCapsules& remove(const std::string& name) {
    for (size_t i = 0; i < items.size(); i++)
      if (items[i].first == name) items.erase(items.begin() + static_cast<long>(i--));
    return *this;
  }
  const V4CapsuleImage* build() {
    arena.clear();
    descs.assign(items.size(), CapsuleDescriptor{});
    names.assign(items.size(), CapsuleName{});
    sigs.assign(items.size(), CapsuleSignature{});
    for (size_t i = 0; i < items.size(); i++) {
      const std::string& text = items[i].second;
      CapsuleDescriptor& d = descs[i];
      d.magic = CAPS;
      d.payload_offset = arena.size();
      d.payload_length = text.size();
      d.hash = d.id = xxh64(reinterpret_cast<const uint8_t*>(text.data()), text.size(), 0);
      d.flags = FLAG_ACTIVE | FLAG_PRODUCTION | FLAG_EXPERIMENT;
      arena.insert(arena.end(), text.begin(), text.end());
      std::strncpy(names[i].name, items[i].first.c_str(), CAPSULE_NAME_SIZE - 1);
    }
    if (arena.empty()) arena.push_back(0);
    dir.magic = CAPD;
    dir.arena = arena.data();
    dir.arena_size = arena.size();
    dir.count = dir.count_again = static_cast<uint32_t>(items.size());
    image = V4CapsuleImage{&dir, descs.data(), names.data(), sigs.data(), arena.data()};
    return &image;
  }
  uint64_t hash_of(const std::string& name) const {
    for (auto& [n, text] : items)
      if (n == name) return xxh64(reinterpret_cast<const uint8_t*>(text.data()), text.size(), 0);
    return 0;
  }
};

// The sixteen system sources, each a short text of its own.
inline TestCapsules system_sources() {
  TestCapsules c;
  for (uint32_t i = 0; i < V4_SYSTEM_SOURCE_COUNT; i++)
    c.add(V4_SYSTEM_SOURCES[i], "\\ source " + std::to_string(i) + "\n: w" + std::to_string(i) + " ;");
  return c;
}

// What the engine printed through its write callback.
inline std::string& printed() {
  static std::string out;
  return out;
}
inline void capture_write(const char* text, uint32_t length) { printed().append(text, length); }

// The printed lines that are not the capsule signature notices (every lookup
// of an unsigned capsule prints one).
inline std::vector<std::string> lines_without_signatures(const std::string& text) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    std::string line = text.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    if (line.find(" signature: ") == std::string::npos) lines.push_back(line);
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  return lines;
}

inline std::string hex64(uint64_t v) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%016llx", static_cast<unsigned long long>(v));
  return text;
}

// Node code laid down at a base address (a ROM at 0x8000, or RAM), with the
// absolute addresses its branches need.
struct Code {
  int64_t base;
  std::vector<int64_t> cells;

  explicit Code(int64_t at) : base(at) {}
  int64_t here() const { return base + static_cast<int64_t>(cells.size()); }
  Code& word(InstructionWord w) {
    cells.push_back(w);
    return *this;
  }
  Code& lit(int64_t v) {
    cells.push_back(v);
    return *this;
  }
  // RAM[addr] = value, through B.
  Code& store(int64_t addr, int64_t value) {
    return word(ops({OP_FETCH_P, OP_B_STORE, OP_FETCH_P, OP_STORE_B})).lit(addr).lit(value);
  }
  Code& jump(int64_t addr) { return word(branch({}, OP_JUMP, static_cast<uint32_t>(addr))); }
  // Stores every cell of another piece of code into RAM where it belongs.
  Code& lay_down(const Code& other) {
    for (size_t i = 0; i < other.cells.size(); i++) store(other.base + static_cast<int64_t>(i), other.cells[i]);
    return *this;
  }
  std::vector<uint64_t> words() const { return std::vector<uint64_t>(cells.begin(), cells.end()); }
};

// A ROM: the 19-entry table (unused by these tests) and the code from entry 18
// on, where the boot starts it.
inline Code rom_code() {
  Code rom(static_cast<int64_t>(NODE_ROM_BASE));
  for (int i = 0; i < 18; i++) rom.word(ops({}));
  return rom;
}

}  // namespace v4test
