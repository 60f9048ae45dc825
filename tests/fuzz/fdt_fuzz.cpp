// libFuzzer harness for the device-tree reader: the input is taken as a blob
// and put through every lookup. Build it by hand, e.g.
//   clang++ -std=c++20 -g -fsanitize=fuzzer,address,undefined -DDREVALCORE_HOST=1 \
//     -Iinclude tests/fuzz/fdt_fuzz.cpp src/drevalcore/fdt/fdt.cpp -o fdt_fuzz
//
// The reader trusts the blob to be readable for its declared totalsize, so
// the harness hands over only inputs that are at least that long, copied into
// memory of exactly the input's size.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "drevalcore/fdt/fdt.h"

namespace {

uint32_t be32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 40 || be32(data + 4) > size) return 0;
  uint8_t* copy = static_cast<uint8_t*>(malloc(size));
  memcpy(copy, data, size);
  uint64_t d = reinterpret_cast<uint64_t>(copy);

  uint32_t len = 0;
  uint64_t addr = 0;
  UartInfo uart;
  fdt_check_header(d);
  fdt_has_end_token(d);
  fdt_find_console_uart(d, &uart);
  fdt_compat_reg_address(d, "arm,cortex-a15-gic", 0, &addr);
  fdt_compat_reg_address(d, "arm,cortex-a15-gic", 1, &addr);
  fdt_find_compatible(d, "arm,psci-1.0");
  fdt_find_first_prop(d, "reg", &len);
  fdt_first_prop_u32(d, "#address-cells", 2);
  fdt_find_device_type(d, "memory");
  fdt_find_node_by_name(d, "chosen");
  if (const uint8_t* root = fdt_root_node(d)) {
    fdt_find_child(d, root, "chosen", 6);
    int n = 0;
    for (const uint8_t* c = fdt_next_child(d, root, nullptr); c && n < 256;
         c = fdt_next_child(d, root, c), n++) {
      fdt_get_prop(d, c, "compatible", &len);
      fdt_prop_u32(d, c, "#size-cells", 1);
      fdt_next_child(d, c, nullptr);
    }
  }
  free(copy);
  return 0;
}
