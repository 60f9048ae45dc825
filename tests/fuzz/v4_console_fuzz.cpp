// libFuzzer harness for the v4 host engine: random console lines for Hera
// (the small test system of the host tests, brought up anew per input), with
// random endings and random port-0 requests from her, and the same bytes as a
// capsule text through the block writer and the capsule line reader.
//
// The input is split at newlines. Each line's first byte picks how Hera ends
// it (answered, an error, a key read, silence, or the kernel request in its
// next two bytes); the whole line, any length, goes to v4_console_line.
#include <stdint.h>
#include <string.h>

#include <string>

#include "capsule/capsule_loader.h"
#include "drevalcore/block/blk_subsys.h"
#include "fixtures/memmap_builder.h"
#include "fixtures/v4_host_fixture.h"

namespace {

bool ready() {
  static bool ok = [] {
    if (!memtest::kernel_heap_over_low_ram(256ull << 20, 192ull << 20)) return false;
    static std::vector<uint8_t> area(2129920);
    static std::vector<uint8_t> drive(1 << 20);
    return blk_subsys_init(area.data(), area.size()) == 0 && blk_subsys_attach_raw(drive.data(), 1024) == 0;
  }();
  return ok;
}

int32_t always_a_key() { return 'k'; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!ready()) return 0;
  using namespace v4test;

  uint32_t lowest = 0;
  v4_capsule_write_blocks(data, data + size, &lowest);
  V4OpenedRange range{data, data + size, 0};
  uint8_t buffer[64];
  for (int i = 0; i < 64 && v4_capsule_next_line(&range, buffer, sizeof buffer) >= 0; i++) {
  }

  TestHost t;
  t->key = always_a_key;
  if (!t.up_to_identity()) abort();  // the test system always comes up
  size_t at = 0;
  for (int lines = 0; at < size && lines < 16; lines++) {
    size_t nl = at;
    while (nl < size && data[nl] != '\n') nl++;
    std::string line(reinterpret_cast<const char*>(data + at), nl - at);
    NodeState* hera = t.hera.get();
    uint8_t how = line.empty() ? 0 : static_cast<uint8_t>(line[0]);
    hera->ram[sys::MODE] = how % 5;
    hera->ram[sys::REQ] = line.size() > 1 ? static_cast<int8_t>(line[1]) : 0;
    hera->ram[sys::ARG] = line.size() > 2 ? static_cast<int8_t>(line[2]) : 0;
    int32_t r = t.line(line);
    if (r < V4_LINE_REFUSED || r > V4_LINE_ERROR) abort();  // only the console line's own codes
    if (line.size() > V4_LINE_MAX && r != V4_LINE_TOO_LONG) abort();
    printed().clear();
    at = nl + 1;
  }
  return 0;
}
