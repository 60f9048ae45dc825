// libFuzzer harness for the raw-memory and string words: each input is a
// program of steps, each step one of those words with its arguments taken
// from a table of addresses and counts at the edges of VM memory (its start
// and end, the dictionary limit, the block window, PAD, HERE, the fence,
// negative and huge cells) or from the input's own bytes. The steps run as
// lines in a fresh VM under a step budget; an access outside VM memory is a
// sanitizer report, and afterwards the stacks, nesting counters and HERE
// must be in range.
#include <string>

#include "fakes/fake_mmio.h"
#include "fuzz_vm.h"

namespace {

struct MemWord {
  const char* name;
  int args;
};

// The memory set, the byte-string words and the string words that take
// addresses or counts, with the cells each takes.
constexpr MemWord WORDS[] = {
    {"@", 1},      {"!", 2},        {"C@", 1},      {"C!", 2},       {"+!", 2},     {"-!", 2},
    {"2@", 1},     {"2!", 3},       {"FILL", 3},    {"MOVE", 3},     {"ERASE", 2},  {"CMOVE", 3},
    {"CMOVE>", 3}, {"COMPARE", 4},  {"SEARCH", 4},  {"SCAN", 3},     {"SKIP", 3},   {"BLANK", 2},
    {"-TRAILING", 2}, {"COUNT", 1}, {"CONVERT", 3}, {"NUMBER", 1},   {"ENCLOSE", 2}, {"TYPE", 2},
    {"EXPECT", 2}, {"WORD", 1},     {"CELLS", 1},   {"DUMP", 2},     {"?", 1},      {"ALLOT", 1},
    {"SOURCE", 0}, {"TIB", 0},      {">IN", 0},     {"SPAN", 0},     {"PAD", 0},    {"HERE", 0},
    {"S\\\" ab c\\\"", 0}, {",", 1}, {"C,", 1},     {"2,", 2},       {"EXECUTE", 1},
};

// Argument texts: VM memory's edges, computed where they move.
const std::string& edge(uint8_t k) {
  static const std::vector<std::string> edges = [] {
    std::vector<std::string> v;
    for (std::string base : {std::string("0"), std::string("HERE"), std::string("PAD"),
                             std::to_string(VM_DICT_LIMIT), std::to_string(VM_BLOCK_WINDOW),
                             std::to_string(VM_MEMORY_SIZE), std::string("TIB"), std::string(">IN @")}) {
      for (const char* d : {"", " 1 -", " 8 -", " 1 +", " 7 +", " 1024 -"}) v.push_back(base + d);
    }
    for (const char* n : {"-1", "-8", "1", "2", "8", "31", "32", "255", "256", "1024", "1025", "65536",
                          "5242880", "5242879", "4294967296", "9223372036854775807", "-9223372036854775808"})
      v.push_back(n);
    return v;
  }();
  return edges[k % edges.size()];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = fuzzvm::setup_kernel();
  if (!ready || size > 2048) return 0;
  // Steps of one word byte and its argument bytes: a byte with the top bit
  // set is an edge, any other is itself as a number.
  std::string text;
  size_t at = 0;
  while (at < size) {
    const MemWord& w = WORDS[data[at++] % (sizeof WORDS / sizeof WORDS[0])];
    std::string line;
    for (int i = 0; i < w.args; i++) {
      uint8_t b = at < size ? data[at++] : 0;
      line += (b & 0x80) ? edge(b) : std::to_string(b);
      line += ' ';
    }
    text += line + w.name + (at % 3 == 0 ? "\n" : " ");
  }
  VM* vm = fuzzvm::fresh_vm();
  if (!vm) return 0;
  fuzzvm::run_lines(vm, text, [&] { fuzzvm::check_vm_state(vm); });
  fuzzvm::check_plain_line(vm);
  fuzzvm::drop_vm(vm);
  fake::uart_clear();
  return 0;
}
