// libFuzzer harness for the node tool chain: random text through the
// cross-assembler and through the host ROM on a bare node (the ROM run as
// the engine runs it, with a bound on its steps). Neither may crash or trip a
// sanitizer; the ROM may not stop on a fault or run past its bound; and both
// must agree: the same error on the same line, or the same RAM and entry.
// A broken rule traps.
//
// The first byte chooses the text: raw bytes, or tokens drawn from the
// notation's own words (so that deep paths are reached), split into sources;
// and how much of it is fed at a time.
#include <stdint.h>
#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

#include "f18asm/asm.h"
#include "mesh/node.h"
#include "rom/rom_image.h"

namespace {

const char* const WORDS[] = {
    ":",  ";",   "w",     "v",   "x:",   "x",  "y:",   "y",    "dup", "drop", "+",   "and", "a!",   "@+",  "!+",
    "@b", "!b",  "push",  "pop", "over", "ex", "unext", "next", "for", "jump", "call", "if", "-if",  "@p",  "5",
    "-3", "$1F", "99999999999999999999", "constant", "set", "code", "org", "store", ",", ",\"", ",name", "macro",
    "endmacro", "start", "here", "&", "[", "]", "-", "*", "or", "~", "(", ")", "\\", "\n", "16383", "29951",
    "32757", "$8000", "m", "n", "k", "xor", "inv", "2*", "nop", "a", "b!", "\"", "longnameof31charactersxxxxxxxx",
    "longnameof31charactersxxxxxxxy", "abcdefgh1", "abcdefgh2", "abcdefgh1:", "abcdefghijklmnop", "abcdefghijklmnoq",
    "18446744073709551615", "18446744073709551616", "-$8000000000000000", "$FFFFFFFFFFFFFFFF", "$fg", "-", "--1",
    "16384", "-1", "8192", "29593", "29929", "29947", "32756", "$10000000",
};
constexpr size_t WORD_COUNT = sizeof(WORDS) / sizeof(WORDS[0]);

std::vector<std::string> sources_of(const uint8_t* data, size_t size) {
  std::vector<std::string> out(1);
  if (size == 0) return out;
  bool tokens = data[0] & 1;
  for (size_t i = 1; i < size; i++) {
    uint8_t b = data[i];
    if (b == 0xFF && out.size() < 4) {
      out.emplace_back();
      continue;
    }
    if (tokens) {
      out.back() += WORDS[b % WORD_COUNT];
      out.back() += (b & 0x80) ? '\n' : ' ';
    } else {
      out.back() += static_cast<char>(b);
    }
  }
  return out;
}

NodeState node;
NodeHooks hooks;
uint64_t counters[NODE_OPCODES];

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  std::string feed = f18::asm_feed(sources_of(data, size));
  f18::AsmResult x = f18::asm_system(feed, 20000);
  if (x.error == f18::ASM_OUT_OF_BUDGET) return 0;

  HostMap map = V4_HOST_MAP;
  if (!node_setup_from_map(&node, &hooks, counters, &map)) __builtin_trap();
  node_load_rom(&node, v4_host_rom, v4_host_rom_words);
  node.P = NODE_ROM_BASE + V4_ROM_START_ENTRY;
  // Bits 1 and 2 of the first byte choose how much is fed at a time: the
  // console runs dry mid-token, mid-comment, mid-string.
  const uint32_t chunks[4] = {NODE_INPUT_MAX, 1, 7, 64};
  const uint32_t chunk = size ? chunks[(data[0] >> 1) & 3] : NODE_INPUT_MAX;
  const uint64_t limit = 200000 + 3000 * x.tokens + 50 * feed.size();
  size_t fed = 0;
  uint64_t steps = 0;
  int64_t failed = 0, errline = 0;
  while (node.P >= static_cast<int64_t>(NODE_ROM_BASE)) {
    if (node.input_position == node.input_length && fed < feed.size())
      fed += node_feed_input(&node, reinterpret_cast<const uint8_t*>(feed.data()) + fed,
                             static_cast<uint32_t>(feed.size() - fed < chunk ? feed.size() - fed : chunk));
    if (steps++ == limit) __builtin_trap();  // the ROM ran past its bound
    node_step(&node, &hooks, counters);
    if (node.stopped) __builtin_trap();      // the ROM faulted
    if ((failed = node.ram[map.failed]) != 0) {
      errline = node.ram[map.errline];
      break;
    }
  }
  if (failed != x.error) __builtin_trap();
  if (failed != 0) {
    if (errline != static_cast<int64_t>(x.line)) __builtin_trap();
    return 0;
  }
  if (node.P != x.entry) __builtin_trap();
  for (uint32_t a = 0; a < NODE_RAM_WORDS; a++)
    if (node.ram[a] != x.mem[a]) __builtin_trap();
  return 0;
}
