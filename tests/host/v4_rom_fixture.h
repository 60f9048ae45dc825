// Test fixtures for the node tool chain: the host ROM run on a bare node the
// way the engine's ROM boot runs it (sources fed through the console when its
// input is empty, "\n" FS after each, EOT after the last; the node stepped
// while P is in the ROM), and the generated map source.
#pragma once

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "f18asm/asm.h"
#include "mesh/node.h"
#include "rom/rom_image.h"

namespace v4rom {

inline std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// "v4:sys:map-64.f18" as the build generated it.
inline const std::string& map_source() {
  static const std::string text = read_file(DREVALCORE_V4_MAP_64);
  return text;
}

// Lines of the sources before source k, as the engine counts them: each
// source its newlines plus one.
inline uint32_t first_line(const std::vector<std::string>& sources, size_t k) {
  uint32_t n = 0;
  for (size_t i = 0; i < k; i++) {
    n++;
    for (char c : sources[i]) n += c == '\n';
  }
  return n;
}

struct RomRun {
  std::unique_ptr<NodeState> node{new NodeState()};
  NodeHooks hooks{};
  uint64_t counters[NODE_OPCODES] = {};
  HostMap map = V4_HOST_MAP;
  uint64_t steps = 0;
  int64_t failed = 0, errline = 0;
  bool started = false;  // P came below the ROM
  bool stopped = false;  // the node stopped on a fault
  bool timed_out = false;
};

// Runs the host ROM over the feed: until it starts the system, stores an
// error (looked at every 1024 steps, as the engine does), stops, or has taken
// limit steps. The engine feeds as much as the input buffer takes; chunk
// feeds at most that many bytes at a time instead.
inline void rom_run(RomRun& r, const std::string& feed, uint64_t limit = 50000000, uint32_t chunk = NODE_INPUT_MAX) {
  node_setup_from_map(r.node.get(), &r.hooks, r.counters, &r.map);
  node_load_rom(r.node.get(), v4_host_rom, v4_host_rom_words);
  NodeState* n = r.node.get();
  n->P = NODE_ROM_BASE + V4_ROM_START_ENTRY;
  size_t fed = 0;
  const int64_t failed_at = r.map.failed, errline_at = r.map.errline;
  while (n->P >= static_cast<int64_t>(NODE_ROM_BASE)) {
    if (n->input_position == n->input_length && fed < feed.size())
      fed += node_feed_input(n, reinterpret_cast<const uint8_t*>(feed.data()) + fed,
                             static_cast<uint32_t>(std::min<size_t>(feed.size() - fed, chunk)));
    if (r.steps == limit) {
      r.timed_out = true;
      return;
    }
    node_step(n, &r.hooks, r.counters);
    r.steps++;
    if (n->stopped) {
      r.stopped = true;
      return;
    }
    if (r.steps % 1024 == 0 && n->ram[failed_at] != 0) {
      r.failed = n->ram[failed_at];
      r.errline = n->ram[errline_at];
      return;
    }
  }
  r.started = true;
}

}  // namespace v4rom
