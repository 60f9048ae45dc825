// The nucleus serialiser: a node's RAM as runs of port-executed load code.
#include "nucleus.h"

namespace {

constexpr uint64_t RAM_END = NODE_RAM_WORDS;
constexpr uint32_t RUN_GAP = 4;  // this many zero cells in a row end a run

// The subtraction is unsigned, so an address below base wraps to a huge value and one comparison
// covers both ends. A base that is negative when read as signed matches nothing.
bool in_block(uint64_t addr, uint64_t base, uint64_t size) {
  return static_cast<int64_t>(base) >= 0 && addr - base < size;
}

}  // namespace

int32_t v4_nucleus_skips(const NodeState* n, uint64_t addr) {
  if (addr == n->console_out_addr || addr == n->dstack_depth_addr || addr == n->rstack_depth_addr ||
      addr == n->error_addr)
    return 1;
  if (in_block(addr, static_cast<uint64_t>(n->io_base), NODE_IO_SIZE)) return 1;
  if (in_block(addr, n->hook_window_base, NODE_HOOK_WINDOW_SIZE)) return 1;
  return 0;
}

uint32_t v4_nucleus_serialize(const NodeState* n, uint64_t entry, NucleusCollector collector, void* user) {
  uint32_t words = 0;
  auto emit = [&](uint64_t w) {
    collector(user, w);
    words++;
  };
  uint64_t a = 0;
  while (a < RAM_END) {
    if (n->ram[a] == 0 || v4_nucleus_skips(n, a)) {
      a++;
      continue;
    }
    uint64_t s = a, e = a;
    uint32_t zeros = 0;
    // e moves only on a non-zero cell, so trailing zeros are never sent. Cells 5 0 0 7 0 0 0 0
    // from s = 10 give e = 13.
    for (uint64_t b = a + 1; b < RAM_END && !v4_nucleus_skips(n, b); b++) {
      if (n->ram[b] != 0) {
        e = b;
        zeros = 0;
      } else if (++zeros == RUN_GAP) {
        break;
      }
    }
    emit(NUCLEUS_RUN_HEAD);
    emit(s);
    // unext repeats until its count reaches zero, so e - s loads e - s + 1 cells.
    emit(e - s);
    emit(NUCLEUS_RUN_LOAD);
    for (uint64_t i = s; i <= e; i++) emit(static_cast<uint64_t>(n->ram[i]));
    a = e + 1;
  }
  emit(NUCLEUS_JUMP | (entry & NUCLEUS_ENTRY_MASK));
  return words;
}
